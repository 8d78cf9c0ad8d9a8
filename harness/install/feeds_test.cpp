/*
 * Tests the version feeds in three ways. The path builders and reply readers are pure and get
 * literal text; the fetch coroutines run against a local HTTP server with canned routes; one last
 * test asks the real npm registry and skips itself when that gives no answer. Refusals are
 * compared by feed, kind and text, because callers branch on the first two and show the third.
 */
#include "harness/install/feeds.h"

#include <gtest/gtest.h>

#include "harness/install/versions.h"
#include "harness/testing/run_async.h"
#include "util/http/testing/http_server.h"

namespace rovedizi::harness::install {
namespace {

using util::http::testing::HttpServer;
using util::http::testing::Route;

// The comparisons are exact, down to the case of the escapes: the slash in a scoped npm name
// becomes a lower-case %2f, which keeps scope and name in one path segment, while the plus in a
// Homebrew name becomes an upper-case %2B. The flag picks the cask or the formula directory.
TEST(Feeds, RequestPaths) {
  EXPECT_EQ(npm_path("@opencode/cli", "latest"), "/@opencode%2fcli/latest");
  EXPECT_EQ(npm_path("opencode-ai", "latest"), "/opencode-ai/latest");
  EXPECT_EQ(homebrew_path("foo+bar", false), "/api/formula/foo%2Bbar.json");
  EXPECT_EQ(homebrew_path("codex", true), "/api/cask/codex.json");
}

// A pre-release suffix is kept, the tag prefix is cut off ("rust-v0.46.0" gives "0.46.0"), and a
// cask version ends at its comma ("2.0.3,abc123" gives "2.0.3"). One Homebrew reader takes both
// the bare object and the object wrapped in a "casks" or "formulae" array.
TEST(Feeds, ReplyReaders) {
  EXPECT_EQ(read_npm_reply(R"({"version":"2.1.0-beta.1"})"), "2.1.0-beta.1");
  EXPECT_EQ(read_github_reply(R"({"tag_name":"rust-v0.46.0"})", "rust-v"), "0.46.0");
  EXPECT_EQ(read_homebrew_version(R"({"version":"2.0.3,abc123"})", true), "2.0.3");
  EXPECT_EQ(read_homebrew_version(R"({"casks":[{"version":"1.4.0"}]})", true), "1.4.0");
  EXPECT_EQ(read_homebrew_version(R"({"formulae":[{"versions":{"stable":"0.9.0"}}]})", false),
            "0.9.0");
}

// Each refusal of a reply reader is its case, with the text the check's status shows.
TEST(Feeds, RefusedRepliesAreTheirCasesWithTheirTexts) {
  using Feed = FeedError::Feed;
  using Kind = FeedError::Kind;
  // The registry's release as its version, so that every reader fits one table.
  auto acp = [](std::string_view body) -> std::expected<std::string, FeedError> {
    // Neither body passed in names an archive, so the host given here has no effect on the result.
    auto read = read_acp_registry_reply(body, "dl.example.com");
    if (!read) return std::unexpected(read.error());
    return read->version;
  };
  // The readers run while the table is built, so each row holds a finished result and the loop
  // only compares.
  const struct {
    std::expected<std::string, FeedError> read;
    Feed feed;
    Kind kind;
    std::string text;  // the whole text, or its start for the JSON reader's
  } cases[] = {
      {read_npm_reply(R"({"version":"latest"})"), Feed::LatestVersion, Kind::NoVersion,
       "latest-version response contained no version"},
      {read_npm_reply("nope"), Feed::LatestVersion, Kind::Invalid,
       "latest-version response was invalid: "},
      {read_github_reply(R"({"tag_name":"v0.46.0"})", "rust-v"), Feed::LatestVersion,
       Kind::NoVersion, "latest-version response contained no version"},
      {read_github_reply(R"({"tag_name":5})", "rust-v"), Feed::LatestVersion, Kind::NoVersion,
       "latest-version response contained no version"},
      {read_homebrew_version(R"({"versions":{"stable":"HEAD"}})", false), Feed::Homebrew,
       Kind::NotComparable, "Homebrew version HEAD is not comparable"},
      {read_homebrew_version(R"({"versions":{}})", false), Feed::Homebrew, Kind::NoVersion,
       "Homebrew version response contained no version"},
      {read_homebrew_version("{", true), Feed::Homebrew, Kind::Invalid,
       "Homebrew version response was invalid: "},
      {acp(R"({"id":"other","version":"1.0.0"})"), Feed::AntigravityRelease, Kind::NoVersion,
       "Antigravity ACP release response contained no valid version"},
      {acp("["), Feed::AntigravityRelease, Kind::Invalid,
       "Antigravity ACP release response was invalid: "},
  };
  for (const auto& c : cases) {
    // An assertion, not an expectation: the lines below call error(), which is undefined on a
    // result that holds a value.
    ASSERT_FALSE(c.read) << c.text;
    EXPECT_EQ(c.read.error().feed, c.feed) << c.text;
    EXPECT_EQ(c.read.error().kind, c.kind) << c.text;
    const std::string text = to_string(c.read.error());
    // For a JSON failure the row gives only the start of the text, and the rest is taken from the
    // error itself. The table so stays free of the JSON reader's wording.
    if (c.kind == Kind::Invalid) {
      // The JSON reader's own text follows, kept whole in the error.
      const auto* json = std::get_if<util::JsonReadError>(&c.read.error().cause);
      ASSERT_NE(json, nullptr) << c.text;
      EXPECT_EQ(text, c.text + json->message);
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

// Each bad address differs from the good one in a single part: scheme, host, port, user info or
// path. Breaking one is enough to lose the archive.
TEST(Feeds, AcpRegistryArchiveHostRule) {
  // Both arguments are spliced into the JSON unescaped, so they must not contain quotes or
  // backslashes.
  auto entry = [](std::string version, std::string archive) {
    return R"({"id":"antigravity-acp","version":")" + version +
           R"(","distribution":{"binary":{"darwin-aarch64":{"cmd":"./agy_acp_server.par","archive":")" +
           archive + R"("}}}})";
  };
  const std::string host = "dl.example.com";
  auto good = read_acp_registry_reply(
      entry("1.3.0", "https://dl.example.com/agy-extensions/releases/a.zip"), host);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->archive, "https://dl.example.com/agy-extensions/releases/a.zip");
  for (std::string bad : {"http://dl.example.com/agy-extensions/releases/a.zip",
                          "https://other.example.com/agy-extensions/releases/a.zip",
                          "https://dl.example.com:8443/agy-extensions/releases/a.zip",
                          "https://u:p@dl.example.com/agy-extensions/releases/a.zip",
                          "https://dl.example.com/elsewhere/a.zip"}) {
    auto read = read_acp_registry_reply(entry("1.3.0", bad), host);
    // A refused archive does not refuse the reply: the version is still read and only the archive
    // is left empty.
    ASSERT_TRUE(read) << bad;
    EXPECT_EQ(read->version, "1.3.0");
    EXPECT_EQ(read->archive, std::nullopt) << bad;
  }
  // A two-part version, in contrast, fails the whole reply. The archive "x" is not the cause,
  // since the loop above shows that a bad archive alone is tolerated.
  EXPECT_FALSE(read_acp_registry_reply(entry("1.3", "x"), host));
}

// Only the npm and GitHub paths get a route. The Homebrew request therefore meets a 404, which
// covers the path from an HTTP failure to a FeedError.
TEST(Feeds, FetchesFromTheConfiguredBaseAddresses) {
  HttpServer server;
  server.route("/@earendil-works%2fpi-coding-agent/latest", Route{200, R"({"version":"0.90.0"})"});
  server.route("/repos/openai/codex/releases/latest", Route{200, R"({"tag_name":"rust-v0.50.0"})"});
  FeedEndpoints endpoints;
  endpoints.npm_registry = server.base();
  // The trailing slash is deliberate input: the route above has a single leading slash, so joining
  // base and path must not double it.
  endpoints.github_api = server.base() + "/";
  endpoints.homebrew_api = server.base();
  auto results =
      harness::testing::run_async([&](auto) -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto npm_call = fetch_npm_latest(endpoints, util::http::Options(),
                                         "@earendil-works/pi-coding-agent", "latest");
        auto npm = co_await std::move(npm_call);
        out.push_back(npm ? *npm : to_string(npm.error()));
        auto gh_call =
            fetch_github_latest(endpoints, util::http::Options(), "openai/codex", "rust-v");
        auto gh = co_await std::move(gh_call);
        out.push_back(gh ? *gh : to_string(gh.error()));
        auto brew_call = fetch_homebrew_api(endpoints, util::http::Options(), "codex", false);
        auto brew = co_await std::move(brew_call);
        out.push_back(brew ? *brew : to_string(brew.error()));
        // Inside a coroutine the ASSERT macros do not compile, as they expand to a plain return.
        // Expectations with an explicit if take their place.
        EXPECT_FALSE(brew);
        if (!brew) {
          // The HTTP client's failure stays whole in the error.
          EXPECT_EQ(brew.error().kind, FeedError::Kind::Unreachable);
          const auto* failure = std::get_if<util::http::Failure>(&brew.error().cause);
          EXPECT_TRUE(failure != nullptr && failure->kind == util::http::Failure::Kind::Status);
        }
        co_return out;
      });
  // The results stand in the order they were pushed: npm, GitHub, Homebrew.
  EXPECT_EQ(results[0], "0.90.0");
  EXPECT_EQ(results[1], "0.50.0");
  EXPECT_TRUE(results[2].starts_with("Homebrew version check failed: HTTP status 404"))
      << results[2];
}

// The npm feed against the real registry, where it answers.
TEST(Feeds, RealNpmRegistry) {
  auto result = harness::testing::run_async([](auto) {
    return fetch_npm_latest(FeedEndpoints{}, util::http::Options{}, "semver", "latest");
  });
  // Only Unreachable skips, and that includes an HTTP error status, as the 404 above shows. A
  // reply that arrives but cannot be read still fails the test below.
  if (!result && result.error().kind == FeedError::Kind::Unreachable) {
    GTEST_SKIP() << "the npm registry cannot be reached here: " << to_string(result.error());
  }
  ASSERT_TRUE(result) << to_string(result.error());
  // The published version moves on, so the test sets a lower bound instead of naming a value.
  EXPECT_TRUE(is_newer_version(*result, "1.0.0")) << *result;
}

}  // namespace
}  // namespace rovedizi::harness::install

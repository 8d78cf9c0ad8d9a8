#include "update/feed.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <variant>

#include "tests/fakes/release_feed.h"
#include "update/testing/env.h"
#include "update/version.h"
#include "util/json_read.h"

namespace rovedizi::update {
namespace {

using testing::env_of;

util::EnvLookup feed_env(const std::string& url) {
  return env_of({{"ROVEDIZI_RELEASES_URL", url}});
}

TEST(UpdateFeedUrl, NamedFeedOrBaseWithReleases) {
  struct Case {
    std::optional<std::string> named;
    std::string base;
    std::string want;  // the URL, or "error: " and the message
  };
  const std::string creds =
      "update feed must be a base URL without credentials, query, or fragment";
  const std::vector<Case> cases = {
      {"https://feed.example/x/", "https://edge.example", "https://feed.example/x"},
      {"  https://feed.example/x//  ", "https://edge.example", "https://feed.example/x"},
      {"   ", "https://edge.example/", "https://edge.example/releases"},
      {std::nullopt, "https://edge.example//", "https://edge.example/releases"},
      {"http://feed.example/x", "https://edge.example", "error: update feed must use HTTPS"},
      {std::nullopt, "http://edge.example", "error: update feed must use HTTPS"},
      {"https://user@feed.example/x", "https://edge.example", "error: " + creds},
      {"https://:pw@feed.example/x", "https://edge.example", "error: " + creds},
      {"https://feed.example/x?", "https://edge.example", "error: " + creds},
      {"https://feed.example/x?a=1", "https://edge.example", "error: " + creds},
      {"https://feed.example/x#top", "https://edge.example", "error: " + creds},
      {"not a url", "https://edge.example", "error: invalid update feed URL"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.named) vars["ROVEDIZI_RELEASES_URL"] = *c.named;
    auto got = feed_url(c.base, env_of(vars));
    std::string text = got ? *got : "error: " + got.error().message();
    EXPECT_EQ(text, c.want) << (c.named ? *c.named : c.base);
  }
}

TEST(UpdateVersion, ParsesAndComparesAgainstTheRunningVersion) {
  const std::vector<std::pair<std::string, bool>> newer = {
      {"0.4.0", false},  {"0.4.1", true},      {"v0.5", true}, {"0.4", false},
      {"0.4.0.1", true}, {"0.5.0-rc1", false}, {"vv1", true},  {" +1.0 ", true},
      {"1..2", false},   {"1.", false},        {"", false},    {"18446744073709551616", false},
  };
  for (const auto& [text, want] : newer) EXPECT_EQ(is_newer(text), want) << text;
  EXPECT_EQ(parse_version("1.2.3.4"), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(is_newer("1.2.0", "1.2"));
  EXPECT_FALSE(is_newer("1.2", "1.2.0"));
}

TEST(UpdateManifest, ReadsVersionAndDigests) {
  auto plain = parse_manifest(R"({"version": " 0.5.0 ", "extra": 1})");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->version, " 0.5.0 ");
  EXPECT_TRUE(plain->files.empty());
  auto files = parse_manifest(R"({"version": "1", "files": {"a": {"sha256": "AB"}, "b": {}}})");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->files.at("a").sha256, "AB");
  EXPECT_EQ(files->files.at("b").sha256, std::nullopt);
  EXPECT_EQ(parse_manifest(R"({"version": "   "})").error().text(),
            "manifest.json has an empty version");
  EXPECT_EQ(parse_manifest(R"({"version": "1", "version": "2"})").error().message(),
            "parsing manifest.json");
  EXPECT_EQ(parse_manifest("[1]").error().message(), "parsing manifest.json");
}

TEST(UpdateManifest, OnlyItsOwnFieldsMayNotRepeat) {
  for (const auto& [text, field] : std::vector<std::pair<std::string, std::string>>{
           {R"({"version": "1", "version": "2"})", "version"},
           {R"({"version": "1", "files": {}, "files": {}})", "files"},
           {R"({"version": "1", "files": {"a": {"sha256": "x", "sha256": null}}})", "sha256"},
       }) {
    auto refused = parse_manifest(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().text(), "parsing manifest.json: duplicate field `" + field + "`");
  }
  // Unknown keys may repeat anywhere, and a file named twice keeps its last digest.
  auto kept = parse_manifest(
      R"({"x": 1, "x": 2, "version": "1", "note": {"version": 1, "version": 2},)"
      R"( "files": {"a": {"sha256": "old", "y": 1, "y": 2}, "a": {"sha256": "new"}}})");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->version, "1");
  ASSERT_EQ(kept->files.size(), 1u);
  EXPECT_EQ(kept->files.at("a").sha256, "new");
  // Text that is no JSON keeps the reader's own error below the message.
  auto unread = parse_manifest("{not json");
  ASSERT_FALSE(unread);
  const auto* json = std::get_if<util::JsonReadError>(&unread.error().cause);
  ASSERT_NE(json, nullptr) << unread.error().text();
  EXPECT_EQ(json->message, util::json_parse("{not json").error().message);
  EXPECT_EQ(unread.error().text(), "parsing manifest.json: " + json->message);
}

class UpdateResolve : public ::testing::Test {
 protected:
  tests::ReleaseFeed feed;
};

TEST_F(UpdateResolve, FallsBackToLatestTxtWhenTheManifestIsMissing) {
  feed.write("latest.txt", " 0.5.0\n");
  auto got = resolve_latest_blocking("https://unused.example", feed_env(feed.url()));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->version, "0.5.0");
  EXPECT_TRUE(got->files.empty());
  EXPECT_EQ(feed.requests(), (std::vector<std::string>{"/feed/manifest.json", "/feed/latest.txt"}));
}

TEST_F(UpdateResolve, BadManifestIsNeverHiddenByTheFallback) {
  feed.write("manifest.json", "{not json");
  feed.write("latest.txt", "0.5.0");
  auto got = resolve_latest_blocking("https://unused.example", feed_env(feed.url()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "parsing manifest.json");
  EXPECT_EQ(feed.requests(), std::vector<std::string>{"/feed/manifest.json"});
}

TEST_F(UpdateResolve, NeitherFilePublished) {
  auto got = resolve_latest_blocking("https://unused.example", feed_env(feed.url()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "fetching latest.txt: HTTP 404 Not Found");
}

TEST_F(UpdateResolve, MetadataSizeLimitIsExact) {
  feed.write("latest.txt", "0.5.0" + std::string(kMetadataLimit - 5, ' '));
  auto exact = resolve_latest_blocking("https://unused.example", feed_env(feed.url()));
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->version, "0.5.0");
  feed.write("latest.txt", "0.5.0" + std::string(kMetadataLimit - 4, ' '));
  auto over = resolve_latest_blocking("https://unused.example", feed_env(feed.url()));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "fetching latest.txt: release metadata exceeds 1048576 bytes");
}

TEST_F(UpdateResolve, MetadataFetchFailures) {
  feed.write("latest.txt", "0.5.0");
  const auto options = http_options();
  struct Case {
    std::string path;
    std::string message;  // the outer message; the client's own text is its cause
  };
  for (const Case& c : {
           // The body breaks off after its head: a read failure, with the client's cause.
           Case{"/short/feed/latest.txt", "reading release metadata"},
           // Nothing listens: the request itself failed.
           Case{"https://127.0.0.1:1/feed/latest.txt",
                "fetching https://127.0.0.1:1/feed/latest.txt"},
       }) {
    const std::string url = c.path.starts_with("/") ? feed.origin() + c.path : c.path;
    auto got = fetch_metadata_blocking(url, options);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.message) << c.path;
    // The client's failure is kept whole below the message and shown after it.
    const auto* failure = std::get_if<util::http::Failure>(&got.error().cause);
    ASSERT_NE(failure, nullptr) << got.error().text();
    EXPECT_EQ(got.error().chain.size(), 1u) << got.error().text();
    EXPECT_EQ(got.error().text(), c.message + ": " + failure->message);
  }
  // A status outside 200-299 is an answer with an empty body, not a failure.
  auto missing = fetch_metadata_blocking(feed.url() + "/manifest.json", options);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");
  auto found = fetch_metadata_blocking(feed.url() + "/latest.txt", options);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(found->body, "0.5.0");
}

// A local port whose listener takes no more connections: its queue is full, so the kernel drops
// every new attempt and a connect waits for its own time limit.
class FullListener {
 public:
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    // The one connection the queue holds, then one whose attempt is dropped.
    for (int i = 0; i < 2; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM, 0);
      if (i == 1) ::fcntl(client, F_SETFL, O_NONBLOCK);
      (void)::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      clients_.push_back(client);
    }
  }
  ~FullListener() {
    for (int fd : clients_) ::close(fd);
    ::close(listener_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

TEST(UpdateMetadataFetch, AConnectThatTimesOutIsAFailedRequestNotTheDeadline) {
  FullListener full;
  ASSERT_NE(full.port(), 0);
  auto options = http_options();
  options.connect_timeout = std::chrono::milliseconds(200);
  const std::string url = "https://127.0.0.1:" + std::to_string(full.port()) + "/latest.txt";
  auto got = fetch_metadata_blocking(url, options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "fetching " + url) << got.error().text();
  const auto* failure = std::get_if<util::http::Failure>(&got.error().cause);
  ASSERT_NE(failure, nullptr) << got.error().text();
  EXPECT_EQ(failure->kind, util::http::Failure::Kind::Timeout) << got.error().text();
}

TEST_F(UpdateResolve, RedirectRules) {
  feed.write("latest.txt", "0.5.0");
  auto nine = resolve_latest_blocking("https://unused.example",
                                      feed_env(feed.origin() + "/redirect/9/feed"));
  ASSERT_TRUE(nine) << nine.error().text();
  EXPECT_EQ(nine->version, "0.5.0");

  auto ten = resolve_latest_blocking("https://unused.example",
                                     feed_env(feed.origin() + "/redirect/10/feed"));
  ASSERT_FALSE(ten);
  EXPECT_NE(ten.error().text().find("too many update redirects"), std::string::npos)
      << ten.error().text();

  auto down = resolve_latest_blocking("https://unused.example",
                                      feed_env(feed.origin() + "/downgrade/feed"));
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().text().find("update redirect would downgrade HTTPS"), std::string::npos)
      << down.error().text();
  // The plain-HTTP side was never asked.
  for (const auto& path : feed.requests()) EXPECT_FALSE(path.starts_with("/feed/")) << path;
  // Only a chain that used https is held to it.
  EXPECT_EQ(follow_redirects("http://a/", {"http://b/"}), std::nullopt);
}

}  // namespace
}  // namespace rovedizi::update

// The ACP sign-in pieces: links, sign-in methods, Antigravity's auth settings, the link
// capture, and the bounded exchange against a scripted agent (tests/fakes/acp_sign_in_agent.py).
#include "harness/acp/sign_in.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "harness/testing/live_run.h"
#include "util/testing/run_until_done.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::harness::acp {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

TEST(SignInLinks, ExtractAuthUrl) {
  struct Case {
    const char* line;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"see https://a.example/x?y=1 now", "https://a.example/x?y=1"},
      {"(https://a.example/path).", "https://a.example/path"},
      {"go http://a.example/1 or https://b.example/2", "http://a.example/1"},
      {"https://b.example/2 then http://a.example/1", "https://b.example/2"},
      {"https://a.example/x}],;", "https://a.example/x"},
      {"no link here", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_auth_url(c.line), c.url) << c.line;
}

TEST(SignInMethods, ConfiguredThenDefaultAndTheirRefusals) {
  // The middle entry has no `id`; it must be skipped, which the list of ids in the refusal below
  // confirms.
  const auto init = json::parse(R"({"authMethods":[{"id":"oauth-personal"},{"name":"no id"},
                                   {"id":"agent-platform"}]})")
                        .as_object();
  EXPECT_EQ(pick_auth_method("Antigravity", init, "oauth-personal", std::nullopt).value(),
            "oauth-personal");
  // The first field is the word from the file, the second the method id. Only the second is in the
  // advertised list, so success here shows that the id is what gets compared.
  AntigravityAuthSettings vertex{"vertex-ai", "agent-platform"};
  EXPECT_EQ(pick_auth_method("Antigravity", init, "oauth-personal", vertex).value(),
            "agent-platform");
  // The default is advertised but the configured method is not, so this must fail instead of
  // quietly using oauth-personal.
  AntigravityAuthSettings business{"oauth-business", "oauth-business"};
  EXPECT_EQ(pick_auth_method("Antigravity", init, "oauth-personal", business).error().to_string(),
            "harness protocol error: Antigravity's configured auth method oauth-business is not "
            "advertised by the server; available methods: oauth-personal, agent-platform");
  // Without `authMethods` the list is empty, and the message ends right after the colon and its
  // space.
  EXPECT_EQ(pick_auth_method("Antigravity", json::object{}, "oauth-personal", std::nullopt)
                .error()
                .to_string(),
            "harness protocol error: Antigravity's default auth method oauth-personal is not "
            "advertised by the server; available methods: ");
}

struct SignInDir {
  // The temporary stream is closed at the end of its statement, so the text is on disk before the
  // path is returned. Writing a name again replaces the file, as happens with a.json below.
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name) << text;
    return path / name;
  }
  // Must stay declared before `path`, whose initializer calls it; members are initialized in order
  // of declaration.
  util::testing::TempDir dir;
  fs::path path = dir.path();
};

TEST(SignInSettings, AntigravityAuthSettingsFile) {
  SignInDir dir;
  EXPECT_EQ(read_antigravity_auth_settings(dir.path / "missing.json").value(), std::nullopt);
  // No braces around the root, a quoteless value and both comment styles: this file is only read
  // as an object once the reader adds the braces itself.
  auto vertex = read_antigravity_auth_settings(dir.write("a.json", R"(
    # the sign-in of this machine
    auth: {
      // chosen by the admin
      type: vertex-ai
    }
  )"));
  ASSERT_TRUE(vertex && *vertex);
  EXPECT_EQ((*vertex)->raw_type, "vertex-ai");
  EXPECT_EQ((*vertex)->method, "agent-platform");
  auto business = read_antigravity_auth_settings(
      dir.write("b.json", R"({"auth":{"type":"oauth-business"},"other":1})"));
  ASSERT_TRUE(business && *business);
  EXPECT_EQ((*business)->method, "oauth-business");
  // An explicit null, an empty type and an absent `auth` all count as "not configured", the same
  // as a missing file.
  for (const char* none : {R"({"auth":null})", R"({"auth":{"type":""}})", R"({})"})
    EXPECT_EQ(read_antigravity_auth_settings(dir.write("n.json", none)).value(), std::nullopt)
        << none;
  // Broken with or without added braces, so the error of the first parse is the one reported.
  const auto broken = dir.write("c.json", "{auth: [");
  auto failed = read_antigravity_auth_settings(broken);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with(
      "harness protocol error: could not parse Antigravity auth settings at " + broken.string() +
      ": "))
      << failed.error().to_string();

  // Each reason is a case; an unreadable file keeps the system's error itself.
  const auto folder = dir.path / "folder.json";
  // Opening or reading a directory fails with something other than "no such file", so it must not
  // be taken for a missing settings file.
  fs::create_directories(folder);
  const struct {
    fs::path file;
    AuthSettingsError::Case which;
    std::string text;  // after "... Antigravity auth settings at <file>: "
  } rows[] = {
      {folder, AuthSettingsError::Case::Unreadable, "Is a directory"},
      {dir.write("l.json", "[1]"), AuthSettingsError::Case::NotObject, "expected an object"},
      {dir.write("a.json", R"({"auth":3})"), AuthSettingsError::Case::AuthNotObject,
       "auth: expected an object"},
      {dir.write("t.json", R"({"auth":{"type":3}})"), AuthSettingsError::Case::TypeNotString,
       "auth.type: expected a string"},
      // The fields read may be given once; a repeated key elsewhere keeps its last value.
      {dir.write("d.json", "{\"auth\":{\"type\":\"a\"},\n \"auth\":{\"type\":\"b\"}}"),
       AuthSettingsError::Case::NotHjson,
       "invalid hjson at line 2, column 2: duplicate field `auth`"},
      {dir.write("e.json", "auth: {type: a\ntype: b}"), AuthSettingsError::Case::NotHjson,
       "invalid hjson at line 2, column 1: duplicate field `type`"},
  };
  // Checks both readers on each file: the typed reason with its text, and the same text behind the
  // protocol error's prefix.
  for (const auto& row : rows) {
    auto read = read_auth_settings(row.file);
    ASSERT_FALSE(read) << row.file;
    EXPECT_EQ(read.error().which, row.which) << row.file;
    const std::string verb = row.which == AuthSettingsError::Case::Unreadable ? "read" : "parse";
    EXPECT_EQ(to_string(read.error()), "could not " + verb + " Antigravity auth settings at " +
                                           row.file.string() + ": " + row.text);
    EXPECT_EQ(read_antigravity_auth_settings(row.file).error().to_string(),
              "harness protocol error: " + to_string(read.error()));
  }
  // The repeated keys `x` and `y` are not among the fields the reader asks about, so the file is
  // accepted; only `auth` and `auth.type` must be unique.
  auto other_twice = read_antigravity_auth_settings(
      dir.write("o.json", R"({"x":1,"x":2,"auth":{"type":"oauth-personal","y":1,"y":2}})"));
  ASSERT_TRUE(other_twice && *other_twice);
  EXPECT_EQ((*other_twice)->method, "oauth-personal");
  EXPECT_EQ(read_auth_settings(folder).error().code, std::errc::is_a_directory);
  EXPECT_EQ(read_auth_settings(broken).error().which, AuthSettingsError::Case::NotHjson);
}

TEST(SignInLinks, ARejectedLinkLeavesTheFlagForALaterOne) {
  std::vector<std::string> stored;
  LinkCapture capture;
  capture.filter = [](std::string_view link) { return link.find("good") != std::string::npos; };
  capture.store = [&](std::string link) { stored.push_back(std::move(link)); };
  EXPECT_FALSE(capture.offer("https://bad.example/x"));
  EXPECT_FALSE(capture.offer("nothing"));
  // Offered through a copy on purpose: the original refuses the next good link only because both
  // point to the same flag.
  EXPECT_TRUE(LinkCapture(capture).offer("https://good.example/1"));
  EXPECT_FALSE(capture.offer("https://good.example/2"));
  EXPECT_EQ(stored, std::vector<std::string>{"https://good.example/1"});
}

// Signal 0 delivers nothing and only tests whether the process can be signalled. An ended process
// that has not been reaped yet still counts as alive, so callers have to poll.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// Runs one sign-in against the scripted agent in a directory of its own. `request` builds an
// exchange a test may still change, `run` drives it to its end, and `log` reads back what the
// agent recorded. The object must stay in place while an exchange runs, because the link callback
// holds its address.
struct Exchange {
  SignInDir dir;
  boost::asio::io_context io;
  std::vector<std::string> links;

  SignInExchange request(std::map<std::string, std::string> env) {
    SignInExchange e{
        devin_spec(),
        process::ChildCommand(
            (fs::path(ROVEDIZI_SOURCE_DIR) / "tests/fakes/acp_sign_in_agent.py").string())};
    e.command.set_env("SIGN_IN_LOG", (dir.path / "log").string());
    e.command.set_env("SIGN_IN_METHODS", "devin-browser");
    // Applied after the defaults, so a test's value replaces the one set above.
    for (const auto& [k, v] : env) e.command.set_env(k, v);
    // Devin's spec has no default method; a test that resets this gets "has no sign-in flow".
    e.auth_method = "devin-browser";
    e.link.store = [this](std::string link) {
      links.push_back(std::move(link));
      // Creates a file the agent can watch for. A test that passes its path in SIGN_IN_LINK_SEEN
      // lets the agent know that a link has been stored.
      std::ofstream(dir.path / "link-seen") << links.size() << '\n';
    };
    // Shorter than the default 2,000 ms, to keep the case where SIGTERM is ignored quick.
    e.grace = std::chrono::milliseconds(500);
    return e;
  }
  // The 60 seconds guard against a hung test; they are separate from the exchange's own `limit`.
  HarnessResult<void> run(SignInExchange e) {
    return util::testing::run_until_complete(io, run_sign_in_exchange(std::move(e)),
                                             std::chrono::seconds(60));
  }
  std::vector<json::object> log() const {
    std::vector<json::object> out;
    for (const auto& line : harness::testing::file_lines(dir.path / "log"))
      out.push_back(json::parse(line).as_object());
    return out;
  }
};

TEST(SignInExchangeTest, LinksFromBothStreamsPermissionsGrantedAndTheGroupEnded) {
  Exchange x;
  const auto pid_file = x.dir.path / "child.pid";
  auto done = x.run(
      x.request({{"SIGN_IN_METHODS", "devin-browser,other"},
                 {"SIGN_IN_LINKS", "out:https://first.example/a;err:https://second.example/b"},
                 {"SIGN_IN_LINK_SEEN", (x.dir.path / "link-seen").string()},
                 {"SIGN_IN_ASK", "1"},
                 {"SIGN_IN_CHILD_PID", pid_file.string()}}));
  ASSERT_TRUE(done) << done.error().to_string();
  // Only the first link of the sign-in counts, whichever stream shows the next one.
  EXPECT_EQ(x.links, std::vector<std::string>{"https://first.example/a"});
  auto log = x.log();
  std::vector<std::string> methods;
  std::map<std::int64_t, std::string> permissions;
  for (const auto& m : log) {
    // Entries with a `method` are requests the agent got from the client. Those with an `id` and a
    // `result` are the client's answers to the agent's own requests, here 9001 and 9002.
    if (m.contains("method")) methods.emplace_back(m.at("method").as_string());
    if (m.contains("id") && m.contains("result") && m.at("id").is_int64())
      permissions[m.at("id").as_int64()] = json::serialize(m.at("result"));
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "authenticate"}));
  // A sign-in has no session: a request naming one is not granted.
  EXPECT_EQ(permissions, (std::map<std::int64_t, std::string>{
                             {9001, R"({"outcome":{"outcome":"selected","optionId":"always"}})"},
                             {9002, R"({"outcome":{"outcome":"cancelled"}})"}}));
  for (const auto& m : log) {
    if (m.contains("method") && m.at("method") == "authenticate") {
      EXPECT_EQ(m.at("params"), json::parse(R"({"methodId":"devin-browser"})"));
    }
  }
  // The agent left on SIGTERM; the child it left behind in its group went too.
  std::ifstream in(pid_file);
  // If the file cannot be read this is 0, and kill(0, 0) would probe the test's own process group
  // and succeed. The assertion below stops the test before that.
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  // Waits up to 100 × 50 ms, or 5 seconds, since the child may vanish a little after the exchange
  // has returned.
  for (int i = 0; i < 100 && alive(child); ++i) ::usleep(50'000);
  EXPECT_FALSE(alive(child));
}

TEST(SignInExchangeTest, RefusalsDeadlineAndMissingProgram) {
  {
    // The agent refuses `authenticate`, and its own words must reach the caller's error.
    Exchange x;
    auto failed = x.run(x.request({{"SIGN_IN_AUTH", "fail"}}));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("access denied"), std::string::npos)
        << failed.error().to_string();
  }
  {
    // The agent does not advertise the method: authenticate is never sent.
    Exchange x;
    auto e = x.request({{"SIGN_IN_METHODS", "other"}});
    // Only the spec changes; the scripted agent is still the program run. With `auth_method` reset
    // and no settings, the Antigravity spec's default is what gets looked up.
    e.spec = antigravity_spec();
    e.auth_method.reset();
    auto failed = x.run(std::move(e));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              "harness protocol error: Antigravity's default auth method oauth-personal is not "
              "advertised by the server; available methods: other");
    for (const auto& m : x.log()) {
      EXPECT_FALSE(m.contains("method") && m.at("method") == "authenticate");
    }
  }
  {
    // Never answered, and SIGTERM ignored: the limit ends it and SIGKILL the agent.
    Exchange x;
    // The 1,500 ms limit runs out first, then the 500 ms grace passes without effect before the
    // kill. The message says 0 minutes because the limit is cut down to whole minutes.
    auto e = x.request({{"SIGN_IN_AUTH", "hang"}, {"SIGN_IN_IGNORE_TERM", "1"}});
    e.limit = std::chrono::milliseconds(1500);
    auto failed = x.run(std::move(e));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              "harness protocol error: Devin sign-in did not finish within 0 minutes");
  }
  {
    Exchange x;
    auto e = x.request({});
    // With neither an override nor a default, the exchange returns before it starts the agent, so
    // the log is not looked at here.
    e.auth_method.reset();
    EXPECT_EQ(x.run(std::move(e)).error().to_string(),
              "harness protocol error: Devin has no sign-in flow");
  }
  {
    Exchange x;
    auto e = x.request({});
    // The spawn fails with "no such file"; with no working directory to blame, that becomes the
    // not-found error.
    e.command.program = (x.dir.path / "no-such-agent").string();
    auto failed = x.run(std::move(e));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().as<HarnessError::BinaryNotFound>()) << failed.error().to_string();
  }
  {
    // A home folder that is gone is named, as an I/O error rather than the agent's protocol.
    Exchange x;
    auto e = x.request({});
    const std::string gone = (x.dir.path / "gone-home").string();
    // The program itself exists here, so the error must come from the directory check, which goes
    // before the not-found case.
    e.command.cwd = gone;
    auto failed = x.run(std::move(e));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "io: working directory " + gone + " does not exist");
  }
}

}  // namespace
}  // namespace rovedizi::harness::acp

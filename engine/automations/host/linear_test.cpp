// The Linear connection and issue trigger: the GraphQL routine's failures, the issue and cursor
// readers, the callback server's answers, and, against the fake Linear, connecting with a key,
// the OAuth sign-in with PKCE, token refresh, disconnect with revocation and the issue poller.
#include "engine/automations/host/linear.h"
#include "util/http/callback_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <future>

#include "engine/automations/host/git_trigger.h"
#include "engine/automations/host/linear_oauth.h"
#include "engine/automations/host/testing/triggers.h"
#include "tests/linear_fake/fake_linear.h"
#include "util/http/client.h"
#include "util/http/testing/http_server.h"
#include "util/pkce.h"
#include "util/read_file.h"

namespace rovedizi::automations::linear {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linear_oauth::CallbackAnswer;
using triggers::LinearIssue;

// Dereferences the parse result without a check, so the text must be a valid RFC 3339 timestamp;
// the tests pass only literals. Instants compare equal whatever offset they were written with, so
// 12:00+02:00 and 10:00Z are the same.
Instant at(std::string_view text) {
  return *util::parse_rfc3339(text);
}

// Drives graphql() against a local HTTP server that returns canned replies, then checks which
// failure case, detail and status come back. The environment variable redirects the call, so it
// has to be set before the first request and is unset at the end for the tests that follow.
TEST(LinearApi, GraphqlReadsErrorsBeforeTheStatus) {
  util::http::testing::HttpServer server;
  ::setenv("ROVEDIZI_LINEAR_API_URL", server.base().c_str(), 1);
  boost::asio::io_context io;
  using Case = LinearError::Case;
  // The rows separate near misses: an empty "errors" list counts as no error, an error without a
  // message gets the detail "error", and a reply with no "data" answers JSON null. The 500 body
  // has a top-level "message" but no "errors", so the status decides and the text is not shown.
  struct Row {
    util::http::testing::Route route;
    std::optional<Case> failure;  // none: the call answers the data
    std::string expected;         // the data as JSON, or the error's detail
    long status = 0;
  } rows[] = {
      {{200, R"({"errors":[{"message":"boom"}],"data":{}})"}, Case::Said, "boom"},
      {{200, R"({"errors":[{}]})"}, Case::Said, "error"},
      {{500, R"({"message":"x"})"}, Case::Status, "", 500},
      {{200, R"({"errors":[],"data":{"a":1}})"}, std::nullopt, R"({"a":1})"},
      {{200, R"({})"}, std::nullopt, "null"},
  };
  for (auto& row : rows) {
    server.route("/graphql", row.route);
    // An io_context that has run out of work stays stopped, and a later run returns at once.
    // Without the restart only the first row would execute its coroutine.
    io.restart();
    auto got = util::testing::run_until_done(
        io, graphql("lin_api_key", "query { viewer { name } }", json::object()));
    if (!row.failure) {
      ASSERT_TRUE(got) << to_string(got.error());
      EXPECT_EQ(json::serialize(*got), row.expected);
      continue;
    }
    ASSERT_FALSE(got) << json::serialize(*got);
    EXPECT_EQ(got.error().which, *row.failure) << to_string(got.error());
    EXPECT_EQ(got.error().detail, row.expected);
    EXPECT_EQ(got.error().status, row.status);
  }
  // A body that is not JSON is reported as Unreadable even though the status is 502, so the status
  // does not hide the reader's error.
  server.route("/graphql", {502, "<html>bad gateway</html>", "text/html"});
  io.restart();
  auto unreadable = util::testing::run_until_done(
      io, graphql("lin_api_key", "query { viewer { name } }", json::object()));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().which, Case::Unreadable) << to_string(unreadable.error());
  // The reader's error is kept whole, and the sentence is written from it.
  ASSERT_TRUE(unreadable.error().unreadable);
  EXPECT_EQ(to_string(unreadable.error()),
            "Linear sent an unreadable reply: " + unreadable.error().unreadable->message);
  auto received = server.received();
  ASSERT_FALSE(received.empty());
  // The API key travels bare in the Authorization header, with no "Bearer " before it; that prefix
  // belongs to OAuth tokens.
  EXPECT_EQ(received.back().headers.at("authorization"), "lin_api_key");
  // The body is compared as text, so the key order counts, and an empty variables object is sent
  // as {} and not left out.
  EXPECT_EQ(received.back().body, R"({"query":"query { viewer { name } }","variables":{}})");

  ::setenv("ROVEDIZI_LINEAR_API_URL", "http://127.0.0.1:1", 1);
  io.restart();
  // The base address now names port 1 on the loopback, and the test relies on nothing listening
  // there. The connection fails before any reply exists, so the error carries the HTTP client's
  // failure and no status.
  auto refused = util::testing::run_until_done(io, graphql("k", "q", json::object()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().which, Case::Unanswered) << to_string(refused.error());
  ASSERT_TRUE(refused.error().unanswered);
  EXPECT_EQ(to_string(refused.error()),
            "Linear didn't answer: " + refused.error().unanswered->message);
  ::unsetenv("ROVEDIZI_LINEAR_API_URL");
}

TEST(LinearApi, EachFailureShowsItsSentence) {
  using Case = LinearError::Case;
  // These sentences reach the user, so they are pinned word for word. A status is followed by its
  // standard reason phrase, as in "400 Bad Request". refresh_failed puts the whole sentence of the
  // inner error in parentheses, while a plain SignInExpired has none. StoreFailed shows only its
  // own text or the system's message, with no prefix.
  struct Row {
    LinearError error;
    std::string text;
  } rows[] = {
      {LinearError::not_answered(
           util::http::Failure{util::http::Failure::Kind::Transport, "connection refused"}),
       "Linear didn't answer: connection refused"},
      {LinearError::not_json(util::JsonReadError{"syntax error"}),
       "Linear sent an unreadable reply: syntax error"},
      {LinearError::of(Case::Said, "boom"), "Linear: boom"},
      {LinearError::with_status(Case::Status, 500), "Linear answered 500 Internal Server Error"},
      {LinearError::with_status(Case::SignInRefused, 400, "invalid_grant"),
       "Linear refused the sign-in (400 Bad Request): invalid_grant"},
      {LinearError::of(Case::SignInTimedOut), "The sign-in timed out. Try again."},
      {LinearError::of(Case::NotConnected), "Linear isn't connected"},
      {LinearError::of(Case::SignInExpired), "Linear's sign-in expired. Connect Linear again."},
      {LinearError::refresh_failed(
           LinearError::with_status(Case::SignInRefused, 400, "invalid_grant")),
       "Linear's sign-in expired (Linear refused the sign-in (400 Bad Request): invalid_grant). "
       "Connect Linear again."},
      {LinearError::of(Case::UnknownIntegration, "github"), "Unknown integration github"},
      {LinearError::of(Case::KeyMissing), "Paste a Linear API key"},
      {LinearError::port_in_use(
           41872, util::http::CallbackOpenError{util::http::CallbackOpenError::Kind::AddressInUse,
                                                boost::asio::error::address_in_use}),
       "Port 41872 for Linear's sign-in is in use (Address already in use). Use an API key "
       "instead."},
      {LinearError::of(Case::ShuttingDown), "Rovedizi is shutting down"},
      {LinearError::of(Case::StoreFailed, "disk full"), "disk full"},
      {LinearError::store_failed(
           StoreFault::file(std::make_error_code(std::errc::no_space_on_device))),
       "No space left on device"},
  };
  for (const auto& row : rows) EXPECT_EQ(to_string(row.error), row.text);
}

TEST(LinearApi, IssuesCursorAndMatching) {
  // One record covers the lenient parts of the reader: a null description becomes the empty text,
  // a null project becomes no project, and the label whose name is the number 3 is dropped without
  // losing the issue. The +02:00 time has to come out as 10:00 UTC.
  auto issue = read_issue(json::parse(
      R"({"id":"i1","identifier":"ENG-7","title":"Crash","description":null,"createdAt":)"
      R"("2025-06-02T12:00:00+02:00","team":{"key":"ENG","name":"Engineering"},"project":null,)"
      R"("labels":{"nodes":[{"name":"Bug"},{"name":3}]}})"));
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->description, "");
  EXPECT_FALSE(issue->project);
  EXPECT_EQ(issue->labels, (std::vector<std::string>{"Bug"}));
  EXPECT_EQ(issue->createdAt, at("2025-06-02T10:00:00Z"));
  // A missing id rejects the whole record, since the event id is built from it. A createdAt that
  // is no timestamp does the same in the next check, as the cursor is a time and such an issue
  // could not be placed against it.
  EXPECT_FALSE(
      read_issue(json::parse(R"({"identifier":"ENG-1","createdAt":"2025-06-02T10:00:00Z"})")));
  EXPECT_FALSE(read_issue(json::parse(R"({"id":"i2","createdAt":"yesterday"})")));

  // The cursor keeps fractions of a second and ignores keys it does not know, here "x".
  EXPECT_EQ(read_cursor(R"({"since":"2025-06-02T10:00:00.5Z","x":1})"),
            at("2025-06-02T10:00:00.5Z"));
  // Each of these gives no cursor: a null, a missing key, a key given twice, an array in place of
  // the object, and text that is not JSON.
  for (auto bad : {R"({"since":null})", "{}", R"({"since":"a","since":"b"})", "[]", "nope"})
    EXPECT_FALSE(read_cursor(bad)) << bad;
  // The stored cursor and the query variable use different spellings of an instant. The file gets
  // "Z" and no fraction for a whole second, the query gets milliseconds and "+00:00", so the two
  // functions can't stand in for each other.
  EXPECT_EQ(cursor_text(at("2025-06-02T10:00:00Z")), R"({"since":"2025-06-02T10:00:00Z"})");
  EXPECT_EQ(since_variable(at("2025-06-02T10:00:00.250Z")), "2025-06-02T10:00:00.250+00:00");

  // A copy is changed so that the parsed issue, which has no project, stays available for the
  // checks after the table.
  LinearIssue i = *issue;
  i.labels = {"Defect", " urgent "};
  i.project = "Website";
  // Text is compared without case and without the spaces around it, on both sides: the issue's
  // label " urgent " satisfies the trigger's "Urgent". Every label the trigger names has to be
  // present, so "defect" with "later" fails although the first one is there. A team matches by key
  // or by name, and a blank one restricts nothing.
  struct Case {
    const char* what;
    LinearTrigger trigger;
    bool matches;
  } cases[] = {
      {"any", {}, true},
      {"team by key, case ignored", {" eng ", std::nullopt, {}}, true},
      {"team by name", {"engineering", std::nullopt, {}}, true},
      {"another team", {"ops", std::nullopt, {}}, false},
      {"blank team asks nothing", {"  ", std::nullopt, {}}, true},
      {"project", {std::nullopt, "website", {}}, true},
      {"another project", {std::nullopt, "app", {}}, false},
      {"both labels", {std::nullopt, std::nullopt, {"defect", "Urgent"}}, true},
      {"a label it lacks", {std::nullopt, std::nullopt, {"defect", "later"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(issue_matches(c.trigger, i), c.matches) << c.what;
  // A trigger that asks for a project does not match an issue without one; the missing project is
  // not taken as a wildcard.
  LinearIssue no_project = *issue;
  EXPECT_FALSE(issue_matches(LinearTrigger{std::nullopt, "website", {}}, no_project));

  FiredEvent event = linear_fired_event(*issue, at("2025-06-02T10:05:00Z"));
  EXPECT_EQ(event.trigger.label, "ENG-7: Crash");
  // The event id comes from the issue's id and not from the time it was fired, so the same issue
  // reported twice yields the same event. The poller test below depends on this to get one run for
  // each issue.
  EXPECT_EQ(event.trigger.eventId, "linear:i1");
  // Values the issue lacks are still present in vars as empty text; at() would throw if the key
  // were left out.
  EXPECT_EQ(event.vars.at("issue.project"), "");
  EXPECT_EQ(event.vars.at("issue.priority"), "");
  EXPECT_EQ(event.vars.at("issue.team"), "Engineering");
  // The full label would be "ENG-7: " plus 100 letters, 107 characters, and it is cut to 80
  // including the identifier.
  i.title = std::string(100, 'x');
  EXPECT_EQ(linear_fired_event(i, Instant{}).trigger.label.size(), 80u);
}

// A token's expiry: the reply's expires_in from the exchange, 86399 s without a usable one, and
// never further than ten years either way, so the instant stays representable.
TEST(LinearOAuth, TokenExpiryFromExpiresIn) {
  // A round UTC time makes the expected instants easy to follow: 3600 seconds later is 09:00, and
  // minus 60 seconds is 07:59.
  const Instant now = at("2025-06-02T08:00:00Z");
  // Only a 64-bit integer is used as given. The text "3600", the fraction 3600.5 and 2^63, which
  // is one past the largest signed value, all fall back to 86399 seconds. 2^62 does fit, so it is
  // limited instead: ten years are 3650 days of 86,400 seconds, 315,360,000 in all. A negative
  // value is kept, giving an expiry in the past.
  const struct {
    const char* what;
    std::optional<json::value> expires_in;
    Instant expected;
  } cases[] = {
      {"absent", std::nullopt, now + std::chrono::seconds(86'399)},
      {"an hour", json::value(3600), at("2025-06-02T09:00:00Z")},
      {"a text", json::value("3600"), now + std::chrono::seconds(86'399)},
      {"a fraction", json::value(3600.5), now + std::chrono::seconds(86'399)},
      {"past 64 bits", json::value(std::uint64_t(1) << 63), now + std::chrono::seconds(86'399)},
      {"already over", json::value(-60), at("2025-06-02T07:59:00Z")},
      {"far ahead", json::value(std::int64_t(1) << 62), now + std::chrono::seconds(315'360'000)},
      {"far behind", json::value(-(std::int64_t(1) << 62)),
       now - std::chrono::seconds(315'360'000)},
  };
  for (const auto& c : cases) {
    // The optional is turned into a pointer here, and a null pointer is how token_expiry learns
    // that the reply had no expires_in.
    EXPECT_EQ(linear_oauth::token_expiry(now, c.expires_in ? &*c.expires_in : nullptr), c.expected)
        << c.what;
  }
}

TEST(LinearOAuth, PortPagesChallengeAndCallbackAnswers) {
  using linear_oauth::redirect_port;
  EXPECT_EQ(redirect_port("+8080"), 8080);
  // Leading zeros are allowed, so the limit applies to the value and not to the number of digits.
  EXPECT_EQ(redirect_port("0008080"), 8080);
  // Whatever does not read as a port gives the default and no error: 70000 exceeds 65535, the
  // twenty nines overflow wider integers as well, and a lone "+", the empty text and an unset
  // variable have no digits.
  for (std::optional<std::string> bad :
       {std::optional<std::string>("70000"), std::optional<std::string>("abc"),
        std::optional<std::string>("99999999999999999999"), std::optional<std::string>(""),
        std::optional<std::string>("+"), std::optional<std::string>("-1"),
        std::optional<std::string>()})
    EXPECT_EQ(redirect_port(bad), 41872) << bad.value_or("(unset)");
  // RFC 7636's example, through the challenge the sign-in sends.
  EXPECT_EQ(util::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters, the last one partly
  // filled.
  EXPECT_EQ(linear_oauth::random_url_token().size(), 43u);
  // The exact length pins the page's markup, so any change to its wording or style has to update
  // this number. The failure page is pinned the same way below, by the length of the part before
  // the message.
  EXPECT_EQ(linear_oauth::success_page().size(), 315u);
  // The message can hold text that came from the callback's query, so the page has to escape it;
  // the ampersand that was already in the text becomes &amp;amp; once, and the markup around it
  // stays intact.
  const std::string failed = linear_oauth::failure_page("Linear: a<b & c>d");
  EXPECT_TRUE(failed.ends_with("<p>Linear: a&lt;b &amp; c&gt;d</p></div>")) << failed;
  EXPECT_EQ(linear_oauth::failure_page("").size(), 262u + std::string("</p></div>").size());
  ::setenv("ROVEDIZI_LINEAR_CLIENT_ID", "   ", 1);
  // A setting of nothing but spaces counts as unset, so the built-in id of 32 characters is used.
  // Without that the authorize link would carry a blank client id.
  EXPECT_EQ(linear_oauth::client_id().size(), 32u);
  ::unsetenv("ROVEDIZI_LINEAR_CLIENT_ID");

  using Next = CallbackAnswer::Next;
  // The state is judged before the error and the code. Only a request with the expected state can
  // leave Wait, and even then it needs an error or a code. Linear's own error is answered with
  // 200, because the browser did its part, though the sign-in fails. Values are form-decoded,
  // "No+way" to "No way" and "abc%2F1" to "abc/1", and of two states the first counts.
  struct Case {
    const char* what;
    std::string target;
    Next next;
    unsigned status;
    std::string text;
  } cases[] = {
      {"favicon", "/favicon.ico", Next::Wait, 404, ""},
      {"no target", "", Next::Wait, 404, ""},
      {"no state", "/linear/callback?code=c", Next::Wait, 400, ""},
      {"another sign-in's state", "/linear/callback?code=c&state=old", Next::Wait, 400, ""},
      // Any page can send the browser here with an error: without the state it ends nothing.
      {"an error without the state", "/linear/callback?error=access_denied", Next::Wait, 400, ""},
      {"an error with another state", "/linear/callback?error=x&error_description=pwned&state=old",
       Next::Wait, 400, ""},
      {"Linear's error", "/linear/callback?state=s1&error=access_denied&error_description=No+way",
       Next::Fail, 200, "No way"},
      {"no code", "/linear/callback?state=s1", Next::Wait, 400, ""},
      {"the code", "/linear/callback?code=abc%2F1&state=s1&state=s2", Next::Code, 200, "abc/1"},
  };
  for (const auto& c : cases) {
    auto answer =
        linear_oauth::callback_answer(util::http::callback_request("GET", c.target), "s1");
    EXPECT_EQ(answer.next, c.next) << c.what;
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.text, c.text) << c.what;
  }
  EXPECT_NE(linear_oauth::callback_answer(
                util::http::callback_request("GET", "/linear/callback?state=x"), "s1")
                .body.find("This sign-in link is out of date. Start again from Rovedizi."),
            std::string::npos);
}

// Builds an issue for the fake Linear. The creation time is passed on as text, and it matters most
// here, because the poller selects and sorts by it.
rovedizi::testing::FakeLinearIssue fake_issue(std::string id, std::string identifier,
                                              std::string title, std::string created,
                                              std::string team = "ENG",
                                              std::string team_name = "Engineering") {
  rovedizi::testing::FakeLinearIssue issue;
  issue.id = std::move(id);
  issue.identifier = std::move(identifier);
  issue.title = std::move(title);
  issue.createdAt = std::move(created);
  issue.teamKey = std::move(team);
  issue.teamName = std::move(team_name);
  return issue;
}

// A host wired to a fake Linear through environment settings. The tests run on one thread: run()
// and pump_until() drive the host's event loop, and anything that blocks must happen on another
// thread. The test clock stands at 08:00 until a test moves it, which is how tokens are brought
// near their expiry without waiting.
class LinearHost : public automations::testing::TriggerHost {
 protected:
  void SetUp() override {
    // The settings are process-wide, so TearDown removes them again. The redirect port "0" lets
    // the system choose a free port, which keeps parallel runs from colliding; the tests therefore
    // read the real address from the authorize link.
    TriggerHost::SetUp();
    ::setenv("ROVEDIZI_LINEAR_API_URL", linear.base().c_str(), 1);
    ::setenv("ROVEDIZI_LINEAR_REDIRECT_PORT", "0", 1);
    ::setenv("ROVEDIZI_LINEAR_CLIENT_ID", "0123456789abcdef0123456789abcdef", 1);
    // The only key the fake accepts at the start; any other is refused as not authenticated.
    linear.add_api_key("lin_api_1");
  }
  void TearDown() override {
    // The host goes down first, while the settings still point at the fake, so nothing it has yet
    // to finish would be sent to the default endpoints.
    TriggerHost::TearDown();
    ::unsetenv("ROVEDIZI_LINEAR_API_URL");
    ::unsetenv("ROVEDIZI_LINEAR_REDIRECT_PORT");
    ::unsetenv("ROVEDIZI_LINEAR_CLIENT_ID");
  }
  // Reads the host's current secrets on each call, so a test sees the effect of a refresh or
  // disconnect by calling it again. A result kept from earlier is a snapshot.
  std::optional<linear_oauth::Connection> connection() {
    return linear_oauth::integration_secret(host->secrets(), "linear");
  }
  // Signs in through the browser as a user would: the sign-in link, Linear's authorization and
  // the callback; true once the connection is stored.
  bool signed_in_through_the_browser() {
    auto started = run(linear_oauth::start_integration_login(host, "linear"));
    if (!started) return false;
    const auto state = rovedizi::testing::FakeLinear::query_value(*started, "state");
    const auto redirect = rovedizi::testing::FakeLinear::query_value(*started, "redirect_uri");
    const auto code = linear.authorize(*started);
    if (!state || !redirect || !code) return false;
    std::string callback = *redirect;
    callback.replace(0, std::string("http://localhost").size(), "http://127.0.0.1");
    if (visit(callback + "?code=" + *code + "&state=" + *state).status != 200) return false;
    // The browser gets its 200 when the code arrives, before the code has been exchanged, so the
    // stored connection has to be waited for.
    return pump_until([&] { return connection().has_value(); });
  }
  // Brings the token near its expiry and starts a call for it; true once Linear holds the
  // refresh exchange, which answers after release_token is set. The call's answer lands in
  // refreshed.
  bool a_refresh_held_by_linear() {
    // The sign-in at 08:00 gave a token for 3600 seconds, so at 08:56 it has 240 seconds left,
    // under the 300 that start a refresh.
    clock->t = at("2025-06-02T08:56:00Z");
    // The hold is set before the call starts, otherwise the exchange could be answered first. A
    // promise hands out its future once and throws on a second request, so a test can use this
    // helper only once.
    linear.hold_next_token(release_token.get_future().share(), [this] { token_held = true; });
    // Spawned without waiting: the call stops inside the exchange while it owns the refresh lock.
    // That is the moment the tests need in order to start a competing disconnect or connect.
    boost::asio::co_spawn(io, linear_oauth::access_token(host),
                          [this](std::exception_ptr, auto r) { refreshed = std::move(r); });
    return pump_until([this] { return token_held.load(); });
  }
  std::string token() {
    // Errors are folded into the text with an "error: " prefix, so a table can compare tokens and
    // failures as one string.
    auto t = run(linear_oauth::access_token(host));
    return t ? *t : "error: " + to_string(t.error());
  }
  // A browser's request to the callback, answered while the engine's loop runs.
  util::http::Response visit(const std::string& url) {
    // The request blocks until it is answered, and the callback server runs on this thread's loop.
    // Sent from here it would wait for a reply that the loop never gets to write, so it goes to
    // its own thread while the loop is pumped below.
    auto answer = std::async(std::launch::async, [url] {
      util::http::Request request;
      request.url = url;
      request.no_proxy = true;
      return util::http::send_blocking(request, util::http::Options{});
    });
    EXPECT_TRUE(pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    auto got = answer.get();
    // The streamed message is evaluated only when the check fails, so error() is not touched on a
    // good reply.
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : util::http::Response{};
  }
  // Two callers asking for the token at once.
  static boost::asio::awaitable<std::pair<std::string, std::string>> two_tokens(
      AutomationHostPtr h) {
    using namespace boost::asio::experimental::awaitable_operators;
    // An awaitable does nothing until it is awaited, so neither call has started here. The &&
    // below starts both and resumes when both are done, which makes them overlap on the refresh
    // lock.
    auto first = linear_oauth::access_token(h);
    auto second = linear_oauth::access_token(h);
    auto [a, b] = co_await (std::move(first) && std::move(second));
    // The two fallbacks differ on purpose of comparison: if both calls fail, "x" and "y" are
    // unequal and the check for equal tokens cannot pass.
    co_return std::make_pair(a.value_or("x"), b.value_or("y"));
  }
  std::string poll_state() {
    return json::serialize(linear_oauth::poll_integration_login(*host, false));
  }

  rovedizi::testing::FakeLinear linear;
  // Set by a_refresh_held_by_linear. Declared after `linear`, so a test that fails while the
  // exchange is held breaks the promise first, and Linear's answer thread ends before its join.
  std::promise<void> release_token;
  // Atomic because the fake sets it from its own thread while the test's loop polls it.
  std::atomic<bool> token_held = false;
  // Empty until the spawned call has finished, so has_value() tells completion, and the expected
  // inside tells success.
  std::optional<std::expected<std::string, linear::LinearError>> refreshed;
};

TEST_F(LinearHost, ConnectWithAKeyStoresItOwnerOnly) {
  auto connect = [&](std::string name, std::string key) {
    auto got = run(linear_oauth::connect_integration(host, std::move(name), std::move(key)));
    return got ? *got : "error: " + to_string(got.error());
  };
  EXPECT_EQ(connect("github", "lin_api_1"), "error: Unknown integration github");
  EXPECT_EQ(connect("linear", "   "), "error: Paste a Linear API key");
  // The key is tried against Linear before it is stored, so a refused one leaves no connection
  // behind, as the next check shows.
  EXPECT_EQ(connect("linear", "lin_api_wrong"),
            "error: Linear: Authentication required, not authenticated");
  EXPECT_EQ(token(), "error: Linear isn't connected");
  // The spaces and the newline that come with a pasted key are removed before it is used and
  // stored, and the answer is the user's name from Linear.
  EXPECT_EQ(connect("linear", "  lin_api_1\n"), "Ada Lovelace");
  EXPECT_EQ(connection(),
            (linear_oauth::Connection{{"LINEAR_API_KEY", "lin_api_1"}, {"user", "Ada Lovelace"}}));
  struct stat st {};
  ASSERT_EQ(::stat(host->paths().secrets.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0600 is read and write for the
  // owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(token(), "lin_api_1");
  // The view the application sees carries the user's name for the connection, not the key.
  EXPECT_EQ(host->current_view()->integrations.at("linear"), "Ada Lovelace");

  // More teams than the list returns: with 120 at Linear, 100 arrive.
  linear.set_team_count(120);
  auto teams = run(linear_oauth::list_linear_teams(host));
  ASSERT_TRUE(teams) << to_string(teams.error());
  EXPECT_EQ(teams->at("teams").as_array().size(), 100u);
  EXPECT_EQ(json::serialize(teams->at("projects")), R"(["Website"])");

  // A key connection revokes nothing.
  ASSERT_TRUE(run(linear_oauth::disconnect_integration(host, "linear")));
  EXPECT_FALSE(connection());
  EXPECT_TRUE(linear.revoked().empty());
}

TEST_F(LinearHost, OAuthSignInWithPkceRefreshAndDisconnect) {
  auto started = run(linear_oauth::start_integration_login(host, "linear"));
  ASSERT_TRUE(started) << to_string(started.error());
  const std::string url = *started;
  // The comparison stops after the encoded colon, since the port that follows is chosen by the
  // system and differs in each run.
  EXPECT_TRUE(
      url.starts_with("https://linear.app/oauth/authorize?client_id="
                      "0123456789abcdef0123456789abcdef&redirect_uri=http%3A%2F%2Flocalhost%3A"))
      << url;
  EXPECT_NE(url.find("&response_type=code&scope=read%2Ccomments%3Acreate&state="),
            std::string::npos);
  EXPECT_TRUE(url.ends_with("&code_challenge_method=S256&prompt=consent")) << url;
  EXPECT_EQ(poll_state(), R"({"state":"pending"})");
  const auto state = rovedizi::testing::FakeLinear::query_value(url, "state");
  const auto redirect = rovedizi::testing::FakeLinear::query_value(url, "redirect_uri");
  ASSERT_TRUE(state && redirect);
  const auto code = linear.authorize(url);
  ASSERT_TRUE(code);
  std::string callback = *redirect;
  callback.replace(0, std::string("http://localhost").size(), "http://127.0.0.1");

  // Cutting at "/linear" leaves the scheme, host and port, so this reaches the same listener at
  // another path. None of the three requests before the real one may end the sign-in.
  EXPECT_EQ(visit(callback.substr(0, callback.find("/linear")) + "/favicon.ico").status, 404);
  auto stray = visit(callback + "?error=access_denied&error_description=pwned");
  EXPECT_EQ(stray.status, 400);
  EXPECT_EQ(poll_state(), R"({"state":"pending"})");
  EXPECT_EQ(visit(callback + "?state=" + *state).status, 400);  // no code
  auto done = visit(callback + "?code=" + *code + "&state=" + *state);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, linear_oauth::success_page());
  ASSERT_TRUE(pump_until([&] { return poll_state() != R"({"state":"pending"})"; }));
  EXPECT_EQ(poll_state(), R"({"state":"done","user":"Ada Lovelace"})");
  auto stored = connection();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("user"), "Ada Lovelace");
  EXPECT_EQ(stored->at("expiresAt"), "2025-06-02T09:00:00+00:00");  // the fake's 3600 s
  const std::string access = stored->at("access");
  const std::string refresh = stored->at("refresh");
  // One exchange so far; the counts below are measured from here to tell a refresh from a reused
  // token.
  EXPECT_EQ(linear.token_requests(), 1);

  // 300 seconds left: still good; 299: refreshed once, however many ask at once.
  clock->t = at("2025-06-02T08:55:00Z");
  // At 08:55:00 exactly 300 seconds remain until 09:00. The limit is "fewer than 300", so the
  // stored token is returned and no request is made.
  EXPECT_EQ(token(), "Bearer " + access);
  EXPECT_EQ(linear.token_requests(), 1);
  clock->t = at("2025-06-02T08:55:01Z");
  // Both callers see 299 seconds left, but the one that gets the lock second finds the new token
  // already stored and uses it. The count therefore rises from 1 to 2 and not to 3.
  auto both = run(two_tokens(host));
  EXPECT_EQ(linear.token_requests(), 2);
  EXPECT_EQ(both.first, both.second);
  EXPECT_NE(both.first, "Bearer " + access);
  EXPECT_EQ(connection()->at("user"), "Ada Lovelace");
  // The new expiry counts from the refresh, not from the old expiry: 08:55:01 plus 3600 seconds.
  EXPECT_EQ(connection()->at("expiresAt"), "2025-06-02T09:55:01+00:00");
  const std::string new_refresh = connection()->at("refresh");

  ASSERT_TRUE(run(linear_oauth::disconnect_integration(host, "linear")));
  EXPECT_FALSE(connection());
  // The disconnect returns without waiting for the revocation, so the loop has to run until the
  // fake has received it.
  ASSERT_TRUE(pump_until([&] { return !linear.revoked().empty(); }));
  // The token revoked is the refresh token that was stored last; the one from the sign-in was
  // replaced by the refresh.
  EXPECT_EQ(linear.revoked(), std::vector<std::string>{new_refresh});
  EXPECT_NE(new_refresh, refresh);
}

// A disconnect while a token refresh waits for Linear: the disconnect waits for the refresh to
// store its token, then removes it, so the connection stays gone.
TEST_F(LinearHost, ADisconnectDuringARefreshLeavesNoConnection) {
  ASSERT_TRUE(signed_in_through_the_browser());

  // Near its expiry the token is refreshed; Linear holds that exchange until released.
  ASSERT_TRUE(a_refresh_held_by_linear());
  std::optional<std::expected<void, linear::LinearError>> disconnected;
  boost::asio::co_spawn(io, linear_oauth::disconnect_integration(host, "linear"),
                        [&](std::exception_ptr, auto r) { disconnected = std::move(r); });
  // Stops on either outcome. If the disconnect did not wait for the lock it would finish early,
  // and the test would go on to its final checks, where the refresh has stored the connection
  // again.
  ASSERT_TRUE(
      pump_until([&] { return disconnected.has_value() || host->linear_refresh().has_waiters(); }));
  release_token.set_value();
  ASSERT_TRUE(pump_until([&] { return refreshed.has_value() && disconnected.has_value(); }));
  ASSERT_TRUE(*disconnected);
  EXPECT_FALSE(connection());
  // The published view has to follow the secrets, or the application would still show Linear as
  // connected.
  EXPECT_FALSE(host->current_view()->integrations.contains("linear"));
}

// An API key connected while a token refresh waits for Linear: the key is stored after the
// refresh has stored its token, so the connection the user just made is the one that stays.
TEST_F(LinearHost, AKeyConnectedDuringARefreshStays) {
  ASSERT_TRUE(signed_in_through_the_browser());

  ASSERT_TRUE(a_refresh_held_by_linear());
  std::optional<std::expected<std::string, linear::LinearError>> connected;
  boost::asio::co_spawn(io, linear_oauth::connect_integration(host, "linear", "lin_api_1"),
                        [&](std::exception_ptr, auto r) { connected = std::move(r); });
  // A waiter on the lock shows that the connect has reached the point of storing while the refresh
  // is still held. Releasing the exchange before that would not test the order of the two writes.
  ASSERT_TRUE(
      pump_until([&] { return connected.has_value() || host->linear_refresh().has_waiters(); }));
  release_token.set_value();
  ASSERT_TRUE(pump_until([&] { return refreshed.has_value() && connected.has_value(); }));
  ASSERT_TRUE(*connected) << to_string(connected->error());
  // The whole record is compared, so no access token, refresh token or expiry may remain beside
  // the key.
  EXPECT_EQ(connection(),
            (linear_oauth::Connection{{"LINEAR_API_KEY", "lin_api_1"}, {"user", "Ada Lovelace"}}));
  EXPECT_EQ(token(), "lin_api_1");
}

// A call that finds the token expiring and waits for the refresh lock while a key is connected
// answers that key, not "Linear isn't connected".
TEST_F(LinearHost, ACallWaitingForTheRefreshLockAnswersAKeyConnectedMeanwhile) {
  ASSERT_TRUE(signed_in_through_the_browser());

  clock->t = at("2025-06-02T08:56:00Z");
  std::optional<util::AsyncMutex::Guard> held;
  // The test takes the refresh lock itself, which stops the next call at a known point without
  // needing an exchange at Linear.
  boost::asio::co_spawn(
      io, host->linear_refresh().lock(),
      [&](std::exception_ptr, util::AsyncMutex::Guard g) { held = std::move(g); });
  ASSERT_TRUE(pump_until([&] { return held.has_value(); }));
  std::optional<std::expected<std::string, linear::LinearError>> answered;
  boost::asio::co_spawn(io, linear_oauth::access_token(host),
                        [&](std::exception_ptr, auto r) { answered = std::move(r); });
  ASSERT_TRUE(pump_until([&] { return host->linear_refresh().has_waiters(); }));
  // Written directly and not through connect_integration, which waits for the same lock and could
  // not finish while the test holds it. The spaces around the key check that it is trimmed when
  // read as well.
  ASSERT_TRUE(linear_oauth::set_integration_secret(
      *host, "linear", linear_oauth::Connection{{"LINEAR_API_KEY", " lin_api_2 "}}));
  // Destroying the guard releases the lock. The waiting call then reads the connection again
  // instead of using the tokens it saw before it waited.
  held.reset();
  ASSERT_TRUE(pump_until([&] { return answered.has_value(); }));
  ASSERT_TRUE(*answered) << to_string(answered->error());
  EXPECT_EQ(**answered, "lin_api_2");
}

// What each stored connection answers, at 08:00 on the test clock.
TEST_F(LinearHost, EachStoredConnectionGivesItsAnswer) {
  using linear_oauth::Connection;
  // The limits are worked from 08:00 UTC: 10:05+02:00 is 08:05, exactly 300 seconds away, and
  // still valid, while 08:04:59 is 299 away and needs a refresh. A key wins over tokens beside it,
  // even expiring ones. A missing or unreadable expiry, or no access token, counts as not
  // connected, not as expired.
  const struct {
    const char* what;
    Connection stored;
    std::string answer;
  } cases[] = {
      {"a key beside tokens",
       {{"LINEAR_API_KEY", " lin_api_1\t"},
        {"access", "a1"},
        {"refresh", "r1"},
        {"expiresAt", "2025-06-02T08:01:00Z"}},
       "lin_api_1"},
      {"a valid token, its expiry with an offset",
       {{"access", "a1"}, {"expiresAt", "2025-06-02T10:05:00+02:00"}},
       "Bearer a1"},
      {"an expiry that is not RFC 3339",
       {{"access", "a1"}, {"expiresAt", "tomorrow"}},
       "error: Linear isn't connected"},
      {"no expiry", {{"access", "a1"}, {"refresh", "r1"}}, "error: Linear isn't connected"},
      {"no access",
       {{"refresh", "r1"}, {"expiresAt", "2025-06-03T00:00:00Z"}},
       "error: Linear isn't connected"},
      {"expiring without a refresh token",
       {{"access", "a1"}, {"expiresAt", "2025-06-02T08:04:59Z"}},
       "error: Linear's sign-in expired. Connect Linear again."},
      {"expiring with a refresh token Linear refuses",
       {{"access", "a1"}, {"refresh", "r_unknown"}, {"expiresAt", "2025-06-02T08:04:59Z"}},
       "error: Linear's sign-in expired (Linear refused the sign-in (400 Bad Request): "
       "invalid_grant). Connect Linear again."},
  };
  for (const auto& c : cases) {
    // Each record replaces the previous one whole, so no field of an earlier case can leak into
    // the next.
    ASSERT_TRUE(linear_oauth::set_integration_secret(*host, "linear", c.stored)) << c.what;
    EXPECT_EQ(token(), c.answer) << c.what;
    // A refused refresh leaves the stored tokens as they were.
    EXPECT_EQ(connection(), c.stored) << c.what;
  }
}

// A refreshed connection keeps the old one's user name, the empty text when it had none; and a
// disconnect revokes the refresh token of a connection that also holds a key.
TEST_F(LinearHost, ARefreshKeepsTheUserAndADisconnectRevokesTheTokensBesideAKey) {
  ASSERT_TRUE(signed_in_through_the_browser());
  auto stored = *connection();
  stored.erase("user");
  ASSERT_TRUE(linear_oauth::set_integration_secret(*host, "linear", stored));
  clock->t = at("2025-06-02T08:56:00Z");
  // With 240 seconds left the token is refreshed, so a different one must come back.
  EXPECT_NE(token(), "Bearer " + stored.at("access"));
  // at() throws on a missing key, so this also checks that the refresh writes "user" even when the
  // old record had none.
  EXPECT_EQ(connection()->at("user"), "");

  auto both = *connection();
  both["LINEAR_API_KEY"] = "lin_api_1";
  ASSERT_TRUE(linear_oauth::set_integration_secret(*host, "linear", both));
  // The key is answered while both are stored, yet the tokens stay in the record; the disconnect
  // below has to find the refresh token there.
  EXPECT_EQ(token(), "lin_api_1");
  ASSERT_TRUE(run(linear_oauth::disconnect_integration(host, "linear")));
  EXPECT_FALSE(connection());
  ASSERT_TRUE(pump_until([&] { return !linear.revoked().empty(); }));
  EXPECT_EQ(linear.revoked(), std::vector<std::string>{both.at("refresh")});
}

TEST_F(LinearHost, ANewSignInReplacesThePendingOneAndARefusedExchangeFails) {
  auto first = run(linear_oauth::start_integration_login(host, "linear"));
  auto second = run(linear_oauth::start_integration_login(host, "linear"));
  ASSERT_TRUE(first && second);
  const auto old_state = rovedizi::testing::FakeLinear::query_value(*first, "state");
  const auto state = rovedizi::testing::FakeLinear::query_value(*second, "state");
  // If the two states were equal, the check that the old one is refused would prove nothing.
  ASSERT_NE(old_state, state);
  std::string callback = *rovedizi::testing::FakeLinear::query_value(*second, "redirect_uri");
  callback.replace(0, std::string("http://localhost").size(), "http://127.0.0.1");
  // The first sign-in's state arrives at the second one's listener. It gets the out-of-date
  // answer, and the second sign-in keeps waiting.
  EXPECT_EQ(visit(callback + "?code=x&state=" + *old_state).status, 400);
  linear.refuse_tokens(std::make_pair(400, "invalid_grant"));
  // The page reports that the callback was accepted, not that the exchange worked: the browser
  // sees 200 although Linear then refuses the code. The failure appears only through polling.
  EXPECT_EQ(visit(callback + "?code=x&state=" + *state).status, 200);
  ASSERT_TRUE(pump_until([&] { return poll_state() != R"({"state":"pending"})"; }));
  EXPECT_EQ(
      poll_state(),
      R"({"state":"failed","message":"Linear refused the sign-in (400 Bad Request): invalid_grant"})");
  EXPECT_FALSE(connection());
  // Cancelling also clears a sign-in that has already failed, so its message is not shown again.
  EXPECT_EQ(json::serialize(linear_oauth::poll_integration_login(*host, true)),
            R"({"state":"idle"})");
  EXPECT_EQ(run(linear_oauth::start_integration_login(host, "github")).error().which,
            LinearError::Case::UnknownIntegration);
}

TEST_F(LinearHost, ThePollerFiresMatchingIssuesFromItsCursor) {
  Automation a = saved(R"([{"kind":"linear","team":"eng"}])");
  ASSERT_TRUE(run(linear_oauth::connect_integration(host, "linear", "lin_api_1")));
  const fs::path cursor =
      triggers::state_file_path(trigger_state_folder(root / "profile"), "linear", "issues");
  // Older than the cursor the first poller writes (the host's clock): never reported.
  linear.add_issue(fake_issue("i0", "ENG-1", "Old", "2025-06-02T07:00:00Z"));
  // Added out of order, i2 before i1, so the report's order has to come from the creation times.
  linear.add_issue(fake_issue("i2", "ENG-8", "Second", "2025-06-02T09:00:02Z"));
  linear.add_issue(fake_issue("i1", "ENG-7", "Crash on start", "2025-06-02T09:00:01Z"));
  linear.add_issue(
      fake_issue("i3", "OPS-2", "Other team", "2025-06-02T09:00:03Z", "OPS", "Operations"));
  // The cursor file does not exist yet. The short interval keeps the test quick, since the poller
  // works in real time while the issues use the test clock.
  ASSERT_TRUE(host->watchers().spawn(poll_new_issues(host, cursor, 50ms), "linear"));
  std::vector<std::vector<LinearIssue>> reports;
  ASSERT_TRUE(pump_until([&] {
    for (auto& r : host->take_linear_reports()) reports.push_back(std::move(r));
    return !reports.empty();
  }));
  // The poller reports all three new issues, the OPS one too. Matching against the triggers
  // happens later, in the intake.
  ASSERT_EQ(reports[0].size(), 3u);
  EXPECT_EQ(reports[0][0].identifier, "ENG-7");
  // The cursor moves to the newest issue reported, at 09:00:03, even though that one matches no
  // automation; otherwise it would be fetched again on each poll.
  EXPECT_EQ(*util::read_file(cursor), R"({"since":"2025-06-02T09:00:03Z"})");
  EXPECT_EQ(json::serialize(linear.last_issue_variables()).find("+00:00") != std::string::npos,
            true);
  finish(intake_linear_event(host, reports[0]));
  finish(intake_linear_event(host, reports[0]));  // the event ids keep them once each
  auto runs = runs_of(a.id);
  std::vector<std::string> labels;
  for (const auto& r : runs) labels.push_back(r.trigger.label);
  // Sorted so that the check does not depend on the order in which the runs were recorded.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"ENG-7: Crash on start", "ENG-8: Second"}));

  // The setup runs one poller while a Linear trigger and a connection exist.
  host->watchers().cancel();
  // Cancelling only asks the watchers to stop; the loop has to run until they are gone, or the old
  // poller would still be counted beside the one set up next.
  ASSERT_TRUE(pump_until([&] { return host->watchers().size() == 0; }));
  finish(setup_linear_watcher(host));
  ASSERT_TRUE(host->linear_watcher());
  // The task identifies the running poller. A second setup with nothing changed must leave it
  // alone, as a restart would show up as a different task.
  const auto task = host->linear_watcher()->task;
  finish(setup_linear_watcher(host));
  EXPECT_EQ(host->linear_watcher()->task, task);
  // An automation whose project is not on this device watches nothing.
  const ProjectInfo project = hooks->projects.at("p1");
  hooks->projects.erase("p1");
  finish(setup_linear_watcher(host));
  EXPECT_FALSE(host->linear_watcher());
  hooks->projects["p1"] = project;
  finish(setup_linear_watcher(host));
  ASSERT_TRUE(host->linear_watcher());
  // With the trigger still saved and the project present, the missing connection alone must be
  // enough for the next setup to remove the watcher.
  ASSERT_TRUE(run(linear_oauth::disconnect_integration(host, "linear")));
  finish(setup_linear_watcher(host));
  EXPECT_FALSE(host->linear_watcher());
}

}  // namespace
}  // namespace rovedizi::automations::linear

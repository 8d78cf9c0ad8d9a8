/*
 * Checks the edge client from two sides: URL building, id checks and failure texts are called
 * directly, while refusals and transport errors go through real exchanges with a local HTTP
 * server. The exchange tests share a pattern: register a route on the server, build a request with
 * the shared helper, attach the signed-in state and run the coroutine to its end on the test's own
 * io_context. Tables of rows drive most tests, and some later assertions refer to rows by position
 * or count.
 */
#include "engine/accounts/cloud_client/edge_request.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "util/http/testing/http_server.h"
#include "util/testing/log_capture.h"
#include "util/testing/reserved_port.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::cloud_client {
namespace {

// Fixes the organization to "o1" and the action to "Cloud status", which is why both recur in the
// expected URLs and sentences. The method stays at its default GET and no sign-in state is
// attached, so a test that really sends must set `auth` itself.
EdgeRequest request(std::string base, std::vector<std::string> segments,
                    std::vector<std::pair<std::string, std::string>> query = {}) {
  EdgeRequest out;
  out.client.edge_url = std::move(base);
  out.client.org_id = "o1";
  out.segments = std::move(segments);
  out.query = std::move(query);
  out.action = "Cloud status";
  return out;
}

TEST(EdgeRequestUrl, JoinsBasePathOrganizationAndEncodedSegments) {
  // With and without a trailing slash on the base, exactly one slash must stand between the base
  // and "cloud".
  EXPECT_EQ(request_url(request("https://e.test/api/", {"cloud", "sessions", "c1"})).value(),
            "https://e.test/api/cloud/o1/sessions/c1");
  EXPECT_EQ(request_url(request("https://e.test", {"cloud", "sessions", "c1"})).value(),
            "https://e.test/cloud/o1/sessions/c1");
  // One URL covers the traps together: a port kept in the authority, a slash inside a segment
  // encoded so it cannot split the path, segments that only resemble dots, and a query whose space
  // becomes "+" where the path's becomes "%20".
  EXPECT_EQ(request_url(request("https://e.test:8443/", {"vault", "a b/c", "..x", ".%2e"},
                                {{"repo", "o/r x"}}))
                .value(),
            "https://e.test:8443/vault/o1/a%20b%2Fc/..x/.%252e?repo=o%2Fr+x");
  // An edge URL that does not read keeps the URL reader's error; one without a host has none.
  auto unread = request_url(request("not a url", {"cloud"}));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().what, Failed::Case::InvalidUrl);
  // The code is needed by the next comparison, which builds the expected text from the error's own
  // message and so does not depend on the URL library's wording.
  ASSERT_TRUE(unread.error().url_error);
  EXPECT_EQ(to_string(unread.error()), "invalid edge url: " + unread.error().url_error.message());
  auto hostless = request_url(request("mailto:someone", {"cloud"}));
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error().what, Failed::Case::InvalidUrl);
  EXPECT_FALSE(hostless.error().url_error);
  EXPECT_EQ(to_string(hostless.error()), "invalid edge url");
}

// A "." or ".." segment, from the call or the organization, would send the request to another
// route ("github/device/.." is "github/device"), so the request is not made.
TEST(EdgeRequestUrl, RefusesADotSegmentInsteadOfDroppingIt) {
  // The dots stand last, in the middle and alone as the root, so checking only the tail or only
  // the segments after the organization would not be enough.
  const std::vector<std::vector<std::string>> routes = {
      {"vault", "github", "device", ".."},
      {"vault", "accounts", "claude", ".."},
      {"vault", "devices", ".", "revoke"},
      {".."},
  };
  for (const auto& segments : routes) {
    auto url = request_url(request("https://e.test/api", segments));
    // The streamed value is evaluated only when the assertion fails, which is exactly when the URL
    // exists and can be read.
    ASSERT_FALSE(url) << url.value();
    EXPECT_EQ(url.error().what, Failed::Case::DotSegment);
    EXPECT_EQ(to_string(url.error()), R"(Cloud status: a route segment may not be "." or "..")");
  }
  auto dotted_org = request("https://e.test", {"cloud"});
  // This time the dots come from the client, not the call: the check has to cover the inserted
  // organization as well.
  dotted_org.client.org_id = "..";
  ASSERT_FALSE(request_url(dotted_org));
  EXPECT_EQ(request_url(dotted_org).error().what, Failed::Case::DotSegment);
}

// Sign-in state holding a development edge token, so every request goes out with it.
std::shared_ptr<auth::AuthState> signed_in(boost::asio::io_context& io) {
  auth::AuthConfig config;
  config.dev_edge_token = "tok-1";
  return std::make_shared<auth::AuthState>(io.get_executor(), config, std::nullopt, std::nullopt);
}

// A refusal's sentence, as a request answered with it reports it: the body's message, else a
// known error code's sentence, else the status's.
TEST(EdgeRefusal, MessageThenCodeThenStatus) {
  util::http::testing::HttpServer edge;
  boost::asio::io_context io;
  auto auth = signed_in(io);
  struct Case {
    long status;
    std::string body;
    std::string message;
  };
  // The rows walk down the order of precedence. Among them, a padded message is trimmed, a blank
  // one is skipped, an unknown code falls to the status, and a numeric "error" discards even the
  // readable message "x" beside it.
  const std::vector<Case> cases = {
      {404, R"({"error":"device_revoked"})", "That device's access was revoked."},
      {403, R"({"message":"  Ask an admin.  "})", "Ask an admin."},
      {403, R"({"message":"   "})", "This account can't manage Cloud for this workspace."},
      {500, "<html>", "Cloud status failed on Rovedizi's servers (500) — try again."},
      {418, "{}", "Cloud status failed (418)."},
      {404, "{}", "Cloud status: not found."},
      {400, R"({"error":1,"message":"x"})", "Cloud status: the request was rejected."},
      {503, "", "Cloud isn't available on this Rovedizi server yet."},
      {409, R"({"error":"other"})", "Cloud is busy with another change — try again in a moment."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Each row gets a route of its own, so no answer registered for an earlier row can be served
    // to a later one.
    const std::string name = "r" + std::to_string(n++);
    edge.route("/cloud/o1/" + name, util::http::testing::Route(static_cast<int>(c.status), c.body));
    EdgeRequest sent = request(edge.base(), {"cloud", name});
    sent.client.auth = auth;
    // POST keeps every row in one outcome type: as GET, the 404 and 503 rows would come back as
    // Refused and fail the check for Failed below.
    sent.method = "POST";
    sent.body = boost::json::object{};
    auto outcome = util::testing::run_until_done(io, edge_request(std::move(sent)));
    ASSERT_TRUE(std::holds_alternative<Failed>(outcome)) << outcome_message(outcome);
    EXPECT_EQ(std::get<Failed>(outcome).what, Failed::Case::Refusal);
    EXPECT_EQ(std::get<Failed>(outcome).status, c.status);
    // Compared through outcome_message, so the sentence is checked as a caller would show it, not
    // just as it is stored.
    EXPECT_EQ(outcome_message(outcome), c.message);
  }
}

TEST(EdgeIds, ShapeCheck) {
  // 128 characters is the longest accepted id; the loop below starts with 129 to pin the other
  // side of the limit.
  EXPECT_TRUE(validate_id(std::string(128, 'a'), "chatId"));
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a/b"),
                                 std::string(".."), std::string(".")}) {
    auto checked = validate_id(bad, "chatId");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().what, Failed::Case::MalformedId);
    // The text names the field and leaves out the rejected value.
    EXPECT_EQ(to_string(checked.error()), "malformed chatId");
  }
}

TEST(EdgeFailure, EachCaseHasItsTextAndKeepsItsCause) {
  using Case = Failed::Case;
  // The same failure feeds both the CutOff and the Unreachable row, which shows that the text
  // follows the case passed in and not the failure itself.
  const auth::SendFailure reset{"Connection reset by peer", false};
  const auto no_token = auth::AuthTokenError::of(auth::AuthTokenError::Case::SessionChanged);
  const struct {
    Failed failed;
    std::string text;
  } rows[] = {
      {Failed::of(Case::SignedOut), std::string(kSignInSentence)},
      {Failed::of(Case::MalformedId, "chatId"), "malformed chatId"},
      {Failed::of(Case::InvalidUrl), "invalid edge url"},
      {Failed::invalid_url(
           boost::system::errc::make_error_code(boost::system::errc::invalid_argument)),
       "invalid edge url: Invalid argument"},
      {Failed::no_token(no_token), "Couldn't refresh your Rovedizi session: " + no_token.message()},
      {Failed::unsent(Case::CutOff, "Cloud status", "https://e.test", reset),
       "Cloud status: the reply was cut off: https://e.test: Connection reset by peer"},
      {Failed::unsent(Case::Unreachable, "Cloud status", "https://e.test", reset),
       "Couldn't reach Rovedizi's servers: https://e.test: Connection reset by peer"},
      {Failed::refusal("Cloud status: the request was rejected.", 400),
       "Cloud status: the request was rejected."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_string(row.failed), row.text);
    // Wrapping the failure in an EdgeOutcome must not change its text: outcome_message has to give
    // what to_string gives.
    EXPECT_EQ(outcome_message(EdgeOutcome(row.failed)), row.text);
  }
  // The text alone would not prove that the cause survived, so the stored token error is inspected
  // too.
  const auto kept = Failed::no_token(no_token);
  ASSERT_TRUE(kept.token);
  EXPECT_EQ(kept.token->what, auth::AuthTokenError::Case::SessionChanged);
  EXPECT_EQ(Failed::refusal("x", 409).status, 409);
}

// One real exchange per row: a refusal is Refused only for a GET answered 404, 501 or 503 and a
// DELETE answered 404; a body that stops short of its stated length after the reply's head is
// the cut-off sentence, while a server that cannot be reached is the "Couldn't reach" one.
TEST(EdgeRequestExchange, RefusedOrFailedByMethodAndStatusAndWhereTheReplyBroke) {
  util::http::testing::HttpServer edge;
  boost::asio::io_context io;
  auto auth = signed_in(io);
  enum class Kind { Body, Refused, Failed };
  // The order of the rows matters: the header and body checks after the loop pick row 0, a GET
  // without a body, and row 6, the POST, by index. Insert new rows after those or adjust the
  // indexes.
  const struct {
    std::string method;
    int status;
    std::string body;
    Kind kind;
    std::string message;
  } rows[] = {
      {"GET", 200, "not json", Kind::Body, ""},
      {"GET", 404, R"({"error":"device_revoked"})", Kind::Refused,
       "That device's access was revoked."},
      {"GET", 501, "", Kind::Refused, "Cloud isn't available on this Rovedizi server yet."},
      {"GET", 503, "", Kind::Refused, "Cloud isn't available on this Rovedizi server yet."},
      {"DELETE", 404, "{}", Kind::Refused, "Cloud status: not found."},
      {"DELETE", 503, "", Kind::Failed, "Cloud isn't available on this Rovedizi server yet."},
      {"POST", 503, "", Kind::Failed, "Cloud isn't available on this Rovedizi server yet."},
      {"PUT", 404, "{}", Kind::Failed, "Cloud status: not found."},
      {"GET", 500, "<html>", Kind::Failed,
       "Cloud status failed on Rovedizi's servers (500) — try again."},
      // A body whose message is not text carries neither field, its code not even in the log.
      {"GET", 403, R"({"error":"device_revoked","message":5})", Kind::Failed,
       "This account can't manage Cloud for this workspace."},
  };
  // Has to exist before the first request, since the log lines counted after the loop are written
  // while the requests run.
  util::testing::LogCapture log;
  int n = 0;
  for (const auto& row : rows) {
    const std::string name = "r" + std::to_string(n++);
    edge.route("/cloud/o1/" + name, util::http::testing::Route(row.status, row.body));
    EdgeRequest sent = request(edge.base(), {"cloud", name});
    sent.client.auth = auth;
    sent.method = row.method;
    // Only the POST row carries a body, which is what the content-type checks after the loop rely
    // on.
    if (row.method == "POST") sent.body = boost::json::object{};
    auto outcome = util::testing::run_until_done(io, edge_request(std::move(sent)));
    SCOPED_TRACE(row.method + " " + std::to_string(row.status));
    switch (row.kind) {
      case Kind::Body:
        ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << outcome_message(outcome);
        // The body "not json" must come back byte for byte, showing that a 2xx reply is not parsed
        // on the way.
        EXPECT_EQ(std::get<std::string>(outcome), row.body);
        break;
      case Kind::Refused:
        ASSERT_TRUE(std::holds_alternative<Refused>(outcome)) << outcome_message(outcome);
        EXPECT_EQ(std::get<Refused>(outcome).status, row.status);
        break;
      case Kind::Failed:
        ASSERT_TRUE(std::holds_alternative<Failed>(outcome)) << outcome_message(outcome);
        // A server that answered, even with 500, is a Refusal; CutOff and Unreachable are left for
        // exchanges without a complete reply.
        EXPECT_EQ(std::get<Failed>(outcome).what, Failed::Case::Refusal);
        break;
    }
    // A body outcome has no message, so its row's empty text is not compared.
    if (row.kind != Kind::Body) {
      EXPECT_EQ(outcome_message(outcome), row.message);
    }
  }
  // Exactly one line is expected although two rows carry this code: the 403 row's body is
  // malformed, so its line has an empty code and is counted separately below.
  EXPECT_EQ(log.count("cloud: edge refused status=404 code=device_revoked what=Cloud status"), 1u);
  EXPECT_EQ(log.count("cloud: edge refused status=403 code= what=Cloud status"), 1u);
  const auto received = edge.received();
  // One request per row: a refusal must not be retried, and each row must really reach the server.
  // The equal count also makes the indexing below valid.
  ASSERT_EQ(received.size(), std::size(rows));
  EXPECT_EQ(received[0].headers.at("authorization"), "Bearer tok-1");
  // Without a body there must be no content type, in contrast to row 6, where even an empty object
  // is sent as "{}" with one.
  EXPECT_FALSE(received[0].headers.contains("content-type"));
  EXPECT_FALSE(received[0].headers.contains("user-agent"));
  EXPECT_EQ(received[6].body, "{}");
  EXPECT_EQ(received[6].headers.at("content-type"), "application/json");

  // The body is 15 bytes while the header promises 400, so the client gets a 200 and then waits
  // for bytes that never come. The server's own length is switched off to let the false one stand.
  util::http::testing::Route cut(200, R"({"state":"off"})");
  cut.omit_length = true;
  cut.headers = {"Content-Length: 400"};
  // A request whose only segment is the root ends at the organization, hence a route with nothing
  // after "o1".
  edge.route("/cloud/o1", cut);
  EdgeRequest short_body = request(edge.base(), {"cloud"});
  short_body.client.auth = auth;
  auto broken = util::testing::run_until_done(io, edge_request(std::move(short_body)));
  ASSERT_TRUE(std::holds_alternative<Failed>(broken));
  EXPECT_EQ(std::get<Failed>(broken).what, Failed::Case::CutOff) << outcome_message(broken);
  // Only the start is compared, because what follows the origin is the transport's own error text.
  EXPECT_TRUE(outcome_message(broken).starts_with(
      "Cloud status: the reply was cut off: " + edge.base() + ": "))
      << outcome_message(broken);

  const std::string closed = "http://127.0.0.1:" + std::to_string(util::testing::refusing_port());
  // The base has a path on purpose: the message must name only the origin, and the last check of
  // this test would catch "/api" leaking into it.
  EdgeRequest unreachable = request(closed + "/api", {"cloud"});
  unreachable.client.auth = auth;
  auto unreached = util::testing::run_until_done(io, edge_request(std::move(unreachable)));
  ASSERT_TRUE(std::holds_alternative<Failed>(unreached));
  EXPECT_EQ(std::get<Failed>(unreached).what, Failed::Case::Unreachable);
  EXPECT_TRUE(
      outcome_message(unreached).starts_with("Couldn't reach Rovedizi's servers: " + closed + ": "))
      << outcome_message(unreached);
  EXPECT_EQ(outcome_message(unreached).find("/api"), std::string::npos);
}

// Edge requests one after another from one context reach the edge over one connection.
TEST(EdgeRequestExchange, RequestsOneAfterAnotherShareOneConnection) {
  util::http::testing::HttpServer edge;
  // Lets the server hold its connection open between replies; otherwise the single-connection
  // count at the end could not be met.
  edge.keep_alive(true);
  edge.route("/cloud/o1/sessions", util::http::testing::Route(200, R"({"sessions":[]})"));
  boost::asio::io_context io;
  auto auth = signed_in(io);
  constexpr int kRequests = 8;
  for (int i = 0; i < kRequests; ++i) {
    EdgeRequest sent = request(edge.base(), {"cloud", "sessions"});
    sent.client.auth = auth;
    // Each request runs to its end before the next one starts, and all of them use the same
    // context and sign-in state, so a connection left idle can be picked up again.
    auto outcome = util::testing::run_until_done(io, edge_request(std::move(sent)));
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << outcome_message(outcome);
    EXPECT_EQ(std::get<std::string>(outcome), R"({"sessions":[]})");
  }
  // Both counts are needed: eight requests received proves that none was skipped, and one
  // connection proves that it was reused.
  EXPECT_EQ(edge.requests().size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(edge.connections(), 1u);
}

}  // namespace
}  // namespace rovedizi::cloud_client

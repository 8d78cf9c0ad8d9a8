// The request bodies and their outcomes: prompts, commands, file parts, message ids, question
// and permission answers, and the prompt delivery's retry, against a local HTTP server.

#include <atomic>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "harness/opencode/client.h"
#include "harness/opencode/requests.h"
#include "harness/testing/run_async.h"
#include "proto/chat_mentions.h"
#include "proto/invocation.h"
#include "util/http/http_client.h"
#include "util/http/testing/http_server.h"

namespace rovedizi::harness::opencode {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// A prompt that begins with a command link is a command, though expanding its mentions turns the
// link into plain text.
TEST(OpencodeRequests, APromptThatBeginsWithACommandLinkIsACommand) {
  using proto::Invocation;
  // The link text comes from the same builder the rest of the program uses, so the cases follow
  // its format instead of spelling it out. They place the link first, behind blanks and a line
  // break, and behind a word, where it no longer makes a command.
  const auto review = proto::invocation::canonical_link({Invocation::Command{"review"}});
  const std::pair<std::string, bool> cases[] = {
      {review + " src", true}, {"  \n" + review, true}, {"please " + review, false},
      {"/review src", false},  // typed text, no link
      {"hello", false},
  };
  for (const auto& [prompt, command] : cases) {
    const auto expanded =
        proto::chat_mentions::expand_chat_mentions(prompt, proto::HarnessKind::Opencode);
    // The check takes the raw prompt as well as the expanded one. By the expanded text alone a
    // link could not be told from typed text such as "/review src", which has to stay a prompt.
    EXPECT_EQ(prompt_starts_with_command(prompt, expanded), command) << prompt;
  }
}

TEST(OpencodeRequests, FileUrlsAndBodies) {
  // A space is escaped as %20 while the slashes of the path stay as they are.
  EXPECT_EQ(file_url("/Users/me/My File.png"), "file:///Users/me/My%20File.png");
  // A relative path is not resolved against a working directory; it just gets the leading slash
  // the URL needs.
  EXPECT_EQ(file_url("relative/a.txt"), "file:///relative/a.txt");
  EXPECT_EQ(file_url("C:\\Users\\me\\a b.txt"), "file:///C:/Users/me/a%20b.txt");
  EXPECT_EQ(file_url("\\\\?\\C:\\Users\\me\\a b.txt"), "file:///C:/Users/me/a%20b.txt");
  EXPECT_EQ(file_url("c:"), "file:///c:");
  EXPECT_EQ(file_url("\\\\server\\share\\dir\\f.txt"), "file://server/share/dir/f.txt");
  EXPECT_EQ(file_url("\\\\?\\UNC\\server\\share\\dir\\f.txt"), "file://server/share/dir/f.txt");
  EXPECT_EQ(file_url("\\\\server"), "file://server/");
  EXPECT_EQ(file_url(""), "file:///");
  // Escaping works on the UTF-8 bytes and not on characters: ü is the two bytes C3 BC and so
  // becomes %C3%BC.
  EXPECT_EQ(file_url("ü.txt"), "file:///%C3%BC.txt");
  // Trailing slashes and a final "." are stripped before the last component is taken, so "docs//"
  // and "docs/." both give "docs". A path that resolves to nothing, such as "a/..", gives an empty
  // name. The byte FF is not valid UTF-8 and is replaced by U+FFFD (EF BF BD), since the name goes
  // into JSON text.
  const std::pair<const char*, const char*> names[] = {
      {"/Users/me/a.png", "a.png"},
      {"/Users/me/dir/", "dir"},
      {"docs//", "docs"},
      {"docs/.", "docs"},
      {"/", ""},
      {"a/..", ""},
      {"", ""},
      {".", ""},
      {"plain", "plain"},
      {"/x/\xff.txt", "\xEF\xBF\xBD.txt"},
  };
  for (const auto& [path, name] : names) EXPECT_EQ(file_name(path), name) << path;
  // Comparing serialized text also fixes the order of the keys. The uri keeps the directory's
  // closing slash though the name drops it.
  EXPECT_EQ(json::serialize(v2_prompt_body("", {"/p/dir/"}, std::string("msg_2"))),
            R"({"text":"","files":[{"uri":"file:///p/dir/","name":"dir"}],"id":"msg_2"})");
  // The extension is matched without regard to case, and the last one decides: "archive.tar.gz" is
  // looked up by its final extension and falls back to the generic type. In "/x/.png" the dot
  // begins the name, so there is no extension at all.
  EXPECT_EQ(media_type("/x/photo.JPEG"), "image/jpeg");
  EXPECT_EQ(media_type("archive.tar.gz"), "application/octet-stream");
  EXPECT_EQ(media_type("/x/.png"), "application/octet-stream");
  // Without an id the key is left out and not sent as null, while "files" is present even when it
  // is empty.
  EXPECT_EQ(json::serialize(v2_prompt_body("hi", {}, std::nullopt)), R"({"text":"hi","files":[]})");
  ModelSelection model{std::pair<std::string, std::string>("acme", "m"), "high"};
  // The first generation's body holds one list of parts: the text part comes first, even when
  // empty, then a part for the file. The variant stands beside the model object and not inside it.
  EXPECT_EQ(
      json::serialize(v1_prompt_body("", {"/a/b.pdf"}, "msg_1", model)),
      R"({"messageID":"msg_1","parts":[{"type":"text","text":""},{"type":"file","mime":"application/pdf",)"
      R"("filename":"b.pdf","url":"file:///a/b.pdf"}],"model":{"providerID":"acme","modelID":"m"},"variant":"high"})");
  // These two versions lie on either side of a change in the second generation's field names:
  // 2.0.3 takes "command" and "reply", 2.0.4 takes "name" and "decision" in the same places.
  // Sending the wrong name to either would break these expectations.
  ServerVersion old{"2.0.3", parse_version_triple("2.0.3")},
      now{"2.0.4", parse_version_triple("2.0.4")};
  EXPECT_EQ(command_body(ApiGeneration::V2, old, "review", "src"),
            (json::object{{"command", "review"}, {"text", "src"}}));
  EXPECT_EQ(command_body(ApiGeneration::V2, now, "review", "src"),
            (json::object{{"name", "review"}, {"text", "src"}}));
  // The first generation has its own names whatever the version: the newer version is passed here,
  // yet the body uses "command" and "arguments".
  EXPECT_EQ(command_body(ApiGeneration::V1, now, "review", "src"),
            (json::object{{"command", "review"}, {"arguments", "src"}}));
  EXPECT_EQ(permission_attempts(ApiGeneration::V2, now, "s", "p", "once")[0].body,
            (json::object{{"decision", "once"}}));
  EXPECT_EQ(permission_attempts(ApiGeneration::V2, old, "s", "p", "reject")[0].body,
            (json::object{{"reply", "reject"}}));
  // The first generation gets two routes, to be tried in this order. Ids are escaped as single
  // path segments, so the slash in "s/1" becomes %2F and the question mark in "p?" becomes %3F;
  // left raw, they would change the path or start a query.
  auto v1 = permission_attempts(ApiGeneration::V1, std::nullopt, "s/1", "p?", "once");
  // The size is asserted, not merely expected, because the next lines index both elements.
  ASSERT_EQ(v1.size(), 2u);
  EXPECT_EQ(v1[0].route, "/permission/p%3F/reply");
  EXPECT_EQ(v1[1].route, "/session/s%2F1/permissions/p%3F");
}

TEST(OpencodeRequests, MessageIdsAndQuestionAnswers) {
  auto a = new_message_id();
  auto b = new_message_id();
  // The 30 characters are the prefix of 4, a hexadecimal number of 12 digits and 14 random
  // characters.
  ASSERT_EQ(a.size(), 30u);
  EXPECT_TRUE(a.starts_with("msg_"));
  // Two ids made in a row differ by exactly one in the 12-digit number as long as its first nine
  // digits agree. When those digits have moved on between the two calls the difference can be
  // larger, so the check is skipped instead of failing at random.
  if (a.substr(4, 9) == b.substr(4, 9)) {
    EXPECT_EQ(std::stoull(b.substr(4, 12), nullptr, 16) - std::stoull(a.substr(4, 12), nullptr, 16),
              1u);
  }
  // The random characters come from a version-4 UUID's bytes: the seventh holds the version.
  for (int i = 0; i < 64; ++i) {
    // Index 22 is the seventh random character: 4 for the prefix, 12 for the digits, 6 characters
    // before it. A version-4 UUID has a byte from 0x40 to 0x4F there. Taken modulo 62 over digits,
    // then capitals, then small letters, 64 gives 2, so '2', and 79 gives 17, so 'H', which is the
    // set searched here. Many rounds are needed because a wrong byte could still land in the set
    // by chance.
    auto id = new_message_id();
    EXPECT_NE(std::string_view("23456789ABCDEFGH").find(id[22]), std::string_view::npos) << id;
  }
  // Each question has two names: the form key, which the second generation's reply uses, and the
  // question's id, by which the user's answers are matched.
  FormQuestion one{"k1", {}}, two{"k2", {}};
  one.question.id = "q1";
  two.question.id = "q2";
  two.question.multi_select = true;
  std::vector<UserInputAnswer> answers{{"q2", {"x", "y"}}};
  // The first generation's answers are matched by position, so the unanswered q1 must still send
  // an empty list. Without it the answer to q2 would slide into the first place.
  EXPECT_EQ(question_attempt(ApiGeneration::V1, "s", "r", {one, two}, answers).body,
            json::parse(R"({"answers":[[],["x","y"]]})"));
  // The second generation's reply is keyed by form key instead. With no answers at all each key is
  // still sent, with an empty value of the right shape: a string for the single choice, a list for
  // the multiple one.
  auto v2 = question_attempt(ApiGeneration::V2, "s", "r", {one, two}, {});
  EXPECT_EQ(v2.route, "/api/session/s/form/r/reply");
  EXPECT_EQ(v2.body, json::parse(R"({"answer":{"k1":"","k2":[]}})"));
  // The session's entry is found under "data" as well as at the top level. An entry without a type
  // counts as busy, while a session that is not listed does not.
  EXPECT_TRUE(busy_in(json::parse(R"({"data":{"s":{"type":"busy"}}})"), "s"));
  EXPECT_FALSE(busy_in(json::parse(R"({"s":{"type":"idle"}})"), "s"));
  EXPECT_TRUE(busy_in(json::parse(R"({"s":{}})"), "s"));
  EXPECT_FALSE(busy_in(json::parse(R"({})"), "s"));
}

// A failed request keeps what failed (the server's refusal, a missing answer, the client's own
// error, a cancelled delivery); the turn's error text is written from it in one place.
TEST(OpencodeRequests, OutcomeTextsFollowTheKindAndTheFailure) {
  using K = RequestOutcome::Kind;
  // This one error is used for several kinds below, to show that the kind decides how it is
  // worded: a failed command prints it bare, a failed approval puts "harness protocol error: "
  // before it.
  const HarnessError refused = HarnessError::protocol(
      "opencode POST /x",
      util::http::Failure{util::http::Failure::Kind::Refused, "Connection refused"});
  const std::string approve =
      "Could not approve an opencode permission request, so the agent cannot continue: ";
  const std::string answer =
      "Could not deliver the answer to opencode, so the agent cannot continue: ";
  // The hint about the server's log belongs to server faults: the 503 row ends with it, the 400
  // rows do not.
  const std::string fault =
      " (server-side fault; the body's ref keys the cause in "
      "~/.local/share/opencode/log/opencode.log)";
  // The refusal's body is trimmed before it is appended, so " bad\n" ends the text as "bad". A
  // delivered outcome has no failure and an empty text.
  const struct {
    K kind;
    std::optional<RequestFailure> failure;
    std::string text;
  } rows[] = {
      {K::Delivered, std::nullopt, ""},
      {K::PromptFailed, RequestFailure{HttpRefusal::post("/session/s/prompt_async", 400, " bad\n")},
       "opencode POST /session/s/prompt_async: 400 Bad Request bad"},
      {K::PromptFailed, RequestFailure{RequestFailure::Cancelled{}}, "prompt delivery cancelled"},
      {K::CommandFailed, RequestFailure{refused}, "opencode POST /x: Connection refused"},
      {K::CommandFailed, RequestFailure{HttpRefusal::post("/session/s/command", 400, "no")},
       "opencode POST /session/s/command: 400 Bad Request no"},
      {K::ApprovalFailed,
       RequestFailure{RequestFailure::NoAnswer{"/permission/p/reply", std::chrono::seconds(10)}},
       approve + "opencode POST /permission/p/reply: no answer within 10s"},
      {K::ApprovalFailed, RequestFailure{refused},
       approve + "harness protocol error: opencode POST /x: Connection refused"},
      {K::AnswerFailed, RequestFailure{HttpRefusal::post("/question/q/reply", 503, "{}")},
       answer + "opencode POST /question/q/reply: 503 Service Unavailable {}" + fault},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_string(RequestOutcome{row.kind, row.failure, 1}), row.text) << row.text;
  }
  // The client's error stays whole inside the failure.
  RequestFailure kept{refused};
  // The cause is a variant, and get_if gives null for another alternative. The assertions
  // therefore come before each dereference, so that a wrong type fails the test instead of
  // crashing it.
  const auto* error = std::get_if<HarnessError>(&kept.cause);
  ASSERT_NE(error, nullptr);
  const auto* protocol = error->as<HarnessError::Protocol>();
  ASSERT_NE(protocol, nullptr);
  EXPECT_TRUE(std::holds_alternative<util::http::Failure>(protocol->cause));
}

// A permission answer posted to a real server on 127.0.0.1: a refused approval reaches the
// session with the refusal of the last route tried; a refused rejection, routes the server does
// not know and an accepted answer reach it not at all.
TEST(OpencodeRequests, PermissionAnswersReportTheServerRefusal) {
  // The statuses decide how far the reply goes. A 200 on the first route ends it after one POST; a
  // 403 or 404 moves on to the second route. If both are 404, nothing is reported even for an
  // approval. A 503 repeats the whole pass, so three passes over two routes make 6 POSTs.
  const struct {
    const char* name;
    bool approve;
    int first;
    int second;
    std::size_t posts;  // the POSTs sent over all passes
    std::optional<std::string> text;
  } rows[] = {
      {"refused approval", true, 403, 422, 2,
       "Could not approve an opencode permission request, so the agent cannot continue: "
       "opencode POST /session/ses_1/permissions/per_1: 422 Unprocessable Entity no such request"},
      {"refused rejection", false, 403, 403, 2, std::nullopt},
      {"unknown routes", true, 404, 404, 2, std::nullopt},
      {"accepted", true, 200, 403, 1, std::nullopt},
      // Three passes, 1 s and 2 s apart; the last route's refusal is the text.
      {"server fault every pass", true, 404, 503, 6,
       "Could not approve an opencode permission request, so the agent cannot continue: "
       "opencode POST /session/ses_1/permissions/per_1: 503 Service Unavailable no such request"
       " (server-side fault; the body's ref keys the cause in "
       "~/.local/share/opencode/log/opencode.log)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row has its own server, so the requests counted below belong to that row alone.
    util::http::testing::HttpServer server;
    // The two routes answer with different bodies, so the expected text shows which refusal was
    // kept: " denied " appears in none of the rows.
    server.route("/permission/per_1/reply", {row.first, " denied "});
    server.route("/session/ses_1/permissions/per_1", {row.second, "no such request"});
    // The coroutine's captures live in this lambda object, a temporary that lasts until run_async
    // has returned its result. The references to the row and the server stay valid for the same
    // reason.
    auto outcomes = harness::testing::run_async(
        [&](asio::any_io_executor executor) -> asio::awaitable<std::vector<RequestOutcome>> {
          auto client = make_client(util::http::make_driver(executor), 0, std::nullopt);
          client.base = server.base();
          std::vector<RequestOutcome> seen;
          auto attempts = permission_attempts(ApiGeneration::V1, std::nullopt, "ses_1", "per_1",
                                              row.approve ? "once" : "reject");
          // The reply is awaited to its end, passes and pauses included, so the callback's
          // reference to the local vector is valid throughout and the vector is complete when it
          // is returned. The 7 is the turn's generation, which has to come back in the outcome.
          co_await reply_permission(
              client, std::move(attempts), std::nullopt,
              [&seen](RequestOutcome outcome) { seen.push_back(std::move(outcome)); }, 7,
              row.approve);
          co_return seen;
        });
    EXPECT_EQ(server.requests().size(), row.posts);
    if (!row.text) {
      EXPECT_TRUE(outcomes.empty());
      continue;
    }
    // Exactly one outcome is expected even after six POSTs: the refusals on the way are not
    // reported one by one.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, RequestOutcome::Kind::ApprovalFailed);
    EXPECT_EQ(outcomes[0].generation, 7u);
    ASSERT_TRUE(outcomes[0].failure);
    const auto* refusal = std::get_if<HttpRefusal>(&outcomes[0].failure->cause);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->route, "/session/ses_1/permissions/per_1");
    EXPECT_EQ(refusal->status, row.second);
    EXPECT_EQ(to_string(outcomes[0]), *row.text);
  }
}

// A prompt posted to a real server on 127.0.0.1: a refusal ends the delivery at once, another
// failure pauses, asks whether the server already holds the prompt (a busy session, or the
// message by its id) and posts once more; a delivery the turn cancelled reports nothing.
TEST(OpencodeRequests, PromptDeliveryRetriesOnceAndAsksWhetherThePromptArrived) {
  using K = RequestOutcome::Kind;
  const std::string route = "/session/s/prompt_async";
  const std::string fault =
      " (server-side fault; the body's ref keys the cause in "
      "~/.local/share/opencode/log/opencode.log)";
  const struct {
    const char* name;
    std::vector<int> posts;  // the prompt route's answer to each POST
    bool busy;               // the status route reports the session busy (else 404)
    const char* found_at;    // where the message route's answer holds the id ("" for 404)
    bool cancel;             // the turn is cancelled once the first POST went out
    std::optional<K> kind;   // the one outcome, none when nothing is reported
    std::string text;
    std::vector<std::string> requests;  // "prompt", "status", "message", in order
  } rows[] = {
      {"accepted", {204}, false, "", false, K::Delivered, "", {"prompt"}},
      {"refused at once",
       {422},
       false,
       "",
       false,
       K::PromptFailed,
       "opencode POST " + route + ": 422 Unprocessable Entity nope",
       {"prompt"}},
      {"found by its id",
       {503},
       false,
       "/info/id",
       false,
       K::Delivered,
       "",
       {"prompt", "status", "message"}},
      {"found by its data id",
       {503},
       false,
       "/data/id",
       false,
       K::Delivered,
       "",
       {"prompt", "status", "message"}},
      {"found at the top",
       {503},
       false,
       "/id",
       false,
       K::Delivered,
       "",
       {"prompt", "status", "message"}},
      {"the session is busy", {503}, true, "", false, K::Delivered, "", {"prompt", "status"}},
      {"accepted the second time",
       {503, 200},
       false,
       "",
       false,
       K::Delivered,
       "",
       {"prompt", "status", "message", "prompt"}},
      {"refused the second time",
       {503, 422},
       false,
       "",
       false,
       K::PromptFailed,
       "opencode POST " + route + ": 422 Unprocessable Entity nope",
       {"prompt", "status", "message", "prompt"}},
      {"failed twice",
       {503, 502},
       false,
       "",
       false,
       K::PromptFailed,
       "opencode POST " + route + ": 502 Bad Gateway nope" + fault,
       {"prompt", "status", "message", "prompt", "status", "message"}},
      {"cancelled in the pause", {503}, false, "", true, std::nullopt, "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    util::http::testing::HttpServer server;
    // Without this route the server answers 404, which the delivery must take as "not known to be
    // busy" and go on to ask for the message.
    if (row.busy) server.route("/session/status", {200, R"({"s":{"type":"busy"}})"});
    util::http::testing::Route prompt{row.posts.front(), " nope "};
    // The counter is atomic because the server's handler raises it while the test's coroutine
    // polls it, and shared so that the handler's copy keeps it alive.
    auto posted = std::make_shared<std::atomic<std::size_t>>(0);
    // The message id is made during the sending, so the test cannot know it beforehand. The
    // handler reads it from the POST's body and sets up the matching message route before the
    // answer goes out, in time for the delivery's question.
    prompt.on_request = [&server, &row, posted](const util::http::testing::Received& request,
                                                util::http::testing::Route& reply) {
      auto index = posted->fetch_add(1);
      // The last listed status answers all further POSTs: with {503} a second POST has index 1, is
      // clamped to 0 and gets 503 again.
      reply.status = row.posts.at(std::min<std::size_t>(index, row.posts.size() - 1));
      std::string_view at = row.found_at;
      if (at.empty()) return;
      std::string id(json::parse(request.body).at("messageID").as_string());
      json::value answer = json::object{{"id", id}};
      // The four characters after the slash are the wrapping key: "/info/id" gives "info" and
      // "/data/id" gives "data". A new row with a key of another length needs this cut changed.
      if (at != "/id") answer = json::object{{at.substr(1, 4), answer}};
      server.route("/session/s/message/" + id, {200, json::serialize(answer)});
    };
    server.route(route, prompt);
    auto outcomes = harness::testing::run_async(
        [&](asio::any_io_executor executor) -> asio::awaitable<std::vector<RequestOutcome>> {
          auto client = make_client(util::http::make_driver(executor), 0, std::nullopt);
          client.base = server.base();
          // The generation is set before sending, so the client uses the first generation's
          // routes, which are the ones this server has.
          record_generation(client, ApiGeneration::V1);
          std::vector<RequestOutcome> seen;
          util::TaskTracker tasks(executor);
          auto cancelled = std::make_shared<bool>(false);
          // The 9 is the generation expected back in the outcome. The flag is shared with the
          // delivery, so setting it later reaches a delivery already under way.
          PromptInput input{client, "s", std::nullopt, {}, "hello", {}, {}, false, 9, cancelled};
          auto sent = co_await send_prompt(
              std::move(input), tasks,
              [&seen](RequestOutcome outcome) { seen.push_back(std::move(outcome)); });
          // The returned value tells that the input went as a prompt, not that the prompt arrived.
          // Even the refused rows return true; the arrival is reported through the callback.
          EXPECT_TRUE(sent.has_value() && *sent);
          if (row.cancel) {
            asio::steady_timer tick(executor);
            // Waiting for the first POST makes sure that the cancellation hits a delivery in
            // progress and not one that has yet to start. The short timer gives the executor room
            // to run the delivery between two looks.
            while (*posted == 0) {
              tick.expires_after(std::chrono::milliseconds(5));
              co_await tick.async_wait(asio::use_awaitable);
            }
            *cancelled = true;
          }
          // The delivery runs on in the tracker after send_prompt has returned, and its callback
          // writes to the local vector. It must be finished before the vector is returned.
          EXPECT_TRUE(co_await tasks.wait_for(std::chrono::seconds(30)));
          co_return seen;
        });
    std::vector<std::string> requests;
    for (const auto& target : server.requests()) {
      // The message route ends in a fresh id, so it is recognized by its prefix. An unexpected
      // target is kept as it is and shows up in the failed comparison.
      requests.push_back(target == route                                 ? "prompt"
                         : target == "/session/status"                   ? "status"
                         : target.starts_with("/session/s/message/msg_") ? "message"
                                                                         : target);
    }
    // The counter rises before the answer is sent, so the cancellation may come before the answer
    // or during the pause after it. The follow-up questions can differ from run to run, and the
    // count of POSTs is what can be checked.
    if (row.cancel) {
      // No second POST, whichever waiting point saw the cancellation.
      EXPECT_EQ(std::count(requests.begin(), requests.end(), "prompt"), 1);
    } else {
      EXPECT_EQ(requests, row.requests);
    }
    if (!row.kind) {
      EXPECT_TRUE(outcomes.empty());
      continue;
    }
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, *row.kind);
    EXPECT_EQ(outcomes[0].generation, 9u);
    EXPECT_EQ(to_string(outcomes[0]), row.text);
  }
}

// The input decides between a command of the project and a prompt before anything is sent:
// a known command goes to the command route (its failure reported with the route's text), an
// unknown one as prompt text unless the user picked it from the list; a command with an
// attachment or a picked command that is gone is refused and sends nothing.
TEST(OpencodeRequests, AnInputGoesAsACommandOnlyWhenTheProjectHasIt) {
  using K = RequestOutcome::Kind;
  // A refusal before sending comes back as the result itself and leaves no outcome. Once something
  // is sent, the result tells the way it went and the outcome tells how it ended. An accepted
  // command has no outcome at all, whereas an accepted prompt reports Delivered.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> attachments;
    bool selected;
    int command_status;  // the command route's answer
    bool server_gone;
    std::variant<bool, std::string> result;  // went as a prompt, or the refusal's text
    std::vector<std::string> requests;       // the routes posted
    std::string body;                        // the one POST's body, without "messageID"
    // The one outcome and its text (a prefix when the server is gone).
    std::optional<std::pair<K, std::string>> outcome;
  } rows[] = {
      {"known command",
       "/review src",
       {},
       false,
       200,
       false,
       false,
       {"/session/s/command"},
       R"({"command":"review","arguments":"src"})",
       std::nullopt},
      {"known command refused",
       "/review",
       {},
       true,
       400,
       false,
       false,
       {"/session/s/command"},
       R"({"command":"review","arguments":""})",
       std::pair{K::CommandFailed, "opencode POST /session/s/command: 400 Bad Request broken"}},
      {"known command, no server",
       "/review src",
       {},
       false,
       200,
       true,
       false,
       {},
       "",
       std::pair{K::CommandFailed, "opencode POST /session/s/command: "}},
      {"command with an attachment",
       "/review src",
       {"/a/b.png"},
       false,
       200,
       false,
       std::string("OpenCode commands cannot include attachments; send them in a separate prompt"),
       {},
       "",
       std::nullopt},
      {"unknown command as text",
       "/deploy now",
       {},
       false,
       200,
       false,
       true,
       {"/session/s/prompt_async"},
       R"({"parts":[{"type":"text","text":"/deploy now"}]})",
       std::pair{K::Delivered, ""}},
      {"picked command gone",
       "/deploy now",
       {},
       true,
       200,
       false,
       std::string("The selected OpenCode command /deploy is no longer available in this project"),
       {},
       "",
       std::nullopt},
      {"picked command without a name",
       "deploy now",
       {},
       true,
       200,
       false,
       std::string("The selected OpenCode command is no longer available in this project"),
       {},
       "",
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    util::http::testing::HttpServer server;
    server.route("/session/s/command", {row.command_status, "broken"});
    server.route("/session/s/prompt_async", {204, ""});
    auto [result, outcomes] = harness::testing::run_async(
        [&](asio::any_io_executor executor)
            -> asio::awaitable<std::pair<HarnessResult<bool>, std::vector<RequestOutcome>>> {
          auto client = make_client(util::http::make_driver(executor), 0, std::nullopt);
          // With the server gone the connection fails, but the result is still "went as a
          // command": the failure comes later, through the callback.
          client.base = row.server_gone ? util::http::testing::closed_base() : server.base();
          record_generation(client, ApiGeneration::V1);
          std::vector<RequestOutcome> seen;
          util::TaskTracker tasks(executor);
          // This one entry is the project's whole list of commands, so "/review" is known and
          // "/deploy" is not.
          SlashCommand review;
          review.name = "review";
          // The generation here is 4, and make_shared<bool>() starts the cancel flag as false.
          PromptInput input{client,          "s", std::nullopt, {review}, row.text,
                            row.attachments, {},  row.selected, 4,        std::make_shared<bool>()};
          auto sent = co_await send_prompt(
              std::move(input), tasks,
              [&seen](RequestOutcome outcome) { seen.push_back(std::move(outcome)); });
          // The POST is made by a tracked task, so the requests and outcomes below are complete
          // only after this wait.
          EXPECT_TRUE(co_await tasks.wait_for(std::chrono::seconds(30)));
          co_return std::pair{std::move(sent), std::move(seen)};
        });
    if (const auto* refusal = std::get_if<std::string>(&row.result)) {
      // The assertion must hold before error() is called, and likewise the one below before the
      // result is dereferenced.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), "harness protocol error: " + *refusal);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, std::get<bool>(row.result));
    }
    auto received = server.received();
    std::vector<std::string> routes;
    for (const auto& r : received) routes.push_back(r.target);
    EXPECT_EQ(routes, row.requests);
    if (!received.empty()) {
      auto body = json::parse(received[0].body).as_object();
      // The id is new in each run and cannot be compared. Erasing a key that is absent, as in a
      // command's body, does nothing. Boost.JSON's erase may move the last key into the gap; here
      // a prompt's body is left with one key, so the serialized order is not affected.
      body.erase("messageID");
      EXPECT_EQ(json::serialize(body), row.body);
    }
    if (!row.outcome) {
      EXPECT_TRUE(outcomes.empty());
      continue;
    }
    const auto& [kind, text] = *row.outcome;
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, kind);
    EXPECT_EQ(outcomes[0].generation, 4u);
    // With no server the words after the route come from the system's connection error and can
    // vary, so the prefix is all that is compared. The other rows are then compared in full.
    EXPECT_TRUE(to_string(outcomes[0]).starts_with(text)) << to_string(outcomes[0]);
    if (!row.server_gone) {
      EXPECT_EQ(to_string(outcomes[0]), text);
    }
  }
}

// A question the user leaves unanswered: the first generation's server is told it was
// rejected; the second generation has no rejection and is sent nothing.
TEST(OpencodeRequests, AnUnansweredQuestionIsRejectedOnlyOnTheFirstGeneration) {
  // An empty optional means that the user gave no answer, which differs from a list of answers
  // that happens to be empty.
  struct Dismissing : InputBridge {
    asio::awaitable<std::optional<std::vector<UserInputAnswer>>> ask(
        std::vector<UserInputQuestion>) override {
      co_return std::nullopt;
    }
  };
  const std::pair<ApiGeneration, std::vector<std::string>> rows[] = {
      {ApiGeneration::V1, {"/question/que_1/reject"}},
      {ApiGeneration::V2, {}},
  };
  for (const auto& [generation, requests] : rows) {
    util::http::testing::HttpServer server;
    // The rejection route exists for both generations, so the empty list expected for the second
    // one comes from the client's choice and not from the server.
    server.route("/question/que_1/reject", {200, "true"});
    auto outcomes = harness::testing::run_async(
        [&](asio::any_io_executor executor) -> asio::awaitable<std::vector<RequestOutcome>> {
          auto client = make_client(util::http::make_driver(executor), 0, std::nullopt);
          client.base = server.base();
          record_generation(client, generation);
          FormQuestion question{"k", {}};
          question.question.id = "q1";
          QuestionAsk ask{"ses_1", "que_1", {question}, generation == ApiGeneration::V2};
          std::vector<RequestOutcome> seen;
          // The bridge dismisses at once, so the whole exchange, with the rejection if there is
          // one, is over when this await returns.
          co_await ask_question(
              std::make_shared<Dismissing>(), std::move(ask), std::make_shared<OpenAsk>(executor),
              client, generation, std::nullopt,
              [&seen](RequestOutcome outcome) { seen.push_back(std::move(outcome)); }, 3);
          co_return seen;
        });
    EXPECT_EQ(server.requests(), requests);
    // Dismissing a question is no failure of the turn, so neither generation reports an outcome.
    EXPECT_TRUE(outcomes.empty());
  }
}

}  // namespace
}  // namespace rovedizi::harness::opencode

// The adapter's pure pieces: texts and encodings of the HTTP client, the configuration merge,
// the stderr fault rule, the event-stream parser, the second-generation translation, the event
// handler's turn tracking and mappings, and the request bodies.

#include <atomic>
#include <variant>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "harness/opencode/catalog.h"
#include "harness/opencode/client.h"
#include "harness/opencode/event_stream.h"
#include "harness/opencode/events_v2.h"
#include "harness/opencode/handler.h"
#include "harness/opencode/opencode_harness.h"
#include "harness/opencode/requests.h"
#include "harness/opencode/server.h"
#include "harness/opencode/session.h"
#include "harness/testing/run_async.h"
#include "proto/chat_mentions.h"
#include "proto/invocation.h"
#include "util/hjson.h"
#include "util/http/http_client.h"
#include "util/http/testing/http_server.h"

namespace rovedizi::harness::opencode {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

TEST(OpencodeClientTexts, DirectoryEncodingHeaderAndIds) {
  EXPECT_EQ(encode_directory("/Users/a b/проект"),
            "/Users/a%20b/%D0%BF%D1%80%D0%BE%D0%B5%D0%BA%D1%82");
  // An id from outside can never reach another route.
  EXPECT_EQ(path_id("ses_1/../permission?x=%"), "ses_1%2F..%2Fpermission%3Fx%3D%25");
  EXPECT_EQ(path_id("ses_AbC-1_2.3"), "ses_AbC-1_2.3");
}

TEST(OpencodeClientTexts, FailureTextsAndSnippets) {
  EXPECT_EQ(
      to_string(HttpRefusal::post("/session", 503, "")),
      "opencode POST /session: 503 Service Unavailable  (server-side fault; the body's ref keys "
      "the cause in ~/.local/share/opencode/log/opencode.log)");
  EXPECT_EQ(to_string(HttpRefusal::post("/x", 403, " no ")), "opencode POST /x: 403 Forbidden no");
  const std::pair<HttpRefusal, const char*> gets[] = {
      {HttpRefusal::get("/provider", 404, " missing\n"),
       "opencode GET /provider: 404 Not Found missing"},
      {HttpRefusal::get("/api/model", 503, ""),
       "opencode GET /api/model: 503 Service Unavailable "},
      {HttpRefusal::get("/x", 299, "b"), "opencode GET /x: 299 <unknown status code> b"},
  };
  for (const auto& [refusal, text] : gets) EXPECT_EQ(to_string(refusal), text);
  // The refusal stays whole inside the protocol error that carries it.
  const auto error = HarnessError::protocol({}, util::KeptError(HttpRefusal::get("/x", 404, "")));
  const auto* kept = std::get_if<util::KeptError>(&error.as<HarnessError::Protocol>()->cause);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(kept->get_if<HttpRefusal>(), nullptr);
  EXPECT_EQ(kept->get_if<HttpRefusal>()->status, 404);
  EXPECT_EQ(error.to_string(), "harness protocol error: opencode GET /x: 404 Not Found ");
  const std::pair<long, const char*> statuses[] = {
      {299, "299 <unknown status code>"}, {406, "406 Not Acceptable"},
      {418, "418 I'm a teapot"},          {451, "451 Unavailable For Legal Reasons"},
      {507, "507 Insufficient Storage"},  {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [status, text] : statuses) EXPECT_EQ(status_text(status), text) << status;
  std::string exact(300, 'a');
  EXPECT_EQ(body_snippet(exact), exact);
  std::string split = std::string(299, 'a') + "é" + "tail";
  EXPECT_EQ(body_snippet(split), std::string(299, 'a') + "…");
}

TEST(OpencodeClientTexts, VersionTriples) {
  using T = std::array<std::uint64_t, 3>;
  EXPECT_EQ(parse_version_triple("v1.4.7"), (T{1, 4, 7}));
  EXPECT_EQ(parse_version_triple("2.0.4-beta.1"), (T{2, 0, 4}));
  EXPECT_EQ(parse_version_triple("1.14"), std::nullopt);
  EXPECT_EQ(parse_version_triple("opencode 0.15"), std::nullopt);
  struct Case {
    const char* version;
    bool newer;
  };
  for (auto [text, newer] : {Case{"2.0.3", false}, Case{"2.0.4", true}, Case{"2.1.0", true},
                             Case{"3.0.0", true}, Case{"1.19.5", false}}) {
    ServerVersion v{text, parse_version_triple(text)};
    EXPECT_EQ(at_least_2_0_4(v), newer) << text;
  }
  EXPECT_FALSE(at_least_2_0_4(std::nullopt));
}

TEST(OpencodeConfig, MergesTheMcpEntryAndPermissionRules) {
  McpServerEntry mcp{"rovedizi", "/bin/mcp", {"--stdio"}, {{"TOKEN", "t"}}};
  auto v1 = merge_config("{ // mine\n  mcp: {other: {type: 'local'}, rovedizi: 1},\n}", 1, mcp,
                         std::nullopt);
  ASSERT_TRUE(v1) << to_string(v1.error());
  EXPECT_EQ(
      *v1,
      R"({"mcp":{"other":{"type":"local"},"rovedizi":{"type":"local","command":["/bin/mcp","--stdio"],)"
      R"("environment":{"TOKEN":"t"},"enabled":true}}})");
  auto v2 = merge_config("   ", 2, mcp, std::nullopt);
  ASSERT_TRUE(v2);
  EXPECT_NE(v2->find(R"("mcp":{"servers":{"rovedizi":)"), std::string::npos);
  EXPECT_NE(v2->find(R"("disabled":false)"), std::string::npos);
  RunConfig read_only;
  read_only.sandbox = SandboxMode::ReadOnly;
  auto rules = merge_config(R"({"permission":{"webfetch":"deny","bash":"allow"}})", std::nullopt,
                            std::nullopt, permission_rules(read_only));
  ASSERT_TRUE(rules);
  EXPECT_EQ(*rules, R"({"permission":{"webfetch":"deny","bash":"ask","edit":"ask"}})");
  EXPECT_EQ(to_string(merge_config("[1]", 1, mcp, std::nullopt).error()),
            "OPENCODE_CONFIG_CONTENT must be an object");
  for (auto [text, major] : {std::pair{"{mcp: [1]}", 1}, std::pair{R"({"mcp": null})", 1},
                             std::pair{R"({"mcp": {"servers": null}})", 2},
                             std::pair{R"({"mcp": {"servers": "x"}})", 2}}) {
    auto merged = merge_config(text, major, mcp, std::nullopt);
    ASSERT_FALSE(merged) << text << " " << *merged;
    EXPECT_EQ(to_string(merged.error()), "OPENCODE_CONFIG_CONTENT.mcp must be an object") << text;
  }
  EXPECT_EQ(to_string(merge_config("{\"a\": ", 1, mcp, std::nullopt).error()),
            "OPENCODE_CONFIG_CONTENT must be a valid config object");
}

// The servers a listing keeps from starting are disabled over whatever entry they have.
TEST(OpencodeConfig, MergesDisabledServers) {
  const std::vector<std::string> names{"probe", "mine", "rovedizi"};
  auto merged = merge_config(R"({"mcp": {"mine": {"type": "local"}, "probe": 3}, "x": 1})", 1,
                             std::nullopt, std::nullopt, names);
  ASSERT_TRUE(merged) << to_string(merged.error());
  EXPECT_EQ(*merged, R"({"mcp":{"mine":{"type":"local","enabled":false},"probe":{"enabled":false},)"
                     R"("rovedizi":{"enabled":false}},"x":1})");
  auto fresh = merge_config(std::nullopt, 1, std::nullopt, std::nullopt, names);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, R"({"mcp":{"probe":{"enabled":false},"mine":{"enabled":false},)"
                    R"("rovedizi":{"enabled":false}}})");
  auto refused = merge_config(R"({"mcp": "x"})", 1, std::nullopt, std::nullopt, names);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "OPENCODE_CONFIG_CONTENT.mcp must be an object");
}

TEST(OpencodeConfig, PermissionRulesFollowTheChat) {
  RunConfig c;
  c.sandbox = SandboxMode::DangerFullAccess;
  EXPECT_FALSE(permission_rules(c));
  c.sandbox = SandboxMode::WorkspaceWrite;
  EXPECT_EQ(*permission_rules(c), (json::object{{"bash", "ask"}}));
  c.bypass_permissions = true;
  EXPECT_FALSE(permission_rules(c));
}

TEST(OpencodeOutputWatch, TransientFaults) {
  FaultWatch watch;
  EXPECT_FALSE(watch.line("error: failed query:"));
  EXPECT_TRUE(watch.line("CREATE TABLE x (id)"));
  FaultWatch plain;
  EXPECT_FALSE(plain.line("failed query: select 1"));
  EXPECT_FALSE(plain.line("CREATE TABLE x"));
  EXPECT_TRUE(plain.line("Error: EADDRINUSE: address already in use 127.0.0.1:4096"));
  EXPECT_TRUE(plain.line("SQLITE_BUSY: database is locked"));
  EXPECT_FALSE(plain.line("opencode server listening on http://127.0.0.1:1"));
}

TEST(OpencodeEventStream, ParserJoinsLinesAcrossChunks) {
  SseParser parser;
  EXPECT_TRUE(parser.feed("\xEF\xBB\xBF: ping\r").empty());
  EXPECT_TRUE(parser.feed("\n\r\ndata:x\ndata:  y\nda").empty());
  EXPECT_EQ(parser.events(), 1u);
  auto out = parser.feed("ta\nevent: e\n\ndata: {\"a\":1}\n\n");
  EXPECT_EQ(out, (std::vector<std::string>{"x\n y\n", "{\"a\":1}"}));
  EXPECT_EQ(parser.events(), 3u);
}

TEST(OpencodeEventStream, StoppedRespondingTexts) {
  EXPECT_EQ(
      stopped_responding_text(std::chrono::milliseconds(180900), std::nullopt),
      "opencode server stopped responding: no event for 180s. It was shut down; the next message "
      "starts a fresh one");
  EXPECT_EQ(stopped_responding_text(std::chrono::seconds(50), std::chrono::milliseconds(2500)),
            "opencode server stopped responding: no event for 50s, and no answer to a health check "
            "within "
            "2.5s. It was shut down; the next message starts a fresh one");
}

json::value parse(std::string_view text) {
  return json::parse(text);
}

TEST(OpencodeV2Events, TranslatesExecutionsTextAndTools) {
  V2Maps maps;
  auto failed = handle_v2_event(
      parse(
          R"({"type":"session.execution.failed","data":{"sessionID":"s","error":{"type":"T","message":""}}})"),
      maps);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].at("type"), "session.error");
  EXPECT_EQ(failed[0].at("properties").at("error"),
            parse(R"({"name":"T","data":{"message":"T"}})"));
  EXPECT_EQ(failed[1],
            parse(R"({"type":"session.idle","properties":{"sessionID":"s"}})").as_object());
  auto delta = handle_v2_event(
      parse(
          R"({"type":"session.text.delta","data":{"sessionID":"s","assistantMessageID":"msg_1","ordinal":2,"delta":"hi"}})"),
      maps);
  EXPECT_EQ(delta[0].at("properties").at("partID"), "msg_1:t2");
  // A member given as null stays null; only a missing one takes the default.
  const std::tuple<const char*, const char*, const char*> given[] = {
      {R"({"type":"session.text.started","data":{"sessionID":"s","text":null}})",
       "/properties/part/text", "null"},
      {R"({"type":"session.text.ended","data":{"sessionID":"s"}})", "/properties/part/text",
       R"("")"},
      {R"({"type":"session.reasoning.delta","data":{"sessionID":"s","delta":null}})",
       "/properties/delta", "null"},
      {R"({"type":"session.text.delta","data":{"sessionID":"s"}})", "/properties/delta", R"("")"},
      {R"({"type":"session.tool.called","data":{"sessionID":"s","id":"c","input":null}})",
       "/properties/part/state/input", "null"},
      {R"({"type":"session.tool.called","data":{"sessionID":"s","id":"c"}})",
       "/properties/part/state/input", "{}"},
  };
  for (const auto& [event, pointer, value] : given) {
    V2Maps fresh;
    auto out = handle_v2_event(parse(event), fresh);
    ASSERT_EQ(out.size(), 1u) << event;
    EXPECT_EQ(json::value(out[0]).at_pointer(pointer), parse(value)) << event;
  }
  auto bad_ordinal = handle_v2_event(
      parse(
          R"({"type":"session.reasoning.delta","data":{"sessionID":"s","assistantMessageID":"msg_1","ordinal":2.5}})"),
      maps);
  EXPECT_EQ(bad_ordinal[0].at("properties").at("partID"), "msg_1:r0");
  handle_v2_event(
      parse(
          R"({"type":"session.tool.input.started","data":{"sessionID":"s","assistantMessageID":"m","id":"t","name":"bash"}})"),
      maps);
  auto done = handle_v2_event(
      parse(
          R"({"type":"session.tool.success","data":{"sessionID":"s","assistantMessageID":"m","id":"t","content":[{"text":"a"},{"x":1},{"text":"b"}]}})"),
      maps);
  EXPECT_EQ(done[0].at("properties").at("part").at("tool"), "bash");
  EXPECT_EQ(done[0].at("properties").at("part").at("state"),
            parse(R"({"status":"completed","output":"a\nb"})"));
  EXPECT_TRUE(maps.open_tools.empty());
  auto retry = handle_v2_event(
      parse(R"({"type":"session.retry.scheduled","data":{"sessionID":"s"}})"), maps);
  EXPECT_EQ(retry[0].at("properties").at("status").at("message"), "provider retry");
  EXPECT_TRUE(
      handle_v2_event(parse(R"({"type":"session.idle","data":{"sessionID":""}})"), maps).empty());
  auto form = handle_v2_event(
      parse(
          R"({"type":"form.created","data":{"form":{"id":"f","sessionID":"s","metadata":{"kind":"question"},"fields":[{"key":"k","type":"multiselect","title":"Pick","description":" ","options":[{"value":"v","label":"L"}]}]}}})"),
      maps);
  ASSERT_EQ(form.size(), 1u);
  EXPECT_EQ(
      form[0].at("properties").at("questions"),
      parse(
          R"([{"key":"k","header":"Pick","question":"Pick","multiple":true,"options":[{"label":"v"}]}])"));
}

struct HandlerRun {
  std::vector<AgentEvent> events;
  std::vector<PermissionAsk> permissions;
  std::vector<QuestionAsk> questions;
  TurnState turn = new_turn_state(std::chrono::seconds(60), false);
  std::optional<event::Usage> usage;
  std::vector<Flow> flows;
};

HandlerRun handle_all(const std::vector<std::string>& events) {
  return harness::testing::run_async([&](asio::any_io_executor) -> asio::awaitable<HandlerRun> {
    HandlerRun run;
    EventHandler::Hooks hooks;
    hooks.emit = [&run](AgentEvent e) -> asio::awaitable<bool> {
      run.events.push_back(std::move(e));
      co_return true;
    };
    hooks.permission = [&run](PermissionAsk ask) { run.permissions.push_back(std::move(ask)); };
    hooks.question = [&run](QuestionAsk ask) { run.questions.push_back(std::move(ask)); };
    hooks.abort_own = []() -> asio::awaitable<void> { co_return; };
    EventHandler handler("own", std::move(hooks), {{"fake/m", 1000}});
    for (const auto& text : events) {
      auto value = json::parse(text);
      run.flows.push_back(co_await handler.handle(value, run.turn, run.usage));
    }
    co_return run;
  });
}

TEST(OpencodeHandler, SecondIdleAfterBusySettlesTheTurn) {
  auto run = handle_all(
      {R"({"payload":{"type":"session.status","properties":{"sessionID":"own","status":{"type":"busy"}}}})",
       R"({"type":"session.status","properties":{"sessionID":"own","status":{"type":"idle"}}})",
       R"({"type":"session.idle","properties":{"sessionID":"own"}})"});
  EXPECT_EQ(run.flows, (std::vector<Flow>{Flow::Continue, Flow::Continue, Flow::Settled}));
  auto lone = handle_all({R"({"type":"session.idle","properties":{"sessionID":"own"}})",
                          R"({"type":"session.idle","properties":{"sessionID":"own"}})"});
  EXPECT_EQ(lone.flows, (std::vector<Flow>{Flow::Continue, Flow::Continue}));
  EXPECT_TRUE(lone.turn.poll_deadline.has_value());
  auto interrupted =
      handle_all({R"({"type":"session.interrupted","properties":{"sessionID":"own"}})",
                  R"({"type":"session.interrupted","properties":{"sessionID":"other"}})"});
  EXPECT_EQ(interrupted.flows, (std::vector<Flow>{Flow::Interrupted, Flow::Continue}));
}

TEST(OpencodeHandler, TextIsHeldUntilItsMessageIsKnownAndCaughtUp) {
  auto run = handle_all(
      {R"({"type":"message.part.updated","properties":{"part":{"sessionID":"own","messageID":"m1","id":"p1","type":"text","text":"Hel"}}})",
       R"({"type":"message.part.updated","properties":{"part":{"sessionID":"own","messageID":"m0","id":"p0","type":"text","text":"other"}}})",
       R"({"type":"message.updated","properties":{"info":{"sessionID":"own","id":"m1","role":"assistant","providerID":"fake","modelID":"m","tokens":{"input":7,"output":5,"cache":{"read":3,"write":2}}}}})",
       R"({"type":"message.part.delta","properties":{"sessionID":"own","messageID":"m1","partID":"p1","field":"text","delta":"lo"}})",
       R"({"type":"message.part.updated","properties":{"part":{"sessionID":"own","messageID":"m1","id":"p1","type":"text","text":"Hello!"}}})",
       R"({"type":"message.part.updated","properties":{"part":{"sessionID":"own","messageID":"m1","id":"p1","type":"text","text":"Hi"}}})"});
  std::string text;
  for (const auto& e : run.events) {
    if (const auto* t = std::get_if<event::TextDelta>(&e.value)) text += t->text;
  }
  EXPECT_EQ(text, "Hello!");
  ASSERT_TRUE(run.usage);
  EXPECT_EQ(*run.usage, (event::Usage{7, 5}));
  EXPECT_EQ(std::get<event::ContextUsage>(run.events[0].value), (event::ContextUsage{17, 1000}));
  EXPECT_TRUE(run.turn.output_seen);
}

TEST(OpencodeHandler, ToolPartsGiveOneCallAndOneResult) {
  auto run = handle_all(
      {R"({"type":"message.part.updated","properties":{"part":{"sessionID":"own","messageID":"m","id":"p","callID":"c","type":"tool","tool":"bash","state":{"status":"pending","input":{}}}}})",
       R"({"type":"message.part.updated","properties":{"part":{"sessionID":"own","messageID":"m","id":"p","callID":"c","type":"tool","tool":"bash","state":{"status":"running","input":{"command":"ls"}}}}})",
       R"({"type":"message.part.updated","properties":{"part":{"sessionID":"own","messageID":"m","id":"p","callID":"c","type":"tool","tool":"bash","state":{"status":"completed","input":{"command":"ls"},"output":"a.txt"}}}})",
       R"({"type":"message.part.updated","properties":{"part":{"sessionID":"own","messageID":"m","id":"p","callID":"c","type":"tool","tool":"bash","state":{"status":"completed","output":"a.txt"}}}})"});
  ASSERT_EQ(run.events.size(), 2u);
  const auto& call = std::get<event::ToolCall>(run.events[0].value);
  EXPECT_EQ(call.id, "c");
  EXPECT_EQ(call.call.value, (json::object{{"kind", "exec"}, {"command", "ls"}}));
  EXPECT_EQ(std::get<event::ToolResult>(run.events[1].value),
            (event::ToolResult{"c", false, "a.txt", std::nullopt}));
  EXPECT_TRUE(run.turn.open_tool_calls.empty());
}

TEST(OpencodeHandler, ErrorsRetriesAndRequests) {
  auto run = handle_all(
      {R"({"type":"session.error","properties":{"sessionID":"own","error":{"name":"APIError","data":{"message":"boom\nmore"}}}})",
       R"({"type":"session.warning","properties":{"sessionID":"own","error":{"data":{"message":"boom"}}}})",
       R"({"type":"session.error","properties":{"sessionID":"own","error":{"name":"MessageAbortedError"}}})",
       R"({"type":"session.error","properties":{"sessionID":"child","error":{}}})",
       R"({"type":"session.status","properties":{"sessionID":"own","status":{"type":"retry","attempt":3}}})",
       R"({"type":"permission.asked","properties":{"id":"per_1","sessionID":"own","permission":"bash"}})",
       R"({"type":"permission.asked","properties":{"id":"per_1","sessionID":"own","permission":"bash"}})",
       R"({"type":"permission.asked","properties":{"id":"per_2","sessionID":"stranger"}})",
       R"({"type":"question.asked","properties":{"id":"que_1","sessionID":"own","questions":[{"question":"Which?","options":[{"label":"A","description":"a"},{"label":"B"}]},{"header":"H"},{"question":"Two","key":"k"}]}})"});
  std::vector<std::string> errors;
  for (const auto& e : run.events) {
    if (const auto* err = std::get_if<event::Error>(&e.value)) errors.push_back(err->message);
  }
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                "boom\nmore",
                "The provider is failing and opencode is retrying (attempt 3): provider error"}));
  EXPECT_EQ(run.turn.error, "boom\nmore");
  ASSERT_EQ(run.permissions.size(), 1u);
  EXPECT_EQ(run.permissions[0].id, "per_1");
  ASSERT_EQ(run.questions.size(), 1u);
  const auto& qs = run.questions[0].questions;
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].key, "q0");
  EXPECT_EQ(qs[0].question.header, "Question");
  EXPECT_EQ(qs[0].question.options, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(qs[0].question.option_details.size(), 2u);
  EXPECT_EQ(qs[1].key, "k");
}

// A prompt that begins with a command link is a command, though expanding its mentions turns the
// link into plain text.
TEST(OpencodeRequests, APromptThatBeginsWithACommandLinkIsACommand) {
  using proto::Invocation;
  const auto review = proto::invocation::canonical_link({Invocation::Command{"review"}});
  const std::pair<std::string, bool> cases[] = {
      {review + " src", true}, {"  \n" + review, true}, {"please " + review, false},
      {"/review src", false},  // typed text, no link
      {"hello", false},
  };
  for (const auto& [prompt, command] : cases) {
    const auto expanded =
        proto::chat_mentions::expand_chat_mentions(prompt, proto::HarnessKind::Opencode);
    EXPECT_EQ(prompt_starts_with_command(prompt, expanded), command) << prompt;
  }
}

TEST(OpencodeRequests, FileUrlsAndBodies) {
  EXPECT_EQ(file_url("/Users/me/My File.png"), "file:///Users/me/My%20File.png");
  EXPECT_EQ(file_url("relative/a.txt"), "file:///relative/a.txt");
  EXPECT_EQ(file_url("C:\\Users\\me\\a b.txt"), "file:///C:/Users/me/a%20b.txt");
  EXPECT_EQ(file_url("\\\\?\\C:\\Users\\me\\a b.txt"), "file:///C:/Users/me/a%20b.txt");
  EXPECT_EQ(file_url("c:"), "file:///c:");
  EXPECT_EQ(file_url("\\\\server\\share\\dir\\f.txt"), "file://server/share/dir/f.txt");
  EXPECT_EQ(file_url("\\\\?\\UNC\\server\\share\\dir\\f.txt"), "file://server/share/dir/f.txt");
  EXPECT_EQ(file_url("\\\\server"), "file://server/");
  EXPECT_EQ(file_url(""), "file:///");
  EXPECT_EQ(file_url("ü.txt"), "file:///%C3%BC.txt");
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
  EXPECT_EQ(json::serialize(v2_prompt_body("", {"/p/dir/"}, std::string("msg_2"))),
            R"({"text":"","files":[{"uri":"file:///p/dir/","name":"dir"}],"id":"msg_2"})");
  EXPECT_EQ(media_type("/x/photo.JPEG"), "image/jpeg");
  EXPECT_EQ(media_type("archive.tar.gz"), "application/octet-stream");
  EXPECT_EQ(media_type("/x/.png"), "application/octet-stream");
  EXPECT_EQ(json::serialize(v2_prompt_body("hi", {}, std::nullopt)), R"({"text":"hi","files":[]})");
  ModelSelection model{std::pair<std::string, std::string>("acme", "m"), "high"};
  EXPECT_EQ(
      json::serialize(v1_prompt_body("", {"/a/b.pdf"}, "msg_1", model)),
      R"({"messageID":"msg_1","parts":[{"type":"text","text":""},{"type":"file","mime":"application/pdf",)"
      R"("filename":"b.pdf","url":"file:///a/b.pdf"}],"model":{"providerID":"acme","modelID":"m"},"variant":"high"})");
  ServerVersion old{"2.0.3", parse_version_triple("2.0.3")},
      now{"2.0.4", parse_version_triple("2.0.4")};
  EXPECT_EQ(command_body(ApiGeneration::V2, old, "review", "src"),
            (json::object{{"command", "review"}, {"text", "src"}}));
  EXPECT_EQ(command_body(ApiGeneration::V2, now, "review", "src"),
            (json::object{{"name", "review"}, {"text", "src"}}));
  EXPECT_EQ(command_body(ApiGeneration::V1, now, "review", "src"),
            (json::object{{"command", "review"}, {"arguments", "src"}}));
  EXPECT_EQ(permission_attempts(ApiGeneration::V2, now, "s", "p", "once")[0].body,
            (json::object{{"decision", "once"}}));
  EXPECT_EQ(permission_attempts(ApiGeneration::V2, old, "s", "p", "reject")[0].body,
            (json::object{{"reply", "reject"}}));
  auto v1 = permission_attempts(ApiGeneration::V1, std::nullopt, "s/1", "p?", "once");
  ASSERT_EQ(v1.size(), 2u);
  EXPECT_EQ(v1[0].route, "/permission/p%3F/reply");
  EXPECT_EQ(v1[1].route, "/session/s%2F1/permissions/p%3F");
}

TEST(OpencodeRequests, MessageIdsAndQuestionAnswers) {
  auto a = new_message_id();
  auto b = new_message_id();
  ASSERT_EQ(a.size(), 30u);
  EXPECT_TRUE(a.starts_with("msg_"));
  if (a.substr(4, 9) == b.substr(4, 9)) {
    EXPECT_EQ(std::stoull(b.substr(4, 12), nullptr, 16) - std::stoull(a.substr(4, 12), nullptr, 16),
              1u);
  }
  // The random characters come from a version-4 UUID's bytes: the seventh holds the version.
  for (int i = 0; i < 64; ++i) {
    auto id = new_message_id();
    EXPECT_NE(std::string_view("23456789ABCDEFGH").find(id[22]), std::string_view::npos) << id;
  }
  FormQuestion one{"k1", {}}, two{"k2", {}};
  one.question.id = "q1";
  two.question.id = "q2";
  two.question.multi_select = true;
  std::vector<UserInputAnswer> answers{{"q2", {"x", "y"}}};
  EXPECT_EQ(question_attempt(ApiGeneration::V1, "s", "r", {one, two}, answers).body,
            parse(R"({"answers":[[],["x","y"]]})"));
  auto v2 = question_attempt(ApiGeneration::V2, "s", "r", {one, two}, {});
  EXPECT_EQ(v2.route, "/api/session/s/form/r/reply");
  EXPECT_EQ(v2.body, parse(R"({"answer":{"k1":"","k2":[]}})"));
  EXPECT_TRUE(busy_in(parse(R"({"data":{"s":{"type":"busy"}}})"), "s"));
  EXPECT_FALSE(busy_in(parse(R"({"s":{"type":"idle"}})"), "s"));
  EXPECT_TRUE(busy_in(parse(R"({"s":{}})"), "s"));
  EXPECT_FALSE(busy_in(parse(R"({})"), "s"));
}

// A failed request keeps what failed (the server's refusal, a missing answer, the client's own
// error, a cancelled delivery); the turn's error text is written from it in one place.
TEST(OpencodeRequests, OutcomeTextsFollowTheKindAndTheFailure) {
  using K = RequestOutcome::Kind;
  const HarnessError refused = HarnessError::protocol(
      "opencode POST /x",
      util::http::Failure{util::http::Failure::Kind::Refused, "Connection refused"});
  const std::string approve =
      "Could not approve an opencode permission request, so the agent cannot continue: ";
  const std::string answer =
      "Could not deliver the answer to opencode, so the agent cannot continue: ";
  const std::string fault =
      " (server-side fault; the body's ref keys the cause in "
      "~/.local/share/opencode/log/opencode.log)";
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
    util::http::testing::HttpServer server;
    server.route("/permission/per_1/reply", {row.first, " denied "});
    server.route("/session/ses_1/permissions/per_1", {row.second, "no such request"});
    auto outcomes = harness::testing::run_async(
        [&](asio::any_io_executor executor) -> asio::awaitable<std::vector<RequestOutcome>> {
          auto client = make_client(util::http::make_driver(executor), 0, std::nullopt);
          client.base = server.base();
          std::vector<RequestOutcome> seen;
          auto attempts = permission_attempts(ApiGeneration::V1, std::nullopt, "ses_1", "per_1",
                                              row.approve ? "once" : "reject");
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
    if (row.busy) server.route("/session/status", {200, R"({"s":{"type":"busy"}})"});
    util::http::testing::Route prompt{row.posts.front(), " nope "};
    auto posted = std::make_shared<std::atomic<std::size_t>>(0);
    prompt.on_request = [&server, &row, posted](const util::http::testing::Received& request,
                                                util::http::testing::Route& reply) {
      auto index = posted->fetch_add(1);
      reply.status = row.posts.at(std::min<std::size_t>(index, row.posts.size() - 1));
      std::string_view at = row.found_at;
      if (at.empty()) return;
      std::string id(json::parse(request.body).at("messageID").as_string());
      json::value answer = json::object{{"id", id}};
      if (at != "/id") answer = json::object{{at.substr(1, 4), answer}};
      server.route("/session/s/message/" + id, {200, json::serialize(answer)});
    };
    server.route(route, prompt);
    auto outcomes = harness::testing::run_async(
        [&](asio::any_io_executor executor) -> asio::awaitable<std::vector<RequestOutcome>> {
          auto client = make_client(util::http::make_driver(executor), 0, std::nullopt);
          client.base = server.base();
          record_generation(client, ApiGeneration::V1);
          std::vector<RequestOutcome> seen;
          util::TaskTracker tasks(executor);
          auto cancelled = std::make_shared<bool>(false);
          PromptInput input{client, "s", std::nullopt, {}, "hello", {}, {}, false, 9, cancelled};
          auto sent = co_await send_prompt(
              std::move(input), tasks,
              [&seen](RequestOutcome outcome) { seen.push_back(std::move(outcome)); });
          EXPECT_TRUE(sent.has_value() && *sent);
          if (row.cancel) {
            asio::steady_timer tick(executor);
            while (*posted == 0) {
              tick.expires_after(std::chrono::milliseconds(5));
              co_await tick.async_wait(asio::use_awaitable);
            }
            *cancelled = true;
          }
          EXPECT_TRUE(co_await tasks.wait_for(std::chrono::seconds(30)));
          co_return seen;
        });
    std::vector<std::string> requests;
    for (const auto& target : server.requests()) {
      requests.push_back(target == route                                 ? "prompt"
                         : target == "/session/status"                   ? "status"
                         : target.starts_with("/session/s/message/msg_") ? "message"
                                                                         : target);
    }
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
          client.base = row.server_gone ? util::http::testing::closed_base() : server.base();
          record_generation(client, ApiGeneration::V1);
          std::vector<RequestOutcome> seen;
          util::TaskTracker tasks(executor);
          SlashCommand review;
          review.name = "review";
          PromptInput input{client,          "s", std::nullopt, {review}, row.text,
                            row.attachments, {},  row.selected, 4,        std::make_shared<bool>()};
          auto sent = co_await send_prompt(
              std::move(input), tasks,
              [&seen](RequestOutcome outcome) { seen.push_back(std::move(outcome)); });
          EXPECT_TRUE(co_await tasks.wait_for(std::chrono::seconds(30)));
          co_return std::pair{std::move(sent), std::move(seen)};
        });
    if (const auto* refusal = std::get_if<std::string>(&row.result)) {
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
    EXPECT_TRUE(to_string(outcomes[0]).starts_with(text)) << to_string(outcomes[0]);
    if (!row.server_gone) {
      EXPECT_EQ(to_string(outcomes[0]), text);
    }
  }
}

// A question the user leaves unanswered: the first generation's server is told it was
// rejected; the second generation has no rejection and is sent nothing.
TEST(OpencodeRequests, AnUnansweredQuestionIsRejectedOnlyOnTheFirstGeneration) {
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
          co_await ask_question(
              std::make_shared<Dismissing>(), std::move(ask), std::make_shared<OpenAsk>(executor),
              client, generation, std::nullopt,
              [&seen](RequestOutcome outcome) { seen.push_back(std::move(outcome)); }, 3);
          co_return seen;
        });
    EXPECT_EQ(server.requests(), requests);
    EXPECT_TRUE(outcomes.empty());
  }
}

TEST(OpencodeSettingsTest, StallTimeout) {
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(stall_timeout(std::nullopt), ms(60000));
  EXPECT_EQ(stall_timeout("0"), std::nullopt);
  EXPECT_EQ(stall_timeout("000"), std::nullopt);
  EXPECT_EQ(stall_timeout("+1500"), ms(1500));
  // Values up to the largest unsigned 64-bit number are taken, held where the clock can reach.
  const auto century = std::chrono::duration_cast<ms>(std::chrono::years(100));
  for (const char* huge : {"10000000000000000000", "18446744073709551615"})
    EXPECT_EQ(stall_timeout(huge), century) << huge;
  for (const char* bad : {"-5", "abc", "", "+", "99999999999999999999999", "18446744073709551616"})
    EXPECT_EQ(stall_timeout(bad), ms(60000)) << bad;
}

// A refused catalog says which member or value is at fault, each case in its own words.
TEST(OpencodeCatalog, RefusalsNameTheFault) {
  using Kind = CatalogReadError::Kind;
  const struct {
    bool v2;
    std::string body;
    Kind kind;
    std::string text;
  } cases[] = {
      {false, "[]", Kind::NotObject, "the catalog is not an object"},
      {false, R"({"all":{}})", Kind::NotArray, "member all is not an array"},
      {false, R"({"all":[1]})", Kind::NotObject, "a provider is not an object"},
      {false, R"({"all":[{"id":1}]})", Kind::NotString, "member id is not a string"},
      {false, R"({"all":[{"models":{"m":{"limit":{"context":1.5}}}}]})", Kind::NotUnsigned,
       "member context is not an unsigned integer"},
      {false, R"({"all":[{"models":{"m":{"limit":null}}}]})", Kind::NotObject,
       "member limit is not an object"},
      {false, R"({"connected":[1]})", Kind::NotString, "a connected id is not a string"},
      {true, "7", Kind::NotObject, "the model list is not an object"},
      {true, R"({"data":[{"providerID":"p","id":"m","enabled":1}]})", Kind::NotBoolean,
       "member enabled is not a boolean"},
      {true, R"({"data":[{"providerID":"p","id":"m","variants":[2]}]})", Kind::NotObject,
       "a variant is not an object"},
      {true, R"({"data":[{"providerID":"p"}]})", Kind::Missing, "missing member id"},
  };
  for (const auto& c : cases) {
    auto read = c.v2 ? parse_v2_model_list(c.body) : parse_provider_catalog(c.body);
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().kind, c.kind) << c.body;
    EXPECT_EQ(to_string(read.error()), c.text) << c.body;
  }
  // The reader's own error is kept whole, its text unchanged.
  auto trailing = parse_provider_catalog(R"({"all":[]} x)");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind, Kind::Syntax);
  EXPECT_EQ(to_string(trailing.error()), trailing.error().syntax.message);
  EXPECT_FALSE(trailing.error().syntax.message.empty());
}

TEST(OpencodeCatalog, DecodesBothGenerationsAndBuildsModels) {
  auto v1 = parse_provider_catalog(
      R"({"all":[{"id":"a","name":"Acme","models":{"gpt-b":{"name":"B"},"gpt-a":{"limit":{"context":200000,"output":1},"variants":{"high":{},"low":{}}}}},{"id":"z","models":{"m":{}}}],"connected":["a"]})");
  ASSERT_TRUE(v1) << to_string(v1.error());
  EXPECT_EQ(v1->all[0].models.begin()->first, "gpt-a");
  EXPECT_EQ(v1->all[0].models.at("gpt-a").context, 200000u);
  auto models = catalog_models(*v1);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "a/gpt-b");
  EXPECT_EQ(models[1].id, "a/gpt-a");
  EXPECT_EQ(models[1].reasoning_levels,
            (std::vector<ReasoningEffort>{ReasoningEffort::Low, ReasoningEffort::High}));
  EXPECT_FALSE(
      parse_provider_catalog(R"({"all":[{"id":"a","models":{"m":{"limit":{"context":1.5}}}}]})"));
  EXPECT_FALSE(parse_provider_catalog(R"({"all":[]} x)"));
  auto v2 = parse_v2_model_list(
      R"({"data":[{"providerID":"p","id":"m","enabled":false},{"providerID":"p","id":"n","variants":[{"id":"high"},{"id":"low"},{"id":"high"}]}]})");
  ASSERT_TRUE(v2);
  ASSERT_EQ(v2->all.size(), 1u);
  EXPECT_EQ(v2->all[0].models.size(), 1u);
  EXPECT_EQ(v2->all[0].models.at("n").variants, (std::set<std::string>{"high", "low"}));
  // Only a list without any model is an empty answer; disabled models are still listed.
  const std::pair<const char*, bool> listings[] = {
      {R"({"data":[]})", true},
      {R"({})", true},
      {R"({"data":[{"providerID":"p","id":"m","enabled":false}]})", false},
      {R"({"data":[{"providerID":"p","id":"m"}]})", false},
  };
  for (const auto& [body, none] : listings) {
    bool listed_none = !none;
    ASSERT_TRUE(parse_v2_model_list(body, &listed_none)) << body;
    EXPECT_EQ(listed_none, none) << body;
  }
  auto missing = parse_v2_model_list(R"({"data":[{"id":"m"}]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "missing member providerID");
  EXPECT_EQ(reasoning_variant(*v2, "p", "n", ReasoningEffort::Max), "high");
  EXPECT_EQ(reasoning_variant(*v2, "p", "n", ReasoningEffort::Minimal), "low");
  EXPECT_EQ(reasoning_variant(*v2, "p", "n", ReasoningEffort::Medium), std::nullopt);
  auto split = split_model(std::nullopt, std::string("router/vendor/model"), std::nullopt);
  EXPECT_EQ(split.model, (std::pair<std::string, std::string>("router", "vendor/model")));
  EXPECT_FALSE(split_model(std::nullopt, std::string("plain"), std::nullopt).model);
  auto option = agent_option(parse(
      R"({"data":[{"id":"h","name":"H","hidden":true},{"id":"s","name":"S","mode":"subagent"},{"id":"build","name":"Build"}]})"));
  EXPECT_EQ(option.at("choices"),
            parse(R"([{"id":"","label":"Server default"},{"id":"build","label":"Build"}])"));
  auto commands =
      parse_commands(parse(R"([{"name":"review","description":3},{"description":"x"},"bare"])"));
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].name, "review");
  EXPECT_EQ(commands[0].description, "");
}

TEST(OpencodeHarnessOps, LiveChangesAndSkillCommands) {
  RunConfig current, next;
  current.cwd = next.cwd = "/p";
  current.model = "a/b";
  EXPECT_FALSE(opencode_can_apply_live(current, next));
  next.model = "a/c";
  EXPECT_TRUE(opencode_can_apply_live(current, next));
  next.cwd = "/q";
  EXPECT_FALSE(opencode_can_apply_live(current, next));
  std::vector<SkillInfo> scanned{
      SkillInfo{"review", "/s/review/SKILL.md", "d", true, std::nullopt}};
  auto merged = merge_skill_commands(
      scanned,
      parse(
          R"([{"name":"review","source":"skill"},{"name":"new one","source":"skill"},{"name":"pdf","source":"skill","description":"PDFs"},{"name":"x","source":"command"}])"));
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].command, (proto::SkillCommand{"review", HarnessKind::Opencode}));
  EXPECT_EQ(merged[1].path, "opencode-skill:pdf");
  EXPECT_EQ(merged[1].description, "PDFs");
}

TEST(Hjson, RelaxedSyntax) {
  auto value =
      util::hjson_parse("# c\n{\n  a: 1\n  b: text here\n  'c': [1, 2,],\n  /* x */ d: true,\n}");
  ASSERT_TRUE(value) << util::to_string(value.error());
  EXPECT_EQ(*value, parse(R"({"a":1,"b":"text here","c":[1,2],"d":true})"));
  EXPECT_TRUE(util::hjson_parse(R"({"plain": "json", "n": [1.5, null]})"));
  EXPECT_FALSE(util::hjson_parse("{a: 1} trailing"));
}

}  // namespace
}  // namespace rovedizi::harness::opencode

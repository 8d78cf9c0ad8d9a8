// The adapter's pure pieces: texts and encodings of the HTTP client, the configuration merge,
// the stderr fault rule, the event-stream parser, the second-generation translation, the event
// handler's turn tracking and mappings, the catalog and the harness operations.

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

// The slashes of a directory survive as separators, while other bytes outside the plain set are
// escaped one UTF-8 byte at a time: "п" is D0 BF and becomes %D0%BF. An id is escaped more
// strictly, with "/" as %2F, because it must stay a single path segment.
TEST(OpencodeClientTexts, DirectoryEncodingHeaderAndIds) {
  EXPECT_EQ(encode_directory("/Users/a b/проект"),
            "/Users/a%20b/%D0%BF%D1%80%D0%BE%D0%B5%D0%BA%D1%82");
  // An id from outside can never reach another route.
  EXPECT_EQ(path_id("ses_1/../permission?x=%"), "ses_1%2F..%2Fpermission%3Fx%3D%25");
  // Letters, digits, "-", "_" and "." pass unchanged. The dots of ".." in the id above stay too,
  // so it is the escaped slashes that hold it in its segment.
  EXPECT_EQ(path_id("ses_AbC-1_2.3"), "ses_AbC-1_2.3");
}

TEST(OpencodeClientTexts, FailureTextsAndSnippets) {
  // The log hint belongs to a POST answered with 503; the 403 below and the GET with 503 in the
  // table get none. The body is trimmed before it is appended, so " no " ends the text as "no".
  EXPECT_EQ(
      to_string(HttpRefusal::post("/session", 503, "")),
      "opencode POST /session: 503 Service Unavailable  (server-side fault; the body's ref keys "
      "the cause in ~/.local/share/opencode/log/opencode.log)");
  EXPECT_EQ(to_string(HttpRefusal::post("/x", 403, " no ")), "opencode POST /x: 403 Forbidden no");
  // GET refusals share the layout but never show the hint here, even for 503. A code without a
  // known reason, such as 299, still gives a complete text with a placeholder as its reason.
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
  // The typed refusal is taken back out of the protocol error, so a caller can decide by status
  // instead of searching the message text. Each pointer is asserted before the next step
  // dereferences it.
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
  // The limit is 300 bytes, and a body of exactly that length is returned whole, without an
  // ellipsis.
  std::string exact(300, 'a');
  EXPECT_EQ(body_snippet(exact), exact);
  // This body has 299 + 2 + 4 = 305 bytes, and "é" takes the 300th and 301st. A cut at 300 would
  // leave half a character, so the snippet steps back to 299 bytes and then adds "…".
  std::string split = std::string(299, 'a') + "é" + "tail";
  EXPECT_EQ(body_snippet(split), std::string(299, 'a') + "…");
}

// Three numbers are required. A leading "v" and a suffix such as "-beta.1" are dropped, but "1.14"
// is not padded with a zero: it gives no triple at all.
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
  // The triple compares from the left, so 1.19.5 is below 2.0.4 despite its larger second number,
  // and 2.0.4 itself counts as reached.
  for (auto [text, newer] : {Case{"2.0.3", false}, Case{"2.0.4", true}, Case{"2.1.0", true},
                             Case{"3.0.0", true}, Case{"1.19.5", false}}) {
    ServerVersion v{text, parse_version_triple(text)};
    EXPECT_EQ(at_least_2_0_4(v), newer) << text;
  }
  // An unknown version is treated like an older server, so behaviour that needs 2.0.4 stays off
  // until the version has been read.
  EXPECT_FALSE(at_least_2_0_4(std::nullopt));
}

TEST(OpencodeConfig, MergesTheMcpEntryAndPermissionRules) {
  McpServerEntry mcp{"rovedizi", "/bin/mcp", {"--stdio"}, {{"TOKEN", "t"}}};
  // The input is relaxed: a comment, bare keys, single quotes and a trailing comma. The entry
  // "other" is kept, while the existing "rovedizi" value 1 is replaced outright. The program and
  // its arguments are joined into one "command" array. The result is compared as text, so the
  // order of members matters as well.
  auto v1 = merge_config("{ // mine\n  mcp: {other: {type: 'local'}, rovedizi: 1},\n}", 1, mcp,
                         std::nullopt);
  ASSERT_TRUE(v1) << to_string(v1.error());
  EXPECT_EQ(
      *v1,
      R"({"mcp":{"other":{"type":"local"},"rovedizi":{"type":"local","command":["/bin/mcp","--stdio"],)"
      R"("environment":{"TOKEN":"t"},"enabled":true}}})");
  // Blank text counts as an empty configuration instead of a syntax error. For major version 2 the
  // entry sits one level deeper, under "mcp.servers", and its switch is inverted: "disabled":false
  // where version 1 writes "enabled":true.
  auto v2 = merge_config("   ", 2, mcp, std::nullopt);
  ASSERT_TRUE(v2);
  EXPECT_NE(v2->find(R"("mcp":{"servers":{"rovedizi":)"), std::string::npos);
  EXPECT_NE(v2->find(R"("disabled":false)"), std::string::npos);
  // Rules are laid over the configuration member by member. Read-only asks for both "bash" and
  // "edit", so the configured "bash":"allow" turns into "ask" in its old position, "edit" is
  // appended, and the unrelated "webfetch":"deny" stays.
  RunConfig read_only;
  read_only.sandbox = SandboxMode::ReadOnly;
  auto rules = merge_config(R"({"permission":{"webfetch":"deny","bash":"allow"}})", std::nullopt,
                            std::nullopt, permission_rules(read_only));
  ASSERT_TRUE(rules);
  EXPECT_EQ(*rules, R"({"permission":{"webfetch":"deny","bash":"ask","edit":"ask"}})");
  EXPECT_EQ(to_string(merge_config("[1]", 1, mcp, std::nullopt).error()),
            "OPENCODE_CONFIG_CONTENT must be an object");
  // A container of the wrong type is refused, not overwritten, and null counts as a wrong type,
  // not as absent. With major version 2 the check reaches "servers", yet the message still names
  // "mcp".
  for (auto [text, major] : {std::pair{"{mcp: [1]}", 1}, std::pair{R"({"mcp": null})", 1},
                             std::pair{R"({"mcp": {"servers": null}})", 2},
                             std::pair{R"({"mcp": {"servers": "x"}})", 2}}) {
    auto merged = merge_config(text, major, mcp, std::nullopt);
    // The streamed operands are evaluated only when the assertion fails, that is when `merged`
    // holds a value, so dereferencing it here is valid.
    ASSERT_FALSE(merged) << text << " " << *merged;
    EXPECT_EQ(to_string(merged.error()), "OPENCODE_CONFIG_CONTENT.mcp must be an object") << text;
  }
  // Text cut off in the middle of a member has its own message, distinct from the one for
  // well-formed text whose root is not an object.
  EXPECT_EQ(to_string(merge_config("{\"a\": ", 1, mcp, std::nullopt).error()),
            "OPENCODE_CONFIG_CONTENT must be a valid config object");
}

// The servers a listing keeps from starting are disabled over whatever entry they have.
TEST(OpencodeConfig, MergesDisabledServers) {
  // The three names cover the three starting states: "probe" has a non-object entry, which is
  // replaced; "mine" has an object, which keeps its "type" and gains "enabled":false; "rovedizi"
  // has no entry, so one is created.
  const std::vector<std::string> names{"probe", "mine", "rovedizi"};
  auto merged = merge_config(R"({"mcp": {"mine": {"type": "local"}, "probe": 3}, "x": 1})", 1,
                             std::nullopt, std::nullopt, names);
  ASSERT_TRUE(merged) << to_string(merged.error());
  EXPECT_EQ(*merged, R"({"mcp":{"mine":{"type":"local","enabled":false},"probe":{"enabled":false},)"
                     R"("rovedizi":{"enabled":false}},"x":1})");
  // Without any configuration the "mcp" object is built from nothing, its entries in the order of
  // the names given.
  auto fresh = merge_config(std::nullopt, 1, std::nullopt, std::nullopt, names);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, R"({"mcp":{"probe":{"enabled":false},"mine":{"enabled":false},)"
                    R"("rovedizi":{"enabled":false}}})");
  // The type check on "mcp" also applies when servers are merely being disabled and no entry of
  // the harness's own is added.
  auto refused = merge_config(R"({"mcp": "x"})", 1, std::nullopt, std::nullopt, names);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "OPENCODE_CONFIG_CONTENT.mcp must be an object");
}

// No value means the configuration's own permissions are left alone, which differs from an empty
// rule object. Workspace write asks for "bash" but, unlike read-only, not for "edit".
TEST(OpencodeConfig, PermissionRulesFollowTheChat) {
  RunConfig c;
  c.sandbox = SandboxMode::DangerFullAccess;
  EXPECT_FALSE(permission_rules(c));
  c.sandbox = SandboxMode::WorkspaceWrite;
  EXPECT_EQ(*permission_rules(c), (json::object{{"bash", "ask"}}));
  // Bypassing permissions wins over the sandbox mode: the same workspace-write configuration that
  // gave a rule a moment ago now gives none.
  c.bypass_permissions = true;
  EXPECT_FALSE(permission_rules(c));
}

TEST(OpencodeOutputWatch, TransientFaults) {
  // The watch remembers earlier lines. The first line is no fault by itself but makes the
  // following "CREATE TABLE" one. The second watch sees a similar statement without the "error:"
  // opening and stays quiet, so an instance must not be shared between separate outputs.
  FaultWatch watch;
  EXPECT_FALSE(watch.line("error: failed query:"));
  EXPECT_TRUE(watch.line("CREATE TABLE x (id)"));
  FaultWatch plain;
  EXPECT_FALSE(plain.line("failed query: select 1"));
  EXPECT_FALSE(plain.line("CREATE TABLE x"));
  // An occupied address and a locked database are recognised from a single line, with no earlier
  // line needed.
  EXPECT_TRUE(plain.line("Error: EADDRINUSE: address already in use 127.0.0.1:4096"));
  EXPECT_TRUE(plain.line("SQLITE_BUSY: database is locked"));
  EXPECT_FALSE(plain.line("opencode server listening on http://127.0.0.1:1"));
}

TEST(OpencodeEventStream, ParserJoinsLinesAcrossChunks) {
  SseParser parser;
  // The byte order mark is dropped and the line starting with a colon is a comment. The chunk ends
  // between "\r" and "\n", so the parser has to remember that the next "\n" completes this line
  // ending and is not a blank line.
  EXPECT_TRUE(parser.feed("\xEF\xBB\xBF: ping\r").empty());
  EXPECT_TRUE(parser.feed("\n\r\ndata:x\ndata:  y\nda").empty());
  // The comment block ended by a blank line is counted although it returned no data, so events()
  // can exceed the number of payloads handed out.
  EXPECT_EQ(parser.events(), 1u);
  // "da" and "ta" join into a "data" line without a colon, which adds an empty line. One space
  // after the colon is removed, so "data:  y" keeps one: the pieces "x", " y" and "" join as "x\n
  // y\n". With the comment block, the two payloads bring the count to 3.
  auto out = parser.feed("ta\nevent: e\n\ndata: {\"a\":1}\n\n");
  EXPECT_EQ(out, (std::vector<std::string>{"x\n y\n", "{\"a\":1}"}));
  EXPECT_EQ(parser.events(), 3u);
}

TEST(OpencodeEventStream, StoppedRespondingTexts) {
  // Silence is given in whole seconds, rounded down: 180900 ms reads as 180s. The health check's
  // limit keeps its fraction, 2.5s, and that clause is left out when no check was made.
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
  // One failure becomes two first-generation events, the error before the idle report, so the
  // handler can record the error before it is told that the session went idle. An empty message is
  // replaced by the error's type, here "T".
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
  // The part id is made from the message id, a letter for the kind and the ordinal. Every event of
  // one part must yield the same id, because the handler tracks how much it has emitted by part.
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
    // Each case starts with new maps, so no tool remembered from another case can affect the
    // result.
    V2Maps fresh;
    auto out = handle_v2_event(parse(event), fresh);
    ASSERT_EQ(out.size(), 1u) << event;
    EXPECT_EQ(json::value(out[0]).at_pointer(pointer), parse(value)) << event;
  }
  // An ordinal that is not an integer falls back to 0. The letter "r" keeps a reasoning part apart
  // from a text part with the same ordinal.
  auto bad_ordinal = handle_v2_event(
      parse(
          R"({"type":"session.reasoning.delta","data":{"sessionID":"s","assistantMessageID":"msg_1","ordinal":2.5}})"),
      maps);
  EXPECT_EQ(bad_ordinal[0].at("properties").at("partID"), "msg_1:r0");
  // This call matters for what it stores in `maps`: the success event below carries no tool name,
  // so "bash" has to be remembered under the tool's id.
  handle_v2_event(
      parse(
          R"({"type":"session.tool.input.started","data":{"sessionID":"s","assistantMessageID":"m","id":"t","name":"bash"}})"),
      maps);
  // The texts of the content list are joined with a newline, and the entry without a "text" is
  // skipped, giving "a\nb".
  auto done = handle_v2_event(
      parse(
          R"({"type":"session.tool.success","data":{"sessionID":"s","assistantMessageID":"m","id":"t","content":[{"text":"a"},{"x":1},{"text":"b"}]}})"),
      maps);
  EXPECT_EQ(done[0].at("properties").at("part").at("tool"), "bash");
  EXPECT_EQ(done[0].at("properties").at("part").at("state"),
            parse(R"({"status":"completed","output":"a\nb"})"));
  // The finished tool is removed from the map, which would otherwise grow with each tool call of
  // the run.
  EXPECT_TRUE(maps.open_tools.empty());
  auto retry = handle_v2_event(
      parse(R"({"type":"session.retry.scheduled","data":{"sessionID":"s"}})"), maps);
  EXPECT_EQ(retry[0].at("properties").at("status").at("message"), "provider retry");
  EXPECT_TRUE(
      handle_v2_event(parse(R"({"type":"session.idle","data":{"sessionID":""}})"), maps).empty());
  // A form marked as a question becomes a question request. Its blank description gives way to the
  // title "Pick", and "multiselect" becomes "multiple":true. The option is offered by its value
  // "v" instead of its label "L", so the choice that comes back is already the value.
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

// Collects what one handler produces. `flows` has one entry per event handled, in order, while
// `turn` and `usage` carry over from event to event as they do in a run.
struct HandlerRun {
  std::vector<AgentEvent> events;
  std::vector<PermissionAsk> permissions;
  std::vector<QuestionAsk> questions;
  TurnState turn = new_turn_state(std::chrono::seconds(60), false);
  std::optional<event::Usage> usage;
  std::vector<Flow> flows;
};

// Feeds the events to a new handler whose own session is "own" and whose one known window is 1000
// for "fake/m". The hooks hold references to `run`, which is declared before the handler and
// therefore outlives it.
HandlerRun handle_all(const std::vector<std::string>& events) {
  return harness::testing::run_async([&](asio::any_io_executor) -> asio::awaitable<HandlerRun> {
    HandlerRun run;
    EventHandler::Hooks hooks;
    hooks.emit = [&run](AgentEvent e) -> asio::awaitable<bool> {
      // Returning true tells the handler that the reader is still there; false would stand for a
      // reader that has gone.
      run.events.push_back(std::move(e));
      co_return true;
    };
    hooks.permission = [&run](PermissionAsk ask) { run.permissions.push_back(std::move(ask)); };
    hooks.question = [&run](QuestionAsk ask) { run.questions.push_back(std::move(ask)); };
    hooks.abort_own = []() -> asio::awaitable<void> { co_return; };
    EventHandler handler("own", std::move(hooks), {{"fake/m", 1000}});
    for (const auto& text : events) {
      auto value = json::parse(text);
      // Each event is awaited before the next is parsed, so later events see the turn state left
      // by earlier ones.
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
  // After the busy report the first idle is merely counted and the second settles the turn. The
  // two idles come in different shapes, a status and a "session.idle", and count alike. The first
  // event also shows the "payload" wrapper being taken off.
  EXPECT_EQ(run.flows, (std::vector<Flow>{Flow::Continue, Flow::Continue, Flow::Settled}));
  // Without a busy report even two idles do not settle the turn, since they may describe the time
  // before the prompt began. A poll deadline is set instead, so the end can still be found by
  // asking.
  auto lone = handle_all({R"({"type":"session.idle","properties":{"sessionID":"own"}})",
                          R"({"type":"session.idle","properties":{"sessionID":"own"}})"});
  EXPECT_EQ(lone.flows, (std::vector<Flow>{Flow::Continue, Flow::Continue}));
  EXPECT_TRUE(lone.turn.poll_deadline.has_value());
  // An interruption ends the turn at once, with no busy report or second idle needed, but not when
  // it names another session.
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
  // "Hel" is held until m1 is known as an assistant message; m0 never is, so "other" does not
  // appear. The delta brings the text to "Hello", and the "Hello!" snapshot adds just the one
  // character beyond the five emitted. The later "Hi" is shorter than the six already sent and
  // adds nothing.
  EXPECT_EQ(text, "Hello!");
  ASSERT_TRUE(run.usage);
  // Usage takes input and output alone, 7 and 5. The context figure adds the cache reads and
  // writes, 7 + 5 + 3 + 2 = 17, and finds its window under provider and model joined by a slash.
  // It is the first event, ahead of the text released by the same message.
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
  // Four updates of one part give two events. The pending state has no command yet and emits
  // nothing, the running state gives the call, the first completed state gives the result, and the
  // repeated one is dropped by the part's progress flags.
  ASSERT_EQ(run.events.size(), 2u);
  const auto& call = std::get<event::ToolCall>(run.events[0].value);
  EXPECT_EQ(call.id, "c");
  EXPECT_EQ(call.call.value, (json::object{{"kind", "exec"}, {"command", "ls"}}));
  EXPECT_EQ(std::get<event::ToolResult>(run.events[1].value),
            (event::ToolResult{"c", false, "a.txt", std::nullopt}));
  // The call's id is open from the call until its result, so nothing may remain here once both
  // have been emitted.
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
  // Two of the five reports reach the reader. The warning, the aborted message and the error of an
  // unknown session add no event. The retry has no message of its own and falls back to "provider
  // error".
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                "boom\nmore",
                "The provider is failing and opencode is retrying (attempt 3): provider error"}));
  // The turn keeps the full text of the first error; neither the abort nor the retry notice
  // replaces it.
  EXPECT_EQ(run.turn.error, "boom\nmore");
  // Three requests give one ask: the repeated "per_1" is recognised by its id, and "per_2" belongs
  // to a session that is neither the run's own nor a known subagent.
  ASSERT_EQ(run.permissions.size(), 1u);
  EXPECT_EQ(run.permissions[0].id, "per_1");
  ASSERT_EQ(run.questions.size(), 1u);
  const auto& qs = run.questions[0].questions;
  // The entry with a header but no question text is skipped. The first entry lacks a key and a
  // header, so it gets "q0" from its position and the heading "Question".
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].key, "q0");
  EXPECT_EQ(qs[0].question.header, "Question");
  EXPECT_EQ(qs[0].question.options, (std::vector<std::string>{"A", "B"}));
  // Option "B" has no description but still gets a detail entry, so the details stay in step with
  // the labels.
  EXPECT_EQ(qs[0].question.option_details.size(), 2u);
  EXPECT_EQ(qs[1].key, "k");
}

TEST(OpencodeSettingsTest, StallTimeout) {
  using ms = std::chrono::milliseconds;
  // Unset means the default of 60 seconds, while a value of zero, however many digits it has,
  // switches the limit off. Unreadable text also gives the default, so a typing error does not
  // disable the limit.
  EXPECT_EQ(stall_timeout(std::nullopt), ms(60000));
  EXPECT_EQ(stall_timeout("0"), std::nullopt);
  EXPECT_EQ(stall_timeout("000"), std::nullopt);
  EXPECT_EQ(stall_timeout("+1500"), ms(1500));
  // Values up to the largest unsigned 64-bit number are taken, held where the clock can reach.
  const auto century = std::chrono::duration_cast<ms>(std::chrono::years(100));
  // Both values exceed the signed 64-bit maximum of about 9.22e18, so they must be read as
  // unsigned and capped before conversion. A hundred years is about 3.16e18 nanoseconds, which
  // still fits a signed 64-bit clock. The last value in the list below is one past the unsigned
  // range and counts as unreadable.
  for (const char* huge : {"10000000000000000000", "18446744073709551615"})
    EXPECT_EQ(stall_timeout(huge), century) << huge;
  for (const char* bad : {"-5", "abc", "", "+", "99999999999999999999999", "18446744073709551616"})
    EXPECT_EQ(stall_timeout(bad), ms(60000)) << bad;
}

// A refused catalog says which member or value is at fault, each case in its own words.
TEST(OpencodeCatalog, RefusalsNameTheFault) {
  using Kind = CatalogReadError::Kind;
  // `v2` selects the parser. A member that is present with the wrong type is refused, including a
  // null "limit", whereas a missing one is refused only where it is required, such as the model's
  // "id".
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
  // For malformed JSON the reader's message is passed on as it is, without wording added by the
  // catalog.
  EXPECT_EQ(to_string(trailing.error()), trailing.error().syntax.message);
  EXPECT_FALSE(trailing.error().syntax.message.empty());
}

TEST(OpencodeCatalog, DecodesBothGenerationsAndBuildsModels) {
  auto v1 = parse_provider_catalog(
      R"({"all":[{"id":"a","name":"Acme","models":{"gpt-b":{"name":"B"},"gpt-a":{"limit":{"context":200000,"output":1},"variants":{"high":{},"low":{}}}}},{"id":"z","models":{"m":{}}}],"connected":["a"]})");
  ASSERT_TRUE(v1) << to_string(v1.error());
  // The map orders models by id, so "gpt-a" comes first although the document lists it second. The
  // list built below starts with "gpt-b", so it must not be taken to follow the map.
  EXPECT_EQ(v1->all[0].models.begin()->first, "gpt-a");
  EXPECT_EQ(v1->all[0].models.at("gpt-a").context, 200000u);
  auto models = catalog_models(*v1);
  // The catalog holds three models, but provider "z" is not among the connected ones and its model
  // is left out.
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "a/gpt-b");
  EXPECT_EQ(models[1].id, "a/gpt-a");
  // The levels run from low to high effort, not in the document's order or the alphabetical order
  // of the variant names.
  EXPECT_EQ(models[1].reasoning_levels,
            (std::vector<ReasoningEffort>{ReasoningEffort::Low, ReasoningEffort::High}));
  // One malformed limit refuses the whole catalog; the model is not skipped or listed without a
  // context size.
  EXPECT_FALSE(
      parse_provider_catalog(R"({"all":[{"id":"a","models":{"m":{"limit":{"context":1.5}}}}]})"));
  EXPECT_FALSE(parse_provider_catalog(R"({"all":[]} x)"));
  // The second generation sends a flat list, which is grouped by provider here. The disabled "m"
  // is dropped, and the repeated "high" collapses because variants are kept in a set.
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
    // Starts as the opposite of the expected value, so the check passes only if the parser really
    // writes the flag.
    bool listed_none = !none;
    ASSERT_TRUE(parse_v2_model_list(body, &listed_none)) << body;
    EXPECT_EQ(listed_none, none) << body;
  }
  auto missing = parse_v2_model_list(R"({"data":[{"id":"m"}]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "missing member providerID");
  // With "low" and "high" on offer, an effort above or below both takes the nearest end. Medium
  // lies between them and gets no variant instead of being rounded either way.
  EXPECT_EQ(reasoning_variant(*v2, "p", "n", ReasoningEffort::Max), "high");
  EXPECT_EQ(reasoning_variant(*v2, "p", "n", ReasoningEffort::Minimal), "low");
  EXPECT_EQ(reasoning_variant(*v2, "p", "n", ReasoningEffort::Medium), std::nullopt);
  // The split is at the first slash, so the rest may contain more of them. A name without a slash
  // has no provider and gives no model.
  auto split = split_model(std::nullopt, std::string("router/vendor/model"), std::nullopt);
  EXPECT_EQ(split.model, (std::pair<std::string, std::string>("router", "vendor/model")));
  EXPECT_FALSE(split_model(std::nullopt, std::string("plain"), std::nullopt).model);
  // The hidden agent and the subagent are not offered to the user, and a choice that leaves the
  // decision to the server is put ahead of the rest.
  auto option = agent_option(parse(
      R"({"data":[{"id":"h","name":"H","hidden":true},{"id":"s","name":"S","mode":"subagent"},{"id":"build","name":"Build"}]})"));
  EXPECT_EQ(option.at("choices"),
            parse(R"([{"id":"","label":"Server default"},{"id":"build","label":"Build"}])"));
  auto commands =
      parse_commands(parse(R"([{"name":"review","description":3},{"description":"x"},"bare"])"));
  // An entry without a name and one that is a bare string are skipped, while a description of the
  // wrong type is merely emptied, so one odd entry does not lose the whole list.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].name, "review");
  EXPECT_EQ(commands[0].description, "");
}

TEST(OpencodeHarnessOps, LiveChangesAndSkillCommands) {
  RunConfig current, next;
  current.cwd = next.cwd = "/p";
  current.model = "a/b";
  // Equal configurations give false, since there is nothing to apply. A changed model can be
  // applied live, but a changed directory rules it out even when the model changed as well.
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
  // The scanned "review" is matched by name and gains its command instead of appearing twice.
  // "pdf" is new and gets a made-up path, as no file is known for it. "new one" is left out, as is
  // "x", whose source is not a skill.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].command, (proto::SkillCommand{"review", HarnessKind::Opencode}));
  EXPECT_EQ(merged[1].path, "opencode-skill:pdf");
  EXPECT_EQ(merged[1].description, "PDFs");
}

TEST(Hjson, RelaxedSyntax) {
  // An unquoted string runs to the end of its line, so "text here" keeps its space, and a line
  // break can stand for the comma between members.
  auto value =
      util::hjson_parse("# c\n{\n  a: 1\n  b: text here\n  'c': [1, 2,],\n  /* x */ d: true,\n}");
  ASSERT_TRUE(value) << util::to_string(value.error());
  EXPECT_EQ(*value, parse(R"({"a":1,"b":"text here","c":[1,2],"d":true})"));
  EXPECT_TRUE(util::hjson_parse(R"({"plain": "json", "n": [1.5, null]})"));
  // Text after the closing brace is refused even in the relaxed syntax, so a configuration is
  // never read just in part.
  EXPECT_FALSE(util::hjson_parse("{a: 1} trailing"));
}

}  // namespace
}  // namespace rovedizi::harness::opencode

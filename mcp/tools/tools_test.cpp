// The pure parts of the acting tools: the harness choice, the session row of a chat, the pull
// requests of a chat and the automation lookups.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "mcp/tools/args.h"
#include "mcp/tools/automations.h"
#include "mcp/tools/call_tool.h"
#include "mcp/tools/chat_rows.h"
#include "mcp/tools/computer.h"
#include "mcp/tools/design.h"
#include "mcp/tools/harness_catalog.h"
#include "mcp/tools/joined.h"
#include "mcp/tools/pages.h"
#include "mcp/tools/pull_requests.h"
#include "mcp/tools/records.h"
#include "mcp/tools/simulators.h"
#include "mcp/tools/turn_wait.h"
#include "mcp/tools/visuals.h"
#include "rpc/rpc_error.h"
#include "util/base64.h"
#include "util/testing/temp_dir.h"
#include "util/time.h"

namespace rovedizi::mcp::tools {
namespace {
namespace json = boost::json;

std::string util_base64(const std::string& bytes) {
  return util::base64_encode(bytes);
}

// A text that is no JSON array throws here, so a mistyped table row fails its test with an
// exception. The array is returned by value because the parsed value that holds it ends with this
// statement.
json::array catalog(std::string text) {
  return json::parse(text).as_array();
}

TEST(ChooseHarness, PrefersClaudeThenAnyButTheMockThenThoseNotKnownToBeSignedIn) {
  struct Case {
    std::string catalog;
    std::string chosen;
  };
  // In each row something speaks for another harness than the expected one. Row one: claude-code
  // wins although it stands second and its sign-in is unknown (null), since null is not the same
  // as false. Row two: a known false makes it lose to a signed-in codex. Row three: the mock is
  // available and signed in, yet a signed-out claude-code is taken. Row four: an unavailable
  // claude-code leaves pi, although pi is signed out.
  const std::vector<Case> cases = {
      {R"([{"id":"codex","available":true,"signedIn":true},{"id":"claude-code","available":true,"signedIn":null}])",
       "claude-code"},
      {R"([{"id":"claude-code","available":true,"signedIn":false},{"id":"codex","available":true,"signedIn":true}])",
       "codex"},
      {R"([{"id":"mock","available":true,"signedIn":true},{"id":"claude-code","available":true,"signedIn":false}])",
       "claude-code"},
      {R"([{"id":"claude-code","available":false},{"id":"pi","available":true,"signedIn":false}])",
       "pi"},
  };
  for (const auto& c : cases) {
    auto chosen = choose_harness(catalog(c.catalog));
    ASSERT_TRUE(chosen) << c.catalog;
    EXPECT_EQ(chosen->wire_name(), c.chosen) << c.catalog;
  }
  // The mock is not taken even when it is the only harness available, so that catalog ends in the
  // same error as an empty one.
  for (const auto* none : {"[]", R"([{"id":"mock","available":true}])"}) {
    auto chosen = choose_harness(catalog(none));
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().text(), "no harness is available on this device (see list_harnesses)");
  }
}

TEST(SessionRowFor, TakesTheRowOfTheChatsDeviceElseTheLatest) {
  // Three rows belong to chat "c" and one to "d". The "d" row is the newest and also sits on
  // device "here", so a lookup that forgot to filter by chat would show up in the checks below.
  const auto rows = json::parse(R"([
    {"chatId":"c","deviceId":"old","status":"idle","updatedAt":"2026-01-02T00:00:00Z"},
    {"chatId":"c","deviceId":"here","status":"working","updatedAt":"2026-01-01T00:00:00Z"},
    {"chatId":"c","deviceId":"later","status":"errored","updatedAt":"2026-01-02T00:00:00Z"},
    {"chatId":"d","deviceId":"here","status":"idle","updatedAt":"2026-01-03T00:00:00Z"}])");
  // The device decides before the time does: the "here" row is picked although it is a day older
  // than the other two rows of the chat.
  auto on_device = session_row_for(rows, json::object{{"id", "c"}, {"deviceId", "here"}});
  ASSERT_TRUE(on_device);
  EXPECT_EQ(on_device->at("status"), "working");
  // No row has the device "gone", so the latest row of the chat is taken. "old" and "later" carry
  // the same time, 2026-01-02, which makes their order in the listing decide.
  auto moved = session_row_for(rows, json::object{{"id", "c"}, {"deviceId", "gone"}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->at("deviceId"), "later");  // a tie goes to the later row
  // The chat here has no `deviceId` either; a chat without rows gives no row and is no error.
  EXPECT_FALSE(session_row_for(rows, json::object{{"id", "e"}}));
  // A working row older than 45 seconds counts as idle at send.
  EXPECT_EQ(status_at_send(on_device), "idle");
  // A chat without a session row counts as idle too. The call takes no time argument, so the check
  // above it depends on the fixed date of the "here" row lying in the past when the test runs.
  EXPECT_EQ(status_at_send(std::nullopt), "idle");
}

TEST(ChatRow, StatusComesFromTheChatAndItsOwnSessionRowAtTheTime) {
  // The fixed time against which the ages in the table are measured; passing it in keeps the
  // results the same whenever the test runs.
  const auto now = *util::parse_rfc3339("2026-01-01T12:00:00Z");
  // The last message came at 11:00 and the chat was last seen at 10:00, so this chat has an unseen
  // message.
  const auto chat = json::parse(R"({"id":"c","deviceId":"here","createdAt":"2026-01-01T00:00:00Z",
    "lastMessageAt":"2026-01-01T11:00:00Z","lastSeenAt":"2026-01-01T10:00:00Z"})")
                        .as_object();
  // The same chat looked at again at 11:30, after the message of 11:00, so nothing in it is
  // unseen.
  auto seen = chat;
  seen["lastSeenAt"] = "2026-01-01T11:30:00Z";
  struct Case {
    json::object chat;
    std::string sessions;
    std::string shown;  // status, sessionStatus, statusStale, statusAgeSecs
  };
  // The ages follow from noon: 11:59:00 is 60 seconds back, over the limit of 45, so `statusStale`
  // is true and the status falls to idle while `sessionStatus` still says working. It falls to
  // idle and not to completed, although this chat has an unseen message. 11:59:50 is 10 seconds
  // back and stays working. The last row is dated 13:00, an hour ahead of `now`: its age is shown
  // as 0 and not as a negative number, and its idle session lets the unseen message make the chat
  // completed.
  const std::vector<Case> cases = {
      // Without a row: completed while a message is unseen, else idle.
      {chat, "[]", R"(["completed",null,false,null])"},
      {seen, "[]", R"(["idle",null,false,null])"},
      {json::object{{"id", "c"}, {"deviceId", "here"}}, "[]", R"(["idle",null,false,null])"},
      // A working row of more than 45 seconds ago is stale and counts as idle.
      {chat,
       R"([{"chatId":"c","deviceId":"here","status":"working","updatedAt":"2026-01-01T11:59:00Z"}])",
       R"(["idle","working",true,60])"},
      {chat,
       R"([{"chatId":"c","deviceId":"here","status":"working","updatedAt":"2026-01-01T11:59:50Z"}])",
       R"(["working","working",false,10])"},
      // The row of the chat's own device, though another device's row is newer.
      {chat,
       R"([{"chatId":"c","deviceId":"here","status":"awaitingInput","updatedAt":"2026-01-01T11:59:58Z"},
        {"chatId":"c","deviceId":"gone","status":"idle","updatedAt":"2026-01-01T11:59:59Z"}])",
       R"(["awaitingInput","awaitingInput",false,2])"},
      {chat,
       R"([{"chatId":"c","deviceId":"here","status":"idle","updatedAt":"2026-01-01T13:00:00Z"}])",
       R"(["completed","idle",false,0])"},
  };
  for (const auto& c : cases) {
    const auto row = format_chat_row(c.chat, {}, json::parse(c.sessions), now);
    // `at` throws for an absent member, so a chat row must hold these four members even where
    // their value is null.
    const json::array shown = {row.at("status"), row.at("sessionStatus"), row.at("statusStale"),
                               row.at("statusAgeSecs")};
    EXPECT_EQ(json::serialize(shown), c.shown) << c.sessions;
  }
}

TEST(WaitLimit, DefaultsAndCaps) {
  // No limit given means 600. Zero is a limit of its own and is not replaced by the default, and
  // 7200 is cut to the cap of 3600.
  EXPECT_EQ(wait_limit(std::nullopt).count(), 600);
  EXPECT_EQ(wait_limit(0).count(), 0);
  EXPECT_EQ(wait_limit(7200).count(), 3600);
}

TEST(PullRequests, ListsTheChatsOwnLinksButNotDismissedOnes) {
  // Session "a" has three links and "b" has one. The address u1 is linked by both, with different
  // sources, so a lookup by address instead of by session would show "b"'s link as well. Only u3
  // has a summary.
  const auto state = json::parse(R"({"synced":true,"initialized":true,"pullRequests":[
    {"sessionId":"a","url":"u1","source":"manual","linkedAtMs":1},
    {"sessionId":"a","url":"u2","source":"dismissed","linkedAtMs":2},
    {"sessionId":"b","url":"u1","source":"agent","linkedAtMs":3},
    {"sessionId":"a","url":"u3","source":"agent","linkedAtMs":4,"summary":{"state":"merged","title":"Fix"}}]})");
  auto links = collect_pull_requests(state, "a");
  ASSERT_TRUE(links) << links.error().message;
  // The links keep the order of the state, with u2 left out as dismissed. u1 has no summary, so
  // its `state` and `title` are written as null instead of being left out.
  EXPECT_EQ(json::serialize(*links),
            R"([{"url":"u1","source":"manual","state":null,"title":null},)"
            R"({"url":"u3","source":"agent","state":"merged","title":"Fix"}])");
  // `synced` is needed even though the answer does not show it: a state that lacks it is refused
  // and not read as one without links.
  EXPECT_EQ(collect_pull_requests(json::parse(R"({"initialized":true})"), "a").error().message,
            "missing field `synced`");
  // The unreadable link belongs to "b" while the links of "a" are asked for. The state is read as
  // a whole before it is filtered, so a bad source in another session's link still fails the call,
  // and the message lists the accepted words.
  auto bad = collect_pull_requests(
      json::parse(R"({"synced":true,"initialized":true,"pullRequests":[)"
                  R"({"sessionId":"b","url":"u","source":"weird","linkedAtMs":1}]})"),
      "a");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("`manual`, `created`, `agent`, `dismissed`"),
            std::string::npos);
  // The other members are not shown but must read, even when the chat's own links do.
  const std::string own_links =
      R"("pullRequests":[{"sessionId":"a","url":"u1","source":"manual","linkedAtMs":1}])";
  // `outcome` holds either the JSON of the links or the error's message, so one comparison serves
  // rows that read and rows that do not.
  struct Case {
    std::string members;
    std::string outcome;
  };
  // The first row shows what is accepted, the others what is refused. `untilMs` may be negative
  // there, while a `revision` of -1 is refused because it is unsigned. `collapsed` may be absent,
  // as in the first row, but not null. The messages name the type found and the type wanted, or
  // the missing field, but not the path to it.
  const std::vector<Case> cases = {
      {R"("revision":4,"pinnedSessionIds":["a"],"sections":[{"id":"s","name":"S"}],)"
       R"("snoozes":[{"sessionId":"a","untilMs":-1}],"settle":{"idleDays":5,"sessions":[)"
       R"({"sessionId":"a","onMerge":false}]},"limitResume":{"on":false,"sessions":[]},)",
       R"([{"url":"u1","source":"manual","state":null,"title":null}])"},
      {R"("snoozes":[{"sessionId":"b"}],)", "missing field `untilMs`"},
      {R"("sections":[{"id":"s"}],)", "missing field `name`"},
      {R"("sections":[{"id":"s","name":"S","collapsed":null}],)",
       "invalid type: null, expected a boolean"},
      {R"("sections":{},)", "invalid type: map, expected a sequence"},
      {R"("pinnedSessionIds":[1],)", "invalid type: integer `1`, expected a string"},
      {R"("revision":-1,)", "invalid type: integer `-1`, expected u64"},
      {R"("settle":{"idleDays":"3"},)", "invalid type: string \"3\", expected u32"},
      {R"("settle":{"sessions":[{"sessionId":"a"}]},)", "missing field `onMerge`"},
      {R"("limitResume":true,)",
       "invalid type: boolean `true`, expected struct LimitResumePreferences"},
      {R"("limitResume":{"sessions":[{"sessionId":"a","on":1}]},)",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    // `members` is a fragment placed between the two flags and the links, which is why the texts
    // in the table end with a comma.
    auto read = collect_pull_requests(
        json::parse(R"({"synced":true,"initialized":true,)" + c.members + own_links + "}"), "a");
    EXPECT_EQ(read ? json::serialize(*read) : read.error().message, c.outcome) << c.members;
  }
  // A value of the wrong type names what it is and what the record wanted there.
  const std::string flags = R"("synced":true,"initialized":true)";
  // In this table `members` is the whole document and not a fragment. The mistakes go deeper row
  // by row: the state itself, its flags, its list, a link, a member of a link, and last the
  // summary inside a link.
  const std::vector<Case> states = {
      {"[]", "invalid type: sequence, expected struct SidebarPreferencesState"},
      {R"({"synced":"yes","initialized":true})",
       "invalid type: string \"yes\", expected a boolean"},
      {"{" + flags + R"(,"pullRequests":null})", "invalid type: null, expected a sequence"},
      {"{" + flags + R"(,"pullRequests":[5]})",
       "invalid type: integer `5`, expected struct SessionPullRequest"},
      {"{" + flags + R"(,"pullRequests":[{"sessionId":"a","url":1}]})",
       "invalid type: integer `1`, expected a string"},
      {"{" + flags +
           R"(,"pullRequests":[{"sessionId":"a","url":"u","source":"agent","linkedAtMs":"1"}]})",
       "invalid type: string \"1\", expected i64"},
      {"{" + flags +
           R"(,"pullRequests":[{"sessionId":"a","url":"u","source":"agent","linkedAtMs":1,)"
           R"("summary":{"title":"t"}}]})",
       "missing field `state`"},
      {"{" + flags +
           R"(,"pullRequests":[{"sessionId":"a","url":"u","source":"agent","linkedAtMs":1,)"
           R"("summary":{"state":"draft"}}]})",
       "unknown variant `draft`, expected one of `open`, `closed`, `merged`"},
  };
  for (const auto& c : states) {
    auto read = collect_pull_requests(json::parse(c.members), "a");
    EXPECT_EQ(read ? json::serialize(*read) : read.error().message, c.outcome) << c.members;
  }
}

TEST(Automations, ResolvesByExactIdThenUniquePrefixOrName) {
  // The ids are picked so that "abc" is a complete id and at the same time the beginning of
  // "abcd"; "xyz" shares no beginning with them.
  const auto listing = json::parse(R"({"automations":[
    {"automation":{"id":"abc","name":"Nightly"}},
    {"automation":{"id":"abcd","name":"Weekly"}},
    {"automation":{"id":"xyz","name":"Weekly report"}}]})");
  using Match = AutomationMatchError::Case;
  struct Case {
    std::string query;
    std::string outcome;
    std::optional<Match> failure;
  };
  // "abc" finds its automation although "abcd" begins with it too, because an exact id is settled
  // before prefixes are tried. " xy " is trimmed and then is a prefix of "xyz" alone. "NIGHTLY"
  // matches a name without regard to case. "ab" begins two ids and is refused instead of taking
  // the first. An empty query fits more than one automation and is refused in the same way. " zzz
  // " appears in the message in its trimmed form.
  const std::vector<Case> cases = {
      {"abc", "abc", std::nullopt},
      {" xy ", "xyz", std::nullopt},
      {"NIGHTLY", "abc", std::nullopt},
      {"ab", "\"ab\" matches several automations; use an id", Match::SeveralMatch},
      {"", "\"\" matches several automations; use an id", Match::SeveralMatch},
      {"zzz", "no automation matches \"zzz\" (see list_automations)", Match::NoMatch},
      {" zzz ", "no automation matches \"zzz\" (see list_automations)", Match::NoMatch},
  };
  for (const auto& c : cases) {
    auto found = resolve_automation(listing, c.query);
    // What is found is the listing's entry, with the automation nested inside it, and not the
    // automation itself.
    EXPECT_EQ(found ? std::string(found->at("automation").at("id").as_string())
                    : to_string(found.error()),
              c.outcome)
        << c.query;
    // The case is compared apart from the text, since callers can decide on it without reading the
    // message.
    EXPECT_EQ(found ? std::nullopt : std::optional<Match>(found.error().which), c.failure)
        << c.query;
  }
  // The input leaves out several members and carries an unknown `extra` in its last run.
  auto summary = summarize_automation(
      json::parse(
          R"({"automation":{"id":"a","name":"n","enabled":true,"projectId":"p","triggers":[],"action":{"harness":"codex"}},"lastRun":{"status":"done","extra":1},"running":false})")
          .as_object());
  // `harness` is lifted out of `action`, `extra` is dropped, and what the input lacks (`project`,
  // `nextRunAt`, `error`, `queued` and most of `lastRun`) is written as null. The comparison is on
  // the serialized text, so the order of the members counts here too.
  EXPECT_EQ(
      json::serialize(summary),
      R"({"id":"a","name":"n","enabled":true,"projectId":"p","project":null,"triggers":[],)"
      R"("harness":"codex","nextRunAt":null,"lastRun":{"status":"done","outcome":null,)"
      R"("summary":null,"skipReason":null,"createdAt":null},"error":null,"running":false,"queued":null})");
}

TEST(DesignReplies, RewordTheEnginesFailuresForTheAgent) {
  using rpc::RpcClientError;
  struct Case {
    engine::EngineLinkError error;
    std::string shown;
  };
  // Several failures occur twice: once built as a typed error and once parsed from its text. Both
  // must give the agent the same sentence. "DesignOpen: bad params" is a plain message that merely
  // contains the words of another failure and has to pass unchanged, as do the surface's timeout
  // and the unknown method. The last row builds a failed dial by hand, so no connection is
  // attempted; "Connection refused" is the text the system gives for that error code.
  const std::vector<Case> cases = {
      {engine::EngineLinkError::of_call("DesignOpen",
                                        rpc::parse_error_text("bad params: missing field `path`")),
       "missing field `path`"},
      {engine::EngineLinkError::of_call("DesignOpen",
                                        RpcClientError::bad_params("missing field `path`")),
       "missing field `path`"},
      {engine::EngineLinkError::of_call("DesignScreenshot",
                                        RpcClientError::transport("broken pipe")),
       "Couldn’t reach Rovedizi: broken pipe"},
      {engine::EngineLinkError::of_call("DesignScreenshot",
                                        rpc::parse_error_text("transport: broken pipe")),
       "Couldn’t reach Rovedizi: broken pipe"},
      {engine::EngineLinkError::of_call("DesignOpen", RpcClientError::closed()),
       "Lost the connection to Rovedizi; try again."},
      {engine::EngineLinkError::of_call("DesignOpen", rpc::parse_error_text("connection closed")),
       "Lost the connection to Rovedizi; try again."},
      {engine::EngineLinkError::of_call(
           "DesignOpen", RpcClientError::message("The Design surface did not answer in time")),
       "The Design surface did not answer in time"},
      {engine::EngineLinkError::of_call("PublishHtml",
                                        RpcClientError::unknown_method("PublishHtml")),
       "unknown method: PublishHtml"},
      {engine::EngineLinkError::of_call("DesignOpen",
                                        RpcClientError::message("DesignOpen: bad params")),
       "DesignOpen: bad params"},
      {engine::EngineLinkError::dial_failed(
           9, {rpc::ws::DialFailure::Kind::Transport, boost::asio::error::connection_refused,
               "ws://127.0.0.1:9"}),
       "no Rovedizi engine reachable at ws://127.0.0.1:9 (transport: Connection refused) — is "
       "Rovedizi running?"},
  };
  for (const auto& c : cases) {
    // The Pane wording is chosen where the ToolError is made, so the link's error itself stays as
    // it was; the label prints that error's own text for comparison.
    EXPECT_EQ(engine::ToolError(c.error, engine::LinkWording::Pane).text(), c.shown)
        << engine::to_string(c.error);
  }
  // The reply holds nothing but the image data. The type is then given as image/png, the size as
  // 0×0 and the path as null, and the screenshot is still answered.
  auto shot = format_design_screenshot(json::parse(R"({"base64":"QQ=="})"), std::nullopt);
  EXPECT_EQ(
      json::serialize(shot),
      R"({"_mcpText":"Screenshot of the open design, 0×0 px.","_mcpImage":{"mimeType":"image/png","data":"QQ=="},"path":null,"width":0,"height":0})");
  // One entry is an ordinary message with a source and a line, the other an uncaught error with a
  // stack whose lines are indented unevenly.
  auto console = format_design_console(json::parse(R"({"page":{"path":"designs/a.html"},"entries":[
    {"level":"warn","message":"slow","source":"app.js","line":12},
    {"uncaught":true,"message":"boom","stack":"  at f\n  at g  "}]})"));
  // Source and line follow the message in parentheses when they are there. An uncaught entry gets
  // its own label in place of a level, and its stack lines are trimmed and indented anew by four
  // spaces: "  at g  " becomes "    at g".
  EXPECT_EQ(console.at("_mcpText"),
            "Console of designs/a.html since it loaded (2 entries):\n[warn] slow (app.js:12)\n"
            "[uncaught error] boom\n    at f\n    at g");
  // A null reply counts as a console without entries and without a known page, so the page's path
  // drops out of the sentence.
  EXPECT_EQ(format_design_console(json::value()).at("_mcpText"),
            "Console since the design loaded: no messages or errors.");
}

TEST(ComputerReplies, ShapeAppStateAndSimulatorTargets) {
  // A reply with every part the text is built from, plus an image.
  auto state = format_app_state(json::parse(
      R"({"app":"Notes","window":"Main","note":"n","tree":"- button","image":{"data":"x"}})"));
  // The note follows the two header lines directly, and a blank line separates it from the tree.
  EXPECT_EQ(state.at("_mcpText"), "App: Notes\nWindow: Main\nn\n\n- button");
  EXPECT_EQ(state.at("_mcpImage").at("data"), "x");
  // The tree already stands in `_mcpText`; as a member it would reach the agent a second time.
  EXPECT_FALSE(state.as_object().contains("tree"));
  // An `app` that is no string counts as absent. With window, note and tree absent as well, only
  // the line breaks around the empty parts remain.
  EXPECT_EQ(format_app_state(json::parse(R"({"app":5})")).at("_mcpText"), "\n\n");
  // A reply that is no object has no parts to arrange and is passed on as it is.
  EXPECT_EQ(format_app_state(json::value("plain")), json::value("plain"));

  struct Missing {
    std::string arguments;
    MissingTarget missing;
    std::string text;
  };
  // A member of the wrong type, such as the number 3 or null, is reported like an absent one. The
  // platform is checked first, so an array, which has neither member, is answered with the
  // platform's message.
  const Missing missing[] = {
      {R"({"id":"iPhone"})", MissingTarget::Platform, "platform is required: ios or android"},
      {R"({"platform":"ios"})", MissingTarget::Id,
       "id is required: an id or name from simulator_list"},
      {R"({"platform":3,"id":"x"})", MissingTarget::Platform,
       "platform is required: ios or android"},
      {R"({"platform":"ios","id":null})", MissingTarget::Id,
       "id is required: an id or name from simulator_list"},
      {R"([])", MissingTarget::Platform, "platform is required: ios or android"},
  };
  for (const Missing& m : missing) {
    auto target = parse_simulator_target(json::parse(m.arguments));
    ASSERT_FALSE(target) << m.arguments;
    EXPECT_EQ(target.error(), m.missing) << m.arguments;
    EXPECT_EQ(to_string(target.error()), m.text) << m.arguments;
  }
  // An empty id is still a string and passes; the check is on presence and type, not on content.
  // The unknown `x` is not handed on, and `agent` is added.
  EXPECT_EQ(
      json::serialize(*parse_simulator_target(json::parse(R"({"platform":"ios","id":"","x":1})"))),
      R"({"platform":"ios","id":"","agent":true})");
  // Names are compared exactly: neither a capital letter nor a trailing space is forgiven.
  EXPECT_TRUE(is_app_tool("click"));
  EXPECT_FALSE(is_app_tool("Click"));
  EXPECT_FALSE(is_app_tool("click "));
}

namespace fs = std::filesystem;

// A working directory with a page, an image of each kind and a file outside it.
struct PageFolder {
  PageFolder() {
    fs::create_directories(work / "sub");
    // This file is real and readable, so a refusal of it comes from its place outside `work` and
    // not from a failed read.
    write(root / "outside.html", "<p>secret</p>");
    write(work / "page.html", "<p>hi</p>");
    write(work / "page.HTML", "<p>hi</p>");
    write(work / "notes.txt", "<p>hi</p>");
    write(work / "prose.html", "hello");
    // The byte 0xE9 is "é" in Latin-1. In UTF-8 it would open a longer sequence, and the "<" after
    // it cannot continue one, so the file is not valid UTF-8.
    write(work / "latin1.html", std::string("<p>\xE9</p>"));
    // The link lies inside `work` while its target does not, so a check of the path's text alone
    // would let it through.
    fs::create_symlink(root / "outside.html", work / "escape.html");
    // The reverse trick: the link is named .html, but the file it leads to is not.
    fs::create_symlink(work / "notes.txt", work / "alias.html");
    // The length is given because the text holds zero bytes, and a string built from the literal
    // alone would end at the first of them. It is 8 bytes of signature, 4 of chunk length and 4 of
    // chunk name, 16 together.
    png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "rest";
    write(work / "logo.png", png);
    write(work / "icon.svg",
          R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="1"/>)");
    // An svg element without the namespace that icon.svg declares.
    write(work / "plain.svg", R"(<svg width="1"/>)");
    // Six bytes are enough for this file to be taken as a GIF further down, which keeps its data
    // URL short enough to write out in a test.
    write(work / "dot.gif", "GIF89a");
    // With the namespace but also with an entity declaration, so its refusal cannot be put down to
    // a missing namespace.
    write(work / "entity.svg",
          R"(<!DOCTYPE svg [<!ENTITY x "y">]><svg xmlns="http://www.w3.org/2000/svg">&x;</svg>)");
  }
  // Binary mode keeps the bytes as given, which the image data and the exact size limits need. The
  // stream is a temporary, so the file is closed before the next statement reads it.
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Folds page and refusal into one string, so that a table needs a single column for the outcome.
  // A page that passes begins with "ok: ", which keeps it apart from a message.
  std::string check(PageSource source) const {
    auto page = validate_html_page(source, work);
    return page ? "ok: " + *page : to_string(page.error());
  }
  // Members are initialized in the order they are declared: `root` reads `dir` and `work` reads
  // `root`, so the three must keep this order.
  util::testing::TempDir dir;
  fs::path root = dir.path();
  fs::path work = root / "work";
  // Kept so that tests can work out the data URL they expect from the same bytes the file holds.
  std::string png;
};

TEST(PageCheck, RefusesPathsOutsideTheWorkingDirectoryAndFilesThatAreNoPage) {
  PageFolder folder;
  struct Case {
    std::string path;
    std::string outcome;
  };
  // The links show that a path is judged by where it leads: escape.html is outside although it
  // lies in the folder, and alias.html is no .html file because its target is notes.txt. An
  // absolute path is refused like a relative one that climbs out. The suffix is compared with its
  // case, so page.HTML fails. latin1.html and prose.html have an accepted name and place and fail
  // on their content.
  const std::vector<Case> cases = {
      {"page.html", "ok: <!doctype html><p>hi</p>"},
      {"../outside.html",
       "../outside.html is outside your working directory. Read it yourself and pass it as html."},
      {(folder.root / "outside.html").string(),
       (folder.root / "outside.html").string() +
           " is outside your working directory. Read it yourself and pass it as html."},
      {"escape.html",
       "escape.html is outside your working directory. Read it yourself and pass it as html."},
      {"//host/x",
       "//host/x is outside your working directory. Read it yourself and pass it as html."},
      {"page.HTML", "page.HTML is not an .html file."},
      {"alias.html", "alias.html is not an .html file."},
      {"sub", "sub is not a file."},
      {"latin1.html", "latin1.html is not UTF-8 text."},
      {"prose.html", "prose.html doesn't start like an HTML page."},
  };
  // A PageSource is filled by position: the html, the path, then the assets. The html is left out
  // here, so the path is what gets read.
  for (const auto& c : cases)
    EXPECT_EQ(folder.check({std::nullopt, c.path, {}}), c.outcome) << c.path;
  // The rest of the message is the system's own reason, which differs between platforms, so only
  // the beginning is compared.
  EXPECT_EQ(folder.check({std::nullopt, "gone.html", {}}).rfind("Can't read gone.html: ", 0), 0u);
  EXPECT_EQ(folder.check({"<p>x</p>", "page.html", {}}), "Pass html or path, not both.");
  // Neither source given is answered with the same sentence as both.
  EXPECT_EQ(folder.check({std::nullopt, std::nullopt, {}}), "Pass html or path, not both.");
  // A byte order mark followed by white space holds nothing to show and counts as empty.
  EXPECT_EQ(folder.check({"\xEF\xBB\xBF  \n", std::nullopt, {}}), "The page is empty.");
}

TEST(PageCheck, InlinesImageAssetsAddsADoctypeAndRefusesTheNetwork) {
  PageFolder folder;
  // The key is the name a page uses after "asset:", the value the path of the file, here relative
  // to the working directory.
  const std::map<std::string, std::string> assets = {{"logo.png", "logo.png"},
                                                     {"icon.svg", "icon.svg"}};
  // One text covers the forms a reference can take: in double quotes, in single quotes and in
  // running text, beside a word that only ends in "asset:". The doctype is in capitals and stands
  // behind a comment, and it must still be recognized.
  auto page = validate_html_page(
      {R"(<!-- head --> <!DOCTYPE html><img src="asset:logo.png"><img src='asset:icon.svg'> see asset:logo.png. myasset:logo.png)",
       std::nullopt, assets},
      folder.work);
  ASSERT_TRUE(page) << to_string(page.error());
  const std::string png_url = "data:image/png;base64," + util_base64(folder.png);
  EXPECT_NE(page->find("<img src=\"" + png_url + "\">"), std::string::npos);
  EXPECT_NE(page->find("<img src='data:image/svg+xml;base64,"), std::string::npos);
  // A dot is allowed in asset names, yet the one that ends the sentence is not taken as part of
  // the name: it is still there after the data URL.
  EXPECT_NE(page->find("see " + png_url + "."), std::string::npos);
  // Letters directly before "asset:" make it another word, so the text stays as it was written.
  EXPECT_NE(page->find("myasset:logo.png"), std::string::npos);
  EXPECT_EQ(page->rfind("<!-- head -->", 0), 0u);  // no second doctype

  struct Case {
    std::string html;
    std::map<std::string, std::string> assets;
    std::string outcome;
  };
  // The ending shared by the network refusals, which name the address found and then say what to
  // do instead.
  const std::string no_network =
      " and pages have no network. Inline it (write it into the page, or bundle to a file and "
      "pass path), or use an image in assets.";
  const std::string long_url = "https://example.com/" + std::string(41, 'a');  // 61 characters
  // What counts is what a tag itself loads. The address in an img is found with spaces around it
  // and in capitals, without a scheme in a script tag, and as the second candidate of a srcset. A
  // link's href, an address inside script code and a tag inside a comment are no loads, so those
  // pages pass. A long address is cut after 60 characters and ended with "…". The asset rows fail
  // on the name, on an unknown reference, on the file's content or on its place.
  const std::vector<Case> cases = {
      {"<html>x</html>", {}, "ok: <!doctype html><html>x</html>"},
      {"<img src=\" HTTPS://cdn.test/a.png \">",
       {},
       "This page loads HTTPS://cdn.test/a.png" + no_network},
      {"<script src=//cdn.test/x.js></script>", {}, "This page loads //cdn.test/x.js" + no_network},
      {"<img srcset=\"a.png 1x, https://cdn.test/b.png 2x\">",
       {},
       "This page loads https://cdn.test/b.png" + no_network},
      {"<a href=\"https://example.com\">x</a><script>fetch('https://x.test')</script>",
       {},
       "ok: <!doctype html><a "
       "href=\"https://example.com\">x</a><script>fetch('https://x.test')</script>"},
      {"<script>'<img src=https://x.test/a.png>'</script><!-- <img src=https://y.test> -->",
       {},
       "ok: <!doctype html><script>'<img src=https://x.test/a.png>'</script><!-- <img "
       "src=https://y.test> -->"},
      {"<img src=\"" + long_url + "\">",
       {},
       "This page loads " + long_url.substr(0, 60) + "…" + no_network},
      // The data: URL is shorter than the reference it replaces, so the page shrinks.
      {"<img src=\"asset:a-long-name-for-a-very-small-picture.gif\">",
       {{"a-long-name-for-a-very-small-picture.gif", "dot.gif"}},
       "ok: <!doctype html><img src=\"data:image/gif;base64,R0lGODlh\">"},
      {"<img src=\"asset:missing.png\">",
       {},
       "The page uses asset:missing.png but assets has no missing.png."},
      {"<p>x</p>",
       {{".logo.png", "logo.png"}},
       "asset name '.logo.png' must be a plain file name (letters, digits, '.', '-', '_')"},
      {"<p>x</p>",
       {{"a.svg", "plain.svg"}},
       "asset 'a.svg' is not a PNG, JPEG, GIF, WebP or SVG image."},
      {"<p>x</p>",
       {{"a.svg", "entity.svg"}},
       "asset 'a.svg' is not a PNG, JPEG, GIF, WebP or SVG image."},
      {"<p>x</p>",
       {{"a.txt", "notes.txt"}},
       "asset 'a.txt' is not a PNG, JPEG, GIF, WebP or SVG image."},
      {"<p>x</p>",
       {{"a.png", "../outside.html"}},
       "asset 'a.png': ../outside.html is outside your working directory."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(folder.check({c.html, std::nullopt, c.assets}), c.outcome) << c.html;
  std::map<std::string, std::string> many;
  // All 17 entries name a file that does not exist. The answer is still about their number, so the
  // count is checked before a file is opened.
  for (int i = 0; i < 17; ++i) many["a" + std::to_string(i) + ".png"] = "missing.png";
  EXPECT_EQ(folder.check({"<p>x</p>", std::nullopt, many}), "A page takes at most 16 assets.");
  // The limit holds for the finished page, doctype included.
  const std::string prefix = "<!doctype html>";
  // 4194304 is 4 × 1024 × 1024, the limit itself. The prefix takes 15 characters of it and the
  // filler the other 4194289, and since the page brings its own doctype nothing is added. Only the
  // start of the answer is compared, which keeps four megabytes out of a failure report.
  EXPECT_EQ(folder.check({prefix + std::string(4194304 - prefix.size(), 'x'), std::nullopt, {}})
                .substr(0, 4),
            "ok: ");
  // One character more is refused. The size is rounded up for the message: just over 4 MiB reads
  // as 4.1, so the text does not claim that 4.0 exceeds 4.
  EXPECT_EQ(
      folder.check({prefix + std::string(4194305 - prefix.size(), 'x'), std::nullopt, {}}),
      "This page is 4.1 MiB with its assets inlined; the limit is 4 MiB. Use smaller images or "
      "fewer libraries.");
}

// A page that is not sent says why as a case with what it names, whatever its text says.
TEST(PageCheck, RefusalsAreCasesNamingTheFileTheAssetOrTheUrl) {
  PageFolder folder;
  using Case = PageError::Case;
  using Kind = PageFileError::Kind;
  // The members a refusal has nothing to say about are expected to be empty, so a row also checks
  // that a case fills in no more than it should.
  struct Row {
    PageSource source;
    Case which;
    std::string path;
    std::string asset;
    std::optional<Kind> file;
  };
  // `path` is the path as the caller gave it, and `asset` the name from the map. An unreadable
  // asset sets both, since the name tells which entry failed and the path which file. A bad name
  // or an asset that is no image sets the name alone. `file` is there just for the rows where a
  // file could not be opened or was refused for its place or kind: gone.html, ../outside.html, sub
  // and gone.png.
  const std::vector<Row> rows = {
      {{"<p>x</p>", "page.html", {}}, Case::HtmlOrPath, "", "", std::nullopt},
      {{std::nullopt, "gone.html", {}}, Case::Unreadable, "gone.html", "", Kind::Io},
      {{std::nullopt, "../outside.html", {}},
       Case::Unreadable,
       "../outside.html",
       "",
       Kind::Outside},
      {{std::nullopt, "sub", {}}, Case::Unreadable, "sub", "", Kind::NotAFile},
      {{std::nullopt, "notes.txt", {}}, Case::NotHtmlFile, "notes.txt", "", std::nullopt},
      {{std::nullopt, "latin1.html", {}}, Case::NotUtf8, "latin1.html", "", std::nullopt},
      {{std::nullopt, "prose.html", {}}, Case::NotPageStart, "prose.html", "", std::nullopt},
      {{" ", std::nullopt, {}}, Case::Empty, "", "", std::nullopt},
      {{"<p>x</p>", std::nullopt, {{"a b", "logo.png"}}},
       Case::BadAssetName,
       "",
       "a b",
       std::nullopt},
      {{"<p>x</p>", std::nullopt, {{"a.png", "gone.png"}}},
       Case::AssetUnreadable,
       "gone.png",
       "a.png",
       Kind::Io},
      {{"<p>x</p>", std::nullopt, {{"a.txt", "notes.txt"}}},
       Case::AssetNotImage,
       "",
       "a.txt",
       std::nullopt},
      {{"<img src='asset:b.png'>", std::nullopt, {}},
       Case::UnknownAsset,
       "",
       "b.png",
       std::nullopt},
      {{"<img src='https://x.test/a.png'>", std::nullopt, {}},
       Case::LoadsNetwork,
       "",
       "",
       std::nullopt},
  };
  for (const Row& row : rows) {
    auto page = validate_html_page(row.source, folder.work);
    // The label is the html, or the path where no html was given; the rows have at least one of
    // the two.
    const std::string label = row.source.html.value_or(row.source.path.value_or(""));
    ASSERT_FALSE(page) << label;
    EXPECT_EQ(page.error().which, row.which) << label;
    EXPECT_EQ(page.error().path, row.path) << label;
    EXPECT_EQ(page.error().asset, row.asset) << label;
    // The file error is reduced to its kind, because an Io failure also depends on the system it
    // happened on. No value means the refusal is not about reaching a file.
    EXPECT_EQ(page.error().file ? std::optional<Kind>(page.error().file->kind) : std::nullopt,
              row.file)
        << label;
  }
  auto far =
      validate_html_page({"<img src='https://x.test/a.png'>", std::nullopt, {}}, folder.work);
  ASSERT_FALSE(far);
  // The address is available as a value of its own, so a caller does not have to cut it out of the
  // message.
  EXPECT_EQ(far.error().url, "https://x.test/a.png");
  auto large = validate_html_page({std::string(4194305, 'x'), std::nullopt, {}}, folder.work);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().which, Case::TooLarge);
  // The size is that of the text as passed: 4194305 without the 15 characters a doctype would add.
  EXPECT_EQ(large.error().size, 4194305u);
}

TEST(VisualAssets, ChecksNamesKindsAndSizesInNameOrder) {
  PageFolder folder;
  // Gives the assets that were read as JSON text, or the error's text, so both outcomes compare as
  // strings.
  auto check = [&](json::object assets) {
    auto read = read_visual_assets(assets);
    return read ? json::serialize(*read) : read.error().text();
  };
  // The paths here are absolute; the function gets no working directory to resolve a relative one
  // against.
  const auto logo = (folder.work / "logo.png").string();
  EXPECT_EQ(check({{"logo.png", logo}}), "{\"logo.png\":\"" + util_base64(folder.png) + "\"}");
  // The capital sorts before the small letter, so "Logo.png" is read first and "logo.png" is the
  // name reported as the clash.
  EXPECT_EQ(check({{"logo.png", logo}, {"Logo.png", logo}}),
            "asset names must differ by more than case ('logo.png')");
  EXPECT_EQ(check({{"a/b.png", logo}}),
            "asset name 'a/b.png' must be a plain file name (letters, digits, '.', '-', '_')");
  EXPECT_EQ(check({{"dir", (folder.work / "sub").string()}}),
            "asset 'dir': " + (folder.work / "sub").string() + " is not a file");
  json::object many;
  // None of these paths exists, so the message about the number below shows that the count is
  // checked before the files are read.
  for (int i = 0; i < 17; ++i) many["a" + std::to_string(i)] = "/nonexistent";
  EXPECT_EQ(check(many), "a visual takes at most 16 assets");
  const auto big = folder.work / "big.bin";
  // One byte over the limit of 8 × 1024 × 1024 for a single asset; full.bin further down is
  // exactly at it and passes.
  PageFolder::write(big, std::string(8 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(check({{"big.bin", big.string()}}), "asset 'big.bin' is over 8 MB");
  // A leading dot and a length of 65 characters are refused although the characters themselves are
  // allowed.
  for (const std::string& name : {std::string(".hidden.png"), std::string(65, 'a')}) {
    EXPECT_EQ(
        check({{name, logo}}),
        "asset name '" + name + "' must be a plain file name (letters, digits, '.', '-', '_')");
  }
  // Sixteen pass the count and are read in name order: the first that cannot be read fails.
  many.erase("a9");
  // The first 35 characters end right after the path; the system's reason, which differs between
  // platforms, follows them.
  EXPECT_EQ(check(many).substr(0, 35), "asset 'a0': can't read /nonexistent");
  const auto full = folder.work / "full.bin";
  PageFolder::write(full, std::string(8 * 1024 * 1024, 'x'));
  // Only the start is compared, because the encoded file is more than ten megabytes of text.
  EXPECT_TRUE(check({{"full.bin", full.string()}}).starts_with("{\"full.bin\":\""));
  const auto six = folder.work / "six.bin";
  PageFolder::write(six, std::string(6 * 1024 * 1024, 'x'));
  // Each file of 6 MiB is below the limit for one asset, but together they make 12 and pass the
  // limit of 10 for the visual. Using the same file twice does not make it count once.
  EXPECT_EQ(check({{"a.bin", six.string()}, {"b.bin", six.string()}}),
            "a visual's assets total at most 10 MB");
}

}  // namespace
}  // namespace rovedizi::mcp::tools

namespace rovedizi::mcp::tools {
namespace {

TEST(ReadRecord, ObjectAndArrayFormsWithEveryMessage) {
  struct Case {
    const Record* record;
    std::string arguments;
    std::string expected;  // the record read, or the message
  };
  using namespace records;
  // Some rows differ in one detail. For a count, -3 has the right type and a wrong range ("invalid
  // value"), while 2.0 is a wrong type although it is whole. By name, a null `limit` means not
  // given and is left out, while a null `offset` is refused because that member has a default:
  // absent it would be 0. The two kSendArgs rows with `wait` and `chat` swapped have both members
  // wrong, and the one written first is reported. An answer inside `answers` may itself be an
  // array, read by position like the record around it.
  const std::vector<Case> cases = {
      // Object form: unknown keys skipped, optional nulls not given, defaults filled in.
      {&kChatArgs, R"({"chat":"a","other":[1,{}]})", R"({"chat":"a"})"},
      {&kReadChatArgs, R"({"chat":"a","limit":null,"include_tools":false})",
       R"({"chat":"a","include_tools":false,"offset":0,"include_reasoning":false})"},
      {&kChatArgs, R"({})", "missing field `chat`"},
      {&kListModelsArgs, R"({"device":"d"})", "missing field `harness`"},
      {&kChatArgs, R"({"chat":null})", "invalid type: null, expected a string"},
      {&kReadChatArgs, R"({"chat":"a","offset":null})", "invalid type: null, expected usize"},
      // The first wrong value in the object's own order fails the read.
      {&kSendArgs, R"({"wait":"yes","chat":5})",
       "invalid type: string \"yes\", expected a boolean"},
      {&kSendArgs, R"({"chat":5,"wait":"yes"})", "invalid type: integer `5`, expected a string"},
      {&kWaitArgs, R"({"chat":"a","timeout_secs":-3})",
       "invalid value: integer `-3`, expected u64"},
      {&kWaitArgs, R"({"chat":"a","timeout_secs":2.0})",
       "invalid type: floating point `2.0`, expected u64"},
      {&kListChatsArgs, R"({"limit":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {&kListChatsArgs, R"({"include_archived":[]})", "invalid type: sequence, expected a boolean"},
      {&kArchiveArgs, R"({"chat":{}})", "invalid type: map, expected a string"},
      {&kArchiveArgs, R"({"chat":"a","archived":null})", R"({"chat":"a"})"},
      {&kListChatsArgs, R"({"include_archived":null})", "invalid type: null, expected a boolean"},
      {&kRespondArgs, R"(["a",null])", R"({"chat":"a","answers":[]})"},
      {&kRespondArgs, R"({"chat":"a","answers":[{"question_id":"q","labels":"x"}]})",
       "invalid type: string \"x\", expected a sequence"},
      {&kReadChatArgs, R"(["a",null,0,false])",
       "invalid length 4, expected struct ReadChatArgs with 5 elements"},
      {&kChatArgs, R"({"chat":"a","other":[1]})", R"({"chat":"a"})"},
      {&kSendArgs, R"({})", "missing field `chat`"},
      {&kCreateChatArgs, R"({"kind":null,"timeout_secs":-5})",
       "invalid value: integer `-5`, expected u64"},
      {&kBatchArgs, R"({"requests":{}})", "invalid type: map, expected a sequence"},
      {&kRespondArgs, R"({"chat":"a","answers":[{"question_id":"q","labels":["x",true]}]})",
       "invalid type: boolean `true`, expected a string"},
      {&kRespondArgs, R"({"chat":"a","answers":[{"labels":[]}]})", "missing field `question_id`"},
      {&kRespondArgs, R"({"chat":"a","answers":[["q",["x"]]]})",
       R"({"chat":"a","answers":[{"question_id":"q","labels":["x"]}]})"},
      // Chat kinds: the word, its map form, and the rest.
      {&kCreateChatArgs, R"({"kind":{"side":null}})",
       R"({"kind":"side","cloud":false,"wait":false})"},
      {&kCreateChatArgs, R"({"kind":"Side"})", "unknown variant `Side`, expected `chat` or `side`"},
      {&kCreateChatArgs, R"({"kind":3})", "invalid type: integer `3`, expected string or map"},
      // Array form: positions in member order, defaults for the missing tail.
      {&kChatArgs, R"(["a"])", R"({"chat":"a"})"},
      {&kChatArgs, R"([])", "invalid length 0, expected struct ChatArgs with 1 element"},
      {&kChatArgs, R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {&kSendArgs, R"(["a","hi",null,true,null])", R"({"chat":"a","text":"hi","wait":true})"},
      // An optional member has no default: the array must hold it (null for not given).
      {&kSendArgs, R"(["a","hi",null])",
       "invalid length 3, expected struct SendArgs with 5 elements"},
      {&kSendArgs, R"(["a","hi"])", "invalid length 2, expected struct SendArgs with 5 elements"},
      {&kCreateChatArgs, R"([])",
       "invalid length 0, expected struct CreateChatArgs with 15 elements"},
      {&kShowVisualArgs, R"(["s","t"])", R"({"script":"s","title":"t","assets":{}})"},
      {&kShowVisualArgs, R"(["s"])",
       "invalid length 1, expected struct ShowVisualArgs with 3 elements"},
      {&kShowVisualArgs, R"(["s","t",{},1])", "invalid length 4, expected fewer elements in array"},
      {&kShowVisualArgs, R"({"script":"s","title":"t","assets":null})",
       "invalid type: null, expected a map"},
      {&kShowVisualArgs, R"({"script":"s","title":"t","assets":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
      // Neither form.
      {&kSendArgs, R"("hi")", "invalid type: string \"hi\", expected struct SendArgs"},
      {&kDeviceArgs, R"(null)", "invalid type: null, expected struct DeviceArgs"},
  };
  for (const auto& c : cases) {
    auto read = read_record(*c.record, json::parse(c.arguments));
    // Records begin with a brace and none of the messages does, so the first character tells which
    // kind of outcome the row expects.
    if (c.expected.starts_with("{")) {
      ASSERT_TRUE(read) << c.arguments << ": " << to_string(read.error());
      // Compared as JSON values, so the order of the members does not matter and the table may
      // list given members before filled-in ones.
      EXPECT_EQ(*read, json::parse(c.expected)) << c.arguments;
    } else {
      // If arguments read that should not, the record itself is put in the comparison, and the
      // failure report shows what was accepted.
      EXPECT_EQ(read ? json::serialize(*read) : to_string(read.error()), c.expected) << c.arguments;
    }
  }
}

TEST(ReadRecord, KeysRepeatedInTheArgumentsAsSent) {
  struct Case {
    std::string line;
    std::vector<std::string> repeated;
  };
  // The order is that of the second occurrence: in the first row "a" comes again before "b" does.
  // "a" is there three times and is still listed once. In the third row the arguments are an
  // array, and in the fourth the arguments object is not directly under `params`; neither has keys
  // to report. The last line breaks off after a repetition was already seen, and what was found up
  // to there is discarded.
  const std::vector<Case> cases = {
      {R"({"method":"tools/call","params":{"name":"x","arguments":{"a":1,"b":2,"a":3,"b":{},"a":0}}})",
       {"a", "b"}},
      // Only the arguments object itself counts, not what lies inside it or beside it.
      {R"({"params":{"arguments":{"a":{"k":1,"k":2},"l":[{"m":1,"m":1}]},"name":"n","name":"n"}})",
       {}},
      {R"({"params":{"arguments":[{"a":1,"a":2}]}})", {}},
      {R"({"params":{"x":{"arguments":{"a":1,"a":2}}}})", {}},
      {R"({"params":{"arguments":{"a":1,"a":2})", {}},  // not JSON
  };
  for (const auto& c : cases) EXPECT_EQ(repeated_argument_keys(c.line), c.repeated) << c.line;
  // The parsed object below holds `chat` just once, so the refusal comes from this list alone.
  // "other" stands first in it but names no member of the record and is passed over.
  const std::vector<std::string> repeated = {"other", "chat"};
  EXPECT_EQ(
      to_string(read_record(records::kChatArgs, json::parse(R"({"chat":"a"})"), repeated).error()),
      "duplicate field `chat`");
  // With only an unknown key repeated the record reads, in line with unknown keys being skipped.
  EXPECT_TRUE(read_record(records::kChatArgs, json::parse(R"({"chat":"a"})"), {{"other"}}));
}

// The argument readers' failures as values: the case a caller decides on, the member it names
// and what was found, whatever the text says.
TEST(ArgErrors, SayTheCaseTheMemberAndWhatWasFound) {
  using Case = ArgError::Case;
  using namespace records;
  struct Row {
    const Record* record;
    std::string arguments;
    Case which;
    std::string member;
    json::value found;
  };
  // `found` keeps a scalar as it was, but [1,2] comes back as an empty array: its kind without its
  // content. WrongType and InvalidValue leave `member` empty, since the record reader does not say
  // where the value stood. An unknown variant uses `member` for the word itself and leaves `found`
  // null, as the missing field and the wrong length do.
  const Row rows[] = {
      {&kChatArgs, R"({})", Case::MissingField, "chat", nullptr},
      {&kChatArgs, R"({"chat":5})", Case::WrongType, "", 5},
      {&kChatArgs, R"({"chat":[1,2]})", Case::WrongType, "", json::array()},
      {&kWaitArgs, R"({"chat":"a","timeout_secs":-3})", Case::InvalidValue, "", -3},
      {&kCreateChatArgs, R"({"kind":"Side"})", Case::UnknownVariant, "Side", nullptr},
      {&kChatArgs, R"(["a","b"])", Case::WrongLength, "", nullptr},
      {&kSendArgs, R"("hi")", Case::WrongType, "", "hi"},
  };
  for (const Row& row : rows) {
    auto read = read_record(*row.record, json::parse(row.arguments));
    ASSERT_FALSE(read) << row.arguments;
    EXPECT_EQ(read.error().which, row.which) << row.arguments;
    EXPECT_EQ(read.error().member, row.member) << row.arguments;
    EXPECT_EQ(read.error().found, row.found) << row.arguments;
  }
  const std::vector<std::string> repeated = {"chat"};
  // The object alone would read; the list of repeated keys is what makes this call fail.
  auto twice = read_record(kChatArgs, json::parse(R"({"chat":"a"})"), repeated);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().which, Case::DuplicateField);

  // A tool reading members by name says which member held what.
  const json::value list = json::parse("[1]");
  // An array is accepted by the record reader but not here: a tool that asks for members by name
  // needs an object.
  auto not_map = Args(list).text("chat");
  ASSERT_FALSE(not_map);
  EXPECT_EQ(not_map.error().which, Case::NotAMap);
  EXPECT_EQ(to_string(not_map.error()), "invalid type: a sequence, expected a map");
  const json::value object = json::parse(R"({"wait":"yes","limit":-1,"chat":null})");
  // Inside this test the name hides the Member struct of the argument records.
  struct Member {
    std::expected<void, ArgError> read;
    std::string member;
    std::string text;
  };
  // The readers return different value types. Dropping the value and keeping the error gives them
  // one type, so the results fit in one table.
  auto as_void = [](const auto& read) -> std::expected<void, ArgError> {
    if (read) return {};
    return std::unexpected(read.error());
  };
  const Args args(object);
  // The wording is not that of the records: -1 is "number -1, expected a non-negative integer"
  // here, where the record reader says "integer `-1`, expected u64", and a wrong type is followed
  // by the member's name. A null counts as absent for a required text, so it is reported as a
  // missing field.
  const Member members[] = {
      {as_void(args.boolean("wait")), "wait",
       "invalid type: string \"yes\", expected a boolean for `wait`"},
      {as_void(args.unsigned_number("limit")), "limit",
       "invalid type: number -1, expected a non-negative integer for `limit`"},
      {as_void(args.required_text("chat")), "chat", "missing field `chat`"},
  };
  for (const Member& m : members) {
    ASSERT_FALSE(m.read) << m.member;
    EXPECT_EQ(m.read.error().member, m.member);
    EXPECT_EQ(to_string(m.read.error()), m.text);
  }
}

using Step = std::expected<int, std::string>;

// The first lookup waits for the second to cancel its timer: run one after another it would
// wait its full ten seconds and say so. Every lookup finishes, and the results keep the order
// given, so the first failure in that order is the one a tool reports.
// The stdio loop answers a call its arguments refuse without running the tool; that answer must
// be the one the tool itself gives, and a call whose arguments read must still run.
TEST(RefusedArguments, AnswerWhatEveryToolWithARecordAnswersItself) {
  boost::asio::io_context io;
  auto context = std::make_shared<McpContext>();
  engine::LinkConfig config;
  config.port = 1;  // never dialled: every call here is refused first
  config.data_dir = "/nonexistent";
  context->link =
      std::make_shared<engine::EngineLink>(boost::asio::make_strand(io), std::move(config));
  // Runs one tool call to its end and gives back its result. The coroutine captures by reference,
  // which holds because io.run() returns before this lambda does.
  auto run = [&](const std::string& name, const json::value& arguments) {
    std::optional<std::expected<json::value, engine::ToolError>> outcome;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          outcome = co_await call_tool(context, name, arguments);
        },
        [](std::exception_ptr failure) {
          // An exception thrown by the tool is raised again out of io.run(), so it fails the test
          // instead of being lost.
          if (failure) std::rethrow_exception(failure);
        });
    // Once io.run() has run out of work the context counts as stopped and a further run would
    // return at once; the restart lets the same context serve call after call.
    io.restart();
    io.run();
    // Throws if the coroutine did not finish, so a call left hanging cannot pass for an answer.
    return std::move(outcome).value();
  };
  const std::vector<std::string> tools = {
      "list_projects",  "list_harnesses", "list_models",      "list_chats",   "get_chat",
      "interrupt_chat", "read_chat",      "create_chat",      "create_chats", "send_messages",
      "send_message",   "wait_for_turn",  "respond_to_input", "archive_chat", "show_visual"};
  // Three shapes: a string, which is neither of the two argument forms; an array of thirty nulls;
  // and an object with the number 5 under `chat`, `device` and `requests`.
  const json::value bad_arguments[] = {json::value("x"), json::value(json::array(30)),
                                       json::parse(R"({"chat":5,"device":5,"requests":5})")};
  for (const auto& name : tools) {
    for (const auto& arguments : bad_arguments) {
      // The empty last argument means that no key was repeated as sent.
      const auto refused = refused_arguments(name, arguments, {});
      ASSERT_TRUE(refused) << name << " " << arguments;
      EXPECT_TRUE(refused->text().starts_with("invalid arguments: ")) << refused->text();
      const auto itself = run(name, arguments);
      ASSERT_FALSE(itself) << name << " " << arguments;
      // The two texts must be equal to the letter, or the agent would get a different message
      // depending on where its call was refused.
      EXPECT_EQ(itself.error().text(), refused->text()) << name << " " << arguments;
    }
  }
  // A member sent twice is refused by name, as call_tool refuses it.
  const std::vector<std::string> twice = {"chat"};
  const auto refused = refused_arguments("get_chat", json::parse(R"({"chat":"a"})"), twice);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(), "invalid arguments: duplicate field `chat`");
  // Arguments that read, and tools that read their own arguments, are left to the tool.
  EXPECT_FALSE(refused_arguments("read_chat", json::parse(R"({"chat":"c","limit":3})"), {}));
  // These two get a plain string, which a record would refuse, and still no refusal comes back:
  // without a record there is nothing to check them against.
  EXPECT_FALSE(refused_arguments("whoami", json::value("x"), {}));
  EXPECT_FALSE(refused_arguments("design_open", json::value("x"), {}));
}

// The page tools read their own arguments with the records' wording: what was found, and what
// was expected there.
TEST(RefusedArguments, PageToolsWordTheirTypeErrorsAsTheRecordsDo) {
  boost::asio::io_context io;
  // The context gets no link, since the calls below are refused before they would need the engine.
  auto context = std::make_shared<McpContext>();
  context->chat_id = "chat-1";
  auto run = [&](const std::string& name, const json::value& arguments) {
    std::optional<std::expected<json::value, engine::ToolError>> outcome;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          outcome = co_await call_page_tool(context, name, arguments);
        },
        [](std::exception_ptr failure) {
          if (failure) std::rethrow_exception(failure);
        });
    io.restart();
    io.run();
    // A call that succeeds reads "ok", which no row expects, so it shows up as a mismatch.
    return outcome->has_value() ? std::string("ok") : outcome->error().text();
  };
  struct Case {
    std::string tool;
    std::string arguments;
    std::string error;
  };
  const std::string preview = "html_preview's arguments are invalid: ";
  // For a u32, -1 and 4294967296 (one more than the largest, 4294967295) are whole numbers out of
  // range and give "invalid value"; 1.5 and "wide" are of the wrong type. With gone.html the wrong
  // `appearance` is reported and not the absent file, since the arguments are read first. `title`
  // belongs to show_html and `width` to html_preview: a wrong value under the other tool's key is
  // skipped, and the call gets as far as the missing page.
  const std::vector<Case> cases = {
      {"html_preview", R"({"html":"<p>x</p>","width":"wide"})",
       preview + "invalid type: string \"wide\", expected u32"},
      {"html_preview", R"({"html":"<p>x</p>","width":1.5})",
       preview + "invalid type: floating point `1.5`, expected u32"},
      {"html_preview", R"({"html":"<p>x</p>","width":-1})",
       preview + "invalid value: integer `-1`, expected u32"},
      {"html_preview", R"({"html":"<p>x</p>","width":4294967296})",
       preview + "invalid value: integer `4294967296`, expected u32"},
      {"html_preview", R"({"html":5})", preview + "invalid type: integer `5`, expected a string"},
      {"html_preview", R"({"html":"x","assets":[]})",
       preview + "invalid type: sequence, expected a map"},
      {"html_preview", R"({"html":"x","assets":{"a.png":true}})",
       preview + "invalid type: boolean `true`, expected a string"},
      {"html_preview", R"("x")",
       preview + "invalid type: string \"x\", expected struct PreviewArgs"},
      {"show_html", "[]",
       "show_html's arguments are invalid: invalid type: sequence, expected struct ShowArgs"},
      // Values are read in the order of their keys: the first of a wrong type is told.
      {"html_preview", R"({"html":5,"width":"wide"})",
       preview + "invalid type: integer `5`, expected a string"},
      {"html_preview", R"({"width":"wide","html":5})",
       preview + "invalid type: string \"wide\", expected u32"},
      {"show_html", R"({"html":"x","title":null})",
       "show_html's arguments are invalid: invalid type: null, expected a string"},
      {"show_html", R"({"html":"x"})", "show_html's arguments are invalid: missing field `title`"},
      // The whole record is read before the page is looked at, and a key the tool's record
      // does not have is skipped.
      {"html_preview", R"({"width":"wide"})",
       preview + "invalid type: string \"wide\", expected u32"},
      {"html_preview", R"({"path":"gone.html","appearance":1})",
       preview + "invalid type: integer `1`, expected a string"},
      {"html_preview", R"({"title":5})", "Pass html or path, not both."},
      {"show_html", R"({"title":5})",
       "show_html's arguments are invalid: invalid type: integer `5`, expected a string"},
      {"show_html", R"({"title":"t","width":"wide"})", "Pass html or path, not both."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.tool, json::parse(c.arguments)), c.error) << c.tool << " " << c.arguments;
}

// A lookup still waiting when another fails is cancelled, and the join ends at once.
TEST(AllOf, AFailureCancelsALookupStillWaiting) {
  boost::asio::io_context io;
  // Awaits without as_tuple, so a cancelled wait throws out of the coroutine and it never returns
  // its 1. The join has to turn that into a result.
  auto waits = [](boost::asio::any_io_executor executor) -> boost::asio::awaitable<Step> {
    boost::asio::steady_timer forever(executor, std::chrono::hours(1));
    co_await forever.async_wait(boost::asio::use_awaitable);
    co_return 1;
  };
  // Fails without waiting for anything, while the other lookup still has its hour to go.
  auto fails = []() -> boost::asio::awaitable<Step> {
    co_return std::unexpected(std::string("failed"));
  };
  // The lookups come in as parameters by value, which puts them in the coroutine's frame, where
  // they live until the join is done.
  auto task = [](auto waiting, auto failing) -> boost::asio::awaitable<std::tuple<Step, Step>> {
    // The joined awaitable gets a name before it is awaited, as TRY_STEP does with its step.
    auto joined = side_by_side(std::move(waiting), std::move(failing));
    co_return co_await std::move(joined);
  };
  std::optional<std::tuple<Step, Step>> results;
  boost::asio::co_spawn(io, task(waits(io.get_executor()), fails()),
                        [&](std::exception_ptr e, std::tuple<Step, Step> r) {
                          ASSERT_FALSE(e);
                          results = std::move(r);
                        });
  // Returns when no work is left. Were the timer not cancelled, the test would sit here for an
  // hour.
  io.run();
  ASSERT_TRUE(results);
  // The cancelled lookup has no outcome of its own and takes over the error of the one that
  // failed, so a caller that looks at the first result sees the real reason.
  EXPECT_EQ(std::get<0>(*results).error(), "failed");
  EXPECT_EQ(std::get<1>(*results).error(), "failed");
}

TEST(AllOf, RunsLookupsSideBySideAndTheFirstFailureEndsThem) {
  boost::asio::io_context io;
  std::vector<std::string> finished;
  auto task = [&]() -> boost::asio::awaitable<std::tuple<Step, Step, Step>> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Holds `first` back until `second` cancels it. The timer and the three lambdas live in this
    // coroutine's frame and so outlast the lookups that refer to them.
    boost::asio::steady_timer gate(executor, std::chrono::seconds(10));
    auto first = [&]() -> boost::asio::awaitable<Step> {
      // as_tuple turns the cancellation into an error code, so the body goes on after the wait. An
      // empty code means the ten seconds ran out and nobody cancelled, hence "ran alone".
      auto [ec] = co_await gate.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      finished.push_back("first");
      if (!ec) co_return std::unexpected(std::string("ran alone"));
      co_return std::unexpected(std::string("first failed"));
    };
    auto second = [&]() -> boost::asio::awaitable<Step> {
      // cancel() ends only waits that are already pending, so `first` has to have reached its wait
      // by the time this runs.
      gate.cancel();
      finished.push_back("second");
      co_return std::unexpected(std::string("second failed"));
    };
    auto third = [&]() -> boost::asio::awaitable<Step> {
      finished.push_back("third");
      co_return 3;
    };
    // Calling the lambdas only creates the awaitables; their bodies begin to run once the join is
    // awaited, so nothing has finished at this point.
    auto a = first();
    auto b = second();
    auto c = third();
    auto joined = side_by_side(std::move(a), std::move(b), std::move(c));
    co_return co_await std::move(joined);
  };
  std::optional<std::tuple<Step, Step, Step>> results;
  boost::asio::co_spawn(io, task(), [&](std::exception_ptr e, std::tuple<Step, Step, Step> r) {
    ASSERT_FALSE(e);
    results = std::move(r);
  });
  io.run();
  ASSERT_TRUE(results);
  // Both failed: whichever finished first ends the join, and the other reads as it, so the
  // result taken first is the first failure. The lookup that succeeded keeps its value.
  const auto failure = std::get<0>(*results).error();
  EXPECT_TRUE(failure == "first failed" || failure == "second failed") << failure;
  EXPECT_EQ(std::get<1>(*results).error(), failure);
  // A failure beside it does not take away a value that was already there.
  EXPECT_EQ(std::get<2>(*results).value(), 3);
  // All three bodies ran to their end, including the one whose wait was cancelled.
  EXPECT_EQ(finished.size(), 3u);
  // `second` and `third` run through without suspending, while `first` resumes through the
  // io_context after its wait was cancelled, so it comes last.
  EXPECT_EQ(finished.back(), "first");
}

}  // namespace
}  // namespace rovedizi::mcp::tools

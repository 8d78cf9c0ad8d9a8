// The read tools against a stand-in engine: the snapshots they join, read row by row, and the
// rows they answer.
#include "mcp/tools/call_tool.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <array>

#include "mcp/tools/chat_rows.h"
#include "mcp/tools/testing/stand_in_engine.h"
#include "mcp/transcript/watch.h"
#include "rpc/rpc_error.h"
#include "util/time.h"

namespace rovedizi::mcp::tools {
namespace {
namespace json = boost::json;
using testing::shown;
using testing::StandInEngine;

const std::string kDevices =
    R"([{"id":"dev-aaaa","name":"Laptop","platform":"linux","capabilities":["x"]},)"
    R"({"id":"dev-bbbb","name":"Desk","platform":"macos","lastSeenAt":null}])";

TEST(ListProjects, ListsEverySpaceOrFailsOnARowThatDoesNotRead) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.answer("WatchDevices", json::parse(kDevices));
  engine.answer("LocalDevice", json::parse(R"({"deviceId":"dev-aaaa"})"));
  const std::string created = R"("createdAt":"2026-01-01T00:00:00Z")";
  engine.answer("WatchSpaces",
                json::parse(R"([{"id":"s1","deviceId":"dev-aaaa","path":"/w/app/",)" + created +
                            R"(,"gitDetected":true},)"
                            R"({"id":"s2","deviceId":"dev-gone","path":"/w/lib","name":" Lib ",)" +
                            created + "}]"));
  EXPECT_EQ(shown(engine.call_tool("list_projects", json::object())),
            R"({"projects":[{"id":"s1","name":"app","path":"/w/app/","deviceId":"dev-aaaa",)"
            R"("deviceName":"Laptop","git":true},{"id":"s2","name":" Lib ","path":"/w/lib",)"
            R"("deviceId":"dev-gone","deviceName":null,"git":false}]})");
  // A blank device is this one.
  EXPECT_EQ(shown(engine.call_tool("list_projects", json::object{{"device", " "}})),
            R"({"projects":[{"id":"s1","name":"app","path":"/w/app/","deviceId":"dev-aaaa",)"
            R"("deviceName":"Laptop","git":true}]})");
  EXPECT_EQ(shown(engine.call_tool("list_projects", json::object{{"device", "desk"}})),
            R"({"projects":[]})");

  struct Case {
    std::string method;
    std::string item;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"WatchSpaces", R"([{"id":"s1","deviceId":"d","path":"/w"}])",
       "WatchSpaces: unexpected shape: missing field `createdAt`"},
      {"WatchSpaces",
       R"([{"id":"s1","deviceId":"d","path":"/w","gitDetected":null,)" + created + "}]",
       "WatchSpaces: unexpected shape: gitDetected: invalid type: null, expected a boolean"},
      {"WatchSpaces", R"([{"id":"s1","deviceId":"d","path":"/w","createdAt":"yesterday"}])",
       "WatchSpaces: unexpected shape: createdAt: invalid value: string \"yesterday\", expected "
       "an RFC 3339 date-time"},
      {"WatchSpaces", R"({"spaces":[]})",
       "WatchSpaces: unexpected shape: invalid type: map, expected a sequence"},
      {"WatchDevices", R"([{"id":"d","name":"n","platform":"linux","capabilities":[1]}])",
       "WatchDevices: unexpected shape: capabilities: invalid type: integer `1`, expected a "
       "string"},
      {"WatchDevices", R"([{"id":"d","name":"n"}])",
       "WatchDevices: unexpected shape: missing field `platform`"},
      {"WatchDevices", R"([{"id":"d","name":"n","platform":"linux","version":3}])",
       "WatchDevices: unexpected shape: version: invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    engine.answer("WatchDevices", json::parse(kDevices));
    engine.answer("WatchSpaces", json::parse("[]"));
    engine.answer(c.method, json::parse(c.item));
    EXPECT_EQ(shown(engine.call_tool("list_projects", json::object())), "error: " + c.error)
        << c.item;
  }
}

// A wait whose session stream the engine fails answers the engine's error at once, not a
// time-out when its limit has passed.
TEST(WaitForTurn, ASentTurnEndsByWhatTheRowShowsSinceTheSend) {
  const auto now = util::format_rfc3339_utc(std::chrono::system_clock::now());
  const std::string base = R"({"chatId":"c1","deviceId":"d","updatedAt":"2026-01-01T00:00:00Z")";
  auto row = [&](const std::string& status, const std::string& rest) {
    return json::parse(R"([{"chatId":"c1","deviceId":"d","status":")" + status +
                       R"(","updatedAt":")" + now + "\"" + rest + "}]");
  };
  const std::string answer =
      R"({"reset":[{"id":"old","role":"assistant","parts":[],"createdAt":0,"deviceId":"d"},)"
      R"({"id":"a1","role":"assistant","parts":[{"kind":"text","id":"p","text":"done"}],)"
      R"("createdAt":1,"deviceId":"d","status":"complete"},{"id":"a2","role":"assistant",)"
      R"("parts":[{"kind":"input","id":"q","requestId":"r","questions":[]}],"createdAt":2,)"
      R"("deviceId":"d"}]})";
  struct Case {
    std::vector<json::value> snapshots;
    std::string shown;  // outcome, replies' ids, whether the send's entry stays
  };
  const std::vector<Case> cases = {
      {{row("working", ""), row("idle", R"(,"lastCompletedTurn":"t1")")}, "completed a1 a2 gone"},
      {{row("idle", R"(,"lastCompletedTurn":"t2")")}, "completed a1 a2 gone"},
      {{row("awaitingInput", R"(,"lastCompletedTurn":"t1")")}, "awaitingInput a1 a2 gone"},
      {{row("idle", R"(,"lastCompletedTurn":"t1","lastTurnOutcome":{"status":"interrupted",)"
                    R"("finishedAt":"2026-01-02T00:00:00Z"})")},
       "interrupted a1 a2 gone"},
      // The row as it stood at the send decides nothing: the wait runs to its limit.
      {{json::parse("[" + base + R"(,"status":"idle","lastCompletedTurn":"t1"}])")},
       "timedOut - kept"},
  };
  for (const auto& c : cases) {
    StandInEngine engine;
    ASSERT_TRUE(engine.listening());
    engine.answer("WatchChats", json::parse(R"([{"id":"c1","deviceId":"d","archived":false,)"
                                            R"("createdAt":"2026-01-01T00:00:00Z"}])"));
    engine.answer_stream("WatchSessions", c.snapshots);
    engine.answer("WatchDocMessages", json::parse(answer));
    engine.context().pending_waits["c1"] = std::make_shared<const PendingWait>(PendingWait{
        {"old"}, json::parse(base + R"(,"status":"idle","lastCompletedTurn":"t1"})").as_object()});
    auto waited =
        engine.call_tool("wait_for_turn", json::object{{"chat", "c1"}, {"timeout_secs", 1}});
    ASSERT_TRUE(waited) << waited.error();
    const auto& turn = waited->at("turn");
    std::string ids;
    for (const auto& reply : turn.at("replies").as_array())
      ids += std::string(reply.at("id").as_string()) + " ";
    EXPECT_EQ(std::string(turn.at("outcome").as_string()) + " " + (ids.empty() ? "- " : ids) +
                  (engine.context().pending_waits.contains("c1") ? "kept" : "gone"),
              c.shown);
    EXPECT_EQ(turn.at("timedOut"), json::value(c.shown.starts_with("timedOut")));
  }
}

TEST(WaitForTurn, AFailedSessionStreamFailsTheWait) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.answer("WatchChats", json::parse(R"([{"id":"c1","deviceId":"d","archived":false,)"
                                          R"("createdAt":"2026-01-01T00:00:00Z"}])"));
  engine.answer_stream_then_fail("WatchSessions", {});
  EXPECT_EQ(shown(engine.call_tool("wait_for_turn",
                                   json::object{{"chat", "c1"}, {"timeout_secs", 3600}})),
            "error: WatchSessions: internal error");
}

TEST(Whoami, NamesTheChatTheDevicesAndTheScopeOrSaysThereIsNoChat) {
  const std::string unattributed =
      R"("note":"Not running inside a chat: messages are sent without attribution."})";
  const std::string attributed =
      R"("note":"Messages you send are attributed to this chat; it cannot message itself."})";
  struct Case {
    std::optional<std::string> chat;
    std::optional<std::string> device;
    std::optional<std::string> info;  // none: the engine does not know EngineInfo
    std::string shown;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt,
       R"({"chat":null,"originDeviceId":null,"localDeviceId":"dev-here","workspaceScope":null,)" +
           unattributed},
      {"ghost", "dev-o", R"({"workspaceScope":"workspace"})",
       R"({"chat":{"id":"ghost"},"originDeviceId":"dev-o","localDeviceId":"dev-here",)"
       R"("workspaceScope":"workspace",)" +
           attributed},
      {std::nullopt, std::nullopt, R"({"other":1})",
       R"({"chat":null,"originDeviceId":null,"localDeviceId":"dev-here","workspaceScope":null,)" +
           unattributed},
  };
  for (const auto& c : cases) {
    StandInEngine engine;
    ASSERT_TRUE(engine.listening());
    engine.answer("LocalDevice", json::parse(R"({"deviceId":"dev-here"})"));
    engine.answer("WatchChats", json::parse(R"([{"id":"c1","deviceId":"d","archived":false,)"
                                            R"("createdAt":"2026-01-01T00:00:00Z"}])"));
    if (c.info) engine.answer("EngineInfo", json::parse(*c.info));
    engine.context().chat_id = c.chat;
    engine.context().device_id = c.device;
    EXPECT_EQ(shown(engine.call_tool("whoami", json::object())), c.shown)
        << c.chat.value_or("no chat");
  }
  // The chat's own row, when the chat is found.
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.answer("LocalDevice", json::parse(R"({"deviceId":"dev-here"})"));
  engine.answer("WatchChats", json::parse(R"([{"id":"c1","deviceId":"d","archived":false,)"
                                          R"("createdAt":"2026-01-01T00:00:00Z"}])"));
  engine.answer("WatchSpaces", json::parse("[]"));
  engine.answer("WatchSessions", json::parse("[]"));
  engine.context().chat_id = "c1";
  auto found = engine.call_tool("whoami", json::object());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->at("chat").at("id"), "c1");
  EXPECT_EQ(found->at("chat").at("status"), "idle");
  engine.answer("LocalDevice", json::object());
  EXPECT_EQ(shown(engine.call_tool("whoami", json::object())),
            "error: LocalDevice reply missing deviceId");
}

TEST(GetChat, AddsTheCountTheOpenQuestionUnlessStaleAndTheLastMessage) {
  const std::string asking =
      R"({"reset":[{"id":"e1","role":"assistant","parts":[{"kind":"input","id":"p",)"
      R"("requestId":"r","questions":[]}],"createdAt":1,"deviceId":"d","status":"streaming"}]})";
  const std::string stale =
      R"([{"chatId":"c1","deviceId":"d","status":"working","updatedAt":"2020-01-01T00:00:00Z"}])";
  struct Case {
    std::string transcript;
    std::string sessions;
    std::string shown;  // messageCount pendingInput lastMessage.status
  };
  const std::vector<Case> cases = {
      {R"({"reset":[]})", "[]", R"(0 null null)"},
      {asking, "[]", R"(1 {"requestId":"r","questions":[]} "streaming")"},
      {asking, stale, R"(1 null "streaming")"},
  };
  for (const auto& c : cases) {
    StandInEngine engine;
    ASSERT_TRUE(engine.listening());
    engine.answer("WatchChats", json::parse(R"([{"id":"c1","deviceId":"d","archived":false,)"
                                            R"("createdAt":"2026-01-01T00:00:00Z"}])"));
    engine.answer("WatchSpaces", json::parse("[]"));
    engine.answer("WatchSessions", json::parse(c.sessions));
    engine.answer("WatchDocMessages", json::parse(c.transcript));
    auto row = engine.call_tool("get_chat", json::object{{"chat", "c1"}});
    ASSERT_TRUE(row) << row.error();
    const auto& last = row->at("lastMessage");
    EXPECT_EQ(json::serialize(row->at("messageCount")) + " " +
                  json::serialize(row->at("pendingInput")) + " " +
                  (last.is_null() ? std::string("null") : json::serialize(last.at("status"))),
              c.shown)
        << c.transcript << " " << c.sessions;
  }
}

TEST(RespondToInput, QueuesTheAnswersAsGivenUnderTheRequestOrSaysWhatIsMissing) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.answer("WatchChats",
                json::parse(R"([{"id":"chat-0123456789","deviceId":"d",)"
                            R"("archived":false,"createdAt":"2026-01-01T00:00:00Z"}])"));
  engine.answer("QueueCommand", json::parse(R"({"commandId":"cmd-1"})"));
  engine.answer("WatchDocMessages", json::parse(R"({"reset":[]})"));
  auto sent = [&] {
    std::string out;
    for (const auto& call : engine.calls())
      if (call.method == "QueueCommand" || call.method == "WatchDocMessages")
        out += call.method + " " + json::serialize(call.params) + ";";
    return out;
  };
  // With a request id, an empty answer list fails before any transcript read.
  EXPECT_EQ(shown(engine.call_tool("respond_to_input",
                                   json::parse(R"({"chat":"chat-0","request_id":"r9"})"))),
            "error: answers is empty");
  EXPECT_EQ(sent(), "");
  // Without one, a chat with no open question says so first, even with no answers.
  EXPECT_EQ(shown(engine.call_tool("respond_to_input", json::parse(R"({"chat":"chat-0"})"))),
            "error: chat chat-012 has no pending question");
  EXPECT_EQ(sent(), R"(WatchDocMessages {"chatId":"chat-0123456789","targetDeviceId":"d"};)");
  // The answers go as given, question ids unchecked.
  EXPECT_EQ(shown(engine.call_tool(
                "respond_to_input",
                json::parse(R"({"chat":"chat-0","request_id":"r9",)"
                            R"("answers":[{"question_id":"nope","labels":["A","free text"]}]})"))),
            R"({"chatId":"chat-0123456789","requestId":"r9","commandId":"cmd-1"})");
  EXPECT_TRUE(sent().ends_with(
      R"(QueueCommand {"chatId":"chat-0123456789","command":{"kind":"respondInput","requestId":"r9",)"
      R"("answers":[{"questionId":"nope","labels":["A","free text"]}]},"agentOrigin":{"chatId":null}};)"))
      << sent();
}

TEST(CreateChat, SendsTheRowThenItsTitleAndAnswersWhatItMade) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.answer("LocalDevice", json::parse(R"({"deviceId":"d1"})"));
  engine.answer("ListHarnesses", json::parse(R"([{"id":"mock","name":"Mock"},)"
                                             R"({"id":"codex","name":"Codex"}])"));
  engine.answer("WatchDevices", json::parse(R"([{"id":"d1","name":"One","platform":"linux",)"
                                            R"("capabilities":["projectless-scratch-v1"]}])"));
  engine.answer("Mutate", json::object());
  auto made = engine.call_tool(
      "create_chat",
      json::parse(R"({"title":"  T  ","branch":" b ","sandbox":" read-only","reasoning":"high"})"));
  ASSERT_TRUE(made) << made.error();
  const auto id = std::string(made->at("chatId").as_string());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(json::serialize(*made),
            R"({"chatId":")" + id +
                R"(","kind":"chat","deviceId":"d1","project":null,"harness":"codex","model":null,)"
                R"("reasoning":"high","title":"  T  ","parentChatId":null})");
  std::vector<json::object> mutations;
  for (const auto& call : engine.calls())
    if (call.method == "Mutate") mutations.push_back(call.params.as_object());
  ASSERT_EQ(mutations.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& member : mutations[0]) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "chatId", "deviceId", "config", "agentOrigin",
                                            "branch", "cwd"}));
  EXPECT_EQ(mutations[0].at("op"), "createChat");
  EXPECT_EQ(mutations[0].at("chatId"), json::value(id));
  EXPECT_EQ(json::serialize(mutations[0].at("config")),
            R"({"harness":"codex","model":null,"reasoning":"high","modelOptions":{},)"
            R"("sandbox":"read-only"})");
  EXPECT_EQ(json::serialize(mutations[0].at("agentOrigin")), R"({"chatId":null})");
  EXPECT_EQ(mutations[0].at("branch"), "b");
  EXPECT_TRUE(mutations[0].at("cwd").as_string().starts_with("~/.rovedizi/scratch/"))
      << mutations[0].at("cwd");
  EXPECT_EQ(json::serialize(mutations[1]),
            R"({"op":"renameChat","chatId":")" + id + R"(","title":"T"})");
}

TEST(ReadChat, CutsTheWindowThatOffsetAndLimitCountFromTheNewest) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.answer("WatchChats", json::parse(R"([{"id":"c1","deviceId":"d","archived":false,)"
                                          R"("createdAt":"2026-01-01T00:00:00Z"}])"));
  json::array entries;
  for (int i = 0; i < 100; ++i) {
    entries.push_back(
        json::parse(R"({"id":"e)" + std::to_string(i) +
                    R"(","role":"user","parts":[{"kind":"text","id":"p","text":"m"}],)"
                    R"("createdAt":1,"deviceId":"d"})"));
  }
  engine.answer("WatchDocMessages", json::object{{"reset", entries}});
  struct Case {
    json::object arguments;
    std::string window;  // returned olderRemaining newerSkipped first last
  };
  const std::vector<Case> cases = {
      {{{"chat", "c1"}, {"offset", 10}}, "40 50 10 e50 e89"},
      {{{"chat", "c1"}, {"offset", 150}}, "0 0 100 - -"},
      {{{"chat", "c1"}, {"limit", 0}}, "1 99 0 e99 e99"},
      {{{"chat", "c1"}, {"limit", 10000}}, "100 0 0 e0 e99"},
      {{{"chat", "c1"}}, "40 60 0 e60 e99"},
  };
  for (const auto& c : cases) {
    auto read = engine.call_tool("read_chat", c.arguments);
    ASSERT_TRUE(read) << read.error();
    const auto& messages = read->at("messages").as_array();
    auto id = [&](std::size_t i) {
      return messages.empty() ? std::string("-") : std::string(messages.at(i).at("id").as_string());
    };
    EXPECT_EQ(json::serialize(read->at("returned")) + " " +
                  json::serialize(read->at("olderRemaining")) + " " +
                  json::serialize(read->at("newerSkipped")) + " " + id(0) + " " +
                  id(messages.empty() ? 0 : messages.size() - 1),
              c.window)
        << json::serialize(c.arguments);
    EXPECT_EQ(read->at("total"), 100);
  }
}

TEST(ListChats, ReadsEveryChatAndSessionRowOfTheSnapshots) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.answer("WatchSpaces", json::parse("[]"));
  const std::string chat = R"({"id":"c1","deviceId":"d","createdAt":"2026-01-01T00:00:00Z")";
  const std::string session = R"({"chatId":"c1","deviceId":"d","updatedAt":"2026-01-01T00:00:00Z")";
  struct Case {
    std::string chats;
    std::string sessions;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"[" + chat + R"(,"archived":false,"config":null,"roomGen":3}])",
       "[" + session + R"(,"status":"idle","runningSubagents":0}])", "total 1"},
      {"[" + chat + R"(,"archived":null}])", "[]",
       "error: WatchChats: unexpected shape: archived: invalid type: null, expected a boolean"},
      {"[" + chat + R"(,"title":7}])", "[]",
       "error: WatchChats: unexpected shape: title: invalid type: integer `7`, expected a string"},
      {R"([{"id":"c1","createdAt":"2026-01-01T00:00:00Z"}])", "[]",
       "error: WatchChats: unexpected shape: missing field `deviceId`"},
      {"[" + chat + "}]", "[" + session + R"(,"status":"busy"}])",
       "error: WatchSessions: unexpected shape: status: unknown variant `busy`, expected one of "
       "`idle`, `working`, `awaitingInput`, `errored`"},
      {"[" + chat + "}]", "[" + session + "}]",
       "error: WatchSessions: unexpected shape: missing field `status`"},
  };
  for (const auto& c : cases) {
    engine.answer("WatchChats", json::parse(c.chats));
    engine.answer("WatchSessions", json::parse(c.sessions));
    auto listed = engine.call_tool("list_chats", json::object());
    const auto shown =
        listed ? "total " + json::serialize(listed->at("total")) : "error: " + listed.error();
    EXPECT_EQ(shown, c.shown) << c.chats << " " << c.sessions;
  }
}

}  // namespace
}  // namespace rovedizi::mcp::tools

namespace rovedizi::mcp::tools {
namespace {

// Which devices take agent work and which are asked for their harnesses, under each setting.
TEST(Mesh, TheSettingsDecideWhichDevicesTakeAgentWork) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  const auto seen = util::format_rfc3339_utc(std::chrono::system_clock::now());
  engine.answer("LocalDevice", json::parse(R"({"deviceId":"dev-here"})"));
  engine.answer("WatchDevices",
                json::parse(R"([{"id":"dev-gone","name":"Old","platform":"linux"},)"
                            R"({"id":"dev-far","name":"Far","platform":"linux","lastSeenAt":")" +
                            seen + R"("},{"id":"dev-here","name":"Here","platform":"linux"}])"));
  engine.answer("WatchSpaces", json::parse("[]"));
  engine.answer("WatchSessions", json::parse("[]"));
  engine.answer("ListHarnesses", json::parse(R"([{"id":"codex","name":"Codex"},)"
                                             R"({"id":"mock","name":"Mock"}])"));
  auto devices = [&](const json::value& reply) {
    std::string out;
    for (const auto& device : reply.at("devices").as_array()) {
      out += std::string(device.at("id").as_string()) + ":" +
             json::serialize(device.at("takesAgentWork")) + ":" +
             (device.as_object().contains("harnesses") ? json::serialize(device.at("harnesses"))
                                                       : "-") +
             " ";
    }
    return out + json::serialize(reply.at("enabled"));
  };
  struct Case {
    std::optional<std::string> settings;  // none: the engine does not know the method
    std::string shown;
    std::string note;
  };
  const std::string off =
      "Mesh is off: the person doesn't let agents start chats on their other devices "
      "(Settings → Devices → Mesh). Do the work on this device.";
  const std::string none =
      "No other device can take work right now: sign in to Rovedizi on another machine, or "
      "start its app.";
  const std::string pass =
      "Pass a device id to create_chat or create_chats (with a project on that device, or "
      "none). The child sees only that machine's files: put what it needs in the prompt, and "
      "have it push a branch or reply with its results.";
  const std::vector<Case> cases = {
      {std::nullopt, R"(dev-here:true:["codex"] dev-far:true:["codex"] dev-gone:true:- true)",
       pass},
      {R"({"agents":false,"refusing":[]})",
       R"(dev-here:true:["codex"] dev-far:false:[] dev-gone:false:- false)", off},
      {R"({"agents":true,"refusing":["dev-far","dev-here"]})",
       R"(dev-here:true:["codex"] dev-far:false:[] dev-gone:true:- true)", none},
      {R"({"agents":true})",
       R"(dev-here:true:["codex"] dev-far:true:["codex"] dev-gone:true:- true)", pass},
  };
  for (const auto& c : cases) {
    if (c.settings) engine.answer("GetMeshSettings", json::parse(*c.settings));
    auto reply = engine.call_tool("mesh", json::object());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(devices(*reply), c.shown) << c.settings.value_or("unknown method");
    EXPECT_EQ(reply->at("note"), json::value(c.note)) << c.settings.value_or("unknown method");
  }
  for (const auto* unreadable :
       {R"({"refusing":[]})", R"({"agents":"yes"})", R"({"agents":true,"refusing":null})"}) {
    engine.answer("GetMeshSettings", json::parse(unreadable));
    EXPECT_TRUE(shown(engine.call_tool("mesh", json::object()))
                    .starts_with("error: GetMeshSettings reply: "))
        << unreadable;
  }
  engine.fail("GetMeshSettings", "registry closed");
  EXPECT_EQ(shown(engine.call_tool("mesh", json::object())),
            "error: GetMeshSettings: registry closed");
}

// The engine's refusals reach the design tools over the connection and are worded by their kind;
// an engine that is gone is said as the link words it.
// A group is its tools' exact names: a name that only looks like one of them, by its prefix or
// its case, is an unknown tool, whatever the group would have asked of the call first.
TEST(CallTool, OnlyExactNamesReachAGroup) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  for (const std::string name :
       {"design_foo", "design_", "Design_open", "simulator_foo", "simulator_", "SIMULATOR_LIST",
        "Whoami", "show_visuals", "list_pull_request", "html_preview "}) {
    EXPECT_EQ(shown(engine.call_tool(name, json::object())), "error: unknown tool: " + name);
    // A chat id changes nothing: the design and page groups' chat checks come after the name.
    engine.context().chat_id = "chat-1";
    EXPECT_EQ(shown(engine.call_tool(name, json::object())), "error: unknown tool: " + name);
    engine.context().chat_id.reset();
  }
}

// One tool call against a stand-in engine that answers `method` with an empty object: the reply,
// and the one call of `method` it made with `params` (or no call at all).
struct SentCall {
  std::string tool;
  std::string arguments;
  std::optional<std::string> chat;
  std::string method;
  std::string params;  // empty: no engine call
  std::string reply;
};

void expect_sent(const SentCall& c) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.answer(c.method, json::object());
  engine.context().chat_id = c.chat;
  EXPECT_EQ(shown(engine.call_tool(c.tool, json::parse(c.arguments))), c.reply) << c.tool;
  const auto calls = engine.calls();
  if (c.params.empty()) {
    EXPECT_TRUE(calls.empty()) << c.tool;
    return;
  }
  ASSERT_EQ(calls.size(), 1u) << c.tool;
  EXPECT_EQ(calls[0].method, c.method);
  EXPECT_EQ(json::serialize(calls[0].params), c.params) << c.tool;
}

TEST(ComputerTools, SendTheCallerTheAppAndTheActionAsTheEngineReadsThem) {
  const std::vector<SentCall> cases = {
      {"type_text", R"({"app":"Notes","text":"hi","action":"x"})", std::nullopt,
       "ComputerUseAppAction",
       R"({"caller":"an external agent","app":"Notes","action":{"text":"hi","secondary_action":"x","action":"type_text"}})",
       R"({"_mcpText":"\n\n"})"},
      {"get_app_state", R"({"app":" Notes "})", "chat-1", "ComputerUseAppState",
       R"({"caller":"chat-1","app":" Notes "})", R"({"_mcpText":"\n\n"})"},
      {"computer_action", R"({"frame":3,"kind":"click"})", std::nullopt, "ComputerUseAction",
       R"({"caller":"an external agent","frame":3,"action":{"kind":"click"}})", "{}"},
      {"computer_action", "[1]", std::nullopt, "ComputerUseAction",
       R"({"caller":"an external agent","frame":null,"action":[1]})", "{}"},
      {"screenshot", "[]", std::nullopt, "ComputerUseScreenshot",
       R"({"caller":"an external agent"})", "{}"},
      {"desktop", R"({"q":1})", "chat-1", "ComputerUseDesktop",
       R"({"caller":"chat-1","request":{"q":1}})", R"({"_mcpText":"\n\n"})"},
      {"list_apps", R"({"x":1})", std::nullopt, "ComputerUseApps",
       R"({"caller":"an external agent"})", R"({"_mcpText":""})"},
      {"simulator_list", R"({"x":1})", std::nullopt, "RefreshSimulators", R"({"agent":true})",
       "{}"},
      {"simulator_open", R"({"platform":"ios","id":"A"})", std::nullopt, "OpenSimulator",
       R"({"platform":"ios","id":"A","agent":true,"caller":null})", "{}"},
      {"simulator_open", R"({"platform":"ios","id":"A"})", "chat-1", "OpenSimulator",
       R"({"platform":"ios","id":"A","agent":true,"caller":"chat-1"})", "{}"},
      {"simulator_close", R"({"platform":"android","id":"B"})", std::nullopt, "ShutdownSimulator",
       R"({"platform":"android","id":"B","agent":true})", R"({"closed":true})"},
      {"simulator_close", R"({"platform":"android"})", std::nullopt, "ShutdownSimulator", "",
       "error: id is required: an id or name from simulator_list"},
  };
  for (const auto& c : cases) expect_sent(c);
}

TEST(PanelTools, PublishVisualsAndPagesAndPreviewPagesForTheCallingChat) {
  const std::string shown_visual =
      R"({"visual":{},"message":"Shown to the reader above your reply. Don't mention or describe )"
      R"(the visual; reply with only what it doesn't already say."})";
  const std::string shown_page =
      R"({"page":{},"message":"Shown as a picture to readers on macOS with a tested WebKit; )"
      R"(anywhere else the reader sees only its title. Don't repeat the page, but say its main )"
      R"(point in your reply."})";
  const std::vector<SentCall> cases = {
      {"show_visual", R"({"script":"s","title":"t"})", "chat-1", "PublishVisual",
       R"({"chatId":"chat-1","title":"t","script":"s","assets":{}})", shown_visual},
      {"show_visual", R"({"script":"s","title":"t"})", std::nullopt, "PublishVisual", "",
       "error: show_visual only works from an agent Rovedizi launched in a chat"},
      {"show_html", R"({"title":"T","html":"<p>x</p>"})", "chat-1", "PublishHtml",
       R"({"chatId":"chat-1","title":"T","html":"<!doctype html><p>x</p>"})", shown_page},
      {"html_preview", R"({"html":"<p>x</p>","width":800,"appearance":"dark"})", "chat-1",
       "PreviewHtml",
       R"({"chatId":"chat-1","html":"<!doctype html><p>x</p>","width":800,"appearance":"dark"})",
       R"({"_mcpImage":{"mimeType":"image/png","data":""},"contentHeight":null,"console":null})"},
      {"html_preview", R"({"html":"<p>x</p>","width":null})", "chat-1", "PreviewHtml",
       R"({"chatId":"chat-1","html":"<!doctype html><p>x</p>"})",
       R"({"_mcpImage":{"mimeType":"image/png","data":""},"contentHeight":null,"console":null})"},
      {"html_preview", "[]", std::nullopt, "PreviewHtml", "",
       "error: html_preview only works from an agent Rovedizi launched in a chat"},
  };
  for (const auto& c : cases) expect_sent(c);
}

TEST(DesignTools, SendTheChatAndTheCopiedArgumentsAndShapeTheReplies) {
  const std::string canvas =
      R"({"_mcpText":"Opened the project canvas in the Design pane. It shows every design under )"
      R"(designs/, arranged by designs/canvas.json, and follows changes to both."})";
  const std::vector<SentCall> cases = {
      {"design_open", R"({"canvas":true,"path":"designs/a.html","viewport":null})", "chat-1",
       "DesignOpen", R"({"chatId":"chat-1","canvas":true,"path":"designs/a.html"})", canvas},
      {"design_open", R"({"canvas":"true","path":" designs/a.html","viewport":"mobile"})", "chat-1",
       "DesignOpen", R"({"chatId":"chat-1","path":" designs/a.html","viewport":"mobile"})",
       R"({"_mcpText":"Opened  designs/a.html in the Design pane. It reloads when the file )"
       R"(changes; check it with design_screenshot and design_console.","path":" designs/a.html"})"},
      {"design_open", R"({"canvas":"true"})", "chat-1", "DesignOpen", "",
       "error: design_open needs a path, e.g. designs/home.html (or canvas: true)"},
      {"design_screenshot", R"({"fullPage":true,"viewport":"desktop","path":"designs/a.html"})",
       "chat-1", "DesignScreenshot",
       R"({"chatId":"chat-1","path":"designs/a.html","viewport":"desktop","fullPage":true})",
       R"({"_mcpText":"Screenshot of designs/a.html, 0×0 px.","_mcpImage":{"mimeType":"image/png",)"
       R"("data":""},"path":"designs/a.html","width":0,"height":0})"},
      {"design_screenshot", "{}", "chat-1", "DesignScreenshot", R"({"chatId":"chat-1"})",
       R"({"_mcpText":"Screenshot of the open design, 0×0 px.","_mcpImage":{"mimeType":"image/png",)"
       R"("data":""},"path":null,"width":0,"height":0})"},
      {"design_console", R"({"clear":true})", "chat-1", "DesignConsole",
       R"({"chatId":"chat-1","clear":true})",
       R"({"_mcpText":"Console since the design loaded: no messages or errors.","entries":[]})"},
      {"design_selection", R"({"x":1})", "chat-1", "DesignSelection", R"({"chatId":"chat-1"})",
       R"({"_mcpText":"The user has not picked an element in this chat's design yet."})"},
  };
  for (const auto& c : cases) expect_sent(c);
}

TEST(PullRequestTools, LinkAndUnlinkTheCallingChatsUrlThroughMutate) {
  const std::string url = "https://github.com/o/r/pull/1";
  const std::vector<SentCall> cases = {
      {"link_pull_request", R"({"url":" )" + url + R"("})", "chat-1", "Mutate",
       R"({"op":"linkChatPullRequest","chatId":"chat-1","url":" )" + url + R"(","byAgent":true})",
       R"({"url":" )" + url + R"("})"},
      {"unlink_pull_request", R"({"url":")" + url + R"("})", "chat-1", "Mutate",
       R"({"op":"unlinkChatPullRequest","chatId":"chat-1","url":")" + url + R"("})",
       R"({"url":")" + url + R"("})"},
      {"link_pull_request", R"({"url":5})", "chat-1", "Mutate", "", "error: url is required"},
      {"unlink_pull_request", R"({"url":5})", std::nullopt, "Mutate", "",
       "error: this tool works only for an agent Rovedizi launched in a chat"},
  };
  for (const auto& c : cases) expect_sent(c);
}

TEST(Mesh, OrdersLocalThenOnlineByNameLabelsSharedNamesAndCountsWorkingChats) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  const auto now = std::chrono::system_clock::now();
  const auto seen = util::format_rfc3339_utc(now);
  const auto old = util::format_rfc3339_utc(now - std::chrono::minutes(5));
  engine.answer("LocalDevice", json::parse(R"({"deviceId":"here-0000"})"));
  engine.answer("WatchDevices", json::parse(R"([
    {"id":"laptop-0000","name":"Laptop","platform":"linux"},
    {"id":"studio-2222","name":"Studio","platform":"linux","lastSeenAt":")" +
                                            seen + R"("},
    {"id":"alpha-00000","name":"alpha","platform":"linux","lastSeenAt":")" +
                                            old + R"("},
    {"id":"studio-1111","name":"studio","platform":"linux","lastSeenAt":")" +
                                            seen + R"("},
    {"id":"here-0000","name":"Here","platform":"linux"}])"));
  engine.answer("WatchSpaces", json::parse("[]"));
  engine.answer("WatchSessions", json::parse(R"([
    {"chatId":"c1","deviceId":"studio-1111","status":"working","updatedAt":")" +
                                             seen + R"("},
    {"chatId":"c1","deviceId":"studio-1111","status":"working","updatedAt":")" +
                                             seen + R"("},
    {"chatId":"c2","deviceId":"studio-1111","status":"working","updatedAt":")" +
                                             old + R"("}])"));
  engine.answer("ListHarnesses", json::parse(R"([{"id":"codex","name":"Codex"}])"));
  engine.answer("GetMeshSettings", json::parse(R"({"agents":true})"));
  auto reply = engine.call_tool("mesh", json::object());
  ASSERT_TRUE(reply) << reply.error();
  std::string rows;
  for (const auto& device : reply->at("devices").as_array())
    rows += std::string(device.at("label").as_string()) + ":" +
            json::serialize(device.at("online")) + ":" + json::serialize(device.at("working")) +
            " ";
  EXPECT_EQ(rows,
            "Here:true:0 studio (studio-1):true:1 Studio (studio-2):true:0 alpha:false:0 "
            "Laptop:false:0 ");
}

TEST(DesignTools, WordTheEnginesRefusalsByTheirKind) {
  struct Case {
    rpc::RpcClientError refusal;
    std::string shown;
  };
  const Case cases[] = {
      {rpc::RpcClientError::bad_params("missing field `clear`"), "error: missing field `clear`"},
      {rpc::RpcClientError::message("The Design surface did not answer in time"),
       "error: The Design surface did not answer in time"},
      {rpc::RpcClientError::transport("broken pipe"),
       "error: Couldn’t reach Rovedizi: broken pipe"},
      {rpc::RpcClientError::unknown_method("DesignConsole"),
       "error: unknown method: DesignConsole"},
  };
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.context().chat_id = "chat-1";
  for (const Case& c : cases) {
    engine.refuse("DesignConsole", c.refusal);
    EXPECT_EQ(shown(engine.call_tool("design_console", json::object())), c.shown) << c.shown;
  }
  engine.answer("DesignConsole", json::object{{"entries", json::array()}});
  EXPECT_EQ(
      shown(engine.call_tool("design_console", json::object())),
      R"({"_mcpText":"Console since the design loaded: no messages or errors.","entries":[]})");
}

// A TCP relay in front of the engine. AtFirstFrame: it cuts its first connection when the client
// sends its first frame after the WebSocket upgrade, before the engine sees it; later
// connections pass. WhenTold: every connection passes until cut_now().
class CuttingRelay {
 public:
  enum class Cut { AtFirstFrame, WhenTold };

  CuttingRelay(boost::asio::io_context& io, std::uint16_t upstream, Cut cut = Cut::AtFirstFrame)
      : tasks_(io.get_executor()), upstream_(upstream), cut_(cut) {
    auto acceptor = rpc::listen_loopback(io.get_executor(), 0);
    if (!acceptor) return;
    port_ = acceptor->local_endpoint().port();
    tasks_.spawn(accept_loop(std::move(*acceptor)), "cutting relay");
  }
  std::uint16_t port() const { return port_; }

  // Ends every connection relayed so far, as a dropped network link would.
  void cut_now() {
    for (const auto& socket : sockets_) {
      boost::system::error_code ignored;
      socket->shutdown(Socket::shutdown_both, ignored);
      socket->close(ignored);
    }
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor) {
    for (bool first = true;; first = false) {
      auto [accept_error, client] =
          co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (accept_error) co_return;
      auto server = std::make_shared<Socket>(client.get_executor());
      const boost::asio::ip::tcp::endpoint engine(boost::asio::ip::address_v4::loopback(),
                                                  upstream_);
      auto [connect_error] =
          co_await server->async_connect(engine, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (connect_error) co_return;
      auto near = std::make_shared<Socket>(std::move(client));
      sockets_.push_back(near);
      sockets_.push_back(server);
      tasks_.spawn(pump(near, server, first && cut_ == Cut::AtFirstFrame), "relay to the engine");
      tasks_.spawn(pump(server, near, false), "relay to the client");
    }
  }

  // Copies `from` to `to`; with `cut`, closes both at the first bytes after the upgrade request.
  static boost::asio::awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to,
                                           bool cut) {
    std::string seen;
    std::array<char, 4096> buffer;
    for (;;) {
      auto [read_error, n] = co_await from->async_read_some(
          boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (read_error) break;
      if (cut && seen.find("\r\n\r\n") != std::string::npos) break;
      if (cut) seen.append(buffer.data(), n);
      auto [write_error, written] =
          co_await boost::asio::async_write(*to, boost::asio::buffer(buffer.data(), n),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
      if (write_error) break;
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  util::TaskTracker tasks_;
  std::uint16_t upstream_;
  Cut cut_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::uint16_t port_ = 0;
};

// A link of an `mcp` process on `io` with the stand-in engine's token, to `port` (the engine's
// or a relay's in front of it).
std::shared_ptr<engine::EngineLink> link_to(boost::asio::io_context& io, std::uint16_t port) {
  engine::LinkConfig config;
  config.port = port;
  config.data_dir = "/nonexistent";
  config.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "ROVEDIZI_IPC_TOKEN") return StandInEngine::token();
    return std::nullopt;
  };
  return std::make_shared<engine::EngineLink>(io.get_executor(), std::move(config));
}

// A call whose connection drops before the engine saw it is sent again only when its method only
// reads; one that changes anything fails, so a drop never carries out a change twice.
TEST(EngineLink, SendsAgainAfterADropOnlyWhatOnlyReads) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  struct Case {
    std::string method;
    std::string shown;
    std::size_t received;
  };
  const Case cases[] = {
      {"ListModels", "[]", 1},
      {"GetCommitCredit", "[]", 1},
      {"QueueMessage", "error: QueueMessage: connection closed", 0},
      {"FetchAll", "error: FetchAll: connection closed", 0},
      {"ResolveAutomationChange", "error: ResolveAutomationChange: connection closed", 0},
  };
  for (const Case& c : cases) {
    engine.answer(c.method, json::array());
    boost::asio::io_context io;
    CuttingRelay relay(io, engine.port());
    ASSERT_NE(relay.port(), 0);
    auto link = link_to(io, relay.port());
    auto future =
        boost::asio::co_spawn(io, link->call(c.method, json::object()), boost::asio::use_future);
    ASSERT_TRUE(rpc::testing::run_until(io, [&] {
      return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << c.method;
    EXPECT_EQ(shown(future.get()), c.shown);
    std::size_t received = 0;
    for (const auto& call : engine.calls()) received += call.method == c.method ? 1 : 0;
    EXPECT_EQ(received, c.received) << c.method;
    link.reset();
    rpc::testing::run_ready(io);
  }
}

// A closed or failed link the engine answers with (a device it passed the call on to) is the
// engine's reply: the link's own connection stays, and nothing is sent again.
TEST(EngineLink, AClosedLinkTheEngineAnswersWithIsNoDroppedConnection) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  struct Case {
    rpc::RpcClientError answer;
    std::string shown;
  };
  const Case cases[] = {
      {rpc::RpcClientError::closed(), "error: ListModels: connection closed"},
      {rpc::RpcClientError::transport("device link reset"),
       "error: ListModels: transport: device link reset"},
  };
  for (const Case& c : cases) {
    engine.refuse("ListModels", c.answer);
    auto link = engine.context().link;
    auto connected = engine.run(link->connect());
    ASSERT_TRUE(connected && *connected) << c.shown;
    const std::size_t before = engine.calls().size();
    auto reply = engine.run(link->call("ListModels", json::object()));
    ASSERT_TRUE(reply) << c.shown;
    EXPECT_EQ(shown(*reply), c.shown);
    ASSERT_FALSE(*reply);
    ASSERT_NE(reply->error().refusal(), nullptr);
    EXPECT_EQ(reply->error().refusal()->kind(), c.answer.kind()) << c.shown;
    EXPECT_TRUE(reply->error().refusal()->answered()) << c.shown;
    EXPECT_EQ(engine.calls().size(), before + 1) << c.shown;
    // The connection the call went out on is still the link's.
    auto after = engine.run(link->connect());
    ASSERT_TRUE(after && *after) << c.shown;
    EXPECT_EQ(**after, **connected) << c.shown;
  }
}

// A Watch snapshot or device id that could not be had is a case naming its method, with the
// rows' own read error when they do not read.
TEST(Snapshots, FailuresAreCasesNamingTheMethod) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  auto& link = *engine.context().link;
  using Case = engine::SnapshotError::Case;
  auto kept = [](const engine::ToolError& error) {
    const auto* snapshot = error.kept_if<engine::SnapshotError>();
    return snapshot ? std::optional<engine::SnapshotError>(*snapshot) : std::nullopt;
  };

  engine.answer("WatchSpaces", json::parse(R"({"spaces":[]})"));
  auto spaces = engine.run(engine::list_spaces(link));
  ASSERT_TRUE(spaces && !*spaces);
  auto unreadable = kept(spaces->error());
  ASSERT_TRUE(unreadable) << spaces->error().text();
  EXPECT_EQ(unreadable->which, Case::Unreadable);
  EXPECT_EQ(unreadable->method, "WatchSpaces");
  ASSERT_TRUE(unreadable->rows);
  EXPECT_EQ(unreadable->rows->message, "invalid type: map, expected a sequence");

  engine.answer_stream("WatchChats", {});
  auto chats = engine.run(engine::list_chats(link));
  ASSERT_TRUE(chats && !*chats);
  auto ended = kept(chats->error());
  ASSERT_TRUE(ended) << chats->error().text();
  EXPECT_EQ(ended->which, Case::EndedEarly);
  EXPECT_EQ(chats->error().text(), "WatchChats: stream ended before its first snapshot");

  engine.answer("LocalDevice", json::object{{"id", "dev-1"}});
  auto local = engine.run(engine::fetch_local_device_id(link));
  ASSERT_TRUE(local && !*local);
  auto missing = kept(local->error());
  ASSERT_TRUE(missing) << local->error().text();
  EXPECT_EQ(missing->which, Case::NoDeviceId);
  EXPECT_EQ(local->error().text(), "LocalDevice reply missing deviceId");
}

// A project reference that names no one project says why, as a case with the rows it could
// mean, and in the words the agent reads.
TEST(ProjectReferences, NameOneProjectOrSayWhyNot) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.answer("WatchDevices", json::parse(kDevices));
  engine.answer("LocalDevice", json::parse(R"({"deviceId":"dev-aaaa"})"));
  const std::string created = R"("createdAt":"2026-01-01T00:00:00Z","gitDetected":false)";
  engine.answer(
      "WatchSpaces",
      json::parse(R"([{"id":"s1","deviceId":"dev-aaaa","path":"/w/app/",)" + created +
                  R"(},{"id":"s2","deviceId":"dev-bbbb","path":"/w/lib",)" + created +
                  R"(},{"id":"s3","deviceId":"dev-aaaa","path":"/x/app",)" + created + "}]"));
  using Case = engine::ReferenceError::Case;
  struct Row {
    std::optional<std::string> project;
    std::optional<std::string> device;
    std::optional<Case> which;  // none: s2 is chosen
    std::string text;
    std::size_t candidates = 0;
  };
  const Row rows[] = {
      {"lib", std::nullopt, std::nullopt, ""},
      {"s2", "laptop", Case::ProjectOnOtherDevice,
       "project s2 belongs to device dev-bbbb, not device dev-aaaa"},
      {" ", std::nullopt, Case::ProjectRequired, "project is required"},
      {"nothing", std::nullopt, Case::NoProject,
       "no project matches \"nothing\" (id, path, or name); try list_projects"},
      {"app", std::nullopt, Case::ProjectsMatch,
       "2 projects match \"app\"; use an id: /w/app/ (id s1, device dev-aaaa), /x/app (id s3, "
       "device dev-aaaa)",
       2},
      {"lib", "nowhere", Case::NoDevice,
       "no device matches \"nowhere\"; known: Laptop (dev-aaaa), Desk (dev-bbbb)", 2},
  };
  auto& link = *engine.context().link;
  for (const Row& row : rows) {
    auto chosen = engine.run(engine::resolve_project(link, row.project, row.device));
    ASSERT_TRUE(chosen) << row.text;
    if (!row.which) {
      ASSERT_TRUE(*chosen) << chosen->error().text();
      EXPECT_EQ((*chosen)->device_id, "dev-bbbb");
      continue;
    }
    ASSERT_FALSE(*chosen) << row.text;
    const auto& error = chosen->error();
    const auto* reference = error.kept_if<engine::ReferenceError>();
    ASSERT_NE(reference, nullptr) << error.text();
    EXPECT_EQ(reference->which, *row.which) << row.text;
    EXPECT_EQ(reference->candidates.size(), row.candidates) << row.text;
    EXPECT_EQ(error.text(), row.text);
  }
}

// An engine that refuses every token the link holds: the call says which token file it must
// match, as a refusal of the connection rather than of a call, and the engine runs nothing.
TEST(EngineLinkTokens, AnEngineRefusingEveryTokenIsSaidAsSuch) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.answer("LocalDevice", json::object{{"deviceId", "dev-1"}});
  boost::asio::io_context io;
  engine::LinkConfig config;
  config.port = engine.port();
  config.data_dir = "/nonexistent";
  config.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "ROVEDIZI_IPC_TOKEN") return std::string("not-the-engines-token");
    return std::nullopt;
  };
  auto link = std::make_shared<engine::EngineLink>(io.get_executor(), std::move(config));
  auto future =
      boost::asio::co_spawn(io, link->call("LocalDevice", json::object()), boost::asio::use_future);
  ASSERT_TRUE(rpc::testing::run_until(
      io, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto reply = future.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().which, engine::EngineLinkError::Case::TokensRefused);
  EXPECT_EQ(reply.error().refusal(), nullptr);
  EXPECT_EQ(engine::to_string(reply.error()),
            "no Rovedizi engine reachable at ws://127.0.0.1:" + std::to_string(engine.port()) +
                " (transport: the engine on 127.0.0.1:" + std::to_string(engine.port()) +
                " rejected this client's IPC token (401) — it must match /nonexistent/ipc-token "
                "of the running engine) — is Rovedizi running?");
  EXPECT_TRUE(engine.calls().empty());
  link.reset();
  rpc::testing::run_ready(io);
}

TEST(DesignTools, SayWhenNoEngineListens) {
  std::uint16_t port = 0;
  {
    StandInEngine gone;
    ASSERT_TRUE(gone.listening());
    port = gone.port();
  }
  auto context = std::make_shared<McpContext>();
  boost::asio::io_context io;
  context->link = link_to(io, port);
  context->chat_id = "chat-1";
  auto future = boost::asio::co_spawn(
      io, tools::call_tool(context, "design_console", json::object()), boost::asio::use_future);
  ASSERT_TRUE(rpc::testing::run_until(
      io, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto outcome = future.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().text().starts_with(
      "no Rovedizi engine reachable at ws://127.0.0.1:" + std::to_string(port) + " (transport: "))
      << outcome.error().text();
  EXPECT_TRUE(outcome.error().text().ends_with(") — is Rovedizi running?"))
      << outcome.error().text();
}

}  // namespace
}  // namespace rovedizi::mcp::tools

namespace rovedizi::mcp::tools {
namespace {

TEST(DeviceRows, OnlineWithinSeventyWholeSecondsAndTimesInUtc) {
  const auto now = *util::parse_rfc3339("2026-01-01T12:01:10.950Z");
  struct Case {
    std::string device;
    std::string row;  // online, lastSeenAt
  };
  const std::vector<Case> cases = {
      {R"({"id":"here","name":"n","platform":"p"})", R"([true,null])"},
      {R"({"id":"far","name":"n","platform":"p"})", R"([false,null])"},
      {R"({"id":"far","name":"n","platform":"p","lastSeenAt":"2026-01-01T12:00:00.950Z"})",
       R"([true,"2026-01-01T12:00:00.950Z"])"},
      {R"({"id":"far","name":"n","platform":"p","lastSeenAt":"2026-01-01T12:00:00.050Z"})",
       R"([true,"2026-01-01T12:00:00.050Z"])"},
      {R"({"id":"far","name":"n","platform":"p","lastSeenAt":"2026-01-01T11:59:59.950Z"})",
       R"([false,"2026-01-01T11:59:59.950Z"])"},
      {R"({"id":"far","name":"n","platform":"p","lastSeenAt":"2026-01-01T14:00:00+02:00"})",
       R"([true,"2026-01-01T12:00:00Z"])"},
      {R"({"id":"far","name":"n","platform":"p","lastSeenAt":"2026-01-02T00:00:00.5Z"})",
       R"([true,"2026-01-02T00:00:00.500Z"])"},
  };
  for (const auto& c : cases) {
    const auto row = format_device_row(json::parse(c.device).as_object(), "here", now);
    EXPECT_EQ(json::serialize(json::array{row.at("online"), row.at("lastSeenAt")}), c.row)
        << c.device;
  }
}

}  // namespace
}  // namespace rovedizi::mcp::tools

namespace rovedizi::mcp::tools {
namespace {

// list_chats' total and the ids of the chats it answered, or its error.
std::string listed_ids(StandInEngine& engine, json::object arguments) {
  auto listed = engine.call_tool("list_chats", std::move(arguments));
  if (!listed) return "error: " + listed.error();
  std::string out = json::serialize(listed->at("total"));
  for (const auto& chat : listed->at("chats").as_array())
    out += " " + std::string(chat.at("id").as_string());
  return out;
}

TEST(ListChats, NewestFirstByInstantWithinTheLimit) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.answer("WatchSpaces", json::parse("[]"));
  engine.answer("WatchSessions", json::parse("[]"));
  engine.answer("WatchChats", json::parse(R"([
    {"id":"old","deviceId":"d","createdAt":"2026-01-01T00:00:00Z","lastMessageAt":"2026-01-01T10:00:00Z"},
    {"id":"half","deviceId":"d","createdAt":"2026-01-01T00:00:00Z","lastMessageAt":"2026-01-02T11:00:00.5Z"},
    {"id":"later","deviceId":"d","createdAt":"2026-01-01T00:00:00Z","lastMessageAt":"2026-01-02T11:00:00.55Z"},
    {"id":"new","deviceId":"d","createdAt":"2026-01-02T10:00:00Z"},
    {"id":"gone","deviceId":"d","archived":true,"createdAt":"2026-01-03T00:00:00Z"}])"));
  auto ids = [&](json::object arguments) { return listed_ids(engine, std::move(arguments)); };
  EXPECT_EQ(ids({}), "4 later half new old");
  EXPECT_EQ(ids({{"limit", 0}}), "4 later");
  EXPECT_EQ(ids({{"include_archived", true}, {"limit", 2}}), "5 gone later");
}

TEST(ListChats, FiltersByProjectDeviceParentAndArchiveInThatOrder) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.answer("LocalDevice", json::parse(R"({"deviceId":"d1"})"));
  engine.answer("WatchDevices", json::parse(R"([{"id":"d1","name":"One","platform":"linux"},)"
                                            R"({"id":"d2","name":"Two","platform":"linux"}])"));
  engine.answer(
      "WatchSpaces",
      json::parse(
          R"([{"id":"s1","deviceId":"d1","path":"/w/a","createdAt":"2026-01-01T00:00:00Z"},)"
          R"({"id":"s2","deviceId":"d2","path":"/w/b","createdAt":"2026-01-01T00:00:00Z"}])"));
  engine.answer("WatchSessions", json::parse("[]"));
  engine.answer("WatchChats", json::parse(R"([
    {"id":"top","deviceId":"d1","spaceId":"s1","createdAt":"2026-01-01T00:00:00Z"},
    {"id":"side","deviceId":"d1","spaceId":"s1","parentChatId":"top","createdAt":"2026-01-02T00:00:00Z"},
    {"id":"filed","deviceId":"d1","parentChatId":"top","archived":true,"createdAt":"2026-01-03T00:00:00Z"},
    {"id":"far","deviceId":"d2","spaceId":"s2","createdAt":"2026-01-04T00:00:00Z"}])"));
  auto ids = [&](json::object arguments) { return listed_ids(engine, std::move(arguments)); };
  EXPECT_EQ(ids({{"project", "s1"}}), "2 side top");
  EXPECT_EQ(ids({{"project", "/w/a/"}}), "2 side top");
  EXPECT_EQ(ids({{"device", "Two"}}), "1 far");
  EXPECT_EQ(ids({{"device", " "}}), "2 side top");
  EXPECT_EQ(ids({{"parent", "top"}}), "1 side");
  EXPECT_EQ(ids({{"parent", "top"}, {"include_archived", true}}), "2 filed side");
  EXPECT_EQ(ids({{"project", "s1"}, {"device", "d2"}}),
            "error: project s1 belongs to device d1, not device d2");
}

// The stream's frames applied until the first frame with "reset": a reset whose list reads is
// the transcript; any other frame is read as a delta (absent lists empty, members beside the
// transcript unread), and one that has "reset" still ends the read. Both readers agree.
TEST(WatchTranscript, AppliesFramesUntilTheFirstWithReset) {
  auto entry = [](std::string id) {
    return R"({"id":")" + id + R"(","role":"user","parts":[],"createdAt":0,"deviceId":"d"})";
  };
  const std::string a = entry("A");
  const std::string b = entry("B");
  struct Case {
    std::vector<std::string> items;
    std::string result;  // the ids read, or "error: " and the error
  };
  const std::vector<Case> cases = {
      {{"{\"reset\":[" + a + "," + b + "]}", "{\"count\":5}"}, "A,B"},
      {{"{\"upsert\":[{\"entry\":" + a + "}],\"count\":1}", "{\"reset\":[" + b + "]}"}, "B"},
      {{"{\"upsert\":[{\"entry\":" + a + "}],\"count\":1}", R"({"reset":"x","count":1})"}, "A"},
      {{"{\"upsert\":[{\"entry\":" + a + "}],\"count\":1}",
        R"({"reset":[{"id":"x"}],"upsert":[],"count":1})"},
       "A"},
      {{R"({"count":0})", "{\"reset\":[" + a + "]}"}, "A"},
      {{"{\"reset\":[" + a + R"(],"contextUsage":"full","replayBaseline":5})"}, "A"},
      {{"{\"upsert\":[{\"entry\":" + a + "}],\"count\":2}"},
       "error: transcript: count mismatch: have 1, expected 2"},
      {{"{\"upsert\":[{\"entry\":" + a + R"(,"after":"A"}],"count":1})"},
       "error: transcript: missing anchor A"},
      {{"5"},
       "error: WatchDocMessages: bad frame: data did not match any variant of untagged enum "
       "TranscriptFrame"},
      {{R"({"reset":"x"})"},
       "error: WatchDocMessages: bad frame: data did not match any variant of untagged enum "
       "TranscriptFrame"},
      {{R"({"count":0,"remove":null})"},
       "error: WatchDocMessages: bad frame: data did not match any variant of untagged enum "
       "TranscriptFrame"},
      {{R"({"count":0})"}, "error: WatchDocMessages: stream ended before the transcript arrived"},
      // Entries are read strictly, parts by their kind, unknown keys ignored.
      {{R"({"reset":[{"id":"A","role":"user","createdAt":0,"status":null,)"
        R"("continuationOf":null,"deviceId":"d","parts":[{"kind":"tool","id":"t",)"
        R"("call":{"kind":"exec","command":"ls"}},{"kind":"input","id":"i","requestId":"r",)"
        R"("questions":[]},{"kind":"switch","id":"s","from":"a","to":"b","fromProvider":"x",)"
        R"("toProvider":"y"},{"kind":"text","id":"p","text":"t","path":"/x"}]}]})"},
       "A"},
      {{R"({"reset":[{"id":"A","role":"user","parts":[],"createdAt":0}]})"},
       "error: WatchDocMessages: bad frame: data did not match any variant of untagged enum "
       "TranscriptFrame"},
      {{R"({"reset":[{"id":"A","role":"user","parts":[],"createdAt":1.5,"deviceId":"d"}]})"},
       "error: WatchDocMessages: bad frame: data did not match any variant of untagged enum "
       "TranscriptFrame"},
      {{R"({"reset":[{"id":"A","role":"user","parts":[{"kind":"bogus","id":"x"}],)"
        R"("createdAt":0,"deviceId":"d"}]})"},
       "error: WatchDocMessages: bad frame: data did not match any variant of untagged enum "
       "TranscriptFrame"},
      {{R"({"reset":[{"id":"A","role":"user","parts":[{"kind":"tool","id":"t","call":)"
        R"({"kind":"frobnicate"}}],"createdAt":0,"deviceId":"d"}]})"},
       "error: WatchDocMessages: bad frame: data did not match any variant of untagged enum "
       "TranscriptFrame"},
  };
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  auto& link = *engine.context().link;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items.front());
    std::vector<json::value> items;
    for (const auto& item : c.items) items.push_back(json::parse(item));
    engine.answer_stream("WatchDocMessages", items);
    auto whole = engine.run(transcript::watch_transcript(link, "c1", std::nullopt));
    ASSERT_TRUE(whole);
    std::string ids;
    if (*whole) {
      for (const auto& read : **whole) ids += (ids.empty() ? "" : ",") + read.id;
    } else {
      ids = "error: " + whole->error().text();
    }
    EXPECT_EQ(ids, c.result);

    engine.answer_stream("WatchDocMessages", items);
    auto outlined = engine.run(transcript::watch_transcript_outline(link, "c1", std::nullopt));
    ASSERT_TRUE(outlined);
    ids.clear();
    if (*outlined) {
      for (const auto& read : (*outlined)->entries)
        ids += (ids.empty() ? "" : ",") + std::string(read.id);
    } else {
      ids = "error: " + outlined->error().text();
    }
    EXPECT_EQ(ids, c.result);
  }
  // A stream the engine fails before the transcript is whole says the engine's error, kept as
  // the call's; so does a snapshot stream that fails before its first item.
  engine.answer_stream_then_fail("WatchDocMessages", {json::parse(R"({"count":0})")});
  auto failed = engine.run(transcript::watch_transcript(link, "c1", std::nullopt));
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().text(), "WatchDocMessages: internal error");
  const auto* kept = failed->error().kept_if<engine::EngineLinkError>();
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->refused_as(rpc::RpcClientError::Kind::Message));
  engine.answer_stream_then_fail("WatchChats", {});
  auto chats = engine.run(engine::list_chats(link));
  ASSERT_TRUE(chats && !*chats);
  EXPECT_EQ(chats->error().text(), "WatchChats: internal error");
}

// A transcript stream the engine refuses says the engine's reason; one whose connection drops
// before the transcript is whole says only that the stream ended.
TEST(WatchTranscript, ADroppedConnectionEndsTheStreamAndARefusalSaysWhy) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  struct Case {
    std::optional<rpc::RpcClientError> refusal;  // none: the connection drops
    std::string shown;
  };
  const Case cases[] = {
      {std::nullopt, "WatchDocMessages: stream ended before the transcript arrived"},
      {rpc::RpcClientError::message("no chat c1"), "WatchDocMessages: no chat c1"},
      {rpc::RpcClientError::closed(), "WatchDocMessages: connection closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    if (c.refusal) {
      engine.refuse("WatchDocMessages", *c.refusal);
    } else {
      engine.hold("WatchDocMessages");
    }
    boost::asio::io_context io;
    CuttingRelay relay(io, engine.port(), CuttingRelay::Cut::WhenTold);
    ASSERT_NE(relay.port(), 0);
    auto link = link_to(io, relay.port());
    auto future = boost::asio::co_spawn(io, transcript::watch_transcript(*link, "c1", std::nullopt),
                                        boost::asio::use_future);
    auto ready = [&] {
      return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    if (!c.refusal) {
      const std::size_t before = engine.calls().size();
      // The stream is open once the engine holds the call; then the link drops.
      ASSERT_TRUE(rpc::testing::run_until(io, [&] { return engine.calls().size() > before; }));
      relay.cut_now();
    }
    ASSERT_TRUE(rpc::testing::run_until(io, ready));
    auto watched = future.get();
    ASSERT_FALSE(watched);
    EXPECT_EQ(watched.error().text(), c.shown);
    link.reset();
    rpc::testing::run_ready(io);
  }
}

// A send reads the projects, the session rows and the host's harnesses side by side; a read that
// fails ends the send with its error and nothing is delivered.
TEST(SendMessage, AutoFollowsTheStoredStatusAndASenderInAChatSignsTheText) {
  const auto now = util::format_rfc3339_utc(std::chrono::system_clock::now());
  struct Case {
    std::string status;  // of the chat's session row; empty: no row
    std::string updated;
    std::string mode;
    std::string shown;  // delivery and chatStatusAtSend, or the error
  };
  const std::vector<Case> cases = {
      {"working", now, "auto", "steer working"},
      {"working", "2020-01-01T00:00:00Z", "auto", "steer idle"},
      {"errored", now, "auto", "run errored"},
      {"", "", "auto", "run idle"},
      {"awaitingInput", now, "auto",
       "error: chat c1 is waiting for an answer; use respond_to_input (or mode 'queue' to hold "
       "this message for after the turn)"},
      {"awaitingInput", now, "run", "run awaitingInput"},
      {"", "", "Auto", R"(error: unknown mode "Auto"; expected auto, run, steer, or queue)"},
  };
  for (const auto& c : cases) {
    StandInEngine engine;
    ASSERT_TRUE(engine.listening());
    engine.answer(
        "WatchChats",
        json::parse(R"([{"id":"c1","deviceId":"d","archived":false,)"
                    R"("createdAt":"2026-01-01T00:00:00Z","config":{"harness":"codex",)"
                    R"("model":null,"reasoning":null,"modelOptions":{},)"
                    R"("sandbox":"read-only"}},{"id":"me-123456789","deviceId":"d",)"
                    R"("title":"  ","archived":false,"createdAt":"2026-01-01T00:00:00Z"}])"));
    engine.answer("LocalDevice", json::parse(R"({"deviceId":"d"})"));
    engine.answer("WatchSpaces", json::parse("[]"));
    engine.answer(
        "WatchSessions",
        json::parse(c.status.empty() ? std::string("[]")
                                     : R"([{"chatId":"c1","deviceId":"d","status":")" + c.status +
                                           R"(","updatedAt":")" + c.updated + R"("}])"));
    engine.answer("ListHarnesses", json::parse(R"([{"id":"codex","name":"Codex"}])"));
    engine.answer("WatchDocMessages", json::parse(R"({"reset":[]})"));
    engine.answer("QueueCommand", json::parse(R"({"commandId":"cmd-1"})"));
    engine.context().chat_id = "me-123456789";
    auto sent = engine.call_tool("send_message",
                                 json::object{{"chat", "c1"}, {"text", " go "}, {"mode", c.mode}});
    if (!sent) {
      EXPECT_EQ("error: " + sent.error(), c.shown) << c.status << " " << c.mode;
      continue;
    }
    EXPECT_EQ(std::string(sent->at("sent").at("delivery").as_string()) + " " +
                  std::string(sent->at("sent").at("chatStatusAtSend").as_string()),
              c.shown)
        << c.status << " " << c.mode;
    for (const auto& call : engine.calls()) {
      if (call.method != "QueueCommand") continue;
      const auto& command = call.params.at("command").as_object();
      const std::string signed_text =
          "[Message from Rovedizi chat me-12345. Reply to it with the Rovedizi `send_message` "
          "tool, chat me-123456789.]\n\ngo";
      if (command.at("kind") == "steer") {
        EXPECT_EQ(command.at("prompt"), json::value(signed_text));
        EXPECT_EQ(command.at("messageId").as_string().size(), 36u);
      } else {
        EXPECT_EQ(command.at("request").at("prompt"), json::value(signed_text));
      }
      EXPECT_EQ(json::serialize(call.params.at("agentOrigin")), R"({"chatId":"me-123456789"})");
    }
  }
}

TEST(SendMessage, DeliversByItsModeAndNothingWhenAReadFails) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  const auto set_up = [&] {
    engine.answer("WatchChats",
                  json::parse(R"([{"id":"c1","deviceId":"dev-aaaa","archived":false,)"
                              R"("createdAt":"2026-01-01T00:00:00Z","config":{"harness":"codex",)"
                              R"("model":null,"reasoning":null,"modelOptions":{},)"
                              R"("sandbox":"read-only"}}])"));
    engine.answer("LocalDevice", json::parse(R"({"deviceId":"dev-aaaa"})"));
    engine.answer("WatchSpaces", json::parse("[]"));
    engine.answer("WatchSessions", json::parse("[]"));
    engine.answer("ListHarnesses", json::parse(R"([{"id":"codex","name":"Codex"}])"));
    engine.answer("WatchDocMessages",
                  json::parse(R"({"reset":[{"id":"A","role":"user","parts":[],"createdAt":0,)"
                              R"("deviceId":"dev-aaaa"}]})"));
    engine.answer("QueueCommand", json::parse(R"({"commandId":"cmd-1"})"));
    engine.answer("QueueMessage", json::object());
  };
  auto delivered = [&] {
    std::vector<json::value> out;
    for (const auto& call : engine.calls()) {
      if (call.method == "QueueCommand" || call.method == "QueueMessage")
        out.push_back(call.params);
    }
    return out;
  };
  set_up();
  EXPECT_EQ(shown(engine.call_tool("send_message", json::object{{"chat", "c1"}, {"text", " go "}})),
            R"({"chatId":"c1","title":null,"sent":{"delivery":"run","id":"cmd-1",)"
            R"("chatStatusAtSend":"idle"}})");
  auto sent = delivered();
  ASSERT_EQ(sent.size(), 1u);
  const auto& run = sent[0].as_object();
  EXPECT_EQ(json::serialize(run.at("agentOrigin")), R"({"chatId":null})");
  const auto& request = run.at("command").at("request").as_object();
  EXPECT_EQ(request.at("prompt"), "go");
  EXPECT_EQ(request.at("harness"), "codex");
  EXPECT_EQ(request.at("sandbox"), "read-only");
  EXPECT_EQ(request.at("cwd"), "~");
  EXPECT_EQ(
      shown(engine.call_tool("send_message",
                             json::object{{"chat", "c1"}, {"text", "later"}, {"mode", "queue"}})),
      R"({"chatId":"c1","title":null,"sent":{"delivery":"queue","id":"",)"
      R"("chatStatusAtSend":"idle"}})");
  ASSERT_EQ(delivered().size(), 2u);
  EXPECT_EQ(
      json::serialize(delivered()[1]),
      R"({"chatId":"c1","text":"later","holdForTurnEnd":true,"agentOrigin":{"chatId":null}})");

  const std::pair<std::string, std::string> failures[] = {
      {"WatchSpaces", "WatchSpaces: down"},
      {"WatchSessions", "WatchSessions: down"},
      {"ListHarnesses", "harness catalog on device local: ListHarnesses: down"},
      {"WatchDocMessages", "WatchDocMessages: down"},
  };
  for (const auto& [method, error] : failures) {
    set_up();
    engine.fail(method, "down");
    const auto before = delivered().size();
    EXPECT_EQ(shown(engine.call_tool("send_message", json::object{{"chat", "c1"}, {"text", "x"}})),
              "error: " + error);
    EXPECT_EQ(delivered().size(), before) << method;
  }
}

TEST(AutomationTools, SendWhatTheEngineNeedsAndShapeItsReplies) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.answer("ListAutomations", json::parse(R"({"automations":[
    {"automation":{"id":"aut_1","name":"Nightly","enabled":true,"projectId":"p","triggers":[],
     "action":{"harness":"codex"},"memory":true},"projectName":"App","running":1,"queued":0},
    7],"pending":[{},{}]})"));
  // Every entry has its summary, in listing order; one that is no object sums up to nulls.
  EXPECT_EQ(shown(engine.call_tool("list_automations", json::object())),
            R"({"automations":[{"id":"aut_1","name":"Nightly","enabled":true,"projectId":"p",)"
            R"("project":"App","triggers":[],"harness":"codex","nextRunAt":null,"lastRun":null,)"
            R"("error":null,"running":1,"queued":0},{"id":null,"name":null,"enabled":null,)"
            R"("projectId":null,"project":null,"triggers":null,"harness":null,"nextRunAt":null,)"
            R"("lastRun":null,"error":null,"running":null,"queued":null}],"pendingApproval":2})");

  auto last_params = [&] { return json::serialize(engine.calls().back().params); };
  engine.answer("ListAutomationRuns", json::parse(R"({"runs":[]})"));
  const std::pair<json::value, std::string> limits[] = {
      {json::value(0), "0"},    {json::value(250), "100"}, {json::value(-1), "20"},
      {json::value(2.5), "20"}, {json::value("5"), "20"},  {json::value(nullptr), "20"},
  };
  for (const auto& [limit, sent] : limits) {
    json::object arguments{{"automation", "nightly"}, {"limit", limit}};
    EXPECT_EQ(shown(engine.call_tool("list_automation_runs", arguments)), R"({"runs":[]})");
    EXPECT_EQ(last_params(), R"({"id":"aut_1","limit":)" + sent + "}") << json::serialize(limit);
  }

  // Memory that cannot be read is none, and the tool still answers.
  engine.fail("GetAutomationMemory", "Memory is off for this automation");
  auto got = engine.call_tool("get_automation", json::object{{"automation", "aut_1"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->at("memory").is_null());
  EXPECT_EQ(engine.calls().back().method, "GetAutomationMemory");

  engine.answer("ProposeAutomationChange", json::parse(R"({"id":"chg_1","proposed":{"a":1}})"));
  EXPECT_EQ(shown(engine.call_tool("create_automation", json::object{{"automation", nullptr}})),
            "error: automation must be an object");
  EXPECT_EQ(shown(engine.call_tool("create_automation", json::object())),
            "error: automation is required");
  EXPECT_EQ(shown(engine.call_tool("update_automation",
                                   json::object{{"automation", "aut_1"}, {"patch", nullptr}})),
            R"({"pendingChangeId":"chg_1","status":"waiting for the user's approval in )"
            R"(Rovedizi","automation":{"a":1}})");
  EXPECT_EQ(last_params(), R"({"chatId":null,"note":null,"automationId":"aut_1","patch":null})");

  // The run's own tools need the chat; without it nothing reaches the engine.
  const auto before = engine.calls().size();
  EXPECT_EQ(shown(engine.call_tool("report_result", json::object{{"status", "done"}})),
            "error: report_result is only for automation runs");
  EXPECT_EQ(shown(engine.call_tool("reschedule_automation", json::object{{"at", "x"}})),
            "error: only an automation run can reschedule its automation");
  EXPECT_EQ(shown(engine.call_tool("update_automation_memory", json::object{{"content", "n"}})),
            "error: name the automation");
  EXPECT_EQ(engine.calls().size(), before);
  engine.context().chat_id = "chat-1";
  engine.answer("ReportAutomationResult", json::parse(R"({"outcome":"done"})"));
  EXPECT_EQ(shown(engine.call_tool("report_result", json::object{{"summary", 5}})),
            R"({"recorded":true,"outcome":"done"})");
  EXPECT_EQ(last_params(), R"({"chatId":"chat-1","status":null,"summary":""})");
}

}  // namespace
}  // namespace rovedizi::mcp::tools

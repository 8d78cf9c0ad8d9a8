// The chat tools against a stand-in engine: the chat rows they join from the snapshots, the
// turns they wait for, the transcripts they read and the messages and answers they send.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "mcp/tools/call_tool.h"
#include "mcp/tools/testing/stand_in_engine.h"
#include "util/time.h"

namespace rovedizi::mcp::tools {
namespace {
namespace json = boost::json;
using testing::shown;
using testing::StandInEngine;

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

// A wait whose session stream the engine fails answers the engine's error at once, not a
// time-out when its limit has passed.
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

// A send reads the projects, the session rows and the host's harnesses side by side; a read that
// fails ends the send with its error and nothing is delivered.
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

}  // namespace
}  // namespace rovedizi::mcp::tools

// The read tools against a stand-in engine: the snapshots they join, read row by row, and the
// rows they answer.
#include "mcp/tools/call_tool.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "mcp/tools/testing/stand_in_engine.h"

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

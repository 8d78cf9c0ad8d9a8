// The project and device tools against a stand-in engine: the spaces and devices they read row
// by row, the one project a reference names, and which devices take agent work.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "mcp/engine/lookups.h"
#include "mcp/engine/reference_error.h"
#include "mcp/tools/call_tool.h"
#include "mcp/tools/chat_rows.h"
#include "mcp/tools/testing/stand_in_engine.h"
#include "util/time.h"

namespace rovedizi::mcp::tools {
namespace {
namespace json = boost::json;
using testing::shown;
using testing::StandInEngine;

// Shared by the first two tests, which both make dev-aaaa the local device. Laptop leaves out
// lastSeenAt and Desk has it null; both must read.
const std::string kDevices =
    R"([{"id":"dev-aaaa","name":"Laptop","platform":"linux","capabilities":["x"]},)"
    R"({"id":"dev-bbbb","name":"Desk","platform":"macos","lastSeenAt":null}])";

// Reads good rows first, then replaces one reply at a time with a row that must fail the whole
// call rather than be skipped.
TEST(ListProjects, ListsEverySpaceOrFailsOnARowThatDoesNotRead) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.answer("WatchDevices", json::parse(kDevices));
  engine.answer("LocalDevice", json::parse(R"({"deviceId":"dev-aaaa"})"));
  // Spliced into the rows because a space without createdAt does not read, as the first failing
  // case shows.
  const std::string created = R"("createdAt":"2026-01-01T00:00:00Z")";
  // s1 has no name, so "app" must come from its path despite the trailing slash. s2 names a device
  // that is not in the list and leaves out gitDetected.
  engine.answer("WatchSpaces",
                json::parse(R"([{"id":"s1","deviceId":"dev-aaaa","path":"/w/app/",)" + created +
                            R"(,"gitDetected":true},)"
                            R"({"id":"s2","deviceId":"dev-gone","path":"/w/lib","name":" Lib ",)" +
                            created + "}]"));
  // Compared as text, so the order of the members counts too. The path keeps its slash and " Lib "
  // its blanks; the unknown device gives a null deviceName, and the absent gitDetected gives
  // false.
  EXPECT_EQ(shown(engine.call_tool("list_projects", json::object())),
            R"({"projects":[{"id":"s1","name":"app","path":"/w/app/","deviceId":"dev-aaaa",)"
            R"("deviceName":"Laptop","git":true},{"id":"s2","name":" Lib ","path":"/w/lib",)"
            R"("deviceId":"dev-gone","deviceName":null,"git":false}]})");
  // A blank device is this one.
  EXPECT_EQ(shown(engine.call_tool("list_projects", json::object{{"device", " "}})),
            R"({"projects":[{"id":"s1","name":"app","path":"/w/app/","deviceId":"dev-aaaa",)"
            R"("deviceName":"Laptop","git":true}]})");
  // "desk" finds Desk whatever the case of its letters, and a known device without projects gives
  // an empty list, not an error.
  EXPECT_EQ(shown(engine.call_tool("list_projects", json::object{{"device", "desk"}})),
            R"({"projects":[]})");

  // The method whose reply is replaced, the JSON it then answers with, and the error expected
  // after the "error: " prefix.
  struct Case {
    std::string method;
    std::string item;
    std::string error;
  };
  // A null gitDetected is refused although an absent one was accepted above. The WatchDevices
  // cases run with no spaces at all, so device rows must be read strictly even when no project
  // needs them.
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

// A project reference that names no one project says why, as a case with the rows it could
// mean, and in the words the agent reads.
TEST(ProjectReferences, NameOneProjectOrSayWhyNot) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.answer("WatchDevices", json::parse(kDevices));
  engine.answer("LocalDevice", json::parse(R"({"deviceId":"dev-aaaa"})"));
  const std::string created = R"("createdAt":"2026-01-01T00:00:00Z","gitDetected":false)";
  // s1 and s3 both end in "app" and sit on the same device, so that name is ambiguous even there.
  // s2 is the only project on dev-bbbb.
  engine.answer(
      "WatchSpaces",
      json::parse(R"([{"id":"s1","deviceId":"dev-aaaa","path":"/w/app/",)" + created +
                  R"(},{"id":"s2","deviceId":"dev-bbbb","path":"/w/lib",)" + created +
                  R"(},{"id":"s3","deviceId":"dev-aaaa","path":"/x/app",)" + created + "}]"));
  using Case = engine::ReferenceError::Case;
  // One reference as the agent could give it, with the error case, text and number of candidates
  // it must lead to.
  struct Row {
    std::optional<std::string> project;
    std::optional<std::string> device;
    std::optional<Case> which;  // none: s2 is chosen
    std::string text;
    std::size_t candidates = 0;
  };
  // "lib" finds s2 although it is not on the local device: with no device given, all are searched.
  // In the last row the device is unknown while the project would match, so the device is the
  // error reported, and the two candidates are the known devices.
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
    // Two layers: chosen says whether the run gave a result at all, *chosen whether the lookup
    // found a project.
    auto chosen = engine.run(engine::resolve_project(link, row.project, row.device));
    ASSERT_TRUE(chosen) << row.text;
    if (!row.which) {
      ASSERT_TRUE(*chosen) << chosen->error().text();
      // Enough to identify s2, since no other project is on that device.
      EXPECT_EQ((*chosen)->device_id, "dev-bbbb");
      continue;
    }
    ASSERT_FALSE(*chosen) << row.text;
    const auto& error = chosen->error();
    // The error must still carry its typed case, not just the words, so that callers can branch on
    // it; kept_if gives null for any other kind.
    const auto* reference = error.kept_if<engine::ReferenceError>();
    ASSERT_NE(reference, nullptr) << error.text();
    EXPECT_EQ(reference->which, *row.which) << row.text;
    EXPECT_EQ(reference->candidates.size(), row.candidates) << row.text;
    EXPECT_EQ(error.text(), row.text);
  }
}

// Which devices take agent work and which are asked for their harnesses, under each setting.
TEST(Mesh, TheSettingsDecideWhichDevicesTakeAgentWork) {
  // Three devices cover the kinds that matter: the local one, one seen just now and one never
  // seen. They are listed in the reverse of the order expected in the reply.
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  // Taken from the real clock because the mesh tool judges by the current time whether a device is
  // online; a fixed date would turn dev-far offline.
  const auto seen = util::format_rfc3339_utc(std::chrono::system_clock::now());
  engine.answer("LocalDevice", json::parse(R"({"deviceId":"dev-here"})"));
  engine.answer("WatchDevices",
                json::parse(R"([{"id":"dev-gone","name":"Old","platform":"linux"},)"
                            R"({"id":"dev-far","name":"Far","platform":"linux","lastSeenAt":")" +
                            seen + R"("},{"id":"dev-here","name":"Here","platform":"linux"}])"));
  engine.answer("WatchSpaces", json::parse("[]"));
  engine.answer("WatchSessions", json::parse("[]"));
  // The mock harness is offered on purpose: the expected rows hold only codex.
  engine.answer("ListHarnesses", json::parse(R"([{"id":"codex","name":"Codex"},)"
                                             R"({"id":"mock","name":"Mock"}])"));
  // Squeezes the reply into one line, "id:takesAgentWork:harnesses" for each device and then the
  // enabled flag. A "-" means the harnesses member is absent, as for the offline device, while
  // "[]" means it is there but empty, as for a device that refuses work.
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
  // The case without settings has to come first, since an answer once set stays and the engine
  // would know the method from then on. Such an engine counts as mesh on. In the third case
  // dev-here is among the refusing yet still takes work, and the note says no other device can,
  // because dev-gone is willing but offline.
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
  // Settings that do not read fail the call instead of falling back to on or off. "refusing" may
  // be absent, as in the last case above, but not null. Only the start of the message is pinned.
  for (const auto* unreadable :
       {R"({"refusing":[]})", R"({"agents":"yes"})", R"({"agents":true,"refusing":null})"}) {
    engine.answer("GetMeshSettings", json::parse(unreadable));
    EXPECT_TRUE(shown(engine.call_tool("mesh", json::object()))
                    .starts_with("error: GetMeshSettings reply: "))
        << unreadable;
  }
  // Only an unknown method counts as mesh on; any other failure of the settings call is passed on.
  engine.fail("GetMeshSettings", "registry closed");
  EXPECT_EQ(shown(engine.call_tool("mesh", json::object())),
            "error: GetMeshSettings: registry closed");
}

// One set of devices checks the sort order, the labels and the count of working chats together.
TEST(Mesh, OrdersLocalThenOnlineByNameLabelsSharedNamesAndCountsWorkingChats) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  const auto now = std::chrono::system_clock::now();
  const auto seen = util::format_rfc3339_utc(now);
  // Five minutes is well past the seventy seconds within which a device counts as online.
  const auto old = util::format_rfc3339_utc(now - std::chrono::minutes(5));
  engine.answer("LocalDevice", json::parse(R"({"deviceId":"here-0000"})"));
  // The rows are shuffled against the expected order, and two names differ only in the case of
  // their first letter.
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
  // Three working sessions that must count as one: c1 appears twice and counts once as a chat, and
  // c2 was last updated too long ago.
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
  // The local device leads although it has no lastSeenAt, then the online ones, then the offline
  // ones, each group by name without regard to case. Studio and studio count as the same name, so
  // both labels gain the first eight characters of the id, and studio-1 goes first although it was
  // listed later.
  EXPECT_EQ(rows,
            "Here:true:0 studio (studio-1):true:1 Studio (studio-2):true:0 alpha:false:0 "
            "Laptop:false:0 ");
}

// The clock is fixed, so ages are exact to the millisecond and the limit can be tested on both
// sides.
TEST(DeviceRows, OnlineWithinSeventyWholeSecondsAndTimesInUtc) {
  const auto now = *util::parse_rfc3339("2026-01-01T12:01:10.950Z");
  struct Case {
    std::string device;
    std::string row;  // online, lastSeenAt
  };
  // Against 12:01:10.950, a device seen at 12:00:00.950 is 70 s old and online; one seen at
  // 12:00:00.050 is 70.9 s old, which counts as 70 whole seconds and is online too; 11:59:59.950
  // makes 71 and is offline. 14:00 at +02:00 is 12:00 UTC, again 70 whole seconds. A time in the
  // future counts as online, and its .5 is written as .500.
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
    // "here" is passed as the local device's id, which is why the first case is online without
    // ever having been seen while the second, otherwise alike, is not.
    const auto row = format_device_row(json::parse(c.device).as_object(), "here", now);
    EXPECT_EQ(json::serialize(json::array{row.at("online"), row.at("lastSeenAt")}), c.row)
        << c.device;
  }
}

}  // namespace
}  // namespace rovedizi::mcp::tools

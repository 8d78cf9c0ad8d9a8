/*
 * Checks the routing steps one function at a time against an in-memory registry, without a live
 * connection. The mesh cases run through a fixture that seeds chats, devices and preferences for
 * the device "me" and turns a refusal into its text. The lookup cases set that same registry
 * beside peers whose mirror holds rows of the paired computer "desk". The remaining cases need no
 * registry and feed JSON, device ids or method names straight to the function. Words such as
 * "allowed", "stays" and "here" stand for an empty optional, so one string comparison covers both
 * outcomes.
 */
#include "engine/dispatch/routing.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string_view>

#include "engine/devices/remote_peers/peers.h"
#include "engine/error/wire_form.h"
#include "registry/chats.h"

namespace rovedizi::dispatch {
namespace {

namespace json = boost::json;

// The seed holds a chat on this device, a chat on a device that has no row in "devices", and a
// named device without chats. Refusals can so be checked both with a display name and with an id
// in its place.
struct Mesh {
  registry::Registry replica{"me"};
  Mesh() {
    chat("here", "me");
    chat("there", "desk-9876543210");
    device("named", "Studio");
  }
  void chat(std::string id, std::string device) {
    registry::Chat c;
    c.id = std::move(id);
    c.device_id = std::move(device);
    (void)registry::upsert_chat(replica, c);
  }
  void device(std::string id, std::string name) {
    registry::FieldMap set;
    set["id"] = id;
    set["name"] = name;
    set["platform"] = "p";
    registry::write_field(replica, "devices", id, registry::OpKind::Upsert, std::move(set));
  }
  // The row id sets the reach of the preference: "mesh" holds the general switch, "mesh:<device
  // id>" the switch of one device.
  void pref(std::string id, std::string field, bool value) {
    registry::FieldMap set;
    set[field] = value;
    registry::write_field(replica, "preferences", id, registry::OpKind::Upsert, std::move(set));
  }
  // No peers are passed, so chats and device names come from the replica alone.
  std::string check(std::string_view method, std::string_view params) {
    auto refusal = check_agent_mesh(replica, method, json::parse(params));
    return refusal ? engine::to_string(*refusal) : "allowed";
  }
};

// Peers of this device "me" that know the paired computer "desk", whose mirror holds the chats
// and spaces far, here and broken.
std::unique_ptr<remote_peers::RemotePeers> paired_desk(boost::asio::io_context& io) {
  // The executor comes from the caller's context, so `io` has to outlive the returned peers; the
  // tests declare it first.
  remote_client::KnownHostStore known;
  remote_client::KnownHost desk;
  desk.id = "desk";
  desk.name = "Desk";
  known.hosts.push_back(desk);
  remote_peers::PeersOptions options;
  options.executor = io.get_executor();
  options.device_id = "me";
  auto peers = std::make_unique<remote_peers::RemotePeers>(options, known);
  // The mirror is filled by hand, which spares the lookups any dialing. "here" and "broken" also
  // get rows in the local registry: a lookup that asked the mirror first would wrongly send "here"
  // to the desk.
  for (const char* id : {"far", "here", "broken"}) {
    peers->connections["desk"].chats.push_back(json::object{{"id", id}, {"deviceId", "desk"}});
    peers->connections["desk"].spaces.push_back(json::object{{"id", id}, {"deviceId", "desk"}});
  }
  return peers;
}

// A row "broken" of `table` that no typed reader takes.
void write_broken(registry::Registry& replica, std::string_view table) {
  // The fields go in untyped through write_field, because a registry::Chat or Space can only hold
  // text as its device. The number 42 is what makes the typed readers fail.
  registry::FieldMap broken;
  broken["id"] = "broken";
  broken["deviceId"] = 42;
  registry::write_field(replica, table, "broken", registry::OpKind::Upsert, std::move(broken));
}

const std::string kMeshOff =
    "Agents can't start work on your other devices: Mesh is off in Settings → Devices.";

TEST(MeshCheck, AgentWorkForAnotherDevice) {
  Mesh m;
  // With the mesh off for the whole test, "allowed" means that the call did not count as agent
  // work for another device, not that the settings let it pass.
  m.pref("mesh", "agents", false);
  // The chat's host and the named target are both looked at, and one of them pointing away is
  // enough. "there" lies on desk-9876543210, so it is refused even with targetDeviceId "me";
  // "here" lies on "me", yet is refused once the target is "named". A chat without a row gives no
  // host and passes.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"chatId":"there"})", "allowed"},  // no agent origin
      {R"({"chatId":"there","agentOrigin":{"deviceId":"me"}})", kMeshOff},
      {R"({"chatId":"here","agentOrigin":{"deviceId":"me"}})", "allowed"},
      {R"({"targetDeviceId":"cloud-1","agentOrigin":{"deviceId":"me"}})", "allowed"},
      {R"({"chatId":"nobody-knows","agentOrigin":{"deviceId":"me"}})", "allowed"},
      {R"({"agentOrigin":{"deviceId":"me"}})", "allowed"},
      // Naming its own device does not make another device's chat local to the agent.
      {R"({"chatId":"there","targetDeviceId":"me","agentOrigin":{"deviceId":"me"}})", kMeshOff},
      {R"({"chatId":"here","targetDeviceId":"named","agentOrigin":{"deviceId":"me"}})", kMeshOff},
  };
  for (const auto& [params, expected] : cases) {
    EXPECT_EQ(m.check("QueueMessage", params), expected) << params;
  }
  // For QueueCommand the command's kind decides: "run" starts work and is refused, while
  // "interrupt" for the same chat goes through.
  EXPECT_EQ(
      m.check("QueueCommand",
              R"({"chatId":"there","command":{"kind":"run"},"agentOrigin":{"deviceId":"me"}})"),
      kMeshOff);
  EXPECT_EQ(
      m.check(
          "QueueCommand",
          R"({"chatId":"there","command":{"kind":"interrupt"},"agentOrigin":{"deviceId":"me"}})"),
      "allowed");
  // A new chat has no row to look up, so its host is read from the call's own deviceId. Setting
  // cloud lifts the refusal for the same device, and a call without deviceId stays local.
  EXPECT_EQ(m.check("Mutate",
                    R"({"op":"createChat","deviceId":"named","agentOrigin":{"deviceId":"me"}})"),
            kMeshOff);
  EXPECT_EQ(
      m.check(
          "Mutate",
          R"({"op":"createChat","deviceId":"named","cloud":true,"agentOrigin":{"deviceId":"me"}})"),
      "allowed");
  EXPECT_EQ(m.check("Mutate", R"({"op":"createChat","agentOrigin":{"deviceId":"me"}})"), "allowed");
  // An automation run starts work where the call names, else where it is served.
  EXPECT_EQ(m.check("RunAutomation",
                    R"({"id":"a","targetDeviceId":"named","agentOrigin":{"deviceId":"me"}})"),
            kMeshOff);
  EXPECT_EQ(m.check("RunAutomation", R"({"id":"a","agentOrigin":{"deviceId":"me"}})"), "allowed");
  // Listing repositories starts no work, so naming another device does not matter even with the
  // mesh off.
  EXPECT_EQ(m.check("ListRepos", R"({"targetDeviceId":"named","agentOrigin":{"deviceId":"me"}})"),
            "allowed");
}

TEST(MeshCheck, DevicesThatTakeNoWorkAreNamed) {
  Mesh m;
  // The general switch is left alone here; only the rows of the two devices refuse, which gives a
  // different sentence from the one for a mesh that is off.
  m.pref("mesh:named", "takesWork", false);
  m.pref("mesh:desk-9876543210", "takesWork", false);
  EXPECT_EQ(
      m.check("QueueMessage", R"({"targetDeviceId":"named","agentOrigin":{"deviceId":"me"}})"),
      "Studio doesn't take work from agents on other devices (Settings → Devices → Mesh).");
  // This device has no row to take a name from, so the sentence shows the first eight characters
  // of its id: "desk-9876543210" becomes "desk-987".
  EXPECT_EQ(m.check("QueueMessage", R"({"chatId":"there","agentOrigin":{"deviceId":"me"}})"),
            "desk-987 doesn't take work from agents on other devices (Settings → Devices → Mesh).");
}

// A chat row that could not be read once counted as "no target", and the agent's work went
// through unchecked.
TEST(MeshCheck, AnUnreadableChatRowRefusesInsteadOfAllowing) {
  Mesh m;
  registry::FieldMap broken;
  broken["id"] = "broken";
  broken["deviceId"] = 42;
  registry::write_field(m.replica, "chats", "broken", registry::OpKind::Upsert, std::move(broken));
  const std::string refusal =
      m.check("QueueMessage", R"({"chatId":"broken","agentOrigin":{"deviceId":"me"}})");
  EXPECT_TRUE(refusal.starts_with("doc: ")) << refusal;
  // The refusal keeps the row's read error whole; its text is written at the wire.
  auto refused =
      check_agent_mesh(m.replica, "QueueMessage",
                       json::parse(R"({"chatId":"broken","agentOrigin":{"deviceId":"me"}})"));
  ASSERT_TRUE(refused);
  // The error must still be the Doc case with its JSON cause, not a finished sentence. The fatal
  // asserts come first because the comparison below dereferences both pointers.
  const auto* doc = std::get_if<engine::EngineError::Doc>(&refused->value);
  ASSERT_NE(doc, nullptr);
  ASSERT_NE(doc->error.json_cause(), nullptr);
  EXPECT_EQ(engine::to_rpc_error(*refused).display(), "doc: " + doc->error.json_cause()->message);
}

// A chat that only a paired computer holds goes there; one this registry holds stays, unless
// its row cannot be read here.
TEST(ChatHost, ChatsOnlyAPairedComputerHoldsGoThere) {
  boost::asio::io_context io;
  auto peers_ptr = paired_desk(io);
  auto& peers = *peers_ptr;
  Mesh m;
  write_broken(m.replica, "chats");
  // "here" is in the registry and in the mirror, and the readable local row wins. "broken" is in
  // both too, but its local row does not read, so the mirror decides. In the last case the target
  // 5 is no usable id, yet its presence alone stops the lookup.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"chatId":"far"})", "desk"},
      {R"({"chatId":"here"})", "stays"},
      {R"({"chatId":"broken"})", "desk"},
      {R"({"chatId":"nobody"})", "stays"},
      {R"({"chatId":"far","targetDeviceId":5})", "stays"},
  };
  for (const auto& [params, expected] : cases) {
    auto target = chat_host_target(m.replica, &peers, json::parse(params));
    EXPECT_EQ(target.value_or("stays"), expected) << params;
  }
  // Null peers are a valid input: without a mirror the chat is left to this device.
  EXPECT_FALSE(chat_host_target(m.replica, nullptr, json::parse(R"({"chatId":"far"})")));
}

// Mutate looks for a paired computer's chat or space only when this registry has no row of it
// that reads: a row here that does not read counts as missing, as it does for other calls.
TEST(MutateMirrorHost, RowsThatDoNotReadHereCountAsMissing) {
  boost::asio::io_context io;
  auto peers = paired_desk(io);
  Mesh m;
  // The fixture seeds no spaces, so this readable row has to be added; without it the lookup of
  // space "here" would find only the mirror and answer "desk".
  registry::Space here;
  here.id = "here";
  here.device_id = "me";
  here.path = "/p";
  registry::upsert_space(m.replica, here);
  write_broken(m.replica, "chats");
  write_broken(m.replica, "spaces");
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"chats", "far", "desk"},     {"chats", "here", "stays"},    {"chats", "broken", "desk"},
      {"chats", "nobody", "stays"}, {"spaces", "far", "desk"},     {"spaces", "here", "stays"},
      {"spaces", "broken", "desk"}, {"spaces", "nobody", "stays"},
  };
  for (const auto& [table, id, expected] : cases) {
    auto host = mirrored_row_host(m.replica, *peers, table, id);
    EXPECT_EQ(host.value_or("stays"), expected) << table << " " << id;
  }
}

TEST(AgentOrigin, MissingDeviceIsThisDevice) {
  // A deviceId that is not text is replaced just as a missing one is filled, while any text is
  // kept, even when it names another device. An agentOrigin or params of another shape must come
  // back unchanged instead of raising an error.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"agentOrigin":{}})", R"({"agentOrigin":{"deviceId":"me"}})"},
      {R"({"agentOrigin":{"deviceId":5}})", R"({"agentOrigin":{"deviceId":"me"}})"},
      {R"({"agentOrigin":{"deviceId":"d"}})", R"({"agentOrigin":{"deviceId":"d"}})"},
      {R"({"agentOrigin":"x"})", R"({"agentOrigin":"x"})"},
      {R"([1])", R"([1])"},
  };
  for (const auto& [in, out] : cases) {
    auto params = json::parse(in);
    fill_agent_origin(params, "me");
    EXPECT_EQ(json::serialize(params), out);
  }
}

TEST(TargetDevice, OnlyRoutableCallsForAnotherDeviceLeave) {
  auto target = [](std::string_view method, std::string_view params) {
    return routed_target("me", method, json::parse(params)).value_or("here");
  };
  EXPECT_EQ(target("ListRepos", R"({"targetDeviceId":"far"})"), "far");
  EXPECT_EQ(target("ListRepos", R"({"targetDeviceId":"me"})"), "here");
  EXPECT_EQ(target("ListRepos", R"({"targetDeviceId":5})"), "here");
  // Mutate yields nothing even when it names another device, since its forwarding is decided in
  // route_mutate.
  EXPECT_EQ(target("Mutate", R"({"targetDeviceId":"far"})"), "here");
  EXPECT_EQ(target("StopVoiceV2", R"({"targetDeviceId":"far"})"), "far");
}

TEST(RelayTable, ModesAndDeadlines) {
  using Kind = RelayMode::Kind;
  // Method names match by exact case: the lower-case "watchdocmessages" misses the stream row and
  // falls back to a single reply with 30 seconds. The streaming rows carry a deadline of zero.
  const std::pair<std::string_view, RelayMode> cases[] = {
      {"ListRepos", {Kind::Single, std::chrono::seconds(30)}},
      {"ListModels", {Kind::Single, std::chrono::seconds(100)}},
      {"ApplyHarnessUpdate", {Kind::Single, std::chrono::seconds(1200)}},
      {"CloneRepo", {Kind::Single, std::chrono::seconds(900)}},
      {"PrepareVoiceV2", {Kind::Single, std::chrono::seconds(65)}},
      {"WatchDocMessages", {Kind::StreamAtOnce, std::chrono::seconds(0)}},
      {"SubscribeTerminal", {Kind::StreamAtOnce, std::chrono::seconds(0)}},
      {"WatchCheckoutChangeRequest", {Kind::StreamAfterFirstReply, std::chrono::seconds(0)}},
      {"watchdocmessages", {Kind::Single, std::chrono::seconds(30)}},
  };
  for (const auto& [method, mode] : cases) {
    const auto got = relay_mode(method);
    EXPECT_EQ(got.kind, mode.kind) << method;
    EXPECT_EQ(got.deadline, mode.deadline) << method;
  }
}

}  // namespace
}  // namespace rovedizi::dispatch

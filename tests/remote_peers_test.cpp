// This device using other computers, seen from outside two real engine processes on one
// machine: engine A hosts (remote access on at 127.0.0.1), engine B pairs with it over RPC by
// link or code, mirrors its devices, chats and spaces, routes calls for A over the
// Noise-encrypted Direct Link, and follows A turning access off and on, revoking it, and being
// forgotten.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "app/testing/child.h"
#include "engine/checkouts/repos/testing/git_fixture.h"
#include "remote/link/identity.h"
#include "remote/link/offer.h"
#include "tests/testing/chat_engine.h"
#include "tests/testing/paired_engines.h"
#include "tests/testing/stream_reader.h"
#include "util/base64.h"
#include "util/json_write.h"

namespace rovedizi {
// A namespace of its own: the end-to-end tests compile in batches, and a neighbour in the batch
// may have helpers of the same names.
namespace remote_peers_e2e {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using app::testing::eventually;
using app::testing::TempDir;
using tests::Engine;
using tests::StreamReader;
using tests::wait_pending;

using tests::kLong;

// The environment for one engine process. The name passed here is what the other side later
// reports, such as "Beta Box" in A's pending request and "Alpha Host" in B's paired event.
std::map<std::string, std::optional<std::string>> env(const std::string& name) {
  // The platform is padded with spaces on purpose: A's pending request is expected to show
  // "linux", so the padding has to be gone by then. The debug level for rpc is needed by the step
  // that searches A's log for a cancelled call.
  return {{"ROVEDIZI_ADAPTER_PREWARM", "0"},
          {"ROVEDIZI_DEVICE_NAME", name},
          {"ROVEDIZI_DEVICE_PLATFORM", " linux "},
          // The RPC server's debug lines say when a client cancels a call.
          {"SPDLOG_LEVEL", "info,rpc=debug"}};
}

// Comparing this text also compares the order of members. A string keeps its quotes, which is why
// expected texts read R"("qr")" and why a result can be spliced into params without adding quotes.
std::string compact(const json::value& v) {
  return util::json_compact(v);
}

// Folds success and failure into one string, so that a call that should have been refused but
// succeeded fails the comparison and shows its reply after "ok: ".
std::string error_of(Engine& engine, const std::string& method, const std::string& params) {
  auto reply = engine.call(method, params);
  return reply ? "ok: " + compact(*reply) : reply.error();
}

// The checks before at() matter because at() throws on a missing key, and a stream may yield items
// of another shape before the awaited one.
bool has_event(const json::value& item, std::string_view event) {
  return item.is_object() && item.as_object().contains("event") &&
         item.at("event") == json::value(event);
}

// The row of a list item whose "id" (or key) is `id`.
std::optional<json::value> row(const json::value& list, const std::string& id,
                               std::string_view key = "id") {
  // Takes either a bare array, as in WatchChats and WatchDevices items, or the object with a
  // "hosts" array that the remote host calls return.
  const json::array* rows = list.if_array();
  if (!rows && list.is_object() && list.as_object().contains("hosts"))
    rows = &list.at("hosts").as_array();
  // Any other shape counts as having no such row, so a polling caller tries again instead of
  // throwing.
  if (!rows) return std::nullopt;
  for (const auto& r : *rows) {
    // Returns a copy, so the row stays valid after the list it came from is gone; callers pass
    // temporaries.
    if (r.is_object() && r.as_object().contains(key) && r.at(key) == json::value(id)) return r;
  }
  return std::nullopt;
}

// Gives "none" for a host that isn't listed, so polls for "connected" or "offline" keep going
// instead of dereferencing an empty row.
std::string state_of(Engine& engine, const std::string& host) {
  auto list = engine.value("ListRemoteHosts", "null");
  auto r = row(list, host);
  return r ? std::string(r->at("state").as_string()) : "none";
}

// Opens a fresh WatchChats and looks at its first item alone, so each call sees the list as it is
// now. No item at all also gives false.
bool chat_listed(Engine& engine, const std::string& chat) {
  auto item = engine.first("WatchChats", "{}");
  return item && row(*item, chat).has_value();
}

// Turning access on again with the same port keeps the address B has stored for A good, which the
// off and on step relies on.
json::value enable(Engine& engine, std::uint16_t port) {
  return engine.value("SetRemoteAccess",
                      R"({"enabled":true,"bind":"127.0.0.1","port":)" + std::to_string(port) + "}");
}

// The host's own view of its fingerprint, to compare with the one the pairing computer reports
// while it waits.
std::string fingerprint_of(Engine& host) {
  return std::string(host.value("RemoteStatus", "null").at("fingerprint").as_string());
}

// Order matters here. Members are built top down and destroyed bottom up, so the directories exist
// before the engines start and outlive them, and address can read port.
struct Pair {
  TempDir dir_a, dir_b;
  Engine a{dir_a, env("Alpha Host")};
  Engine b{dir_b, env("Beta Box")};
  std::uint16_t port = tests::free_port();
  std::string address = "127.0.0.1:" + std::to_string(port);
};

// One long scenario in which each step builds on the state left by the one before: the scopes
// granted at pairing decide the later refusal, and the rename decides the name in the offline
// message. ASSERT marks the steps without which the rest makes no sense.
TEST(RemotePeers, PairingByLinkMirrorsAndRoutesOverTheDirectLink) {
  repos::testing::isolate_git_env();
  Pair p;
  ASSERT_TRUE(p.a.listening() && p.b.listening())
      << p.a.process().child().err() << p.b.process().child().err();
  const std::string a_id = p.a.process().device_id();
  const std::string b_id = p.b.process().device_id();
  EXPECT_EQ(compact(p.b.value("ListRemoteHosts", "null")), R"({"hosts":[]})");
  EXPECT_EQ(compact(p.b.value("ListNearbyHosts", "null")), R"({"hosts":[]})");

  // Refusals before anything is dialled.
  const std::string k = util::base64url_encode(remote_link::as_view(remote_link::Key32{5}));
  // A well-formed link that carries B's own device id in d, so that it gets past parsing and is
  // refused because B would be pairing with itself.
  const std::string own_link =
      "rovedizi://pair?v=1&d=" + b_id + "&n=B&k=" + k + "&s=" + k + "&a=127.0.0.1:1&e=99999999999";
  // Params and the whole expected error. The cases separate a code that is too short (11
  // characters) from one of 12 characters that contains a U. In the last case a null link counts
  // as absent and the extra member "via" is ignored, since the error is about the code.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({})", "bad params: pass either a link, or a code and an address"},
      {R"({"link":"x","code":"y"})", "bad params: pass either a link, or a code and an address"},
      {R"({"code":"0000-0000-0000"})", "bad params: a typed code needs the computer's address"},
      {R"({"code":"0000-0000-000","address":"h"})",
       "bad params: invalid pairing offer: the code has 12 characters"},
      {R"({"code":"0000-0000-000U","address":"h"})",
       "bad params: invalid pairing offer: the code has a character that isn't in it"},
      {R"({"link":"https://example.com"})",
       "bad params: invalid pairing offer: not a rovedizi://pair link"},
      {R"({"link":")" + own_link + R"("})", "That link is for this computer."},
      // The params record is an object of optional texts, or the same values as an array in
      // the order link, code, address.
      {R"(["x"])", "bad params: invalid pairing offer: not a rovedizi://pair link"},
      {R"([null,"0000-0000-000U","h"])",
       "bad params: invalid pairing offer: the code has a character that isn't in it"},
      {R"([null,"0000-0000-0000"])", "bad params: a typed code needs the computer's address"},
      {R"(7)", "bad params: invalid type: integer `7`, expected struct AddRemoteHostParams"},
      {R"({"link":5})", "bad params: invalid type: integer `5`, expected a string"},
      {R"({"link":null,"address":"h","code":"0000-0000-000U","via":"qr"})",
       "bad params: invalid pairing offer: the code has a character that isn't in it"},
  };
  // EXPECT rather than ASSERT, so one wrong text doesn't hide the results of the other cases.
  for (const auto& [params, text] : refusals)
    EXPECT_EQ(error_of(p.b, "AddRemoteHost", params), text);

  // Access is turned on after the refusals, so none of them can depend on A listening.
  enable(p.a, p.port);
  const std::string fingerprint = fingerprint_of(p.a);
  auto offer = p.a.value("BeginPairing", "null");
  // Opened before pairing starts, so the stream is already running when A's row turns up; it is
  // read further down, when the test waits for "connected".
  StreamReader remote_hosts(p.b, "WatchRemoteHosts", "null");
  // Held by pointer so the stream can be dropped in the middle of the test. The uri is spliced in
  // with the quotes that compact() leaves on it.
  std::unique_ptr<StreamReader> adding = std::make_unique<StreamReader>(
      p.b, "AddRemoteHost", R"({"link":)" + compact(offer.at("uri")) + "}");
  auto waiting = adding->wait([](const json::value& v) { return has_event(v, "waiting"); });
  ASSERT_TRUE(waiting) << p.b.process().child().err().substr(0, 20000);
  // B must show the fingerprint A reports for itself and the address it reached, before anyone has
  // approved anything.
  EXPECT_EQ(compact(*waiting), R"({"event":"waiting","fingerprint":")" + fingerprint +
                                   R"(","address":")" + p.address + R"("})");
  auto pending = wait_pending(p.a);
  EXPECT_EQ(compact(pending.at("via")), R"("qr")");
  EXPECT_EQ(compact(pending.at("name")), R"("Beta Box")");
  EXPECT_EQ(compact(pending.at("platform")), R"("linux")");
  EXPECT_EQ(compact(pending.at("appVersion")), R"("0.4.0")");
  // A suggestion is not a grant: four scopes are offered here, and the approval below passes two.
  EXPECT_EQ(compact(pending.at("suggestedScopes")), R"(["observe","drive","review","workspace"])");
  // Leaves out drive on purpose; the first QueueMessage further down has to be refused for lack of
  // it.
  auto approved =
      p.a.value("ApprovePairing", R"({"requestId":)" + compact(pending.at("requestId")) +
                                      R"(,"scopes":["observe","review"]})");
  // The id under which A keeps B. Later calls on A for scopes, audit and presence name B by this
  // id.
  const std::string b_on_a(approved.at("device").at("id").as_string());
  auto paired = adding->wait([](const json::value& v) { return has_event(v, "paired"); });
  ASSERT_TRUE(paired);
  EXPECT_EQ(compact(paired->at("host").at("id")), compact(json::value(a_id)));
  EXPECT_EQ(compact(paired->at("host").at("name")), R"("Alpha Host")");
  EXPECT_EQ(compact(paired->at("host").at("scopes")), R"(["observe","review"])");
  // After "paired" the call finishes by itself; the caller doesn't have to cancel it.
  EXPECT_TRUE(eventually([&] { return adding->ended(); }, kLong));
  adding.reset();

  const fs::path hosts_file = p.b.process().data_dir() / "remote" / "paired-hosts.json";
  const std::string file = app::testing::read_file(hosts_file);
  // rfind with position 0 yields 0 exactly when the file starts with this text. That pins the
  // layout and member order up to the host key, whose value is left open.
  EXPECT_EQ(file.rfind("{\n  \"version\": 1,\n  \"hosts\": [\n    {\n      \"id\": \"" + a_id +
                           "\",\n      \"name\": \"Alpha Host\",\n      \"hostKey\": \"",
                       0),
            0u)
      << file;
  EXPECT_NE(file.find("\"addrs\": [\n        \"" + p.address + "\"\n      ]"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(hosts_file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Pairing and connecting are separate steps, so "paired" isn't enough: what follows needs the
  // link to be up.
  auto connected = remote_hosts.wait([&](const json::value& v) {
    auto r = row(v, a_id);
    return r && r->at("state") == "connected";
  });
  ASSERT_TRUE(connected) << p.b.process().child().err().substr(0, 20000);
  auto a_row = *row(*connected, a_id);
  EXPECT_EQ(compact(a_row.at("address")), compact(json::value(p.address)));
  EXPECT_TRUE(a_row.as_object().contains("lastConnectedAt"));
  // The same connection seen from A, where presence rows are keyed by "deviceId" instead of "id".
  EXPECT_TRUE(eventually(
      [&] {
        auto presence = p.a.first("WatchRemotePresence", "null");
        return presence && row(presence->at("devices"), b_on_a, "deviceId");
      },
      kLong));

  // A's device row, named as B knows it; A's chats after B's own.
  auto devices = p.b.first("WatchDevices", "{}");
  ASSERT_TRUE(devices);
  auto a_device = row(*devices, a_id);
  ASSERT_TRUE(a_device) << compact(*devices);
  // Both the name and the added capability come through B's own WatchDevices, so clients of B find
  // A without asking for remote hosts.
  EXPECT_EQ(compact(a_device->at("name")), R"("Alpha Host")");
  EXPECT_EQ(compact(a_device->at("capabilities").as_array().back()), R"("direct-link-host")");
  p.b.create_chat("b-chat");
  p.a.create_chat("a-chat");
  // Mirroring is asynchronous: the chat was created on A, and B's list has it some time later. The
  // order check below needs both chats present.
  ASSERT_TRUE(eventually([&] { return chat_listed(p.b, "a-chat"); }, kLong));
  auto chats = p.b.first("WatchChats", "{}");
  EXPECT_EQ(compact(chats->as_array().front().at("id")), R"("b-chat")");
  EXPECT_EQ(compact(chats->as_array().back().at("id")), R"("a-chat")");

  // A repository on A, listed through B exactly as A lists it.
  const fs::path repo = fs::canonical(p.dir_a.path()) / "repo";
  repos::testing::init_repo(repo);
  repos::testing::commit(repo, "first");
  ASSERT_TRUE(p.a.call("AddRepo", R"({"path":)" + compact(json::value(repo.string())) + "}"));
  auto direct = p.a.value("ListRepos", "{}");
  auto routed = p.b.value("ListRepos", R"({"targetDeviceId":")" + a_id + R"("})");
  // The routed reply must match A's own answer to the byte, so B adds or rewrites nothing on the
  // way.
  EXPECT_EQ(compact(routed), compact(direct));
  // Without this, two equally empty lists would satisfy the comparison above.
  EXPECT_NE(compact(routed).find(repo.filename().string()), std::string::npos) << compact(routed);

  // A queued message for A's chat, first without the drive scope, then with it.
  EXPECT_EQ(error_of(p.b, "QueueMessage",
                     R"({"chatId":"a-chat","text":"hello from b","attachments":[]})"),
            "forbidden: QueueMessage needs the drive scope");
  // Changes the scopes of a device that is already paired. The very next call from B succeeds, so
  // no new pairing is needed for the grant to count.
  p.a.value("UpdatePairedDevice",
            R"({"deviceId":")" + b_on_a + R"(","scopes":["observe","drive","review"]})");
  // No targetDeviceId here: the chat id alone is enough for B to send the call to A.
  auto queued =
      p.b.value("QueueMessage", R"({"chatId":"a-chat","text":"hello from b","attachments":[]})");
  EXPECT_TRUE(queued.is_object() && queued.as_object().contains("id")) << compact(queued);
  // Checks B's view of the transcript first, then A's own, so the message is known to have landed
  // on the host and not just in B.
  EXPECT_TRUE(eventually(
      [&] { return compact(p.b.transcript("a-chat")).find("hello from b") != std::string::npos; },
      kLong));
  EXPECT_TRUE(eventually(
      [&] { return compact(p.a.transcript("a-chat")).find("hello from b") != std::string::npos; },
      kLong));
  // A stream routed to A ends there when its caller on B goes away.
  {
    // The inner scope is what ends the call: the reader is destroyed at its closing brace while
    // the stream is still open.
    StreamReader queue(p.b, "WatchQueue",
                       R"({"chatId":"a-chat","targetDeviceId":")" + a_id + R"("})");
    // One item proves that the stream is running before it is dropped; otherwise the cancellation
    // might come before A had taken the call.
    ASSERT_TRUE(queue.wait([](const json::value&) { return true; }))
        << p.b.process().child().err().substr(0, 20000);
  }
  // The evidence is in A's log, since B has already let go of the stream. It depends on the rpc
  // debug level set in env().
  EXPECT_TRUE(eventually(
      [&] {
        const std::string log = p.a.process().child().err();
        return log.find("rpc: call cancelled by the client") != std::string::npos &&
               log.find("method=WatchQueue") != std::string::npos;
      },
      kLong));
  // Routed calls appear in A's audit under B's device id, reads such as ListRepos as well as
  // writes.
  auto audit = p.a.value("ListRemoteAudit", R"({"deviceId":")" + b_on_a + R"("})");
  EXPECT_NE(compact(audit).find("QueueMessage"), std::string::npos);
  EXPECT_NE(compact(audit).find("ListRepos"), std::string::npos);

  // Mutate on a mirrored chat goes to A; renaming A renames the known host.
  EXPECT_EQ(
      compact(p.b.value("Mutate", R"({"op":"renameChat","chatId":"a-chat","title":"Renamed"})")),
      R"({"ok":true})");
  // Asks A directly, because an ok from B alone wouldn't show that the title changed on the host.
  EXPECT_TRUE(eventually(
      [&] {
        auto item = p.a.first("WatchChats", "{}");
        auto r = item ? row(*item, "a-chat") : std::nullopt;
        return r && r->at("title") == "Renamed";
      },
      kLong));
  // After this B knows A as "Desk", and the offline error below uses that name in place of "Alpha
  // Host".
  EXPECT_EQ(compact(p.b.value(
                "Mutate", R"({"op":"renameDevice","deviceId":")" + a_id + R"(","name":"Desk"})")),
            R"({"ok":true})");
  EXPECT_EQ(compact(row(p.b.value("ListRemoteHosts", "null"), a_id)->at("name")), R"("Desk")");
  // The name is a space, a control character and a space. It counts as empty although the string
  // has three characters.
  EXPECT_EQ(error_of(p.b, "Mutate",
                     R"({"op":"renameDevice","deviceId":")" + a_id + R"(","name":" \u0001 "})"),
            "bad params: a device name can't be empty");
  EXPECT_EQ(error_of(p.b, "Mutate", R"({"op":"setChatHost","chatId":"a-chat","deviceId":"x"})"),
            "setChatHost isn't available for a session on a paired computer");

  // Unknown devices, and A turning access off and on.
  EXPECT_EQ(error_of(p.b, "ListRepos", R"({"targetDeviceId":"x"})"),
            "transport: peer x: device is offline (no recent presence)");
  p.a.value("SetRemoteAccess", R"({"enabled":false})");
  // B finds out by itself that A has gone; the state has to settle before the exact error text
  // below can be expected.
  ASSERT_TRUE(eventually([&] { return state_of(p.b, a_id) == "offline"; }, kLong));
  EXPECT_EQ(error_of(p.b, "ListRepos", R"({"targetDeviceId":")" + a_id + R"("})"),
            "transport: Desk is offline (Direct Link)");
  // Going offline doesn't remove mirrored rows; forgetting the host, further down, does.
  EXPECT_TRUE(chat_listed(p.b, "a-chat"));
  enable(p.a, p.port);
  // B comes back with no new pairing and no call on it, using the address and key it already has.
  ASSERT_TRUE(eventually([&] { return state_of(p.b, a_id) == "connected"; }, kLong));

  // Forgetting A: its rows leave every merged stream.
  EXPECT_EQ(compact(p.b.value("RemoveRemoteHost", R"({"hostId":")" + a_id + R"("})")),
            R"({"ok":true})");
  // Removing twice isn't silently ok: the second call finds no entry and says so.
  EXPECT_EQ(error_of(p.b, "RemoveRemoteHost", R"({"hostId":")" + a_id + R"("})"),
            "no such paired computer");
  EXPECT_EQ(error_of(p.b, "RemoveRemoteHost", "{}"), "bad params: missing field `hostId`");
  EXPECT_EQ(error_of(p.b, "RemoveRemoteHost", R"({"hostId":7})"),
            "bad params: invalid type: integer `7`, expected a string");
  EXPECT_EQ(error_of(p.b, "RemoveRemoteHost", "null"),
            "bad params: invalid type: null, expected struct RemoveRemoteHostParams");
  // The params may also be an array holding the id. Getting "no such paired computer" instead of
  // "bad params" shows that the array was understood.
  EXPECT_EQ(error_of(p.b, "RemoveRemoteHost", R"([")" + a_id + R"("])"), "no such paired computer");
  EXPECT_FALSE(chat_listed(p.b, "a-chat"));
  auto after = p.b.first("WatchDevices", "{}");
  EXPECT_FALSE(row(*after, a_id));
  EXPECT_EQ(compact(p.b.value("ListRemoteHosts", "null")), R"({"hosts":[]})");
}

// The first four blocks are attempts that must fail and leave no known host behind, so the pairing
// by code that follows starts with an empty list on the same two engines.
TEST(RemotePeers, PairingByCodeRefusalsRestartAndRevocation) {
  Pair p;
  ASSERT_TRUE(p.a.listening() && p.b.listening())
      << p.a.process().child().err() << p.b.process().child().err();
  const std::string a_id = p.a.process().device_id();
  enable(p.a, p.port);
  const std::string fingerprint = fingerprint_of(p.a);

  // The other computer declines.
  {
    auto offer = p.a.value("BeginPairing", "null");
    StreamReader adding(p.b, "AddRemoteHost", R"({"link":)" + compact(offer.at("uri")) + "}");
    ASSERT_TRUE(adding.wait([](const json::value& v) { return has_event(v, "waiting"); }));
    auto pending = wait_pending(p.a);
    // The rejection happens on A, but its outcome has to arrive on B's open AddRemoteHost stream
    // as a "failed" event.
    p.a.value("RejectPairing", R"({"requestId":)" + compact(pending.at("requestId")) + "}");
    auto failed = adding.wait([](const json::value& v) { return has_event(v, "failed"); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(compact(failed->at("message")), R"("The other computer declined.")");
  }
  // A link replaced by a newer offer.
  {
    auto first = p.a.value("BeginPairing", "null");
    // The second offer makes the first one stale. The link kept from the first is still well
    // formed, so the refusal has to come from A.
    p.a.value("BeginPairing", "null");
    StreamReader adding(p.b, "AddRemoteHost", R"({"link":)" + compact(first.at("uri")) + "}");
    auto failed = adding.wait([](const json::value& v) { return has_event(v, "failed"); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(compact(failed->at("message")),
              R"("The other computer didn't accept the code. Check it and try again.")");
  }
  // A link whose only address refuses.
  {
    auto offer = p.a.value("BeginPairing", "null");
    std::string uri(offer.at("uri").as_string());
    // Steps over the three characters of "&a=" to the start of the address, so it relies on the
    // link having that part.
    const auto a_at = uri.find("&a=") + 3;
    uri.replace(a_at, uri.find('&', a_at) - a_at, "127.0.0.1:1");
    StreamReader adding(p.b, "AddRemoteHost", R"({"link":)" + compact(json::value(uri)) + "}");
    auto failed = adding.wait([](const json::value& v) { return has_event(v, "failed"); });
    ASSERT_TRUE(failed);
    // Compares just the start of the message; the reason after "websocket: " comes from the failed
    // connection and isn't pinned.
    EXPECT_EQ(std::string(failed->at("message").as_string())
                  .rfind("Couldn't reach the computer (127.0.0.1:1: websocket: ", 0),
              0u)
        << compact(*failed);
  }
  // Cancelling while waiting for approval leaves no known host.
  {
    auto offer = p.a.value("BeginPairing", "null");
    {
      StreamReader adding(p.b, "AddRemoteHost", R"({"link":)" + compact(offer.at("uri")) + "}");
      ASSERT_TRUE(adding.wait([](const json::value& v) { return has_event(v, "waiting"); }));
      // Makes sure A holds a request before the reader goes out of scope, so the cancellation has
      // something to withdraw.
      wait_pending(p.a);
    }
    // Dropping the call on B must also clear the request on A, or A's user could still approve a
    // computer that has given up.
    EXPECT_TRUE(eventually(
        [&] {
          auto item = p.a.first("WatchPairingRequests", "null");
          return item && item->at("pending").is_null();
        },
        kLong));
    EXPECT_EQ(compact(p.b.value("ListRemoteHosts", "null")), R"({"hosts":[]})");
  }

  // By code: the fingerprint must be confirmed; granted only review, the link stays up without
  // mirrored rows.
  auto offer = p.a.value("BeginPairing", "null");
  // With a code there is no link to carry the address, so the caller passes it separately.
  StreamReader adding(p.b, "AddRemoteHost",
                      R"({"code":)" + compact(offer.at("code")) + R"(,"address":"127.0.0.1:)" +
                          std::to_string(p.port) + R"("})");
  auto waiting = adding.wait([](const json::value& v) { return has_event(v, "waiting"); });
  ASSERT_TRUE(waiting);
  EXPECT_EQ(compact(waiting->at("fingerprint")), compact(json::value(fingerprint)));
  auto pending = wait_pending(p.a);
  EXPECT_EQ(compact(pending.at("confirmFingerprint")), "true");
  const std::string request = compact(pending.at("requestId"));
  // This refusal doesn't use up the request: the same requestId is approved just below, once the
  // confirmation is passed along.
  EXPECT_EQ(
      error_of(p.a, "ApprovePairing", R"({"requestId":)" + request + R"(,"scopes":["review"]})"),
      "confirm that the other device shows this computer's key before approving");
  auto approved =
      p.a.value("ApprovePairing", R"({"requestId":)" + request +
                                      R"(,"scopes":["review"],"fingerprintConfirmed":true})");
  const std::string b_on_a(approved.at("device").at("id").as_string());
  ASSERT_TRUE(adding.wait([](const json::value& v) { return has_event(v, "paired"); }));
  ASSERT_TRUE(eventually([&] { return state_of(p.b, a_id) == "connected"; }, kLong));
  // Created while the link is up, so its absence from B's list later is due to the missing observe
  // scope and not to the link.
  p.a.create_chat("a-chat");
  // The mirror streams A refused are in its audit, and the link stayed up: one connection.
  ASSERT_TRUE(eventually(
      [&] {
        // Waits until B's attempt to mirror chats shows up in A's audit. Without that, the check
        // that the chat isn't listed could pass simply because B hadn't asked yet.
        auto audit = compact(p.a.value("ListRemoteAudit", R"({"deviceId":")" + b_on_a + R"("})"));
        return audit.find("WatchChats") != std::string::npos;
      },
      kLong));
  EXPECT_EQ(state_of(p.b, a_id), "connected");
  EXPECT_FALSE(chat_listed(p.b, "a-chat"));
  auto audit = compact(p.a.value("ListRemoteAudit", R"({"deviceId":")" + b_on_a + R"("})"));
  std::size_t connects = 0;
  // Starting the next search at + 1 moves past the match just counted; searching from at again
  // would find the same one forever.
  for (auto at = audit.find(R"("event":"connected")"); at != std::string::npos;
       at = audit.find(R"("event":"connected")", at + 1))
    ++connects;
  // A second "connected" would mean that the refused streams had brought the link down and B had
  // dialled again.
  EXPECT_EQ(connects, 1u) << audit;

  // B restarted reconnects from its file.
  ASSERT_TRUE(p.b.stop());
  {
    // A new engine on B's old directory. No pairing call is made on it, so reaching "connected"
    // shows that the stored entry is enough.
    Engine again(p.dir_b, env("Beta Box"));
    ASSERT_TRUE(again.listening());
    ASSERT_TRUE(eventually([&] { return state_of(again, a_id) == "connected"; }, kLong));
    // A revokes B: revoked, stored, and no further dials.
    ASSERT_TRUE(p.a.call("RevokePairedDevice", R"({"deviceId":")" + b_on_a + R"("})"));
    ASSERT_TRUE(eventually([&] { return state_of(again, a_id) == "revoked"; }, kLong));
    // A revoked host gets its own message, distinct from the offline one. The name is still "Alpha
    // Host", as nothing in this test renames it.
    EXPECT_EQ(error_of(again, "ListRepos", R"({"targetDeviceId":")" + a_id + R"("})"),
              "transport: Alpha Host no longer accepts this computer");
    const std::string file =
        app::testing::read_file(again.process().data_dir() / "remote" / "paired-hosts.json");
    // The revocation is written to the file, so it isn't just a state held by the running process.
    EXPECT_NE(file.find("\"revoked\": true"), std::string::npos) << file;
    EXPECT_TRUE(again.stop());
  }
}

// The file is in place before the engine starts. It is valid JSON with a version the engine
// doesn't know, unlike the version 1 it writes itself. The rule checked: reading falls back to an
// empty list, while changes are refused so that the content isn't overwritten.
TEST(RemotePeers, AnUnreadableHostsFileIsNeitherUsedNorChanged) {
  TempDir dir;
  const fs::path file = dir.path() / "data" / "remote" / "paired-hosts.json";
  // The stream below lives in its own block, so the file is flushed and closed before the engine
  // can read it.
  fs::create_directories(file.parent_path());
  { std::ofstream(file) << R"({"version":2,"hosts":[]})"; }
  Engine b(dir, env("Beta Box"));
  ASSERT_TRUE(b.listening());
  EXPECT_EQ(compact(b.value("ListRemoteHosts", "null")), R"({"hosts":[]})");
  // Both calls that would change the list must give this same text, which names the file and the
  // cause so a person can find and repair it.
  const std::string refusal =
      "the paired-computer list can't be read, so it won't be changed: io: " + file.string() +
      ": unknown version 2";
  EXPECT_EQ(error_of(b, "RemoveRemoteHost", R"({"hostId":"x"})"), refusal);
  EXPECT_EQ(error_of(b, "AddRemoteHost", R"({"code":"0000-0000-0000","address":"127.0.0.1"})"),
            refusal);
  // Compared after both refused calls, so neither of them may have rewritten the file.
  EXPECT_EQ(app::testing::read_file(file), R"({"version":2,"hosts":[]})");
  EXPECT_TRUE(b.logged("remote: paired hosts unreadable"));
}

}  // namespace
}  // namespace remote_peers_e2e
}  // namespace rovedizi

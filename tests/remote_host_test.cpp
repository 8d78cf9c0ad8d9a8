// This computer serving paired devices, seen from outside a real engine process: remote access
// turned on and off over RPC, devices that pair by code or by link and then resume over the
// Noise-encrypted Direct Link on 127.0.0.1 (played by the test), their scopes, the audit log,
// revocation and the admission limits.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/testing/child.h"
#include "remote/link_host/connection.h"
#include "remote/link_host/slots.h"
#include "rpc/credential_bounds.h"
#include "tests/testing/account_engine.h"
#include "tests/testing/chat_engine.h"
#include "tests/testing/link_device.h"
#include "tests/testing/url_query.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/json_write.h"
#include "util/uuid.h"

namespace rovedizi {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using app::testing::eventually;
using app::testing::TempDir;
using remote_link::Key32;
using remote_link::PairVia;
using tests::Engine;
using tests::free_port;
using tests::LinkDevice;
using tests::query_value;

// Environment for the engines these tests start. The name "Studio Mac" has a space on purpose: it
// comes back percent-encoded in the pairing link and unchanged as hostName in the approved result,
// and both are compared below.
std::map<std::string, std::optional<std::string>> host_env() {
  return {{"ROVEDIZI_ADAPTER_PREWARM", "0"}, {"ROVEDIZI_DEVICE_NAME", "Studio Mac"}};
}

// Values are compared as compact JSON text, so a failed expectation prints readable JSON on both
// sides. The order of an object's members counts in such a comparison.
std::string compact(const json::value& v) {
  return util::json_compact(v);
}

// What ended a read: "closed", another error, or "a message" when one came.
std::string ending(const std::expected<std::string, std::string>& read) {
  return read ? std::string("a message") : read.error();
}

// Meant for calls that should be refused. An unexpected success comes back as "ok: " plus the
// reply, so the comparison with the wanted error text fails and shows what was returned.
std::string error_of(Engine& engine, const std::string& method, const std::string& params) {
  auto reply = engine.call(method, params);
  return reply ? "ok: " + compact(*reply) : reply.error();
}

// Turns a displayed pairing code back into the number it stands for: five bits a character, first
// character highest, hyphens skipped. Characters at alphabet positions 1 and 2 give (1 << 5) | 2 =
// 34. Twelve characters fill 60 bits and fit; a thirteenth would push bits off the top. The code
// must hold only alphabet characters and hyphens, since find returns npos, with all bits set, for
// anything else.
std::uint64_t code_value(std::string code) {
  std::uint64_t v = 0;
  for (char c : code) {
    if (c == '-') continue;
    v = (v << 5) | remote_link::kCodeAlphabet.find(c);
  }
  return v;
}

// What a test keeps of a paired device so that it can come back later: its X25519 private key,
// which identifies it to the host, and the id the engine gave it, which the management calls take.
struct Paired {
  Key32 key{};
  std::string device_id;
};

// Remote access on at 127.0.0.1 and a port of the test's choosing.
json::value enable(Engine& engine, std::uint16_t port) {
  // The reply carries the same status fields as RemoteStatus, so callers read listening, addresses
  // and fingerprint straight from it.
  return engine.value("SetRemoteAccess",
                      R"({"enabled":true,"bind":"127.0.0.1","port":)" + std::to_string(port) + "}");
}

// Polls by opening the watch anew and reading its first item, which is the current state, until a
// request is there. On a timeout it records a failure with the engine's stderr and returns null,
// on which the caller's next at() throws and ends the test.
json::value wait_host_pending(Engine& engine) {
  json::value pending;
  EXPECT_TRUE(eventually([&] {
    auto item = engine.first("WatchPairingRequests", "null");
    if (!item || item->at("pending").is_null()) return false;
    pending = item->at("pending");
    return true;
  })) << engine.process().child().err().substr(0, 20000);
  return pending;
}

// Pairs a new device by code, approving it with `scopes`; the device reads its result.
Paired pair_by_code(Engine& engine, std::uint16_t port, std::uint8_t seed,
                    const std::string& scopes) {
  // The offer has to exist before the device connects, because its code keys the handshake.
  auto offer = engine.value("BeginPairing", "null");
  Paired out;
  // The seed is the first byte of the private key. X25519 ignores the low three bits of that byte,
  // so seeds 8 and 9 would give the same public key and count as one device, while the same seed
  // used twice pairs the same device again on purpose.
  out.key = Key32{seed, 1, 2, 3};
  LinkDevice device(port);
  EXPECT_TRUE(device.pair(
      out.key, PairVia::code,
      remote_link::pairing::psk_for_code(code_value(std::string(offer.at("code").as_string())))));
  device.send(R"({"name":"Pixel\t7","platform":"Android","appVersion":"1.2"})");
  auto pending = wait_host_pending(engine);
  const std::string request = std::string(pending.at("requestId").as_string());
  // Scopes are pasted in as JSON, so callers pass an array literal such as ["observe"].
  // fingerprintConfirmed is needed because a request made by code is refused without it.
  auto approved = engine.value("ApprovePairing", R"({"requestId":")" + request + R"(","scopes":)" +
                                                     scopes + R"(,"fingerprintConfirmed":true})");
  out.device_id = std::string(approved.at("device").at("id").as_string());
  // Must come after the approval: the host sends the result only once the request is decided, and
  // reading earlier would just wait.
  auto result = device.receive();
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(compact(json::parse(*result).at("status")), compact(json::value("approved")));
  return out;
}

// Resumes `device` as the paired device, with the host's key as the engine keeps it.
bool resume_paired(Engine& engine, LinkDevice& device, const Paired& paired) {
  // Returns false both when no identity can be loaded from the data directory and when the
  // handshake is refused, so a caller that needs to tell them apart loads the key itself.
  auto host = remote_link::identity::load_existing(engine.process().data_dir());
  return host && device.resume(paired.key, host->public_key);
}

// Starts from an empty data directory, so the status shows the defaults. Each refused call is
// checked by its exact text, and afterwards neither the disk nor the log may show any trace of it.
TEST(RemoteHost, FreshEngineReportsItOffAndRefusalsChangeNothing) {
  TempDir dir;
  Engine engine(dir, host_env());
  EXPECT_EQ(compact(engine.value("RemoteStatus", "null")),
            R"({"enabled":false,"bind":"lan","port":28655,"listening":false,"addresses":[],)"
            R"("fingerprint":null,"tailnet":false,"advertised":false})");
  EXPECT_EQ(error_of(engine, "SetRemoteAccess", R"({"enabled":true,"bind":"all"})"),
            "binding every interface needs confirmAll: true");
  EXPECT_EQ(error_of(engine, "SetRemoteAccess", R"({"enabled":true,"port":0})"),
            "port must not be 0");
  // The words for bind are matched with their case: "LAN" is neither the word lan nor an IP
  // address.
  EXPECT_EQ(error_of(engine, "SetRemoteAccess", R"({"enabled":true,"bind":"LAN"})"),
            R"(bad params: bind must be lan, tailnet, all or an IP address, not "LAN")");
  EXPECT_EQ(error_of(engine, "BeginPairing", "null"),
            "turn on remote access before pairing a device");
  // This directory holds the identity key, the settings, the paired devices and the audit log, so
  // its absence shows that no refused call wrote any of them.
  EXPECT_FALSE(fs::exists(engine.process().data_dir() / "remote"));
  // With remote access off nothing listens on the network.
  EXPECT_FALSE(engine.logged("remote: Direct Link listening"));
}

// One long walk whose steps build on each other: pair, resume with observe only, widen the scopes
// on the open session, read the audit log, revoke the device and turn remote access off. Moving a
// step changes what later ones see, such as the number of chats or the newest and oldest audit
// entries.
TEST(RemoteHost, PairingByCodeThenResumingWithinTheGrantedScopes) {
  TempDir dir;
  Engine engine(dir, host_env());
  const std::uint16_t port = free_port();
  auto status = enable(engine, port);
  const fs::path remote = engine.process().data_dir() / "remote";
  EXPECT_EQ(compact(status.at("listening")), compact(json::value(true)));
  EXPECT_EQ(compact(status.at("addresses")), R"(["127.0.0.1:)" + std::to_string(port) + R"("])");
  const std::string key_text = app::testing::read_file(remote / "identity.key");
  // 64 hex digits for the 32 key bytes and one trailing character, which the substr below leaves
  // out.
  ASSERT_EQ(key_text.size(), 65u);
  const auto identity = remote_link::identity::public_key(
      *remote_link::key_from(*util::from_hex(key_text.substr(0, 64))));
  // The public key is derived here from the file, so the reported fingerprint is checked against
  // the key on disk and not against another answer of the engine.
  EXPECT_EQ(compact(status.at("fingerprint")),
            compact(json::value(remote_link::identity::fingerprint(identity.public_key))));
  EXPECT_EQ(app::testing::read_file(remote / "settings.json"),
            "{\n  \"enabled\": true,\n  \"bind\": \"127.0.0.1\",\n  \"port\": " +
                std::to_string(port) + "\n}\n");

  auto offer = engine.value("BeginPairing", "null");
  const std::string uri(offer.at("uri").as_string());
  // rfind with position 0 can match only at the start, so this tests the prefix without searching
  // the rest of the link.
  EXPECT_EQ(uri.rfind("rovedizi://pair?v=1&d=", 0), 0u) << uri;
  // query_value gives the parameter as it stands in the link, still percent-encoded.
  EXPECT_EQ(query_value(uri, "n"), "Studio%20Mac");
  EXPECT_EQ(query_value(uri, "k"),
            util::base64url_encode(remote_link::as_view(identity.public_key)));
  EXPECT_EQ(query_value(uri, "a"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(query_value(uri, "e"), std::to_string(offer.at("expiresAt").as_int64()));
  const std::string code(offer.at("code").as_string());
  // Hyphens are part of the 14 characters, the first of them after four; code_value skips them.
  ASSERT_EQ(code.size(), 14u);
  EXPECT_EQ(code[4], '-');

  const Key32 device_key{42, 1};
  LinkDevice pairing(port);
  ASSERT_TRUE(pairing.pair(device_key, PairVia::code,
                           remote_link::pairing::psk_for_code(code_value(code))));
  // The typed code carries no host key, so the device learns it during the handshake. It must be
  // the key from the identity file, because later resumes depend on it.
  EXPECT_EQ(pairing.host_key(), identity.public_key);
  // The name has outer spaces and a tab, and the platform a capital letter, to show that the host
  // tidies them before publishing the request: " Pixel\t7 " becomes "Pixel7" and "Android" becomes
  // "android".
  pairing.send(R"({"name":" Pixel\t7 ","platform":"Android","appVersion":"1.2"})");
  auto pending = wait_host_pending(engine);
  EXPECT_EQ(compact(pending.at("name")), compact(json::value("Pixel7")));
  EXPECT_EQ(compact(pending.at("platform")), compact(json::value("android")));
  // The device named no requestedScopes, so this is the default suggestion. It is no grant: the
  // approval below gives observe alone.
  EXPECT_EQ(compact(pending.at("suggestedScopes")), R"(["observe","drive","review"])");
  // Pairing by code asks the user to compare keys; pairing by link, where the link itself carries
  // the host's key in k, does not.
  EXPECT_EQ(compact(pending.at("confirmFingerprint")), compact(json::value(true)));
  EXPECT_EQ(compact(pending.at("clientFingerprint")),
            compact(json::value(
                remote_link::identity::fingerprint(remote_link::x25519_public(device_key)))));
  const std::string request(pending.at("requestId").as_string());
  // An approval without the confirmation is refused but leaves the request waiting, which is why
  // the next call can approve it under the same id.
  EXPECT_EQ(error_of(engine, "ApprovePairing",
                     R"({"requestId":")" + request + R"(","scopes":["observe"]})"),
            "confirm that the other device shows this computer's key before approving");
  auto approved =
      engine.value("ApprovePairing", R"({"requestId":")" + request +
                                         R"(","scopes":["observe"],"fingerprintConfirmed":true})");
  const std::string device_id(approved.at("device").at("id").as_string());
  auto result = pairing.receive();
  ASSERT_TRUE(result) << result.error();
  // deviceId here is the host's own device id, not the id just given to the paired device. The
  // whole text is compared, so the order of the members is pinned too.
  EXPECT_EQ(*result, R"({"status":"approved","deviceId":")" + engine.process().device_id() +
                         R"(","hostName":"Studio Mac","grantedScopes":["observe"]})");
  // The pairing connection ends with its result. To make calls the device connects again and
  // resumes with its key, as below.
  EXPECT_EQ(ending(pairing.read_raw()), "closed");
  const std::string file = app::testing::read_file(remote / "paired-devices.json");
  EXPECT_NE(
      file.find("{\n  \"version\": 1,\n  \"devices\": [\n    {\n      \"id\": \"" + device_id),
      std::string::npos)
      << file;

  LinkDevice device(port);
  ASSERT_TRUE(device.resume(device_key, identity.public_key));
  // The host sends an echo frame back unchanged. The tests use it to see that a session has been
  // admitted and is being served.
  device.send(R"({"remote":"echo"})");
  EXPECT_EQ(device.receive().value_or(""), R"({"remote":"echo"})");
  // Sends one request and takes the next frame as its reply. That holds only while no stream is
  // open on this link, since a stream's item could arrive in between, so it is not used after
  // WatchChats starts below. A missing reply becomes an empty object.
  auto call = [&](std::uint64_t id, const std::string& method, const std::string& params) {
    device.send(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" +
                params + "}");
    return json::parse(device.receive().value_or("{}"));
  };
  // When a call unexpectedly succeeds this returns the whole frame, so the search for the refusal
  // text finds nothing and the expectation fails.
  auto err = [&](std::uint64_t id, const std::string& method, const std::string& params) {
    auto frame = call(id, method, params);
    return frame.as_object().contains("err") ? compact(frame.at("err")) : compact(frame);
  };
  EXPECT_NE(err(1, "QueueMessage", R"({"chatId":"c1"})")
                .find("forbidden: QueueMessage needs the drive scope"),
            std::string::npos);
  EXPECT_NE(
      err(2, "Mutate", R"({"op":"deleteChat"})").find("forbidden: Mutate needs the drive scope"),
      std::string::npos);
  EXPECT_NE(err(3, "SetRemoteAccess", R"({"enabled":false})")
                .find("forbidden: SetRemoteAccess is not available to paired devices"),
            std::string::npos);
  // Method names are matched with their case: "engineInfo" is refused, while "EngineInfo" is
  // served two calls later.
  EXPECT_NE(
      err(4, "engineInfo", "null").find("forbidden: engineInfo is not available to paired devices"),
      std::string::npos);
  // Forwarding has a refusal of its own: it is the targetDeviceId that turns this call down.
  EXPECT_NE(err(5, "ListRepos", R"({"targetDeviceId":"elsewhere"})")
                .find("forbidden: paired devices can't forward calls to other devices"),
            std::string::npos);
  auto info = call(6, "EngineInfo", "null");
  EXPECT_TRUE(info.as_object().contains("ok")) << compact(info);

  // The change applies to the session already open, with no reconnect. With drive granted, the
  // same deleteChat that was refused for want of drive gets further and is refused for want of
  // admin.
  engine.value("UpdatePairedDevice",
               R"({"deviceId":")" + device_id + R"(","scopes":["observe","drive"]})");
  EXPECT_NE(err(7, "Mutate", R"({"op":"deleteChat"})")
                .find("forbidden: Mutate deleteChat needs the admin scope"),
            std::string::npos);
  EXPECT_NE(err(8, "Mutate", R"({"op":"setChatHost"})")
                .find("forbidden: Mutate setChatHost is not available to paired devices"),
            std::string::npos);
  // Drive allows createChat in general, so it is the cloud flag in the params that decides this
  // refusal.
  EXPECT_NE(err(9, "Mutate", R"({"op":"createChat","cloud":true})")
                .find("forbidden: paired devices can't start Cloud sessions"),
            std::string::npos);

  // A long method name and chat id are logged and audited cut at a character boundary at or
  // before byte 128: here a two-byte character that would end at byte 129.
  const std::string long_name = std::string(127, 'm') + "\u00e9";
  const std::string long_chat = std::string(127, 'c') + "\u00e9" + std::string(1000, 'c');
  EXPECT_NE(err(30, long_name, R"({"chatId":")" + long_chat + "\"}").find("forbidden: "),
            std::string::npos);
  // The log line can appear a moment after the reply, hence the polling. Having " denied="
  // directly after the 127 letters shows that the two-byte character was dropped whole, not cut in
  // half.
  EXPECT_TRUE(eventually([&] {
    return engine.logged("remote: call denied device=" + device_id +
                         " method=" + std::string(127, 'm') + " denied=");
  }));

  // Naming a program to start is running a program: it needs the terminal scope too.
  engine.value("Mutate", R"({"op":"createChat","chatId":"c-run","deviceId":")" +
                             engine.process().device_id() +
                             R"(","config":{"harness":"mock","sandbox":"read-only"}})");
  // Left without its closing brace, so that run can append the mcp member or nothing. The three
  // braces at the end of run then close request, command and params.
  const std::string run_request = R"({"prompt":"hi","cwd":"~","sandbox":"read-only")";
  const std::string mcp = R"(,"mcp":{"name":"x","command":"/bin/true","args":[]})";
  // Each call builds a new messageId, so a later run is a new message and not a repeat of an
  // earlier one.
  auto run = [&](const std::string& with) {
    return R"({"chatId":"c-run","command":{"kind":"run","messageId":"m-)" + util::new_uuid() +
           R"(","request":)" + run_request + with + "}}}";
  };
  EXPECT_NE(
      err(20, "QueueCommand", run(mcp)).find("forbidden: QueueCommand needs the terminal scope"),
      std::string::npos);
  // The same request without the mcp member passes with observe and drive, so the refusal just
  // before came from the command it named.
  EXPECT_TRUE(call(22, "QueueCommand", run("")).as_object().contains("ok"));
  engine.value("UpdatePairedDevice",
               R"({"deviceId":")" + device_id + R"(","scopes":["observe","drive","terminal"]})");
  EXPECT_TRUE(call(23, "QueueCommand", run(mcp)).as_object().contains("ok"));
  // Takes the terminal scope away again, so the rest of the walk runs with observe and drive.
  engine.value("UpdatePairedDevice",
               R"({"deviceId":")" + device_id + R"(","scopes":["observe","drive"]})");

  // A 300 KB request crosses in full fragments.
  const std::string big =
      R"({"id":10,"method":"EngineInfo","params":{"pad":")" + std::string(300000, 'p') + R"("}})";
  // send returns the sizes of the encrypted messages it wrote. A Noise message is at most 65535
  // bytes, of which 65518 carry text here. Four full ones hold 262072 bytes, so 300000 bytes of
  // padding and the JSON around them need a fifth, partly filled.
  const auto sizes = device.send(big);
  EXPECT_EQ(sizes.size(), 5u);
  EXPECT_EQ(sizes.front(), 65535u);
  EXPECT_TRUE(json::parse(device.receive().value_or("{}")).as_object().contains("ok"));

  // A stream item larger than one fragment's room reaches the device in full fragments too.
  for (int i = 0; i < 300; ++i) {
    engine.value("Mutate", R"({"op":"createChat","chatId":"big-)" + std::to_string(i) +
                               R"(","deviceId":")" + engine.process().device_id() + "\"}");
  }
  device.send(R"({"id":11,"method":"WatchChats","params":null})");
  std::vector<std::size_t> item_sizes;
  const auto item = device.receive(&item_sizes);
  ASSERT_TRUE(item) << item.error();
  // Guards the test itself: a list that fits into one fragment would say nothing about splitting.
  ASSERT_GT(item->size(), 65518u);
  ASSERT_GE(item_sizes.size(), 2u);
  EXPECT_EQ(item_sizes.front(), 65535u);
  // 300 created in the loop plus c-run. The createChat and deleteChat calls refused to the device
  // left no mark on the count.
  EXPECT_EQ(json::parse(*item).at("item").as_array().size(), 301u);  // and the run's chat

  auto listed = engine.value("ListPairedDevices", "null").at("devices").as_array();
  ASSERT_EQ(listed.size(), 1u);
  // One resumed session is open; the pairing connection, closed after its result, is not counted.
  EXPECT_EQ(compact(listed[0].at("connections")), compact(json::value(1)));
  EXPECT_EQ(compact(listed[0].at("fingerprint")),
            compact(json::value(pending.at("clientFingerprint"))));
  auto presence = engine.first("WatchRemotePresence", "null");
  ASSERT_TRUE(presence);
  EXPECT_EQ(compact(presence->at("devices").as_array()[0].at("connections")),
            compact(json::value(1)));

  auto audit = engine.value("ListRemoteAudit", R"({"deviceId":")" + device_id + "\"}")
                   .at("entries")
                   .as_array();
  ASSERT_FALSE(audit.empty());
  // Newest first: the last call over the link was the chat list.
  EXPECT_EQ(compact(audit.front().at("method")), compact(json::value("WatchChats")));
  EXPECT_TRUE(std::ranges::any_of(
      audit, [](const json::value& e) { return e.at("method") == "EngineInfo"; }));
  // The audit entry must hold both values cut to 127 bytes. The contains check comes first because
  // at() throws on an entry that has no chatId.
  EXPECT_TRUE(std::ranges::any_of(audit, [](const json::value& e) {
    return e.as_object().contains("chatId") &&
           e.at("method") == json::value(std::string(127, 'm')) &&
           e.at("chatId") == json::value(std::string(127, 'c'));
  }));
  bool denied_with_chat = false;
  for (const auto& e : audit) {
    if (e.as_object().contains("chatId") && e.at("outcome") == "denied") denied_with_chat = true;
  }
  EXPECT_TRUE(denied_with_chat);
  // The oldest entry is the pairing itself, and its detail keeps the scopes granted then,
  // untouched by the later changes.
  EXPECT_EQ(compact(audit.back().at("event")), compact(json::value("paired")));
  EXPECT_EQ(compact(audit.back().at("detail")), compact(json::value("observe")));
  struct stat st {};
  ASSERT_TRUE(eventually([&] { return ::stat((remote / "audit.jsonl").c_str(), &st) == 0; }));
  // The mask keeps the permission bits and drops the file type, so this says the owner alone may
  // read or write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(compact(engine.value("RevokePairedDevice", R"({"deviceId":")" + device_id + "\"}")),
            R"({"ok":true})");
  // Items of the chat list the device still watches may come first: the run's chat changes
  // when its turn ends.
  std::string notice;
  // Skips a limited number of items from stream 11. Any other frame ends the loop and is then
  // compared with the revocation notice, so an unexpected one still fails the test.
  for (int i = 0; i < 10; ++i) {
    notice = device.receive().value_or("");
    if (!notice.starts_with(R"({"id":11,"item":)")) break;
  }
  EXPECT_EQ(notice, R"({"remote":"revoked"})");
  // The notice comes before the close, so the device can tell a revocation from a lost connection.
  EXPECT_EQ(ending(device.read_raw()), "closed");
  LinkDevice again(port);
  EXPECT_FALSE(again.resume(device_key, identity.public_key));
  // The record stays in the list, marked revoked, yet a second revocation treats the device as
  // unknown.
  EXPECT_EQ(error_of(engine, "RevokePairedDevice", R"({"deviceId":")" + device_id + "\"}"),
            "no such paired device");
  EXPECT_EQ(
      compact(engine.value("ListPairedDevices", "null").at("devices").as_array()[0].at("revoked")),
      compact(json::value(true)));

  auto off = engine.value("SetRemoteAccess", R"({"enabled":false})");
  EXPECT_EQ(compact(off.at("listening")), compact(json::value(false)));
  EXPECT_EQ(compact(off.at("addresses")), "[]");
  EXPECT_FALSE(off.as_object().contains("error"));
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket probe(io);
  boost::system::error_code ec;
  // The status could say it is off while the socket still listened, so a plain TCP connect checks
  // it. Any connect error will do.
  probe.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
}

// The link carries a 32-byte secret in s, which keys the handshake in place of the typed code.
TEST(RemoteHost, PairingByLinkSuggestsOnlyWhatMayBeSuggestedAndCanBeRejected) {
  TempDir dir;
  Engine engine(dir, host_env());
  const std::uint16_t port = free_port();
  enable(engine, port);
  auto offer = engine.value("BeginPairing", "null");
  const std::string uri(offer.at("uri").as_string());
  const Key32 secret = *remote_link::key_from(*util::base64url_decode(query_value(uri, "s")));
  LinkDevice device(port);
  ASSERT_TRUE(device.pair(Key32{5}, PairVia::qr, remote_link::pairing::psk_for_link(secret)));
  device.send(
      R"({"name":"Tab","platform":"macos","appVersion":"2","requestedScopes":["terminal","admin","observe"]})");
  auto pending = wait_host_pending(engine);
  // terminal and admin were asked for but are left out of the suggestion; of the three requested
  // scopes only observe remains.
  EXPECT_EQ(compact(pending.at("suggestedScopes")), R"(["observe"])");
  EXPECT_EQ(compact(pending.at("confirmFingerprint")), compact(json::value(false)));
  // Pings while the request waits are answered and leave it waiting.
  ASSERT_TRUE(device.ping_and_read_pong("are you there"));
  // An empty payload is a valid ping too and must not be taken for the device speaking, which
  // would withdraw the request.
  ASSERT_TRUE(device.ping_and_read_pong(""));
  engine.value("RejectPairing",
               R"({"requestId":")" + std::string(pending.at("requestId").as_string()) + "\"}");
  // A rejected device is told so over the encrypted link, unlike a peer that fails its handshake,
  // which just sees the connection close.
  EXPECT_EQ(device.receive().value_or(""), R"({"status":"rejected"})");
  auto audit = engine.value("ListRemoteAudit", "null").at("entries").as_array();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(compact(audit.front().at("event")), compact(json::value("pairingRejected")));
  EXPECT_EQ(compact(audit.front().at("detail")), compact(json::value("Tab")));
}

// A device that speaks or leaves while its request waits withdraws the request: no result is
// sent, and the request leaves the published pairing state.
TEST(RemoteHost, ADeviceThatSpeaksOrLeavesWhileItsRequestWaitsWithdrawsIt) {
  TempDir dir;
  Engine engine(dir, host_env());
  const std::uint16_t port = free_port();
  enable(engine, port);
  // Both ways run against one engine, so the second pass also shows that a new offer can be made
  // and claimed after a request was withdrawn.
  for (const bool speaks : {true, false}) {
    SCOPED_TRACE(speaks ? "speaks" : "leaves");
    auto offer = engine.value("BeginPairing", "null");
    const std::string uri(offer.at("uri").as_string());
    const Key32 secret = *remote_link::key_from(*util::base64url_decode(query_value(uri, "s")));
    LinkDevice device(port);
    ASSERT_TRUE(device.pair(Key32{7}, PairVia::qr, remote_link::pairing::psk_for_link(secret)));
    device.send(R"({"name":"Tab","platform":"ios","appVersion":"2"})");
    auto pending = wait_host_pending(engine);
    const std::string request(pending.at("requestId").as_string());
    if (speaks) {
      // A second message before the decision ends the connection. The read must see the close with
      // no result before it.
      device.send(R"({"name":"again"})");
      EXPECT_EQ(ending(device.read_raw()), "closed");
    } else {
      device.close();
    }
    // The host notices the close on its own time, so the published state is polled until the
    // request is gone.
    EXPECT_TRUE(eventually([&] {
      auto item = engine.first("WatchPairingRequests", "null");
      return item && item->at("pending").is_null();
    }));
    // The withdrawn id must fail exactly like an id that never existed. Comparing two errors keeps
    // the wording of the message out of this test.
    EXPECT_EQ(error_of(engine, "RejectPairing", R"({"requestId":")" + request + "\"}"),
              error_of(engine, "RejectPairing", R"({"requestId":"no-such-request"})"));
    auto audit = engine.value("ListRemoteAudit", "null").at("entries").as_array();
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(compact(audit.front().at("event")), compact(json::value("pairingAbandoned")));
  }
}

// A request whose handshake was keyed by an offer that a newer one replaced: refused as claimed
// ("rejected") while another device's request holds the newer offer, as gone ("expired") while
// the newer offer is still open.
TEST(RemoteHost, ARequestForAReplacedOfferIsAnsweredByTheNewerOffersState) {
  TempDir dir;
  Engine engine(dir, host_env());
  const std::uint16_t port = free_port();
  enable(engine, port);
  auto psk_of = [](const json::value& offer) {
    return remote_link::pairing::psk_for_code(
        code_value(std::string(offer.at("code").as_string())));
  };
  const std::string request = R"({"name":"Late","platform":"ios","appVersion":"1"})";

  LinkDevice late(port);
  // The handshake finishes while its offer is current, but the request is held back until a newer
  // offer has replaced it.
  ASSERT_TRUE(late.pair(Key32{7}, PairVia::code, psk_of(engine.value("BeginPairing", "null"))));
  LinkDevice claimer(port);
  ASSERT_TRUE(claimer.pair(Key32{8}, PairVia::code, psk_of(engine.value("BeginPairing", "null"))));
  claimer.send(R"({"name":"Claimer","platform":"ios","appVersion":"1"})");
  // Waiting until Claimer's request is published matters: had late spoken while the newer offer
  // was still unclaimed, its answer would be "expired", as in the second half.
  EXPECT_EQ(compact(wait_host_pending(engine).at("name")), R"("Claimer")");
  late.send(request);
  EXPECT_EQ(late.receive().value_or(""), R"({"status":"rejected"})");

  LinkDevice stale(port);
  ASSERT_TRUE(stale.pair(Key32{9}, PairVia::code, psk_of(engine.value("BeginPairing", "null"))));
  // Replaces the offer that stale used and leaves the new one unclaimed, which is the other state
  // to test.
  engine.value("BeginPairing", "null");
  stale.send(request);
  EXPECT_EQ(stale.receive().value_or(""), R"({"status":"expired"})");
}

TEST(RemoteHost, RefusedPeersGetNothingAndRepeatedFailuresBlockTheAddress) {
  TempDir dir;
  Engine engine(dir, host_env());
  const std::uint16_t port = free_port();
  enable(engine, port);
  LinkDevice wrong_path(port, "/other");
  // Another path is turned away at the WebSocket upgrade, before any handshake starts.
  EXPECT_TRUE(wrong_path.upgrade_error());
  {
    LinkDevice bad(port);
    bad.send_text("not a prelude");
    EXPECT_EQ(ending(bad.read_raw()), "closed");
  }
  {
    LinkDevice unknown(port);
    // The right host key, read from the link's k, is not enough to resume: the device's own key
    // must be paired. The BeginPairing made here also leaves an offer open, which the wrong code
    // below is tried against.
    const Key32 host_key = *remote_link::key_from(*util::base64url_decode(
        query_value(std::string(engine.value("BeginPairing", "null").at("uri").as_string()), "k")));
    EXPECT_FALSE(unknown.resume(Key32{77}, host_key));
  }
  {
    LinkDevice wrong_code(port);
    // With an offer open, pair reports success on the device's side even for a wrong code; the
    // refusal shows as a close on the next read.
    EXPECT_TRUE(
        wrong_code.pair(Key32{6}, PairVia::code, remote_link::pairing::psk_for_code(12345)));
    EXPECT_EQ(ending(wrong_code.read_raw()), "closed");
  }
  {
    LinkDevice fifth(port);
    fifth.send_text(R"({"v":2,"mode":"resume"})");
    EXPECT_EQ(ending(fifth.read_raw()), "closed");
  }
  // The block is recorded after the device has seen its connection close, so the audit log is
  // polled for it.
  ASSERT_TRUE(eventually([&] {
    auto audit = engine.value("ListRemoteAudit", "null").at("entries").as_array();
    return !audit.empty() && audit.front().at("event") == "blocked";
  }));
  auto audit = engine.value("ListRemoteAudit", "null").at("entries").as_array();
  EXPECT_EQ(compact(audit.front().at("address")), compact(json::value("127.0.0.1")));
  LinkDevice blocked(port);
  EXPECT_TRUE(blocked.upgrade_error());
  LinkDevice other(port, "/link", "127.0.0.2");
  EXPECT_FALSE(other.upgrade_error()) << other.upgrade_error().message();
}

// Two restarts on one data directory: the first must bring back the port, key and devices, the
// second meets a device file it can't read.
TEST(RemoteHost, AfterARestartTheSamePortKeyAndDevicesServe) {
  TempDir dir;
  const std::uint16_t port = free_port();
  std::string fingerprint;
  Paired paired;
  {
    Engine engine(dir, host_env());
    fingerprint = std::string(enable(engine, port).at("fingerprint").as_string());
    paired = pair_by_code(engine, port, 9, R"(["observe"])");
    // The engine has to be down before the next one starts, since both use the same port and data
    // directory.
    ASSERT_TRUE(engine.stop()) << engine.process().child().err();
  }
  Engine engine(dir, host_env());
  // No SetRemoteAccess call is made on this engine, so a listening host here comes from the saved
  // settings alone.
  auto status = engine.value("RemoteStatus", "null");
  EXPECT_EQ(compact(status.at("listening")), compact(json::value(true)));
  EXPECT_EQ(compact(status.at("port")), compact(json::value(port)));
  EXPECT_EQ(compact(status.at("fingerprint")), compact(json::value(fingerprint)));
  LinkDevice device(port);
  auto host_key = remote_link::identity::load_existing(engine.process().data_dir());
  ASSERT_TRUE(host_key);
  ASSERT_TRUE(device.resume(paired.key, host_key->public_key));
  device.send(R"({"id":1,"method":"EngineInfo","params":null})");
  EXPECT_TRUE(json::parse(device.receive().value_or("{}")).as_object().contains("ok"));
  // A device file of a newer version keeps the host from opening and is left as it is.
  const fs::path file = engine.process().data_dir() / "remote" / "paired-devices.json";
  // Stopped before the file is replaced, so that a running engine can't write its own version over
  // it.
  ASSERT_TRUE(engine.stop());
  std::ofstream(file) << R"({"version": 2, "devices": []})";
  Engine newer(dir, host_env());
  EXPECT_EQ(error_of(newer, "ListPairedDevices", "null"),
            "io: " + file.string() + ": unknown version 2");
  // The setting stays on although the host could not open, and the file is compared byte for byte
  // to show that it was not rewritten.
  EXPECT_EQ(compact(newer.value("RemoteStatus", "null").at("enabled")), compact(json::value(true)));
  EXPECT_EQ(app::testing::read_file(file), R"({"version": 2, "devices": []})");
}

// The same seed gives the same key, so the second pairing finds the existing device, keeps its id
// and replaces its scopes while an earlier session is still open.
TEST(RemoteHost, PairingAKeyAgainNarrowsTheScopesOfItsOpenSession) {
  TempDir dir;
  Engine engine(dir, host_env());
  const std::uint16_t port = free_port();
  enable(engine, port);
  const Paired first = pair_by_code(engine, port, 3, R"(["observe","drive"])");
  auto host = remote_link::identity::load_existing(engine.process().data_dir());
  ASSERT_TRUE(host);
  LinkDevice device(port);
  ASSERT_TRUE(device.resume(first.key, host->public_key));
  device.send(R"({"remote":"echo"})");
  // The echo proves that the session was admitted before the second pairing, so the refusal below
  // really comes from an open session.
  ASSERT_EQ(device.receive().value_or(""), R"({"remote":"echo"})");
  const Paired again = pair_by_code(engine, port, 3, R"(["observe"])");
  EXPECT_EQ(again.device_id, first.device_id);
  // Sent on the session opened under observe and drive, without reconnecting: the scopes are those
  // of now, not those at the time it resumed.
  device.send(R"({"id":1,"method":"QueueMessage","params":{"chatId":"c"}})");
  EXPECT_NE(device.receive().value_or("").find("forbidden: QueueMessage needs the drive scope"),
            std::string::npos);
}

TEST(RemoteHost, TenWrongCodesWithdrawTheOfferAndABlockStaysWithItsAddress) {
  TempDir dir;
  Engine engine(dir, host_env());
  const std::uint16_t port = free_port();
  enable(engine, port);
  auto offer = engine.value("BeginPairing", "null");
  const std::uint64_t code = code_value(std::string(offer.at("code").as_string()));
  // Two wrong codes from each of five addresses: none of them is blocked.
  for (int i = 0; i < 10; ++i) {
    LinkDevice wrong(port, "/link", "127.0.0." + std::to_string(2 + i / 2));
    // Flipping the lowest bit gives a code that is certain to differ from the real one.
    ASSERT_TRUE(wrong.pair(Key32{8}, PairVia::code, remote_link::pairing::psk_for_code(code ^ 1)));
    EXPECT_EQ(ending(wrong.read_raw()), "closed");
  }
  ASSERT_TRUE(eventually(
      [&] { return engine.logged("pairing offer cancelled after repeated failed handshakes"); }));
  // A source address not used so far, so that the failure with the right code comes from the
  // withdrawn offer and not from a block.
  LinkDevice right(port, "/link", "127.0.0.9");
  EXPECT_FALSE(right.pair(Key32{8}, PairVia::code, remote_link::pairing::psk_for_code(code)));
}

// A device keeps at most four sessions (a fifth closes its oldest), and the host at most
// sixteen in all: a seventeenth is closed once its handshake is done, before any reply. Every
// session connects from an address of its own, so no per-address limit is involved.
TEST(RemoteHost, FourSessionsPerDeviceAndSixteenInAll) {
  TempDir dir;
  Engine engine(dir, host_env());
  const std::uint16_t port = free_port();
  enable(engine, port);
  const fs::path remote = engine.process().data_dir() / "remote";
  const auto host_key = remote_link::identity::public_key(
                            *remote_link::key_from(*util::from_hex(
                                app::testing::read_file(remote / "identity.key").substr(0, 64))))
                            .public_key;
  // Five devices: the first opens five sessions and keeps four, the next three add four each to
  // make 4 + 12 = 16, and the last one tries for the seventeenth.
  std::vector<Paired> devices;
  // X25519 clears the low three bits of a private key's first byte: seeds a multiple of 8 apart.
  for (std::uint8_t seed = 8; seed <= 40; seed += 8)
    devices.push_back(pair_by_code(engine, port, seed, R"(["observe"])"));

  int next_source = 10;
  // Returns the link on the heap so that the caller can store it and keep the session open; a link
  // that was let go would free its place and spoil the counts.
  auto resume = [&](const Paired& d) {
    auto link =
        std::make_unique<LinkDevice>(port, "/link", "127.0.0." + std::to_string(next_source++));
    EXPECT_TRUE(link->resume(d.key, host_key));
    return link;
  };
  // A finished handshake does not prove admission, as the seventeenth session shows. An answered
  // echo does, so each session is echoed before the next one is opened.
  auto echoes = [](LinkDevice& link) {
    link.send(R"({"remote":"echo"})");
    return link.receive().value_or("") == R"({"remote":"echo"})";
  };
  // Gives -1 for a device that is not listed, so that it can't pass for one with no connections.
  auto connections = [&](const std::string& id) {
    auto list = engine.value("ListPairedDevices", "null");
    for (const auto& d : list.at("devices").as_array())
      if (d.at("id") == json::value(id)) return d.at("connections").as_int64();
    return std::int64_t{-1};
  };

  std::vector<std::unique_ptr<LinkDevice>> first;
  for (int i = 0; i < 4; ++i) {
    first.push_back(resume(devices[0]));
    ASSERT_TRUE(echoes(*first.back()));
  }
  auto fifth = resume(devices[0]);
  ASSERT_TRUE(echoes(*fifth));
  // The oldest session made room, and the next oldest goes on answering.
  EXPECT_EQ(ending(first[0]->read_raw()), "closed");
  EXPECT_TRUE(echoes(*first[1]));
  // The count may drop a moment after the device sees the close, hence the polling.
  EXPECT_TRUE(eventually([&] { return connections(devices[0].device_id) == 4; }));

  std::vector<std::unique_ptr<LinkDevice>> others;
  for (int d = 1; d <= 3; ++d) {
    for (int i = 0; i < 4; ++i) {
      others.push_back(resume(devices[d]));
      ASSERT_TRUE(echoes(*others.back())) << "device " << d << " session " << i;
    }
  }
  // Its device has no other session, so the limit met here is the host's total and not the limit
  // per device.
  auto seventeenth = resume(devices[4]);
  seventeenth->send(R"({"remote":"echo"})");
  EXPECT_EQ(ending(seventeenth->receive()), "closed");
  EXPECT_EQ(connections(devices[4].device_id), 0);
  // Every session that was admitted still answers.
  EXPECT_TRUE(echoes(*fifth));
  EXPECT_TRUE(echoes(*others.back()));
}

// The device completes the Noise handshake but sends nothing afterwards. Until its first message
// it is still under the handshake deadline, and once dropped it leaves no connection in the list.
TEST(RemoteHost, ADeviceSilentAfterItsHandshakeIsDropped) {
  TempDir dir;
  Engine engine(dir, host_env());
  const std::uint16_t port = free_port();
  enable(engine, port);
  const Paired paired = pair_by_code(engine, port, 4, R"(["observe"])");
  LinkDevice device(port);
  ASSERT_TRUE(resume_paired(engine, device, paired));
  // Nothing is sent: the host ends the connection at its handshake deadline.
  EXPECT_EQ(ending(device.read_raw()), "closed");
  EXPECT_TRUE(
      engine.value("ListPairedDevices", "null").at("devices").as_array()[0].at("connections") == 0);
}

// Connections from `sources` that each upgrade to /link and then say nothing, `per_source` from
// each address, coming back as soon as the host drops them; each on a thread of its own.
class SilentHolders {
 public:
  SilentHolders(std::uint16_t port, const std::vector<std::string>& sources, int per_source) {
    // Each thread captures its own copy of source and port. A reference would dangle, as the
    // caller's vector may be a temporary that is gone when the constructor returns.
    for (const auto& source : sources)
      for (int i = 0; i < per_source; ++i) threads_.emplace_back([=, this] { hold(port, source); });
  }
  // Joining here is required: destroying a std::thread that is still joinable ends the program,
  // and the threads use the members below.
  ~SilentHolders() { stop(); }
  void stop() {
    // May be called twice, by the test and again by the destructor, since joined threads are
    // skipped. A thread looks at the flag between connections, so this waits until the read in
    // progress ends.
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  // Counts upgrades since the start, returning connections included, not those open now.
  std::size_t upgraded() const { return upgraded_; }
  // How long each upgraded connection stayed silent before the host closed it.
  std::vector<std::chrono::steady_clock::duration> silences() const {
    // Returns a copy made under the lock, because the threads go on appending while the test
    // reads.
    std::lock_guard lock(mutex_);
    return silences_;
  }

 private:
  void hold(std::uint16_t port, const std::string& source) {
    while (!stop_) {
      // Stays empty when the constructor throws, so a failed connect and a refused upgrade are
      // handled alike below.
      std::optional<LinkDevice> link;
      try {
        link.emplace(port, "/link", source);
      } catch (const boost::system::system_error&) {
      }
      if (!link || link->upgrade_error()) {
        // Refused at the door: come back a moment later.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      // Counted before the silent read starts, so the test can see the slots being taken while the
      // connections are still held.
      ++upgraded_;
      const auto since = std::chrono::steady_clock::now();
      // Its receive timeout is past the handshake deadline's end, so that only the host's close
      // ends the read.
      (void)link->read_raw();
      std::lock_guard lock(mutex_);
      silences_.push_back(std::chrono::steady_clock::now() - since);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> upgraded_{0};
  // Guards silences_; mutable so that the const reader can lock it. The flag and the counter are
  // atomic and need no lock.
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::duration> silences_;
  std::vector<std::thread> threads_;
};

// Twelve connections from three addresses upgrade and say nothing, enough to keep every
// handshake slot, and come back whenever they are dropped: a paired device still gets through,
// and a silent one is dropped long before the handshake's deadline.
TEST(RemoteHost, SilentHoldersOfTheHandshakeSlotsDoNotKeepAPairedDeviceOut) {
  TempDir dir;
  Engine engine(dir, host_env());
  const std::uint16_t port = free_port();
  enable(engine, port);
  // Paired before the holders start, since pairing needs a handshake slot of its own.
  const Paired paired = pair_by_code(engine, port, 4, R"(["observe"])");
  SilentHolders holders(port, {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, 4);
  ASSERT_TRUE(
      eventually([&] { return holders.upgraded() >= link_host::ConnectionSlots::kHandshakes; }));

  std::unique_ptr<LinkDevice> device;
  // Each attempt makes a new connection. A refused upgrade, a failed handshake or a connection
  // closed midway all mean trying again, for up to 120 seconds, and the attempt that succeeds
  // leaves its link in device.
  ASSERT_TRUE(eventually(
      [&] {
        device = std::make_unique<LinkDevice>(port);
        if (device->upgrade_error()) return false;
        try {
          return resume_paired(engine, *device, paired);
        } catch (const std::exception&) {
          return false;  // closed under it: the slots were full
        }
      },
      std::chrono::seconds(120)));
  device->send(R"({"remote":"echo"})");
  EXPECT_EQ(device->receive().value_or(""), R"({"remote":"echo"})");

  // Taken while the holders still run. The emptiness check must come first, since max_element on
  // an empty range gives an iterator that may not be dereferenced.
  const auto silences = holders.silences();
  ASSERT_FALSE(silences.empty());
  // Compared with the deadline that a lone silent connection is allowed to run to: when slots are
  // short, the host drops silent ones sooner.
  EXPECT_LT(*std::max_element(silences.begin(), silences.end()), link_host::kHandshakeDeadline);
  holders.stop();
  // The paired device still holds its one session, and the silent connections never counted
  // towards it.
  EXPECT_TRUE(eventually([&] {
    return engine.value("ListPairedDevices", "null")
               .at("devices")
               .as_array()[0]
               .at("connections") == 1;
  }));
}

// A paired device's open streams are bounded across all its sessions: past the bound a stream
// is refused with the bound's error, the streams it holds go on, and a cancelled one gives its
// place back.
TEST(RemoteHost, ADevicesOpenStreamsAreBoundedAcrossItsSessions) {
  TempDir dir;
  Engine engine(dir, host_env());
  const std::uint16_t port = free_port();
  enable(engine, port);
  const Paired paired = pair_by_code(engine, port, 48, R"(["observe"])");
  auto host = remote_link::identity::load_existing(engine.process().data_dir());
  ASSERT_TRUE(host);
  LinkDevice first(port, "/link", "127.0.0.21");
  LinkDevice second(port, "/link", "127.0.0.22");
  ASSERT_TRUE(first.resume(paired.key, host->public_key));
  ASSERT_TRUE(second.resume(paired.key, host->public_key));
  auto watch = [](LinkDevice& link, std::size_t id) {
    link.send(R"({"id":)" + std::to_string(id) + R"(,"method":"WatchChats","params":null})");
  };
  // The first frame of a call: "item" for a stream that started, "err" for a refused one.
  auto answer = [](LinkDevice& link, std::size_t id) -> std::string {
    auto text = link.receive();
    if (!text) return text.error();
    const json::object frame = json::parse(*text).as_object();
    EXPECT_EQ(compact(frame.at("id")), std::to_string(id));
    if (frame.contains("item")) return "item";
    if (frame.contains("err")) return std::string(frame.at("err").as_string());
    return *text;
  };
  for (std::size_t id = 1; id <= rpc::kMaxStreamsPerCredential; ++id) {
    // Odd ids go to the first session and even ids to the second, so the bound is reached by the
    // two together and not by either alone.
    LinkDevice& link = id % 2 == 1 ? first : second;
    watch(link, id);
    ASSERT_EQ(answer(link, id), "item") << id;
  }
  // Built from the engine's own error for this bound, so the test does not repeat its wording.
  const std::string refused = rpc::credential_bound_error(rpc::CredentialBound::Streams).display();
  std::size_t next = rpc::kMaxStreamsPerCredential + 1;
  // Both sessions must be refused, whichever of them holds more streams.
  for (LinkDevice* link : {&first, &second}) {
    watch(*link, next);
    EXPECT_EQ(answer(*link, next), refused);
    ++next;
  }
  // Other calls go on.
  second.send(R"({"id":9000,"method":"EngineInfo","params":null})");
  EXPECT_TRUE(json::parse(second.receive().value_or("{}")).as_object().contains("ok"));
  // The application's own connection is not held to the device's bound.
  EXPECT_TRUE(engine.first("WatchChats", "null"));

  // Must go out on the second session: id 2 is even, so its stream was opened there.
  second.send(R"({"id":2,"cancel":true})");
  bool replaced = false;
  // The test waits for no reply to the cancel, so the place may come back a little later. It keeps
  // asking with new ids, and until one is accepted each answer must be the bound's own refusal.
  for (int tries = 0; tries < 2000 && !replaced; ++tries, ++next) {
    watch(second, next);
    const std::string got = answer(second, next);
    replaced = got == "item";
    if (!replaced) {
      ASSERT_EQ(got, refused);
    }
  }
  EXPECT_TRUE(replaced);
}

// A paired device's session is served by the same connection loop as the application's door:
// lines nested far past a frame's bound are dropped or refused under their id, and the session
// goes on.
TEST(RemoteHost, DeepLinesFromADeviceAreRefusedAndItsSessionGoesOn) {
  TempDir dir;
  Engine engine(dir, host_env());
  const std::uint16_t port = free_port();
  enable(engine, port);
  const Paired paired = pair_by_code(engine, port, 49, R"(["observe"])");
  LinkDevice device(port);
  ASSERT_TRUE(resume_paired(engine, device, paired));
  std::uint64_t id = 1;
  for (std::size_t levels : {10'000u, 100'000u, 1'000'000u}) {
    // Neither this line nor the next carries an id, and neither gets a reply. The third is well
    // formed and names its id before the nesting, so it is refused under that id. One receive per
    // round is therefore enough: a reply to either of the first two would fail the id check.
    device.send(std::string(levels, '['));
    device.send(R"({"x":)" + std::string(levels, '['));
    device.send(R"({"id":)" + std::to_string(id) + R"(,"x":)" + std::string(levels, '[') +
                std::string(levels, ']') + "}");
    auto answer = device.receive();
    ASSERT_TRUE(answer) << answer.error();
    const json::value frame = json::parse(*answer);
    EXPECT_EQ(compact(frame.at("id")), std::to_string(id)) << *answer;
    EXPECT_TRUE(frame.at("err").as_string().starts_with("malformed frame: ")) << *answer;
    ++id;
  }
  // After a million levels the same session still serves an ordinary call, and the check after it
  // shows that the engine serves its own application too.
  device.send(R"({"id":99,"method":"EngineInfo","params":null})");
  auto info = device.receive();
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(json::parse(*info).as_object().contains("ok")) << *info;
  EXPECT_TRUE(engine.first("WatchChats", "null"));
}

// A device with the workspace scope has no git reach a transport the engine does not use: a clone
// source such as "fd::0" is refused as it arrives, and a repository whose own remote is one
// fetches to git's refusal, each answered at once.
TEST(RemoteHost, ADevicesCloneOrFetchOverAnotherTransportIsRefusedAtOnce) {
  TempDir dir;
  // Resolves symbolic links in the temporary directory's path, so that git and the engine are
  // given the same real path.
  const fs::path repo = fs::canonical(dir.path()) / "repo";
  fs::create_directories(repo);
  tests::git(repo, "init -q");
  // git reads fd::0 as a transport helper that talks over open descriptor 0, not as a host or a
  // path.
  tests::git(repo, "remote add origin fd::0");
  Engine engine(dir, host_env());
  const std::uint16_t port = free_port();
  enable(engine, port);
  const Paired paired = pair_by_code(engine, port, 50, R"(["observe","workspace"])");
  LinkDevice device(port);
  ASSERT_TRUE(resume_paired(engine, device, paired));
  // Quoted and escaped as a JSON string, so it can be pasted into the request as it is.
  const std::string repo_path = compact(json::value(repo.string()));
  // The two refusals come from different places: CloneRepo turns down the url as a bad parameter,
  // while FetchAll accepts the path and passes on git's own refusal of the repository's remote.
  const std::pair<std::string, std::string> calls[] = {
      {R"({"id":1,"method":"CloneRepo","params":{"url":"fd::0"}})", "bad params: invalid value"},
      {R"({"id":2,"method":"CloneRepo","params":{"url":"ext::sh -c true"}})",
       "bad params: invalid value"},
      {R"({"id":3,"method":"FetchAll","params":{"repoPath":)" + repo_path + "}}", "not allowed"},
  };
  for (const auto& [call, want] : calls) {
    device.send(call);
    auto answer = device.receive();
    ASSERT_TRUE(answer) << answer.error();
    const json::value frame = json::parse(*answer);
    ASSERT_TRUE(frame.as_object().contains("err")) << *answer;
    // Searched for and not compared whole, because git puts its own words around "not allowed".
    EXPECT_NE(std::string(frame.at("err").as_string()).find(want), std::string::npos) << *answer;
  }
}

}  // namespace
}  // namespace rovedizi

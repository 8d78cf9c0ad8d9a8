/*
 * Tests the pure pieces first (back-off, address order, row reading and merging, pairing input),
 * then a real peers state on a temporary folder. The Peers fixture owns the io_context, the folder
 * and the peers: make writes a host list and loads it, until turns the loop, and TearDown shuts
 * the peers down. The last test puts a scripted engine behind the dial. There fake_link joins
 * OtherEngine to a real client over in-memory queues, and the test steers it through watch senders
 * while it reads the published host list and mirror.
 */
#include "engine/devices/remote_peers/connection.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <fstream>

#include "engine/devices/remote_peers/handlers.h"
#include "engine/devices/remote_peers/pairing.h"
#include "remote/link/identity.h"
#include "rpc/bounded_queue.h"
#include "rpc/server.h"
#include "util/testing/run_until_done.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::remote_peers {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using remote_client::KnownHost;
using rpc::RpcClientError;
using rpc::RpcReply;

// Boost.JSON writes members in the order they were inserted, so the comparisons below check member
// order as well as values.
std::string compact(const json::value& v) {
  return json::serialize(v);
}

TEST(Backoff, DoublesToSixtyAndStays) {
  std::vector<long> waits;
  std::chrono::seconds d = kFirstBackoff;
  for (int i = 0; i < 9; ++i) {
    // Noted before the step, so the first entry is kFirstBackoff itself. The step after 32 would
    // be 64 and is cut to 60.
    waits.push_back(d.count());
    d = next_backoff(d);
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  // The 300 s wait is above the cap and must come back unchanged, not be pulled down to 60.
  EXPECT_EQ(next_backoff(kRefusedBackoff), kRefusedBackoff);
}

// Dials that fail by address as the table says; a missing entry answers.
struct FakeDials {
  std::map<std::string, LinkError> failures;
  std::vector<std::string> tried;
  // The dialer keeps a pointer to this object, so the FakeDials must outlive every dial made
  // through it.
  Dialer dialer() {
    // A lambda coroutine reads its captures from the closure object. dial_host holds the Dialer by
    // value in its frame, so the closure lasts until the dial is done.
    return [this](std::string address, remote_link::RemoteIdentity,
                  remote_link::Key32) -> asio::awaitable<std::expected<RemoteLink, LinkError>> {
      // Noted before the outcome is decided, so failed dials appear in the list too.
      tried.push_back(address);
      auto it = failures.find(address);
      if (it != failures.end()) co_return std::unexpected(it->second);
      auto ex = co_await asio::this_coro::executor;
      // The client and the last member stay null, since these cases look only at the address and
      // never use the link.
      co_return RemoteLink{
          nullptr,
          util::make_watch<std::optional<remote_link::CloseReason>>(ex, std::nullopt).receiver,
          nullptr};
    };
  }
};

// The address a dial came through, or the failure's text.
asio::awaitable<std::string> outcome_of(Dialer dialer, std::vector<std::string> stored,
                                        std::vector<std::string> nearby) {
  // The fake dialer ignores identity and key, so default values are enough here.
  auto dialling = dial_host(std::move(dialer), std::move(stored), std::move(nearby), {}, {});
  auto dialled = co_await std::move(dialling);
  co_return dialled ? dialled->address : dialled.error().display();
}

TEST(AddressChoice, StoredFirstThenNearbyOnlyWhenNothingAnswered) {
  // outcome is the address that answered or the failure's text; tried is the exact list of dials
  // in order, so a needless dial fails the case as well.
  struct Case {
    std::vector<std::string> stored, nearby;
    std::map<std::string, LinkError> failures;
    std::string outcome;
    std::vector<std::string> tried;
  };
  const LinkError timeout = LinkError::of(LinkError::Kind::Timeout);
  const LinkError refused = LinkError::websocket("Connection refused");
  const LinkError noise = LinkError::noise("decrypt error");
  // In order: no address at all keeps the initial error; b answers, so n is not tried; a and b are
  // unreachable, so n is; a noise error stops at a, leaving b and n untried; and nearby failures,
  // even a noise error, neither stop the nearby list nor replace the stored address's error.
  const Case cases[] = {
      {{}, {}, {}, "websocket: no address to dial", {}},
      {{"a", "b"}, {"n"}, {{"a", timeout}}, "b", {"a", "b"}},
      {{"a", "b"}, {"n"}, {{"a", timeout}, {"b", refused}}, "n", {"a", "b", "n"}},
      {{"a", "b"}, {"n"}, {{"a", noise}}, "noise: decrypt error", {"a"}},
      {{"a"},
       {"n", "m"},
       {{"a", refused}, {"n", noise}, {"m", timeout}},
       "websocket: Connection refused",
       {"a", "n", "m"}},
  };
  for (const auto& c : cases) {
    // A fresh loop and a fresh FakeDials for each case keep one case's dials out of the next one's
    // list.
    asio::io_context io;
    FakeDials dials{c.failures, {}};
    EXPECT_EQ(util::testing::run_until_done(io, outcome_of(dials.dialer(), c.stored, c.nearby)),
              c.outcome);
    EXPECT_EQ(dials.tried, c.tried);
  }
}

// A chat, space or session row with its required members, and `extra` members added.
std::string chat_row(std::string_view id, std::string_view device, std::string_view extra = "") {
  // `extra` is pasted in before the closing brace, so it has to begin with a comma.
  return std::string(R"({"id":")") + std::string(id) + R"(","deviceId":")" + std::string(device) +
         R"(","createdAt":"2026-01-02T03:04:05Z")" + std::string(extra) + "}";
}
// Unlike a chat row, a space row must have a path; one of the bad rows below leaves it out.
std::string space_row(std::string_view id, std::string_view device, std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(id) + R"(","deviceId":")" + std::string(device) +
         R"(","path":"/work","createdAt":"2026-01-02T03:04:05Z")" + std::string(extra) + "}";
}
// A session is keyed by chatId and carries status and updatedAt where the other two rows have id
// and createdAt.
std::string session_row(std::string_view chat, std::string_view device,
                        std::string_view extra = "") {
  return std::string(R"({"chatId":")") + std::string(chat) + R"(","deviceId":")" +
         std::string(device) + R"(","status":"idle","updatedAt":"2026-01-02T03:04:05Z")" +
         std::string(extra) + "}";
}

TEST(MirroredRows, OnlyTheComputersOwnRowsAreKept) {
  // c2 belongs to another device and sits between two rows of the host, so the result shows both
  // the filtering and the kept order.
  auto item = json::parse(
      "[" + chat_row("c1", "host") + "," + chat_row("c2", "else") + "," +
      chat_row("c3", "host", R"(,"title":null,"archived":true,"roomGen":3,"config":{})") + "]");
  auto kept = read_rows(Table::chats, item, "host");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  // The optional members come through unchanged, including the null title, which is not dropped.
  EXPECT_EQ(compact((*kept)[1]),
            chat_row("c3", "host", R"(,"title":null,"archived":true,"roomGen":3,"config":{})"));
  // A single object is not an array of rows, so the result is none and not an empty list.
  EXPECT_FALSE(read_rows(Table::sessions, json::parse(R"({"chatId":"c"})"), "host"));
  EXPECT_TRUE(
      read_rows(Table::sessions, json::parse("[" + session_row("c", "host") + "]"), "host"));
  EXPECT_TRUE(read_rows(Table::spaces, json::parse("[" + space_row("s", "host") + "]"), "host"));
  // Device rows have no deviceId, and this id is not "host"; the table is still read, because
  // read_rows does not filter devices.
  EXPECT_TRUE(read_rows(Table::devices,
                        json::parse(R"([{"id":"d","name":"D","platform":"linux"}])"), "host"));

  // One row that does not read as its table's row makes the whole item unreadable, whichever
  // device the row belongs to.
  struct Case {
    Table table;
    std::string bad_row;
  };
  // The bad rows lack a required member, hold a wrong type or go out of range. For example,
  // 4294967296 is one more than an unsigned 32-bit number can hold, and "asleep" is not an
  // accepted status. Rows of device "else" would be filtered out later, yet they still spoil the
  // item.
  const Case cases[] = {
      {Table::chats, R"({"id":1,"deviceId":"host","createdAt":"2026-01-02T03:04:05Z"})"},
      {Table::chats, R"({"id":"c9","deviceId":"else"})"},  // no createdAt
      {Table::chats, chat_row("c9", "else", R"(,"title":7)")},
      {Table::chats, chat_row("c9", "host", R"(,"archived":"no")")},
      {Table::chats, chat_row("c9", "host", R"(,"lastMessageAt":"yesterday")")},
      {Table::chats, chat_row("c9", "host", R"(,"roomGen":4294967296)")},
      {Table::chats, chat_row("c9", "host", R"(,"config":[])")},
      {Table::spaces, R"({"id":"s9","deviceId":"host","createdAt":"2026-01-02T03:04:05Z"})"},
      {Table::spaces, space_row("s9", "host", R"(,"gitDetected":1)")},
      {Table::sessions, R"({"chatId":"c9","deviceId":"host"})"},
      {Table::sessions,
       R"({"chatId":"c9","deviceId":"host","status":"asleep","updatedAt":"2026-01-02T03:04:05Z"})"},
      {Table::sessions, session_row("c9", "host", R"(,"runningSubagents":-1)")},
      {Table::devices, R"({"id":"d9","name":"D","platform":"linux","capabilities":"all"})"},
      {Table::devices, R"({"id":"d9","name":"D"})"},
      {Table::devices, R"({"id":"d9","name":"D","platform":"linux","lastSeenAt":5})"},
  };
  for (const Case& c : cases) {
    // A valid row of the same table goes first, so a reader that returned the rows read before the
    // bad one would fail here.
    std::string good;
    if (c.table == Table::chats) good = chat_row("c1", "host");
    if (c.table == Table::spaces) good = space_row("s1", "host");
    if (c.table == Table::sessions) good = session_row("c1", "host");
    if (c.table == Table::devices) good = R"({"id":"d1","name":"D","platform":"linux"})";
    EXPECT_FALSE(read_rows(c.table, json::parse("[" + good + "," + c.bad_row + "]"), "host"))
        << c.bad_row;
  }
}

TEST(MirroredRows, TheComputersDeviceRow) {
  KnownHost host;
  host.id = "host";
  host.name = "Alpha Host";
  host.paired_at = 1700000000;
  // 100 s after the pairing time, so createdAt (22:13:20) and lastSeenAt (22:15:00) cannot be
  // mixed up unnoticed.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000100));
  // Name and capabilities differ on purpose from those of the known host and of EngineInfo, so the
  // expected text shows which source won.
  auto remote = json::parse(R"({"id":"host","name":"own name","platform":"linux","version":"1.2",)"
                            R"("capabilities":["a"],"cursorSdkVersion":"c1"})")
                    .as_object();
  // The unknown member "extra" is ignored. There is no cursorSdkVersion here, so the row's "c1" is
  // used below.
  auto info = read_engine_info(json::parse(
      R"({"deviceId":"host","workspaceScope":"local","capabilities":["x","y"],"extra":1})"));
  ASSERT_TRUE(info);
  EXPECT_EQ(
      compact(device_row(host, remote, info, now)),
      R"({"id":"host","name":"Alpha Host","platform":"linux","lastSeenAt":"2023-11-14T22:15:00Z",)"
      R"("createdAt":"2023-11-14T22:13:20Z","version":"1.2","cursorSdkVersion":"c1",)"
      R"("capabilities":["x","y","direct-link-host"]})");
  // With neither a row nor an EngineInfo, version and cursorSdkVersion are left out altogether,
  // not written as null.
  EXPECT_EQ(
      compact(device_row(host, std::nullopt, std::nullopt, now)),
      R"({"id":"host","name":"Alpha Host","platform":"unknown","lastSeenAt":"2023-11-14T22:15:00Z",)"
      R"("createdAt":"2023-11-14T22:13:20Z","capabilities":["direct-link-host"]})");
  // Without EngineInfo the row's own list is the base, and the direct link capability is still
  // appended.
  EXPECT_EQ(compact(device_row(host, remote, std::nullopt, now).at("capabilities")),
            R"(["a","direct-link-host"])");
  // A scope outside the three known words and a missing deviceId each make the whole reply
  // unreadable.
  EXPECT_FALSE(read_engine_info(json::parse(R"({"deviceId":"h","workspaceScope":"cloud"})")));
  EXPECT_FALSE(read_engine_info(json::parse(R"({"workspaceScope":"local"})")));
}

TEST(MirroredRows, MergeKeepsLocalRowsFirstAndDropsMirroredDuplicates) {
  auto local = json::parse(R"([{"id":"a","v":"local"},{"id":"b"}])").as_array();
  // The mirrored "a" loses to the local one. The two "c" rows have no local counterpart and both
  // stay: duplicates are dropped only against local rows, not among the mirrored ones.
  Rows mirrored = {json::parse(R"({"id":"a","v":"far"})").as_object(),
                   json::parse(R"({"id":"c"})").as_object(),
                   json::parse(R"({"id":"c","dup":true})").as_object()};
  EXPECT_EQ(compact(merge_rows(local, mirrored, "id")),
            R"([{"id":"a","v":"local"},{"id":"b"},{"id":"c"},{"id":"c","dup":true}])");
  // With nothing mirrored, the local rows come back unchanged.
  EXPECT_EQ(compact(merge_rows(local, {}, "id")), compact(local));
}

TEST(PairingInput, DefaultPortsAndUserTexts) {
  // An address that has a port keeps it. A bare IPv6 address gets brackets first, as its own
  // colons would otherwise run into the port. 99999 is beyond 65535, the highest port, so that
  // text is treated as a host without one.
  const std::pair<std::string, std::string> ports[] = {
      {"192.168.1.20", "192.168.1.20:28655"},
      {"192.168.1.20:4000", "192.168.1.20:4000"},
      {"fd00::1", "[fd00::1]:28655"},
      {"[fd00::1]", "[fd00::1]:28655"},
      {"[fd00::1]:99", "[fd00::1]:99"},
      {"studio.local:99999", "[studio.local:99999]:28655"},
      {"studio.local:+80", "studio.local:+80"},
  };
  for (const auto& [in, out] : ports) EXPECT_EQ(with_default_port(in), out) << in;
  using K = LinkError::Kind;
  using O = remote_link::OfferError::Kind;
  // A noise error and a plain close share one text, as both are shown as a code that was not
  // accepted. The last two have no text of their own here and show the error's wording.
  const std::pair<LinkError, std::string> texts[] = {
      {LinkError::noise("decrypt error"),
       "The other computer didn't accept the code. Check it and try again."},
      {LinkError::of(K::Closed),
       "The other computer didn't accept the code. Check it and try again."},
      {LinkError::of(K::HostKeyMismatch),
       "The computer at that address isn't the one in the link."},
      {LinkError{K::Offer, "the host rejected the pairing", 0, {}}, "The other computer declined."},
      {LinkError::pairing({O::Claimed, {}}),
       "The pairing code expired or was already used. Start pairing again on the other computer."},
      {LinkError::pairing({O::UnknownRequest, {}}), "no such pairing request"},
      {LinkError::frame("expected a binary message"), "invalid frame: expected a binary message"},
  };
  for (const auto& [error, text] : texts) EXPECT_EQ(describe_pairing_error(error), text);
}

TEST(PairingInput, ALinkDialsTheTypedAddressThenItsOwnThenTheSameComputerSeenNearby) {
  remote_link::offer::LinkFields link;
  link.device_id = "host-a";
  link.host_key = remote_link::Key32{7};
  link.addresses = {"10.0.0.2:28655", "10.0.0.3:28655"};
  const std::string fp = remote_link::identity::fingerprint(link.host_key);
  const std::vector<NearbyHost> nearby = {
      {"host-a", "A", fp, {"10.0.0.3:28655", "192.168.1.9:28655", "192.168.1.9:28655"}},
      // Another key under the same id, and another computer: neither is the link's.
      {"host-a",
       "A",
       remote_link::identity::fingerprint(remote_link::Key32{8}),
       {"192.168.1.66:28655"}},
      {"host-b", "B", fp, {"192.168.1.77:28655"}},
      {"host-a", "A", fp, {"[fd00::9]:28655"}},
  };
  // The typed address comes first with its spaces trimmed, then the link's own two, then the new
  // ones seen nearby in their order.
  const std::vector<std::string> expected = {"10.0.0.9:1", "10.0.0.2:28655", "10.0.0.3:28655",
                                             "192.168.1.9:28655", "[fd00::9]:28655"};
  EXPECT_EQ(link_addresses(link, std::string_view(" 10.0.0.9:1 "), nearby), expected);
  // Without a typed address the result is the same list less its first element.
  EXPECT_EQ(link_addresses(link, std::nullopt, nearby),
            std::vector<std::string>(expected.begin() + 1, expected.end()));
  // A typed address of spaces only counts as none; an empty entry must not be put in front.
  EXPECT_EQ(link_addresses(link, std::string_view("  "), {}), link.addresses);
}

// A fixture with a peers state in a temp folder and a scripted other engine behind the dial.
class Peers : public ::testing::Test {
 protected:
  void TearDown() override {
    // Some tests call load themselves, and a test may end before either, so peers_ can be null.
    // The shutdown has to run here, while the loop still exists to carry it.
    if (peers_) util::testing::run_until_complete(io_, stop(peers_));
  }
  static asio::awaitable<bool> stop(RemotePeersPtr peers) {
    co_await shutdown(peers);
    co_return true;
  }
  RemotePeersPtr make(std::vector<KnownHost> hosts) {
    // The file is written before load, which takes the hosts from it. Connections are not started
    // here; the link test calls start itself.
    EXPECT_TRUE(
        remote_client::hosts::write_known_hosts(remote_client::hosts::hosts_path(dir_), hosts));
    peers_ = load(PeersOptions{io_.get_executor(), dir_, "me", "Beta", "linux"});
    return peers_;
  }
  // Runs the engine's loop until `done` holds, at most 20 s.
  bool until(const std::function<bool()>& done) {
    // A steady clock limit turns a condition that never holds into a false result, which the
    // caller's ASSERT reports, instead of a test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Short slices, so the condition is looked at again every few milliseconds even while timers
      // keep the loop busy.
      io_.run_for(std::chrono::milliseconds(5));
      // An io_context that ran out of work is stopped, and run_for would then return at once
      // without running newly posted handlers until restart.
      if (io_.stopped()) io_.restart();
    }
    return true;
  }
  // Declared first and so destroyed last, after the peers that hold its executor.
  asio::io_context io_;
  util::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
  RemotePeersPtr peers_;
};

// The sample host of the tests below; its address and pairing time appear again in their expected
// texts.
KnownHost alpha() {
  KnownHost h;
  h.id = "alpha";
  h.name = "Alpha Host";
  h.host_key = remote_link::Key32{3};
  h.addrs = {"10.1.1.1:28655"};
  h.paired_at = 1700000000;
  return h;
}

TEST_F(Peers, HostRowsShowTheStateAndRevokedWins) {
  KnownHost revoked = alpha();
  revoked.id = "gone";
  revoked.revoked = true;
  // Even a host that was connected before is shown as revoked when the flag is set.
  revoked.last_connected_at = 1700000009;
  auto peers = make({alpha(), revoked});
  const auto& rows = peers->host_list.borrow();
  ASSERT_EQ(rows.size(), 2u);
  // The fingerprint is computed from the key here, so the test holds no second copy of it.
  // Address, last connection and error have no value yet and do not appear as members.
  EXPECT_EQ(
      compact(host_row_json(rows[0])),
      R"({"id":"alpha","name":"Alpha Host","fingerprint":")" +
          remote_link::identity::fingerprint(alpha().host_key) +
          R"(","addresses":["10.1.1.1:28655"],"scopes":[],"pairedAt":1700000000,"state":"offline"})");
  // No connection has run, so this state can only come from the flag in the stored list.
  EXPECT_EQ(rows[1].state, HostConnectionState::revoked);
  EXPECT_EQ(describe_unreachable(*peers, "alpha"), "Alpha Host is offline (Direct Link)");
  // An id that is not in the list stands in for the name.
  EXPECT_EQ(describe_unreachable(*peers, "d-2"), "d-2 is offline (Direct Link)");
  // Set directly in the connection map, with no publish in between: the text follows the map and
  // not the published list.
  peers->connections["alpha"].state = HostConnectionState::refused;
  EXPECT_EQ(describe_unreachable(*peers, "alpha"), "Alpha Host refused the connection");
  peers->connections["alpha"].state = HostConnectionState::revoked;
  EXPECT_EQ(describe_unreachable(*peers, "alpha"), "Alpha Host no longer accepts this computer");
}

TEST_F(Peers, AnUnreadableFileRefusesEveryChangeAndIsNotWritten) {
  const fs::path path = remote_client::hosts::hosts_path(dir_);
  // The file is written by hand here and not by write_known_hosts, so its folder has to be made
  // first.
  fs::create_directories(path.parent_path());
  { std::ofstream(path) << R"({"version":2,"hosts":[]})"; }
  // The temporary stream above is closed by now, so load sees the complete text.
  peers_ = load(PeersOptions{io_.get_executor(), dir_, "me", "Beta", "linux"});
  const std::string refusal =
      "the paired-computer list can't be read, so it won't be changed: io: " + path.string() +
      ": unknown version 2";
  // Both changes have already run when the loop body starts, since the braced list is built first;
  // the loop then checks the two answers alike.
  for (const auto& refused :
       {util::testing::run_until_complete(io_, remove_host(peers_, "alpha")),
        util::testing::run_until_complete(io_, rename_known_host(peers_, "alpha", "x"))}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what, HostListError::Case::Unreadable);
    EXPECT_EQ(to_string(refused.error()), refusal);
  }
  // Pairing a new computer would change the list too, so it is refused with the same text.
  auto reply = util::testing::run_until_complete(
      io_, handle_rpc(peers_, "AddRemoteHost",
                      json::parse(R"({"code":"0000-0000-0000","address":"h"})")));
  EXPECT_EQ(std::get<RpcClientError>(reply.outcome).display(), refusal);
  EXPECT_EQ(peers_->host_list.borrow().size(), 0u);
  std::ifstream in(path);
  // Compared character by character: even a rewrite with equal meaning would count as a change.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"version":2,"hosts":[]})");
}

TEST_F(Peers, RenameAndRemoveChangeTheFileFirst) {
  auto peers = make({alpha()});
  auto rename = [&](std::string id, std::string name) {
    return util::testing::run_until_complete(io_, rename_known_host(peers, id, name));
  };
  auto remove = [&](std::string id) {
    return util::testing::run_until_complete(io_, remove_host(peers, id));
  };
  // Spaces, a tab and a control character leave nothing once cleaned, so there is no name to set.
  // The result is false, not an error; an error would not compare equal to false.
  EXPECT_EQ(rename("alpha", " \t\x01 "), false);
  EXPECT_EQ(rename("nobody", "New"), false);
  // The outer spaces are trimmed and the tab is removed without a space in its place, which gives
  // "DeskTop".
  EXPECT_EQ(rename("alpha", " Desk\tTop "), true);
  // Read from disk again, so this checks the file itself; the next line checks the published list.
  EXPECT_EQ(remote_client::hosts::load(dir_).hosts.at(0).name, "DeskTop");
  EXPECT_EQ(peers->host_list.borrow().at(0).name, "DeskTop");
  EXPECT_EQ(remove("nobody"), false);
  EXPECT_EQ(remove("alpha"), true);
  EXPECT_TRUE(remote_client::hosts::load(dir_).hosts.empty());
  EXPECT_TRUE(peers->host_list.borrow().empty());
}

// Renames the host and notes, when the answer comes, what it was and the name in the file.
asio::awaitable<void> rename_and_look(RemotePeersPtr peers, std::string name, fs::path dir,
                                      std::vector<std::string>* seen) {
  auto renaming = rename_known_host(peers, "alpha", name);
  auto renamed = co_await std::move(renaming);
  // An error and a plain false both count as refused here.
  const bool ok = renamed && *renamed;
  // Nothing is awaited between the answer and this read, so the note shows what was in the file
  // when the answer came.
  seen->push_back(name + (ok ? " saved" : " refused") +
                  ", file: " + remote_client::hosts::load(dir).hosts.at(0).name);
}

TEST_F(Peers, ChangesAskedTogetherAreSavedInTheirOrderEachBeforeItsAnswer) {
  auto peers = make({alpha()});
  std::vector<std::string> seen;
  // co_spawn on a loop that is not yet running only queues the work, so both renames are waiting
  // before the first one starts.
  asio::co_spawn(io_, rename_and_look(peers, "One", dir_, &seen), asio::detached);
  asio::co_spawn(io_, rename_and_look(peers, "Two", dir_, &seen), asio::detached);
  ASSERT_TRUE(until([&] { return seen.size() == 2; }));
  // If both changes were saved before the first answer, the first note would read "file: Two"; if
  // an answer came before its save, a note would show the older name.
  EXPECT_EQ(seen, (std::vector<std::string>{"One saved, file: One", "Two saved, file: Two"}));
  EXPECT_EQ(remote_client::hosts::load(dir_).hosts.at(0).name, "Two");
  EXPECT_EQ(peers->host_list.borrow().at(0).name, "Two");
}

TEST_F(Peers, AChangeWhoseFileCannotBeWrittenIsRefusedAndLeavesTheList) {
  auto peers = make({alpha()});
  // A folder where the file goes makes the whole-file write fail.
  const fs::path path = remote_client::hosts::hosts_path(dir_);
  // The file must go first, as a folder cannot be made under a name that is taken.
  fs::remove(path);
  fs::create_directories(path);
  auto renamed = util::testing::run_until_complete(io_, rename_known_host(peers, "alpha", "New"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().what, HostListError::Case::Unsaved);
  // Neither the store nor the published list may show the new name, or they would disagree with
  // the file after a failed save.
  EXPECT_EQ(peers->store.hosts.at(0).name, "Alpha Host");
  EXPECT_EQ(peers->host_list.borrow().at(0).name, "Alpha Host");
}

// Streams of the scripted engine: a watch channel's value, then its changes; or an error.
class ValueStream : public rpc::RpcStream {
 public:
  explicit ValueStream(util::WatchReceiver<json::value> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<json::value>> next() override {
    // The first call answers at once with the current value; later calls wait for a change.
    // Without the flag a new watcher would get nothing until something changed.
    if (sent_) {
      const bool more = co_await rx_.changed();
      // A closed sender ends the stream normally, without an error, which link_phase tells apart
      // from a refusal.
      if (!more) co_return std::nullopt;
    }
    sent_ = true;
    co_return rx_.borrow();
  }

 private:
  util::WatchReceiver<json::value> rx_;
  bool sent_ = false;
};

// The other engine as this device's connection sees it through its link.
class OtherEngine : public rpc::RpcService {
 public:
  // Only the senders are kept; each watch call subscribes a receiver of its own. Space s9 belongs
  // to device "x" and must not reach the mirror.
  explicit OtherEngine(asio::any_io_executor ex)
      : devices(util::make_watch<json::value>(
                    ex, json::parse(R"([{"id":"alpha","name":"A","platform":"linux"}])"))
                    .sender),
        spaces(util::make_watch<json::value>(ex, json::parse("[" + space_row("s1", "alpha") + "," +
                                                             space_row("s9", "x") + "]"))
                   .sender),
        sessions(
            util::make_watch<json::value>(ex, json::parse("[" + session_row("c1", "alpha") + "]"))
                .sender) {}
  asio::awaitable<RpcReply> call(std::string_view method, json::value) override {
    // The id must be that of the dialled host, "alpha", or link_phase ends the link before it
    // starts the streams.
    if (method == "EngineInfo")
      co_return RpcReply::value(json::parse(R"({"deviceId":"alpha","workspaceScope":"local"})"));
    if (method == "WatchDevices")
      co_return RpcReply::stream(std::make_unique<ValueStream>(devices.subscribe()));
    if (method == "WatchSpaces")
      co_return RpcReply::stream(std::make_unique<ValueStream>(spaces.subscribe()));
    if (method == "WatchSessions")
      co_return RpcReply::stream(std::make_unique<ValueStream>(sessions.subscribe()));
    // An error reply on a working connection, not a connection failure, so link_phase clears the
    // chats and carries on.
    if (method == "WatchChats")
      co_return RpcReply::error(
          RpcClientError::message("forbidden: WatchChats needs the observe scope"));
    co_return RpcReply::error(RpcClientError::unknown_method(std::string(method)));
  }
  // Public, so that the test can send new rows or close one stream while the link is up.
  util::WatchSender<json::value> devices, spaces, sessions;
};

// Moves text from one side's outgoing queue to the other side's incoming one. It ends when there
// is nothing more to receive or the far end no longer takes text.
asio::awaitable<void> pump(rpc::WireReceiver from, rpc::TextSender to) {
  while (auto text = co_await from.receive()) {
    if (!co_await to.send(text->str())) co_return;
  }
}

// A link to `service` over in-memory queues; `dropped` is set when the connection lets go of it.
RemoteLink fake_link(asio::any_io_executor ex, rpc::RpcServicePtr service,
                     std::shared_ptr<bool> dropped,
                     util::WatchSender<std::optional<remote_link::CloseReason>>& notice) {
  // Two queues for each direction with a pump between them, because what goes out is WireText and
  // what comes in is a plain string.
  auto [c_out_tx, c_out_rx] = rpc::make_queue<rpc::WireText>(ex, 256);
  auto [s_in_tx, s_in_rx] = rpc::make_queue<std::string>(ex, 256);
  auto [s_out_tx, s_out_rx] = rpc::make_queue<rpc::WireText>(ex, 256);
  auto [c_in_tx, c_in_rx] = rpc::make_queue<std::string>(ex, 256);
  // The deleter sets the flag when the last reference goes. The returned link holds that
  // reference, so the flag shows that the link was let go, and deleting the tracker ends the pumps
  // and the server with it.
  auto tasks = std::shared_ptr<util::TaskTracker>(new util::TaskTracker(ex),
                                                  [dropped](util::TaskTracker* t) {
                                                    *dropped = true;
                                                    delete t;
                                                  });
  tasks->spawn(pump(std::move(c_out_rx), std::move(s_in_tx)), "client to server");
  tasks->spawn(pump(std::move(s_out_rx), std::move(c_in_tx)), "server to client");
  tasks->spawn(rpc::server::serve_connection(service, std::move(s_out_tx), std::move(s_in_rx)),
               "server");
  auto watch = util::make_watch<std::optional<remote_link::CloseReason>>(ex, std::nullopt);
  // Passed out to the caller, so the sender outlives this function and the close channel stays
  // open while the link is in use.
  notice = watch.sender;
  return RemoteLink{rpc::client::RpcClient::spawn(ex, std::move(c_out_tx), std::move(c_in_rx)),
                    watch.receiver, std::move(tasks)};
}

// The fault: a mirror stream the host refused with an err frame ended the link phase, so the
// connection redialled every second for ever. The refused table stays empty, the link stays up.
TEST_F(Peers, AStreamRefusedByTheHostKeepsTheLinkUp) {
  auto peers = make({alpha()});
  auto engine = std::make_shared<OtherEngine>(io_.get_executor());
  auto dropped = std::make_shared<bool>(false);
  util::WatchSender<std::optional<remote_link::CloseReason>> notice =
      util::make_watch<std::optional<remote_link::CloseReason>>(io_.get_executor(), std::nullopt)
          .sender;
  int dials = 0;
  // Set before start, as the connection loop takes its dialer from the peers. Each dial builds a
  // new link to the same engine, and the counter shows a redial.
  peers->dialer = [&](std::string, remote_link::RemoteIdentity,
                      remote_link::Key32) -> asio::awaitable<std::expected<RemoteLink, LinkError>> {
    ++dials;
    co_return fake_link(io_.get_executor(), engine, dropped, notice);
  };
  start(peers);
  // Chats are left out of the condition, as the refused table has no rows to wait for. The rest of
  // the statement prints the state reached if the time runs out.
  ASSERT_TRUE(until([&] {
    const auto& m = *peers->mirror.borrow();
    return !peers->host_list.borrow().empty() &&
           peers->host_list.borrow()[0].state == HostConnectionState::connected &&
           m.spaces.size() == 1 && m.sessions.size() == 1 && m.devices.size() == 1;
  })) << "dials "
      << dials << " state " << state_word(peers->host_list.borrow().at(0).state) << " "
      << peers->host_list.borrow()[0].error.value_or("") << " spaces "
      << peers->mirror.borrow()->spaces.size() << " sessions "
      << peers->mirror.borrow()->sessions.size() << " devices "
      << peers->mirror.borrow()->devices.size();
  // Only s1 came through; s9 was filtered out by its deviceId.
  EXPECT_EQ(compact(peers->mirror.borrow()->spaces[0]), space_row("s1", "alpha"));
  EXPECT_TRUE(peers->mirror.borrow()->chats.empty());
  EXPECT_EQ(peers->host_list.borrow()[0].address, "10.1.1.1:28655");
  // The phase still reads the other streams after the refusal.
  engine->spaces.send(json::parse("[" + space_row("s2", "alpha") + "]"));
  // Sending the new value replaces the whole table, so s1 must be gone and s2 alone remain.
  ASSERT_TRUE(until([&] {
    const auto& spaces = peers->mirror.borrow()->spaces;
    return spaces.size() == 1 && spaces[0].at("id") == "s2";
  }));
  // Still the first dial: the refusal did not lead to a new link.
  EXPECT_EQ(dials, 1);
  EXPECT_FALSE(*dropped);
  EXPECT_EQ(peers->host_list.borrow()[0].state, HostConnectionState::connected);
  // The recorded address came first and lastConnectedAt was set.
  EXPECT_TRUE(remote_client::hosts::load(dir_).hosts.at(0).last_connected_at.has_value());

  // A stream the host ends (done) still ends the phase: sessions vanish, chats and spaces stay.
  engine->devices.close();
  // The close notice never gets a reason here, so link_phase waits out its 2 s grace before the
  // state changes, well within the 20 s of until.
  ASSERT_TRUE(
      until([&] { return peers->host_list.borrow()[0].state != HostConnectionState::connected; }));
  EXPECT_TRUE(peers->mirror.borrow()->sessions.empty());
  // This is s2, kept from the last item even though the host is no longer connected.
  EXPECT_EQ(peers->mirror.borrow()->spaces.size(), 1u);
  // The phase owned the link, so its end released the tracker and ran the deleter.
  EXPECT_TRUE(*dropped);
}

}  // namespace
}  // namespace rovedizi::remote_peers

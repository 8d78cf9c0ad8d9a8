// Moving s2 chats onto chat sync: the quiet test, the sweep's pick and the salvage candidates as
// tables, and the seed, the adoption of a pre-chat2 document, the cutover reopen and the
// transcript salvage on a real document host over a real store, the seed's upload against a
// real HTTP server on 127.0.0.1.

#include "engine/chats/chat_sync/migration.h"
#include "engine/chats/chat_sync/salvage.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "chat_doc/meta.h"
#include "chat_doc/session_command.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/chat_sync/host_tasks.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/testing/host_fixture.h"
#include "engine/chats/journal/journal_paths.h"
#include "sync/budget/sync_budget.h"
#include "util/base64.h"
#include "util/http/testing/http_server.h"
#include "util/testing/log_capture.h"
#include "util/watch.h"

namespace rovedizi::chat_sync {
namespace {

namespace asio = boost::asio;
using util::http::testing::HttpServer;
using util::http::testing::Received;
using util::http::testing::Route;

TEST(QuietCounter, QuietAtTheFourthUnchangedReadAfterTheLastChange) {
  struct Case {
    std::vector<std::string> reads;
    int quiet_at;  // index of the first read answered quiet, -1 for none
  };
  const std::vector<Case> cases = {
      {{"a", "a", "a", "a", "a"}, 4},
      {{"a", "a", "a", "a"}, -1},
      {{"a", "a", "b", "b", "b", "b", "b"}, 6},
      // Edited between every read: never quiet.
      {{"a", "b", "c", "d", "e", "f", "g", "h"}, -1},
      {{"a", "a", "a", "b", "b", "b", "b", "b"}, 7},
  };
  for (const auto& c : cases) {
    QuietCounter counter;
    int quiet_at = -1;
    for (int i = 0; i < static_cast<int>(c.reads.size()); ++i) {
      if (counter.observe(c.reads[i]) && quiet_at < 0) quiet_at = i;
    }
    EXPECT_EQ(quiet_at, c.quiet_at) << ::testing::PrintToString(c.reads);
  }
}

TEST(SweepPick, FirstHostedRowBelowChatSyncNotTriedInTheLastTenMinutes) {
  const std::vector<MigrationRow> rows = {
      {"elsewhere", "device-b", 1}, {"moved", "device-a", 2},           {"later", "device-a", 3},
      {"tried", "device-a", 1},     {"none", "device-a", std::nullopt}, {"one", "device-a", 1},
  };
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    std::unordered_map<std::string, std::int64_t> attempts;
    std::optional<std::string> pick;
  };
  const std::vector<Case> cases = {
      {{}, "tried"},
      {{{"tried", now - 600'000}}, "none"},
      {{{"tried", now - 600'001}}, "tried"},
      {{{"tried", now}, {"none", now - 1}}, "one"},
      {{{"tried", now}, {"none", now}, {"one", now}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_sweep_chat(rows, "device-a", c.attempts, now), c.pick);
  }
  EXPECT_EQ(pick_sweep_chat(rows, "device-c", {}, now), std::nullopt);
}

std::string text_of(const store::Bytes& b) {
  return {b.begin(), b.end()};
}

store::ByteView view_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A host with an edge (the HTTP server) and a registry the test plays: each chat's roomGen,
// and the flips the host writes.
class MigrationTest : public dochost::testing::HostFixture {
 protected:
  dochost::DocHostOptions options() override {
    dochost::DocHostOptions o = HostFixture::options();
    o.room_gen = [this](std::string_view id) -> std::optional<std::uint32_t> {
      auto it = gens_.find(std::string(id));
      if (it == gens_.end()) return std::nullopt;
      return it->second;
    };
    o.flip_room_gen = [this](std::string_view id) {
      flips_.emplace_back(id);
      gens_[std::string(id)] = 2;
      return true;
    };
    dochost::EdgeSyncSettings edge;
    edge.edge_base = server_.base() + "/";
    edge.tokens = []() -> asio::awaitable<std::expected<std::string, sync::ChatClientError>> {
      co_return std::string("tok");
    };
    edge.has_registry_replica = [] { return true; };
    edge.chat_rows = [this] {
      std::vector<MigrationRow> rows;
      for (const auto& [id, gen] : gens_) rows.push_back({id, "device-a", gen});
      return rows;
    };
    edge.tasks = host_tasks();
    o.edge_sync = std::move(edge);
    return o;
  }

  // An s2 chat: its registry row below roomGen 2 and a stored document of epoch 1 holding
  // `messages` messages; answers the stored bytes.
  std::string store_s2_chat(const std::string& id, int messages) {
    gens_[id] = 1;
    auto doc = chat_doc::schema::write_schema_version(id).value();
    for (int i = 0; i < messages; ++i) {
      EXPECT_TRUE(chat_doc::schema::append_message(
          *doc, dochost::make_user_entry("m" + std::to_string(i), "message " + std::to_string(i),
                                         i + 1, "device-a")));
    }
    auto bytes = chat_doc::schema::export_snapshot(*doc).value();
    EXPECT_TRUE(store_->save_snapshot_with_cursor(id, view_of(bytes), 0, 1));
    return bytes;
  }

  std::vector<Received> checkpoint_posts() const {
    std::vector<Received> out;
    for (const auto& r : server_.received()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }

  std::uint32_t stored_epoch(const std::string& id) {
    return store_->load_snapshot_with_cursor(id).value().value().epoch;
  }

  HttpServer server_;
  std::map<std::string, std::uint32_t> gens_;
  std::vector<std::string> flips_;
};

TEST_F(MigrationTest, AQuietS2ChatHostedHereIsSeededAndFlipped) {
  server_.route("/chat2/c1/checkpoint?seqCovered=0", Route(200, "{}"));
  const std::string old_bytes = store_s2_chat("c1", 3);
  {
    auto entry = open("c1");
    EXPECT_EQ(entry->room_gen, 1u);
    EXPECT_EQ(entry->sync_state, nullptr);
    EXPECT_TRUE(host_->seed_armed("c1"));
  }
  ASSERT_TRUE(run_until([&] { return !flips_.empty() && !host_->seeding("c1"); }));
  EXPECT_EQ(flips_, std::vector<std::string>{"c1"});
  EXPECT_FALSE(host_->seed_armed("c1"));

  const auto posts = checkpoint_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].headers.at("authorization"), "Bearer tok");
  // The checkpoint holds the whole transcript, and its frontier is its own version.
  crdt::Document replica;
  ASSERT_TRUE(replica.import(posts[0].body));
  const auto frontier = util::base64_decode(posts[0].headers.at("x-chat2-frontier"));
  ASSERT_TRUE(frontier);
  EXPECT_EQ(crdt::VersionVector::decode(*frontier).value(), replica.version());

  // The rollback copy holds the s2 document; the chat's snapshot is the seed's, at epoch 2.
  EXPECT_EQ(text_of(store_->load_snapshot("c1.pre-chat2").value().value()), old_bytes);
  auto row = store_->load_snapshot_with_cursor("c1").value().value();
  EXPECT_EQ(row.epoch, 2u);
  EXPECT_EQ(row.cursor, 0);
  EXPECT_EQ(text_of(row.bytes), posts[0].body);
  // Nobody held the entry: it left the table, and the next open reads the seed in the chat sync
  // lineage.
  EXPECT_FALSE(host_->is_open("c1"));
  auto reopened = open("c1");
  EXPECT_NE(reopened->sync_state, nullptr);
  EXPECT_EQ(chat_doc::schema::read_messages(*reopened->doc).value().size(), 3u);
}

TEST_F(MigrationTest, AChangeDuringTheUploadAbortsBeforeTheFlip) {
  const std::string old_bytes = store_s2_chat("c1", 1);
  auto entry = open("c1");
  std::weak_ptr<chat_doc::ChatDoc> doc = entry->doc;
  entry.reset();
  Route route(200, "{}");
  // The document gains one change while the upload is in flight.
  route.on_request = [doc](const Received&, Route&) {
    if (auto d = doc.lock()) {
      (void)chat_doc::schema::append_message(
          *d, dochost::make_user_entry("late", "late", 9, "device-a"));
    }
  };
  server_.route("/chat2/c1/checkpoint?seqCovered=0", std::move(route));
  ASSERT_TRUE(run_until([&] { return !checkpoint_posts().empty() && !host_->seeding("c1"); }));
  // Settled on s2: no flip, no rollback copy, the stored snapshot untouched.
  EXPECT_TRUE(flips_.empty());
  EXPECT_FALSE(store_->load_snapshot("c1.pre-chat2").value().has_value());
  EXPECT_EQ(stored_epoch("c1"), 1u);
  EXPECT_TRUE(host_->is_open("c1"));
}

TEST_F(MigrationTest, ASecondSeedKeepsTheFirstRollbackCopy) {
  server_.route("/chat2/c1/checkpoint?seqCovered=0", Route(200, "{}"));
  store_s2_chat("c1", 1);
  const std::string first = "the first attempt's copy";
  ASSERT_TRUE(store_->save_snapshot("c1.pre-chat2", view_of(first)));
  (void)open("c1");
  ASSERT_TRUE(run_until([&] { return !flips_.empty() && !host_->seeding("c1"); }));
  EXPECT_EQ(text_of(store_->load_snapshot("c1.pre-chat2").value().value()), first);
  EXPECT_EQ(stored_epoch("c1"), 2u);
}

TEST_F(MigrationTest, ARefusedUploadLeavesTheChatOnS2) {
  server_.route("/chat2/c1/checkpoint?seqCovered=0", Route(503, "{}"));
  store_s2_chat("c1", 1);
  (void)open("c1");
  ASSERT_TRUE(run_until([&] { return !checkpoint_posts().empty() && !host_->seeding("c1"); }));
  EXPECT_TRUE(flips_.empty());
  EXPECT_EQ(stored_epoch("c1"), 1u);
  // It may be armed again, and is: the next open arms it.
  ASSERT_TRUE(run_until([&] { return !host_->seed_armed("c1"); }));
  (void)open("c1");
  EXPECT_TRUE(host_->seed_armed("c1"));
}

TEST_F(MigrationTest, ASeedAnswersWhyItStoppedBeforeTheFlip) {
  server_.route("/chat2/c1/checkpoint?seqCovered=0", Route(503, "{}"));
  store_s2_chat("c1", 1);
  auto doc = open("c1")->doc;
  auto seeded = run(seed_chat_sync_room(host_->handle(), "c1", std::move(doc)));
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error().which, MigrationError::Case::CheckpointRefused);
  EXPECT_EQ(seeded.error().status, 503);
  EXPECT_EQ(to_string(seeded.error()), "seed checkpoint HTTP 503 Service Unavailable");
  EXPECT_TRUE(flips_.empty());
}

// A chat that is no longer open when its seed ends is flipped all the same, and the seed's end
// is logged with nothing removed.
TEST_F(MigrationTest, ASeedOfAChatNoLongerOpenLogsItsEndWithNothingRemoved) {
  server_.route("/chat2/c1/checkpoint?seqCovered=0", Route(200, "{}"));
  store_s2_chat("c1", 1);
  auto doc = open("c1")->doc;
  host_->forget_open_doc("c1");
  util::testing::LogCapture log;
  auto seeded = run(seed_chat_sync_room(host_->handle(), "c1", std::move(doc)));
  ASSERT_TRUE(seeded) << to_string(seeded.error());
  EXPECT_EQ(flips_, std::vector<std::string>{"c1"});
  EXPECT_EQ(stored_epoch("c1"), 2u);
  const std::string text = log.text();
  EXPECT_NE(text.find("chat2 seed complete chat=c1 removed=false"), std::string::npos) << text;
  EXPECT_NE(text.find("chat2 seeded; registry flipped to roomGen 2 chat=c1"), std::string::npos)
      << text;
}

// The seed's upload is a bulk transfer of the sync budget: while every bulk permit is taken it
// waits, and it goes once one is given back.
TEST_F(MigrationTest, TheSeedUploadWaitsForABulkPermit) {
  server_.route("/chat2/c1/checkpoint?seqCovered=0", Route(200, "{}"));
  store_s2_chat("c1", 1);
  auto& budget = sync::budget::SyncBudget::global();
  std::vector<sync::budget::Admission> held;
  for (int i = 0; i < 6; ++i) held.push_back(run(budget.admit_http(true)).value());
  const std::uint64_t waiting_before = budget.snapshot().waiting;
  (void)open("c1");
  ASSERT_TRUE(run_until([&] { return budget.snapshot().waiting > waiting_before; }));
  EXPECT_TRUE(checkpoint_posts().empty());
  held.pop_back();
  ASSERT_TRUE(run_until([&] { return !flips_.empty() && !host_->seeding("c1"); }));
  EXPECT_EQ(checkpoint_posts().size(), 1u);
  EXPECT_EQ(stored_epoch("c1"), 2u);
}

TEST(MigrationErrorText, EachCaseWritesItsTextAndALowerErrorsOwn) {
  using Case = MigrationError::Case;
  const MigrationError unsent = MigrationError::of(
      Case::CheckpointUnsent,
      dochost::EdgeFailure{
          util::http::Failure{util::http::Failure::Kind::Transport, "connection refused", 0},
          "http://127.0.0.1:1/chat2/c1/checkpoint?seqCovered=0"});
  const auto sqlite =
      store::DocsStoreError::io(std::make_error_code(std::errc::no_space_on_device));
  const auto closed = sync::ChatClientError::temporarily_unavailable("edge closed");
  struct Written {
    MigrationError error;
    std::string text;
  };
  const std::vector<Written> cases = {
      {MigrationError::of(Case::HostGone), "document host gone"},
      {MigrationError::of(Case::NoEdge), "offline: no edge configured"},
      {MigrationError::of(Case::SignedOut, sync::ChatClientError::auth("signed out")),
       "signed out"},
      {MigrationError::of(Case::NoToken, closed),
       "access token temporarily unavailable: edge closed"},
      {MigrationError::of(Case::NotAdmitted, closed), "edge closed"},
      {unsent, "seed checkpoint POST: http://127.0.0.1:1: connection refused"},
      {MigrationError::of(Case::ChatActive), "chat became active mid-seed; aborted before flip"},
      {MigrationError::of(Case::DocAdvanced), "doc advanced mid-seed; aborted before flip"},
      {MigrationError::of(Case::SeedUnsaved, sqlite), sqlite.message()},
      {MigrationError::of(Case::NoRegistryReplica), "no workspace host"},
      {MigrationError::of(Case::RowVanished), "chat row vanished during seed"},
      {MigrationError::of(Case::StoreUnread, sqlite), sqlite.message()},
      {MigrationError::of(Case::NotConverged),
       "recovery deferred: remote history has not converged"},
      {MigrationError::of(Case::GainedEntries), "doc gained entries mid-salvage; aborted"},
      {MigrationError::of(Case::HostClosing), "the document host is closing"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text) << c.text;
}

TEST_F(MigrationTest, APreChatSyncDocumentMeetingAChatSyncRowIsAdoptedWithItsOwnPendingCommands) {
  const std::string old_bytes = store_s2_chat("c1", 2);
  {
    // Two pending commands in the old document: this device's and another's.
    auto doc = std::make_shared<chat_doc::ChatDoc>();
    ASSERT_TRUE(chat_doc::schema::import_with_origin(*doc, old_bytes, ""));
    for (const auto& [id, device] : {std::pair{"mine", "device-a"}, {"theirs", "device-b"}}) {
      chat_doc::SessionCommandEntry c;
      c.id = id;
      c.payload = chat_doc::SessionCommandPayload{chat_doc::SessionCommandPayload::RespondInput{
          "r1", {chat_doc::UserInputAnswer{"q1", {"Yes"}}}, std::nullopt}};
      c.issued_by = device;
      c.issued_at = 5;
      ASSERT_TRUE(chat_doc::schema::write_command(*doc, c));
    }
    auto bytes = chat_doc::schema::export_snapshot(*doc).value();
    ASSERT_TRUE(store_->save_snapshot_with_cursor("c1", view_of(bytes), 0, 1));
  }
  const std::string stored = text_of(store_->load_snapshot("c1").value().value());
  gens_["c1"] = 2;
  auto entry = open("c1");
  EXPECT_NE(entry->sync_state, nullptr);
  EXPECT_EQ(entry->room_gen, 2u);
  // The old transcript is not carried (the room brings the chat's history); the command this
  // device issued is.
  EXPECT_TRUE(chat_doc::schema::read_messages(*entry->doc).value().empty());
  std::vector<std::string> commands;
  const auto read = chat_doc::schema::read_commands(*entry->doc).value();
  for (const auto& c : read) commands.push_back(c.id);
  EXPECT_EQ(commands, std::vector<std::string>{"mine"});
  EXPECT_EQ(text_of(store_->load_snapshot("c1.pre-chat2").value().value()), stored);
  EXPECT_FALSE(host_->seed_armed("c1"));
}

// A stored chat sync document whose registry row still says s2 (the flip did not reach the
// registry): the row is flipped, the open says so, and the document opens in the chat sync
// lineage at its stored, verified cursor. The s2 entry it replaces, saved later, leaves the chat
// sync snapshot as it is.
TEST_F(MigrationTest, AnInterruptedFlipIsCompletedAndAStaleS2EntryNeverOverwritesItsSnapshot) {
  store_s2_chat("c1", 1);
  // Opened without the touch of an ordinary use, so no seed is armed for it.
  auto s2 = run(host_->open_chat_doc("c1")).value();
  ASSERT_EQ(s2->room_gen, 1u);
  auto doc = chat_doc::schema::write_schema_version("c1").value();
  ASSERT_TRUE(chat_doc::schema::append_message(
      *doc, dochost::make_user_entry("m9", "from the room", 9, "device-b")));
  const std::string chat2 = chat_doc::schema::export_snapshot(*doc).value();
  ASSERT_TRUE(store_->save_snapshot_verified("c1", view_of(chat2), 7, 2));
  s2->retired.store(true);

  util::testing::LogCapture log;
  host_->forget_open_doc("c1");
  auto entry = open("c1");
  EXPECT_EQ(flips_, std::vector<std::string>{"c1"});
  EXPECT_EQ(log.count("completed interrupted chat2 flip (local epoch 2, registry said s2) chat=c1"),
            1u);
  EXPECT_EQ(entry->room_gen, 2u);
  ASSERT_NE(entry->sync_state, nullptr);
  EXPECT_EQ(entry->sync_state->cursor(), 7u);
  EXPECT_EQ(chat_doc::schema::read_messages(*entry->doc).value().size(), 1u);

  EXPECT_TRUE(run(host_->save_doc_snapshot(s2)));
  auto row = store_->load_snapshot_with_cursor("c1").value().value();
  EXPECT_EQ(row.epoch, 2u);
  EXPECT_EQ(text_of(row.bytes), chat2);
}

// Whether the hosting device has taken up a document's pending commands: every pending one must
// be in the processed ledger; commands with another status do not count.
TEST_F(MigrationTest, PendingCommandsAreTakenUpOnceTheLedgerHoldsEachOfThem) {
  using Status = chat_doc::SessionCommandStatus;
  struct Case {
    std::vector<std::pair<std::string, Status>> commands;
    std::vector<std::string> in_ledger;
    std::vector<std::string> pending;
    bool taken_up;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, true},
      {{{"p1", Status::Pending}}, {}, {"p1"}, false},
      {{{"p1", Status::Pending}, {"p2", Status::Pending}}, {"p2"}, {"p1", "p2"}, false},
      {{{"p1", Status::Pending}, {"p2", Status::Pending}}, {"p1", "p2"}, {"p1", "p2"}, true},
      {{{"a1", Status::Applied}, {"r1", Status::Rejected}}, {}, {}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string prefix = "case" + std::to_string(n++) + "-";
    auto doc = chat_doc::schema::write_schema_version("c").value();
    for (const auto& [id, status] : c.commands) {
      chat_doc::SessionCommandEntry command;
      command.id = prefix + id;
      command.payload =
          chat_doc::SessionCommandPayload{chat_doc::SessionCommandPayload::Interrupt{}};
      command.issued_by = "device-a";
      command.issued_at = 5;
      command.status = status;
      ASSERT_TRUE(chat_doc::schema::write_command(*doc, command));
    }
    for (const auto& id : c.in_ledger)
      ASSERT_TRUE(store_->mark_command_processed_at(prefix + id, 1));
    auto pending = pending_command_ids(*doc);
    ASSERT_TRUE(pending);
    std::vector<std::string> expected;
    for (const auto& id : c.pending) expected.push_back(prefix + id);
    EXPECT_EQ(*pending, expected);
    EXPECT_EQ(ledger_holds_all(*store_, *pending), c.taken_up);
  }
}

TEST_F(MigrationTest, TheCutoverDropsAndReopensFreeS2ChatsAndArmsHeldOnes) {
  store_s2_chat("free", 1);
  store_s2_chat("held", 1);
  store_s2_chat("chat2", 0);
  gens_["chat2"] = 2;
  auto changes = util::make_watch<std::uint64_t>(io_.get_executor(), 0);
  auto receiver = std::make_shared<util::WatchReceiver<std::uint64_t>>(changes.sender.subscribe());
  ChangeWait wait = [receiver] { return receiver->changed(); };
  host_->tracker().spawn(reopen_after_cutover(host_->handle(), wait), "cutover reopen");

  auto free_entry = open("free");
  auto held_entry = open("held");
  auto synced_entry = open("chat2");
  const chat_doc::ChatDocPtr holding = held_entry->doc;
  // Seeds are armed at open; none of them may start here (no route: the uploads fail).
  std::weak_ptr<dochost::OpenChatDoc> free_weak = free_entry;
  free_entry.reset();
  held_entry.reset();

  gens_["free"] = 2;
  gens_["held"] = 2;
  changes.sender.send(1);
  ASSERT_TRUE(run_until([&] {
    auto e = host_->find_open_doc("free");
    return e && e->sync_state != nullptr;
  }));
  EXPECT_TRUE(free_weak.expired() || free_weak.lock()->flipped.load());
  auto held_now = host_->find_open_doc("held");
  ASSERT_NE(held_now, nullptr);
  EXPECT_EQ(held_now->doc, holding);
  EXPECT_FALSE(held_now->flipped.load());
  EXPECT_EQ(host_->find_open_doc("chat2"), synced_entry);
}

// MigrationTest with the chats in `elsewhere_` hosted on another device.
class SyncWorkOpenTest : public MigrationTest {
 protected:
  dochost::DocHostOptions options() override {
    dochost::DocHostOptions o = MigrationTest::options();
    o.hosts_chat = [this](std::string_view id) { return !elsewhere_.contains(std::string(id)); };
    return o;
  }
  std::optional<SyncWorkOpen> open_for_work(const std::string& id) {
    auto opened = run(open_for_sync_work(host_->handle(), id));
    if (!opened) return std::nullopt;
    return *opened;
  }
  std::set<std::string> elsewhere_;
};

TEST_F(SyncWorkOpenTest, AnEarlierGenerationChatIsJudgedByWhereItsRowSaysItIsNow) {
  for (const auto* id : {"here", "away", "moved", "flipped", "free"}) store_s2_chat(id, 1);
  elsewhere_ = {"away", "moved", "flipped", "free"};
  // Open s2 documents of chats hosted elsewhere: "moved" and "flipped" held by someone.
  auto moved = open("moved");
  const chat_doc::ChatDocPtr holding = moved->doc;
  moved.reset();
  auto flipped = open("flipped");
  const chat_doc::ChatDocPtr holding_flipped = flipped->doc;
  flipped->flipped.store(true);
  flipped.reset();
  (void)open("free");
  gens_["moved"] = 2;
  gens_["free"] = 2;

  EXPECT_EQ(open_for_work("here"), SyncWorkOpen::seed_armed);
  EXPECT_TRUE(host_->seed_armed("here"));
  EXPECT_EQ(open_for_work("away"), SyncWorkOpen::hosted_elsewhere);
  // Its row moved onto chat sync while the document stays open: no wake is done here.
  EXPECT_EQ(open_for_work("moved"), SyncWorkOpen::moved_elsewhere);
  ASSERT_NE(host_->find_open_doc("moved"), nullptr);
  EXPECT_EQ(host_->find_open_doc("moved")->doc, holding);
  EXPECT_EQ(open_for_work("flipped"), SyncWorkOpen::moved_elsewhere);
  // Held by nobody, it opens in its chat sync form.
  EXPECT_EQ(open_for_work("free"), SyncWorkOpen::chat_sync);
  EXPECT_NE(host_->find_open_doc("free")->sync_state, nullptr);
}

// Held by someone while its row moved onto chat sync, or flipped: the chat is still hosted
// here, so its seed is armed, as for any earlier-generation chat hosted here.
TEST_F(SyncWorkOpenTest, AHeldOrFlippedEarlierGenerationDocumentHostedHereHasItsSeedArmed) {
  for (const auto* id : {"held", "flipped"}) store_s2_chat(id, 1);
  auto held = open("held");
  const chat_doc::ChatDocPtr holding = held->doc;
  held.reset();
  gens_["held"] = 2;
  auto flipped = open("flipped");
  const chat_doc::ChatDocPtr holding_flipped = flipped->doc;
  flipped->flipped.store(true);
  flipped.reset();

  EXPECT_EQ(open_for_work("held"), SyncWorkOpen::seed_armed);
  EXPECT_TRUE(host_->seed_armed("held"));
  ASSERT_NE(host_->find_open_doc("held"), nullptr);
  EXPECT_EQ(host_->find_open_doc("held")->doc, holding);
  EXPECT_EQ(open_for_work("flipped"), SyncWorkOpen::seed_armed);
  // A flipped document's watcher ends at its first look, without a seed.
  ASSERT_TRUE(run_until([&] { return !host_->seed_armed("flipped"); }));
  EXPECT_FALSE(host_->seeding("flipped"));
}

TEST(SalvageCandidates, HostedChatSyncRowsWithANonEmptyJournal) {
  store::testing::TempDir dir;
  const auto journals = dir.path() / "journals";
  std::filesystem::create_directories(journals);
  // "d.e" has a journal by its file stem; the file named by its raw id is some other chat's.
  for (const auto* id : {"a", "elsewhere", "s2", "b", "c", "d.e"}) {
    std::ofstream(run_journal::journal_path(journals, id)) << "{}\n";
  }
  std::ofstream(journals / "f.g.jsonl") << "{}\n";
  std::ofstream(run_journal::journal_path(journals, "empty"));
  const std::vector<MigrationRow> rows = {
      {"a", "device-a", 2},
      {"elsewhere", "device-b", 2},
      {"s2", "device-a", 1},
      {"none", "device-a", 2},
      {"empty", "device-a", 2},
      {"b", "device-a", 3},
      {"c", "device-a", std::nullopt},
      {"d.e", "device-a", 2},
      {"f.g", "device-a", 2},
  };
  EXPECT_EQ(salvage_candidates(rows, "device-a", journals),
            (std::vector<std::string>{"a", "b", "d.e"}));
}

// A chat sync chat whose live transcript is empty and whose rollback copy holds `messages`.
std::string store_emptied_chat(store::DocsStore& store, const std::string& id, int messages) {
  auto old = chat_doc::schema::write_schema_version(id).value();
  for (int i = 0; i < messages; ++i) {
    EXPECT_TRUE(chat_doc::schema::append_message(
        *old, dochost::make_user_entry("m" + std::to_string(i), "message " + std::to_string(i),
                                       i + 1, "device-a")));
  }
  auto live = chat_doc::schema::write_schema_version(id).value();
  auto live_bytes = chat_doc::schema::export_snapshot(*live).value();
  EXPECT_TRUE(store.save_snapshot_with_cursor(id, view_of(live_bytes), 0, 2));
  auto old_bytes = chat_doc::schema::export_snapshot(*old).value();
  EXPECT_TRUE(store.save_snapshot(rollback_key(id), view_of(old_bytes)));
  return old_bytes;
}

std::vector<std::string> message_ids(chat_doc::ChatDoc& doc) {
  std::vector<std::string> ids;
  const auto messages = chat_doc::schema::read_messages(doc).value();
  for (const auto& m : messages) ids.push_back(m.id);
  return ids;
}

using SalvageTest = dochost::testing::HostFixture;

TEST_F(SalvageTest, TheRollbackCopysMessagesReturnInOrderIntoAnEmptyChatSyncTranscript) {
  store_emptied_chat(*store_, "c1", 12);
  auto salvaged = run(salvage_transcript(host_->handle(), "c1"));
  ASSERT_TRUE(salvaged) << to_string(salvaged.error());
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) expected.push_back("m" + std::to_string(i));
  EXPECT_EQ(message_ids(*open("c1")->doc), expected);
  // A second salvage finds the transcript full and adds nothing.
  ASSERT_TRUE(run(salvage_transcript(host_->handle(), "c1")));
  EXPECT_EQ(message_ids(*open("c1")->doc).size(), 12u);
}

// A document someone else holds may be written at any moment: nothing is copied into it.
TEST_F(SalvageTest, ADocumentHeldBesidesItsEntryIsNotWrittenInto) {
  store_emptied_chat(*store_, "c1", 3);
  const chat_doc::ChatDocPtr held = open("c1")->doc;
  auto salvaged = run(salvage_transcript(host_->handle(), "c1"));
  ASSERT_FALSE(salvaged);
  EXPECT_EQ(salvaged.error().which, MigrationError::Case::GainedEntries);
  EXPECT_EQ(to_string(salvaged.error()), "doc gained entries mid-salvage; aborted");
  EXPECT_TRUE(message_ids(*held).empty());
}

TEST_F(SalvageTest, PendingOutboxUpdatesHoldingMessagesLeaveNothingToSalvage) {
  store_emptied_chat(*store_, "c1", 2);
  // The live document's unsent change holds one message.
  auto live = std::make_shared<chat_doc::ChatDoc>();
  auto stored = store_->load_snapshot_with_cursor("c1").value().value();
  ASSERT_TRUE(chat_doc::schema::import_with_origin(*live, text_of(stored.bytes), ""));
  const auto start = live->document().next_counter();
  ASSERT_TRUE(chat_doc::schema::append_message(
      *live, dochost::make_user_entry("u1", "unsent", 1, "device-a")));
  auto update =
      live->document()
          .export_updates(live->document().peer_id(), start, live->document().next_counter())
          .value();
  ASSERT_TRUE(store_->append_outbox("c1", "b1", store::Bytes(update.begin(), update.end())));
  ASSERT_TRUE(run(salvage_transcript(host_->handle(), "c1")));
  EXPECT_FALSE(host_->is_open("c1"));
}

TEST_F(MigrationTest, ASalvageWaitsForTheRoomAndIsDeferredWhenItNeverSettles) {
  store_emptied_chat(*store_, "c1", 12);
  gens_["c1"] = 2;
  auto salvaged = run(salvage_transcript(host_->handle(), "c1", std::chrono::milliseconds(200)));
  ASSERT_FALSE(salvaged);
  EXPECT_EQ(salvaged.error().which, MigrationError::Case::NotConverged);
  EXPECT_EQ(to_string(salvaged.error()), "recovery deferred: remote history has not converged");
  EXPECT_TRUE(message_ids(*open("c1")->doc).empty());
}

}  // namespace
}  // namespace rovedizi::chat_sync

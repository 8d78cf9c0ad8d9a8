#include "engine/chats/dochost/doc_host.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>

#include "chat_doc/meta.h"
#include "chat_doc/queue.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/history_channel.h"
#include "engine/chats/dochost/testing/host_fixture.h"
#include "util/testing/log_capture.h"
#include "util/testing/run_until_idle.h"

namespace rovedizi::dochost {
namespace {

using testing::HostFixture;

std::string chat(int i) {
  return "chat-" + std::to_string(100 + i);
}

class DocHostTest : public HostFixture {};

TEST_F(DocHostTest, NewChatOpensOnTheSyncLineageAndStoresItsFirstSnapshot) {
  auto entry = open("c1");
  EXPECT_EQ(entry->room_gen, 2u);
  ASSERT_NE(entry->sync_state, nullptr);
  EXPECT_EQ(chat_doc::schema::read_chat_id(*entry->doc), "c1");
  EXPECT_EQ(store_->snapshot_epoch("c1").value(), 2u);
  EXPECT_EQ(host_->document_loads(), 1u);
  EXPECT_EQ(open("c1"), entry);  // a hit does not load again
  EXPECT_EQ(host_->document_loads(), 1u);
}

TEST_F(DocHostTest, ThirteenthOpenEvictsTheLeastRecentlyUsedAfterSavingIt) {
  for (int i = 0; i < 12; ++i) {
    auto entry = open(chat(i));
    if (i == 0) {
      ASSERT_TRUE(write_user_message(*entry->doc, "m1", "kept", 1, "device-a").value());
    }
  }
  EXPECT_EQ(host_->open_count(), 12u);
  open(chat(12));
  EXPECT_EQ(host_->open_count(), 12u);
  EXPECT_FALSE(host_->is_open(chat(0)));
  // The evicted document was saved: opening it again reads its message back.
  auto again = open(chat(0));
  auto messages = chat_doc::schema::read_messages(*again->doc).value();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, "m1");
}

class IdleCloseTest : public HostFixture {
 protected:
  DocHostOptions options() override {
    DocHostOptions o = HostFixture::options();
    o.idle_close = std::chrono::milliseconds(50);
    return o;
  }
};

// A chat whose drain has gone quiet leaves memory, saved, well under the cache's bound, and
// opens again with what it held.
TEST_F(IdleCloseTest, AQuietChatLeavesMemorySavedAndOpensAgainWithItsMessages) {
  {
    auto entry = open("c1");
    ASSERT_TRUE(write_user_message(*entry->doc, "m1", "kept", 1, "device-a").value());
  }
  ASSERT_TRUE(run_until([&] { return !host_->is_open("c1"); }));
  auto again = open("c1");
  EXPECT_EQ(host_->document_loads(), 2u);
  auto messages = chat_doc::schema::read_messages(*again->doc).value();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, "m1");
}

// A chat still held when its quiet time came (by a run ending, say) leaves memory once it is let
// go, though nothing changes its document again.
TEST_F(IdleCloseTest, AChatHeldWhenItWentQuietLeavesMemoryOnceLetGo) {
  auto entry = open("c1");
  auto stored = [&] { return store_->load_snapshot("c1").value_or(std::nullopt); };
  const auto before = stored();
  ASSERT_TRUE(write_user_message(*entry->doc, "m1", "kept", 1, "device-a").value());
  // The drain has saved the message once it is stored: its quiet time starts then. Held through
  // several quiet times after that, the drain finds it held when it looks.
  ASSERT_TRUE(run_until([&] { return stored() != before; }));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  while (std::chrono::steady_clock::now() < until) step(std::chrono::milliseconds(5));
  EXPECT_TRUE(host_->is_open("c1"));
  entry.reset();
  ASSERT_TRUE(run_until([&] { return !host_->is_open("c1"); }));
  auto again = open("c1");
  auto messages = chat_doc::schema::read_messages(*again->doc).value();
  ASSERT_EQ(messages.size(), 1u);
}

// A quiet chat stays open while its room needs it: with a room client or waiting for one, while
// admitted to its room, and while its outbox waits in memory after a failed store. Once nothing
// of the room holds it, it closes.
TEST_F(DocHostTest, AQuietChatStaysOpenWhileItsRoomNeedsIt) {
  struct Case {
    const char* name;
    ChatSyncView view;
  };
  const Case cases[] = {
      {"a room client", ChatSyncView{.room = ChatRoomNumbers{}}},
      {"waiting for a room", ChatSyncView{.waiting = true}},
      {"admitted to its room", ChatSyncView{.room_active = true}},
      {"its outbox unstored", ChatSyncView{.storage_failed = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = std::make_shared<ChatSyncView>(c.view);
    {
      auto entry = open("c1");
      // Its first drain pass is over once only the host and this test hold it.
      ASSERT_TRUE(run_until([&] { return entry.use_count() == 2; }));
      entry->sync_view = [view] { return std::optional<ChatSyncView>(*view); };
    }
    run(host_->close_idle_doc("c1"));
    EXPECT_TRUE(host_->is_open("c1"));
    *view = ChatSyncView{};
    run(host_->close_idle_doc("c1"));
    EXPECT_FALSE(host_->is_open("c1"));
  }
}

// An evicted chat's tasks end with it: its drain and control-command runner wait on its change
// channel, which nothing sends on once the entry is gone.
TEST_F(DocHostTest, AnEvictedChatsTasksEndWithIt) {
  // Opens chats first..last, each until its first drain pass is over (only the host and this
  // test hold its entry then).
  auto open_settled = [&](int first, int last) {
    for (int i = first; i < last; ++i) {
      auto entry = open(chat(i));
      ASSERT_TRUE(run_until([&] { return entry.use_count() == 2; })) << chat(i);
    }
  };
  open_settled(0, 12);
  const std::size_t with_twelve = host_->tracker().size();
  open_settled(12, 20);
  EXPECT_EQ(host_->open_count(), 12u);
  EXPECT_TRUE(run_until([&] { return host_->tracker().size() == with_twelve; }))
      << host_->tracker().size() << " tasks against " << with_twelve;
}

// So do a forgotten chat's (a deleted chat, or one moved to another lineage), once the last
// holder of its entry lets go of it: one a caller still holds keeps them until then.
TEST_F(DocHostTest, AForgottenChatsTasksEndWithItsLastHolder) {
  // Each entry's first drain pass is over once only the host and this test hold it.
  auto first = open(chat(0));
  ASSERT_TRUE(run_until([&] { return first.use_count() == 2; }));
  first.reset();
  const std::size_t with_one = host_->tracker().size();
  auto second = open(chat(1));
  ASSERT_TRUE(run_until([&] { return second.use_count() == 2; }));
  second.reset();
  ASSERT_GT(host_->tracker().size(), with_one);
  host_->forget_open_doc(chat(1));
  EXPECT_FALSE(host_->is_open(chat(1)));
  EXPECT_TRUE(run_until([&] { return host_->tracker().size() == with_one; }));

  auto held = open(chat(2));
  ASSERT_TRUE(run_until([&] { return held.use_count() == 2; }));
  const std::size_t with_two = host_->tracker().size();
  host_->forget_open_doc(chat(2));
  ASSERT_TRUE(util::testing::run_until_idle(io_));
  EXPECT_EQ(host_->tracker().size(), with_two);
  held.reset();
  EXPECT_TRUE(run_until([&] { return host_->tracker().size() == with_one; }));
}

TEST_F(DocHostTest, TwentyUnpinnedChatsLeaveTwelveOpen) {
  for (int i = 0; i < 20; ++i) open(chat(i));
  EXPECT_EQ(host_->open_count(), 12u);
  for (int i = 8; i < 20; ++i) EXPECT_TRUE(host_->is_open(chat(i))) << chat(i);
}

// A fan-out opens many sub-agent chats while the application watches the parent: the parent,
// though least recently used, stays open, and its viewer keeps seeing its changes.
TEST_F(DocHostTest, FanoutNeverEvictsTheWatchedChat) {
  auto parent = open("parent");
  HistoryViewer viewer = run(watch_transcript_history(parent));
  std::weak_ptr<OpenChatDoc> weak = parent;
  parent.reset();
  for (int i = 0; i < 200; ++i) open(chat(i));
  EXPECT_TRUE(host_->is_open("parent"));
  auto again = open("parent");
  EXPECT_EQ(again, weak.lock());
  ASSERT_TRUE(write_user_message(*again->doc, "m1", "hello", 1, "device-a").value());
  again.reset();
  ASSERT_TRUE(run_until([&] { return viewer.receiver.borrow().entries->size() == 1; }));
}

TEST_F(DocHostTest, AViewerArrivingWakesTheChatsRoom) {
  auto entry = open("c1");
  int nudges = 0;
  entry->nudge_room = [&nudges] { ++nudges; };
  HistoryViewer viewer = run(watch_transcript_history(entry));
  EXPECT_EQ(nudges, 1);
}

// A session's start in a chat nobody watches takes the transcript its tracker keeps: after each
// kind of change it is what a whole read gives, the entries no change touched keep the value the
// last start took (only what changed was read again), and a viewer arriving later still sees the
// chat as it is.
TEST_F(DocHostTest, AnUnwatchedChatsStartReadsWhatAWholeReadGivesAfterEachChange) {
  auto entry = open("c1");
  auto& doc = *entry->doc;
  auto assistant = [](std::string id, std::string text) {
    auto e = make_user_entry(id, text, 2, "device-a");
    e.role = chat_doc::EntryRole::Assistant;
    return e;
  };
  ASSERT_TRUE(write_user_message(doc, "m1", "first", 1, "device-a").value());
  // Each change, and whether it leaves the first entry as it was (then the start takes the value
  // it took before).
  struct Change {
    std::string name;
    std::function<void()> change;
    bool keeps_first = false;
  };
  const std::vector<Change> changes = {
      {"a user message", [&] { ASSERT_TRUE(write_user_message(doc, "m2", "hi", 3, "device-a")); },
       true},
      {"a reply", [&] { ASSERT_TRUE(chat_doc::schema::append_message(doc, assistant("a1", "x"))); },
       true},
      {"a reply streamed into",
       [&] {
         auto s = chat_doc::schema::begin_streaming_entry(doc, "a2", "device-a", 4).value();
         std::vector<chat_doc::MessagePart> parts{
             chat_doc::MessagePart{chat_doc::MessagePart::Text{"p1", "He"}}};
         ASSERT_TRUE(chat_doc::schema::sync_streaming_parts(s, parts));
         parts[0] = chat_doc::MessagePart{chat_doc::MessagePart::Text{"p1", "Hello"}};
         parts.push_back(chat_doc::MessagePart{chat_doc::MessagePart::Reasoning{"r1", "think"}});
         ASSERT_TRUE(chat_doc::schema::finish_entry(std::move(s), parts,
                                                    chat_doc::schema::EntryOutcome::Complete, 5));
       },
       true},
      {"an entry inserted at the front",
       [&] {
         auto map = doc.messages().insert_container<crdt::MapHandle>(0).value();
         ASSERT_TRUE(chat_doc::schema::write_entry_fields(map, assistant("z", "")));
         ASSERT_TRUE(chat_doc::schema::insert_parts_list(map));
         chat_doc::schema::commit(doc);
       }},
      {"an entry removed",
       [&] {
         ASSERT_TRUE(doc.messages().remove(2));
         chat_doc::schema::commit(doc);
       }},
      {"a change outside the messages",
       [&] { ASSERT_TRUE(chat_doc::schema::set_provider_switched(doc, true)); }, true},
      {"an import from another replica",
       [&] {
         auto other = std::make_shared<chat_doc::ChatDoc>();
         auto bytes = chat_doc::schema::export_snapshot(doc).value();
         ASSERT_TRUE(chat_doc::schema::import_with_origin(*other, bytes, ""));
         ASSERT_TRUE(chat_doc::schema::append_message(*other, assistant("r1", "remote")));
         auto update = chat_doc::schema::export_snapshot(*other).value();
         ASSERT_TRUE(chat_doc::schema::import_with_origin(doc, update, ""));
       }},
  };
  auto take = [&](const std::string& step) {
    auto tracked = run(tracked_transcript(entry));
    EXPECT_TRUE(tracked) << step;
    if (!tracked) return EntryList();
    EXPECT_EQ(tracked->version, doc.document().version()) << step;
    std::vector<chat_doc::SessionMessageEntry> got;
    for (const auto& e : tracked->entries) got.push_back(*e);
    EXPECT_EQ(got, chat_doc::schema::read_messages(doc).value()) << step;
    return tracked->entries;
  };
  EntryList last = take("opened");
  for (const auto& step : changes) {
    const EntryList before = last;
    step.change();
    last = take(step.name);
    if (step.keeps_first && !before.empty() && !last.empty()) {
      EXPECT_EQ(before[0], last[0]) << step.name;
    }
  }
  HistoryViewer viewer = run(watch_transcript_history(entry));
  std::vector<chat_doc::SessionMessageEntry> shown;
  for (const auto& e : *viewer.receiver.borrow().entries) shown.push_back(*e);
  EXPECT_EQ(shown,
            chat_doc::schema::fold_continuations(chat_doc::schema::read_messages(doc).value()));
}

// A queue watcher alone is no transcript viewer: rows its room replays meanwhile are not in the
// replay baseline the first transcript viewer is given, which counts only what it watched.
TEST_F(DocHostTest, AQueueWatcherAloneLeavesReplayedRowsOutOfTheBaseline) {
  auto entry = open("c1");
  ViewerGuard queue_watcher(*entry);
  auto remote = std::make_shared<chat_doc::ChatDoc>();
  ASSERT_TRUE(chat_doc::schema::import_with_origin(
      *remote, chat_doc::schema::export_snapshot(*entry->doc).value(), ""));
  chat_doc::SessionMessageEntry reply = make_user_entry("a", "", 1, "device-b");
  reply.role = chat_doc::EntryRole::Assistant;
  reply.parts = {chat_doc::MessagePart{chat_doc::MessagePart::Text{"t0", std::string(120, 'x')}}};
  ASSERT_TRUE(chat_doc::schema::append_message(*remote, reply));
  ASSERT_TRUE(chat_doc::schema::import_with_origin(
      *entry->doc, chat_doc::schema::export_snapshot(*remote).value(), kReplayOrigin));

  HistoryViewer viewer = run(watch_transcript_history(entry));
  EXPECT_EQ(viewer.receiver.borrow().entries->size(), 1u);
  EXPECT_TRUE(viewer.receiver.borrow().baseline->empty());
}

TEST_F(DocHostTest, AChatHeldByACallerIsNotEvicted) {
  auto held = open(chat(0));
  for (int i = 1; i < 15; ++i) open(chat(i));
  EXPECT_TRUE(host_->is_open(chat(0)));
}

// Room for four small documents by weight, well under the count.
class ByteBudgetTest : public HostFixture {
 protected:
  DocHostOptions options() override {
    DocHostOptions o = HostFixture::options();
    o.max_bytes = 4 * 524'288;
    return o;
  }
};

// One eviction pass passes over the held chats and stops once the rest fit: of the three let
// go, the two least recently used go and the third stays.
TEST_F(ByteBudgetTest, TheWeightBoundEvictsPastHeldChatsDownToItsBudget) {
  auto first = open(chat(0));
  auto second = open(chat(1));
  std::vector<OpenChatDocPtr> later;
  for (int i = 2; i < 5; ++i) later.push_back(open(chat(i)));
  EXPECT_EQ(host_->open_count(), 5u);
  // A chat whose first drain pass or first save still runs is held by it and passed over too:
  // the three are let go once only the host and this test hold them and their documents.
  ASSERT_TRUE(run_until([&] {
    return std::all_of(later.begin(), later.end(), [](const OpenChatDocPtr& entry) {
      return entry.use_count() == 2 && entry->doc.use_count() == 1;
    });
  }));
  later.clear();
  open(chat(5));
  EXPECT_EQ(host_->open_count(), 4u);
  for (int i : {0, 1, 4, 5}) EXPECT_TRUE(host_->is_open(chat(i))) << chat(i);
}

// A synced chat whose stored bytes are damaged opens again: the bytes are kept beside the store,
// the chat starts from an empty document saved at room cursor 0 (the room's history is read in
// again), and the chat takes messages.
TEST_F(DocHostTest, CorruptSnapshotIsSetAsideAndTheChatOpensAgain) {
  ASSERT_TRUE(
      store_->save_snapshot_with_cursor("bad", store::testing::bytes("not a snapshot"), 0, 2));
  {
    auto entry = run(host_->get_chat_doc("bad"));
    ASSERT_TRUE(entry) << engine::to_string(entry.error());
    ASSERT_TRUE(write_user_message(*(*entry)->doc, "m1", "after", 1, "device-a").value());
  }
  std::vector<std::filesystem::path> asides;
  for (const auto& e : std::filesystem::directory_iterator(store_->path().parent_path())) {
    if (e.path().filename().string().find(".snapshot.damaged-") != std::string::npos)
      asides.push_back(e.path());
  }
  ASSERT_EQ(asides.size(), 1u);
  std::ifstream in(asides.front(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a snapshot");
  auto row = store_->load_snapshot_with_cursor("bad");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->cursor, 0);
  auto stored = std::make_shared<chat_doc::ChatDoc>();
  EXPECT_TRUE(chat_doc::schema::import_with_origin(*stored, store::text_of((*row)->bytes), ""));
}

TEST_F(DocHostTest, PreSyncSnapshotOpensUnchangedWithoutEdge) {
  auto doc = chat_doc::schema::write_schema_version("old").value();
  ASSERT_TRUE(write_user_message(*doc, "m1", "before", 1, "device-a").value());
  store_pre_sync_doc(*doc, "old");
  auto entry = open("old");
  EXPECT_EQ(entry->sync_state, nullptr);
  EXPECT_EQ(chat_doc::schema::read_messages(*entry->doc).value().size(), 1u);
}

// Changes stored in the outbox after the last snapshot (the engine stopped before the next
// save) are in the document again when it opens; a batch that does not import is left out and
// stays in the outbox, and the chat opens with the rest.
TEST_F(DocHostTest, OutboxBatchesStoredAfterTheLastSnapshotAreInTheOpenedDocument) {
  auto doc = chat_doc::schema::write_schema_version("c1").value();
  ASSERT_TRUE(write_user_message(*doc, "m1", "saved", 1, "device-a").value());
  const std::string snapshot = chat_doc::schema::export_snapshot(*doc).value();
  ASSERT_TRUE(store_->save_snapshot_with_cursor("c1", store::bytes_of(snapshot), 0, 2));
  const crdt::PeerId peer = doc->document().peer_id();
  const crdt::Counter saved = doc->document().version().get(peer);
  ASSERT_TRUE(write_user_message(*doc, "m2", "only in the outbox", 2, "device-a").value());
  const std::string update =
      doc->document().export_updates(peer, saved, doc->document().version().get(peer)).value();
  ASSERT_TRUE(store_->append_outbox("c1", "b-bad", store::bytes_of("not an update")));
  ASSERT_TRUE(store_->append_outbox("c1", "b-1", store::bytes_of(update)));
  auto entry = open("c1");
  const auto messages = chat_doc::schema::read_messages(*entry->doc).value();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].id, "m1");
  EXPECT_EQ(messages[1].id, "m2");
  EXPECT_EQ(store_->load_outbox("c1").value().size(), 2u);
}

TEST_F(DocHostTest, QueueLeftAcrossARestartWaitsForAnExplicitSend) {
  {
    auto entry = open("c1");
    chat_doc::QueuedMessage m{"q1", "later",      {},           false,       "device-a",
                              1,    std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(chat_doc::schema::queue_message(*entry->doc, m));
    sessions_.status["c1"] = SessionStatus::Working;  // keeps the drain from sending it
    ASSERT_TRUE(run(host_->save_doc_snapshot(entry)));
  }
  run(host_->shutdown());
  host_ = std::make_unique<DocHost>(io_.get_executor(), options());
  host_->wire_sessions(&sessions_);
  sessions_.status["c1"] = SessionStatus::Idle;
  auto entry = open("c1");
  EXPECT_TRUE(entry->queued_send_pending.load());
  EXPECT_EQ(entry->queue.borrow().size(), 1u);
  ASSERT_TRUE(util::testing::run_until_idle(io_));
  EXPECT_TRUE(sessions_.turns.empty());
}

// Saves of one document run one at a time, each exporting as it begins: a save asked for while
// another one waits on a busy store stores what the document holds once its turn comes. Two
// saves exporting side by side could otherwise write in either order, and the older bytes
// would stay although the document (and the caller's reply) had moved on.
TEST_F(DocHostTest, SavesOfADocumentRunOneAtATimeEachExportingWhenItBegins) {
  store_pre_sync_doc(*chat_doc::schema::write_schema_version("old").value(), "old");
  auto entry = open("old");
  ASSERT_EQ(entry->sync_state, nullptr);
  // The store's connection is held elsewhere until the test lets go.
  std::promise<void> held, release;
  std::thread busy([&] {
    store_->with_connection([&](auto&) {
      held.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  held.get_future().wait();
  int done = 0;
  auto save = [&] {
    boost::asio::co_spawn(io_, host_->save_doc_snapshot(entry),
                          [&](std::exception_ptr, bool) { ++done; });
  };
  ASSERT_TRUE(write_user_message(*entry->doc, "m0", "text", 1, "device-a").value());
  save();
  // The first save holds the document's save lock and waits on the store...
  EXPECT_TRUE(run_until([&] { return entry->save_lock.locked(); }));
  ASSERT_TRUE(write_user_message(*entry->doc, "m1", "text", 1, "device-a").value());
  save();
  // ...and the second waits in line behind it when the last message is written.
  EXPECT_TRUE(run_until([&] { return entry->save_lock.has_waiters(); }));
  ASSERT_TRUE(write_user_message(*entry->doc, "m2", "text", 1, "device-a").value());
  release.set_value();
  busy.join();
  ASSERT_TRUE(run_until([&] { return done == 2; }));
  auto stored = stored_doc("old");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(chat_doc::schema::read_messages(*stored).value().size(), 3u);
}

// A flush whose save job itself fails (here the shutdown is cancelled while a save waits its
// turn) is logged once for the flush, and the shutdown goes on: it answers that not everything
// was stored and still ends every document's streams, instead of throwing past them.
TEST_F(DocHostTest, AFlushWhoseSaveJobFailsIsLoggedOnceAndTheShutdownGoesOn) {
  store_pre_sync_doc(*chat_doc::schema::write_schema_version("old").value(), "old");
  auto old = open("old");
  auto other = open("c1");
  auto held = old->save_lock.try_lock();
  ASSERT_TRUE(held);
  util::testing::LogCapture logs;
  boost::asio::cancellation_signal cancel;
  bool ended = false;
  std::exception_ptr thrown;
  std::optional<bool> stored;
  boost::asio::co_spawn(io_, host_->shutdown(),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr error, bool all_stored) {
                              thrown = error;
                              if (!error) stored = all_stored;
                              ended = true;
                            }));
  ASSERT_TRUE(run_until([&] { return old->save_lock.has_waiters(); }));
  cancel.emit(boost::asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return ended; }));
  held.reset();
  EXPECT_FALSE(thrown);
  EXPECT_EQ(stored, std::optional<bool>(false));
  EXPECT_EQ(logs.count("shutdown snapshot flush failed error="), 1u) << logs.text();
  for (const auto& entry : {old, other}) {
    EXPECT_TRUE(entry->change.subscribe().closed()) << entry->chat_id;
    EXPECT_TRUE(entry->queue.subscribe().closed()) << entry->chat_id;
  }
}

// One document open at a time, and the open of "slow" held inside its load (the registry flip
// it makes there waits for the test), so the open lock stays taken until the test lets go.
class HeldOpenTest : public HostFixture {
 protected:
  DocHostOptions options() override {
    DocHostOptions o = HostFixture::options();
    o.max_open = 1;
    o.room_gen = [](std::string_view id) -> std::optional<std::uint32_t> {
      return id == "slow" ? 1 : 2;
    };
    o.flip_room_gen = [released = released_](std::string_view) {
      released.wait();
      return true;
    };
    return o;
  }
  void TearDown() override {
    let_go();
    HostFixture::TearDown();
  }
  void let_go() {
    if (!let_go_) gate_.set_value();
    let_go_ = true;
  }
  std::promise<void> gate_;
  std::shared_future<void> released_ = gate_.get_future().share();
  bool let_go_ = false;
};

// A turn ends while the chat's drain waits for the open lock (its own eviction run, after the
// debounce): nobody holds the entry, and an eviction that takes the lock first must not drop
// it with the wake untaken, or the queued message would wait until the chat was opened again.
TEST_F(HeldOpenTest, AWakeTheDrainHasNotTakenKeepsTheChatOpenUntilItsQueueMoves) {
  auto doc = chat_doc::schema::write_schema_version("slow").value();
  auto bytes = chat_doc::schema::export_snapshot(*doc).value();
  ASSERT_TRUE(store_->save_snapshot_with_cursor("slow", store::bytes_of(bytes), 0, 2));
  sessions_.status["c1"] = SessionStatus::Working;
  {
    auto entry = open("c1");
    chat_doc::QueuedMessage m{"q1", "next",       {},           false,       "device-a",
                              1,    std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(chat_doc::schema::queue_message(*entry->doc, m));
    ASSERT_TRUE(run(host_->save_doc_snapshot(entry)));
  }
  bool slow_opened = false;
  boost::asio::co_spawn(
      io_, host_->get_chat_doc("slow"),
      [&](std::exception_ptr, HostResult<OpenChatDocPtr>) { slow_opened = true; });
  // Past the drain's one-second debounce, its eviction run waits behind the held open.
  ASSERT_TRUE(run_until([&] { return host_->open_lock_waited_on(); }));
  ASSERT_FALSE(slow_opened);
  ASSERT_TRUE(host_->is_open("c1"));
  ASSERT_TRUE(sessions_.turns.empty());
  // The turn ends: the chat is idle and its drain is woken, as a run does at its end.
  sessions_.status["c1"] = SessionStatus::Idle;
  {
    auto entry = host_->find_open_doc("c1");
    entry->change.send(entry->change.borrow() + 1);
  }
  let_go();
  ASSERT_TRUE(run_until([&] { return slow_opened && !sessions_.turns.empty(); }));
  EXPECT_EQ(sessions_.turns[0].message_id, "q1");
}

}  // namespace
}  // namespace rovedizi::dochost

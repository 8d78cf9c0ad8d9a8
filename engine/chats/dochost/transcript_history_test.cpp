/*
 * Drives change trackers through edits, imports and concurrent writes, and compares each history
 * they publish with one read whole from the same document. A subscription passes every document
 * event to track(), and a later refresh() turns what was noted into the published entries and the
 * replay baseline. The first refresh of a tracker reads the whole list, so tests refresh once
 * before the change they mean to have followed. Entries are compared by content where the result
 * matters, and by shared pointer where reuse matters. The last test covers the baseline, with a
 * second document standing in for the room.
 */
#include "engine/chats/dochost/transcript_history.h"

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "chat_doc/meta.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/command_exec.h"

namespace rovedizi::dochost {
namespace {

using chat_doc::MessagePart;
using chat_doc::SessionMessageEntry;

// Starts from a user entry for its id, single text and device fields, then turns it into an
// assistant entry. With `continuation` set, the entry is folded into the one of that id when the
// history is published.
SessionMessageEntry reply(std::string id, std::string text,
                          std::optional<std::string> continuation = std::nullopt) {
  SessionMessageEntry e = make_user_entry(id, text, 1, "device-a");
  e.role = chat_doc::EntryRole::Assistant;
  e.continuation_of = std::move(continuation);
  return e;
}

// "<prefix><i>", built in place (g++ 12 at -O3 misreads the bounds of `"m" + to_string(i)`).
std::string numbered(std::string_view prefix, std::size_t i) {
  std::string out(prefix);
  out += std::to_string(i);
  return out;
}

// Leaves the commit to the caller, so several inserts can reach the tracker as one change. A
// failed assertion returns from this helper only; the calling test runs on with the failure
// recorded.
void insert_reply(chat_doc::ChatDoc& doc, std::size_t index, const SessionMessageEntry& e) {
  ASSERT_TRUE(chat_doc::schema::insert_message_uncommitted(doc, index, e));
}

// Copies the entries out of their shared pointers, so that two lists compare by content even when
// they were parsed separately. Each pointer must be non-null, which holds for published lists
// because unreadable entries are left out of them.
std::vector<SessionMessageEntry> values_of(const EntryList& entries) {
  std::vector<SessionMessageEntry> out;
  for (const auto& e : entries) out.push_back(*e);
  return out;
}

// The incremental refresh must publish exactly what a whole read and fold gives.
class TranscriptHistoryTest : public ::testing::Test {
 protected:
  // The subscription begins after the schema version is written, so the tracker gets no event for
  // that write. Nothing is lost by it: a new tracker reads the whole list at its first refresh.
  void SetUp() override {
    doc_ = chat_doc::schema::write_schema_version("c1").value();
    subscription_ = doc_->document().subscribe(
        [this](const crdt::DocEvent& e) { tracker_.track(e, doc_->document()); });
  }
  // Each call also uses up the changes noted so far, so the next call tests only what happened
  // after this one. It expects an empty baseline, so it does not suit a test that imports with
  // `kReplayOrigin`. No other thread may change the document meanwhile, because the refresh and
  // the comparison read are two separate reads.
  void expect_current(const std::string& step) {
    std::optional<TrackedTranscript> tracked;
    auto history = tracker_.refresh(*doc_, "c1", &tracked);
    ASSERT_TRUE(history) << step;
    const auto read = chat_doc::schema::read_messages(*doc_).value();
    auto expected = chat_doc::schema::fold_continuations(read);
    std::vector<SessionMessageEntry> got;
    for (const auto& e : *history->entries) got.push_back(*e);
    EXPECT_EQ(got, expected) << step;
    EXPECT_TRUE(history->baseline->empty()) << step;
    // What a session's start takes: the same read, unfolded, and current until the next change.
    ASSERT_TRUE(tracked) << step;
    EXPECT_EQ(values_of(tracked->entries), read) << step;
    EXPECT_TRUE(tracker_.still_current(*doc_, *tracked)) << step;
  }
  SessionMessageEntry entry(std::string id, std::string text,
                            std::optional<std::string> continuation = std::nullopt) {
    return reply(std::move(id), std::move(text), std::move(continuation));
  }

  // The order of these members matters: they are destroyed in reverse, so the subscription ends
  // before the tracker and the document that its callback uses.
  chat_doc::ChatDocPtr doc_;
  TranscriptChangeTracker tracker_;
  crdt::Subscription subscription_;
};

// The steps share one document and must run in this order, since their indexes and ids rest on
// what earlier steps left. The list goes from a, b, c to z, a, b, c, then z, a, c, then z, a, c, d
// and at last z, a, c, d, e. As d continues a, the final history shows four entries: z, a, c, e.
TEST_F(TranscriptHistoryTest, IncrementalRefreshMatchesAWholeRead) {
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"append", [&] { ASSERT_TRUE(chat_doc::schema::append_message(*doc_, entry("a", "one"))); }},
      {"append second",
       [&] { ASSERT_TRUE(chat_doc::schema::append_message(*doc_, entry("b", "two"))); }},
      {"stream into the last entry",
       [&] {
         // Refreshes between the writes, so the second chunk changes an entry the tracker already
         // holds: "He" must be replaced by "Hello" under the same part id. Checking only at the
         // end would not show a stale entry in between.
         auto s = chat_doc::schema::begin_streaming_entry(*doc_, "c", "device-a", 3).value();
         std::vector<MessagePart> parts{MessagePart{MessagePart::Text{"p1", "He"}}};
         ASSERT_TRUE(chat_doc::schema::sync_streaming_parts(s, parts));
         expect_current("first chunk");
         parts[0] = MessagePart{MessagePart::Text{"p1", "Hello"}};
         ASSERT_TRUE(chat_doc::schema::sync_streaming_parts(s, parts));
         expect_current("second chunk");
         parts.push_back(MessagePart{MessagePart::Reasoning{"r1", "think"}});
         ASSERT_TRUE(chat_doc::schema::finish_entry(std::move(s), parts,
                                                    chat_doc::schema::EntryOutcome::Complete, 9));
       }},
      {"insert at the front",
       [&] {
         // Moves every held entry up by one index while its element id stays the same, so a
         // tracker that found entries by index alone would publish the wrong ones.
         auto map = doc_->messages().insert_container<crdt::MapHandle>(0).value();
         ASSERT_TRUE(chat_doc::schema::write_entry_fields(map, entry("z", "")));
         ASSERT_TRUE(chat_doc::schema::insert_parts_list(map));
         chat_doc::schema::commit(*doc_);
       }},
      {"remove the middle",
       [&] {
         // The list is z, a, b, c here, so index 2 is b, and c moves down into its place.
         ASSERT_TRUE(doc_->messages().remove(2));
         chat_doc::schema::commit(*doc_);
       }},
      {"continuation",
       [&] { ASSERT_TRUE(chat_doc::schema::append_message(*doc_, entry("d", "more", "a"))); }},
      {"import from another replica",
       [&] {
         // The other replica starts from this document's snapshot, so its append builds on the
         // same list. The snapshot that comes back repeats everything already held here, and only
         // e is new.
         auto other = std::make_shared<chat_doc::ChatDoc>();
         auto bytes = chat_doc::schema::export_snapshot(*doc_).value();
         ASSERT_TRUE(chat_doc::schema::import_with_origin(*other, bytes, ""));
         ASSERT_TRUE(chat_doc::schema::append_message(*other, entry("e", "remote")));
         auto update = chat_doc::schema::export_snapshot(*other).value();
         ASSERT_TRUE(chat_doc::schema::import_with_origin(*doc_, update, ""));
       }},
  };
  // Uses up the whole read that a new tracker starts with; from here on the steps are followed
  // through their events.
  expect_current("empty");
  for (const auto& [name, step] : steps) {
    step();
    expect_current(name);
  }
}

// What a tracker that followed one edit publishes, against one that reads the whole list.
struct ListEdit {
  std::string name;
  // Runs with the document's write lock held and must leave its changes uncommitted or commit them
  // itself; the test commits once more afterwards.
  std::function<void(chat_doc::ChatDoc&)> edit;
};

std::vector<SessionMessageEntry> values_of(const TranscriptHistory& history) {
  return values_of(*history.entries);
}

// Every edit gets a fresh document with the six messages m0 to m5, so in the edits index 0 is the
// first, 5 the last and 6 the end of the list.
TEST(TranscriptListEdits, AFollowedEditPublishesWhatAWholeReadDoes) {
  const std::vector<ListEdit> edits = {
      {"append one", [](chat_doc::ChatDoc& doc) { insert_reply(doc, 6, reply("n", "new")); }},
      {"append three in one change",
       [](chat_doc::ChatDoc& doc) {
         // The end moves with each insert: n0 goes to index 6, n1 to 7 and n2 to 8, all in one
         // commit.
         for (std::size_t i = 0; i < 3; ++i)
           insert_reply(doc, 6 + i, reply(numbered("n", i), "new"));
       }},
      {"remove the last", [](chat_doc::ChatDoc& doc) { ASSERT_TRUE(doc.messages().remove(5)); }},
      {"remove the first", [](chat_doc::ChatDoc& doc) { ASSERT_TRUE(doc.messages().remove(0)); }},
      {"remove every entry",
       [](chat_doc::ChatDoc& doc) {
         // Each removal shifts the rest down, so index 0 is the next message every time.
         for (int i = 0; i < 6; ++i) ASSERT_TRUE(doc.messages().remove(0));
       }},
      {"move the last to the front",
       [](chat_doc::ChatDoc& doc) {
         // The move is a removal and an insert of a new map. The message id m5 comes back, but
         // under another element id, so the cached entry of the old element must not be used for
         // it.
         ASSERT_TRUE(doc.messages().remove(5));
         insert_reply(doc, 0, reply("m5", "moved"));
       }},
      {"insert in the middle",
       [](chat_doc::ChatDoc& doc) { insert_reply(doc, 3, reply("mid", "x")); }},
      // As many entries as before, the last one new: not an append.
      {"remove one and append one",
       [](chat_doc::ChatDoc& doc) {
         // Five messages are left after the removal, so index 5 is the end and the size returns to
         // six. Only m0 and m1 keep their index; m3 now sits at 2.
         ASSERT_TRUE(doc.messages().remove(2));
         insert_reply(doc, 5, reply("n", "new"));
       }},
      // The test holds the document's write lock: the imports are the document's own.
      {"an append and an insert at the front from another replica",
       [](chat_doc::ChatDoc& doc) {
         // Two imports reach the tracker before it refreshes again. After the first, all six old
         // messages are still in place; after the second, none is, because f pushed them up. The
         // tracker must join both events into the final order f, m0 to m5, n.
         chat_doc::ChatDoc other;
         ASSERT_TRUE(other.document().import(chat_doc::schema::export_snapshot(doc).value()));
         std::lock_guard lock(other.write_lock());
         insert_reply(other, 6, reply("n", "remote"));
         chat_doc::schema::commit(other);
         ASSERT_TRUE(doc.document().import(chat_doc::schema::export_snapshot(other).value()));
         insert_reply(other, 0, reply("f", "remote first"));
         chat_doc::schema::commit(other);
         ASSERT_TRUE(doc.document().import(chat_doc::schema::export_snapshot(other).value()));
       }},
      {"edit one and append",
       [](chat_doc::ChatDoc& doc) {
         // The edited message lies in the part of the list that the append leaves in place, so the
         // refresh has to parse m2 again as well as the new entry.
         auto parts = doc.messages()
                          .get_container<crdt::MapHandle>(2)
                          ->get_container<crdt::ListHandle>("parts")
                          .value();
         ASSERT_TRUE(
             chat_doc::schema::write_part(parts, MessagePart{MessagePart::Text{"p9", "+"}}));
         insert_reply(doc, 6, reply("n", "new"));
       }},
      {"append a continuation",
       [](chat_doc::ChatDoc& doc) { insert_reply(doc, 6, reply("c", "more", "m1")); }},
      // An entry kept in place that changes what it is, beside an append: it is folded into the
      // entry it now continues, or left out, in this refresh and in the next.
      {"make one a continuation and append",
       [](chat_doc::ChatDoc& doc) {
         // The element count gives no hint of this change: seven elements remain, but m2 is now
         // shown inside m1, so the history has six entries.
         auto map = doc.messages().get_container<crdt::MapHandle>(2).value();
         ASSERT_TRUE(map.insert("continuationOf", crdt::Value(std::string("m1"))));
         insert_reply(doc, 6, reply("n", "new"));
       }},
      {"make one unreadable and append",
       [](chat_doc::ChatDoc& doc) {
         // The element stays in the list without a readable entry, so the positions after it must
         // still count it while the history leaves it out.
         auto map = doc.messages().get_container<crdt::MapHandle>(2).value();
         ASSERT_TRUE(map.remove("role"));
         insert_reply(doc, 6, reply("n", "new"));
       }},
      {"append an unreadable entry",
       [](chat_doc::ChatDoc& doc) {
         auto map = doc.messages().insert_container<crdt::MapHandle>(6).value();
         ASSERT_TRUE(map.insert("id", crdt::Value(std::string("broken"))));
       }},
      {"append a plain value",
       [](chat_doc::ChatDoc& doc) { ASSERT_TRUE(doc.messages().push(crdt::Value(7))); }},
  };
  for (const auto& [name, edit] : edits) {
    auto doc = chat_doc::schema::write_schema_version("c1").value();
    TranscriptChangeTracker followed;
    auto subscription = doc->document().subscribe(
        [&](const crdt::DocEvent& e) { followed.track(e, doc->document()); });
    {
      // One commit brings all six messages. The lock is let go at the end of this block because
      // refresh() takes it to copy the entries.
      std::lock_guard lock(doc->write_lock());
      for (std::size_t i = 0; i < 6; ++i)
        insert_reply(*doc, i, reply(numbered("m", i), numbered("text ", i)));
      chat_doc::schema::commit(*doc);
    }
    // Without this refresh the tracker would still be due for a whole read, and the edit below
    // would not be followed at all.
    ASSERT_TRUE(followed.refresh(*doc, "c1")) << name;
    {
      std::lock_guard lock(doc->write_lock());
      edit(*doc);
      chat_doc::schema::commit(*doc);
    }
    std::optional<TrackedTranscript> tracked;
    auto got = followed.refresh(*doc, "c1", &tracked);
    // This tracker never received an event, so its refresh reads the whole list and gives the
    // result to compare with.
    TranscriptChangeTracker whole;
    auto want = whole.refresh(*doc, "c1");
    ASSERT_TRUE(got && want) << name;
    EXPECT_EQ(values_of(*got), values_of(*want)) << name;
    ASSERT_TRUE(tracked) << name;
    EXPECT_EQ(values_of(tracked->entries), chat_doc::schema::read_messages(*doc).value()) << name;
    EXPECT_EQ(*got->baseline, *want->baseline) << name;
    // And the next edit is followed from there as well.
    {
      // A first refresh can publish the right list and still leave wrong slots or counts behind; a
      // second change built on them brings that out. The index is taken from the list's size
      // because the edits leave different lengths, zero after removing every entry.
      std::lock_guard lock(doc->write_lock());
      insert_reply(*doc, doc->messages().size(), reply("after", "last"));
      chat_doc::schema::commit(*doc);
    }
    got = followed.refresh(*doc, "c1");
    want = TranscriptChangeTracker().refresh(*doc, "c1");
    ASSERT_TRUE(got && want) << name;
    EXPECT_EQ(values_of(*got), values_of(*want)) << name << ", then an append";
  }
}

// A turn appends to a long transcript: what was published stays shared, chunk by chunk.
TEST_F(TranscriptHistoryTest, AppendedEntriesKeepThePublishedChunks) {
  // Fills two chunks and puts two more entries behind them, so an append has no reason to rebuild
  // either of the first two.
  constexpr std::size_t kHeld = 2 * EntryList::kChunk + 2;
  {
    std::lock_guard lock(doc_->write_lock());
    for (std::size_t i = 0; i < kHeld; ++i) insert_reply(*doc_, i, entry(numbered("m", i), "x"));
    chat_doc::schema::commit(*doc_);
  }
  // Holding `before` to the end keeps its entries and chunks alive, so an equal pointer later
  // means the same object and not a new one at a reused address.
  auto before = tracker_.refresh(*doc_, "c1").value();
  ASSERT_TRUE(chat_doc::schema::append_message(*doc_, entry("new", "y")));
  auto after = tracker_.refresh(*doc_, "c1").value();
  ASSERT_EQ(after.entries->size(), kHeld + 1);
  EXPECT_EQ(after.entries->chunk(0), before.entries->chunk(0));
  EXPECT_EQ(after.entries->chunk(1), before.entries->chunk(1));
  for (std::size_t i = 0; i < kHeld; ++i) EXPECT_EQ((*after.entries)[i], (*before.entries)[i]);
  EXPECT_EQ((*after.entries)[kHeld]->id, "new");
}

TEST_F(TranscriptHistoryTest, UnchangedEntriesKeepTheirSharedValue) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(chat_doc::schema::append_message(*doc_, entry(numbered("m", i), "x")));
  }
  // The streaming entry comes after m0 to m4 and so has index 5, the only entry the later write
  // touches and the only pointer expected to differ.
  auto s = chat_doc::schema::begin_streaming_entry(*doc_, "live", "device-a", 3).value();
  auto before = tracker_.refresh(*doc_, "c1").value();
  std::vector<MessagePart> parts{MessagePart{MessagePart::Text{"p1", "abc"}}};
  ASSERT_TRUE(chat_doc::schema::sync_streaming_parts(s, parts));
  auto after = tracker_.refresh(*doc_, "c1").value();
  ASSERT_EQ(after.entries->size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*after.entries)[i], (*before.entries)[i]);
  EXPECT_NE((*after.entries)[5], (*before.entries)[5]);
}

// A session's start takes the tracked transcript only while it is the document as it is: a
// change after the refresh, inside the messages or not, leaves it behind.
TEST_F(TranscriptHistoryTest, TheTrackedTranscriptFallsBehindAtTheNextChange) {
  ASSERT_TRUE(chat_doc::schema::append_message(*doc_, entry("a", "one")));
  // The three changes differ in what gives them away: the first keeps the entry count, the second
  // raises it, and the third touches no entry, so only a check of the document as a whole notices
  // it.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"an edit that leaves the entries as many",
       [&] {
         auto parts = doc_->messages()
                          .get_container<crdt::MapHandle>(0)
                          ->get_container<crdt::ListHandle>("parts")
                          .value();
         ASSERT_TRUE(
             chat_doc::schema::write_part(parts, MessagePart{MessagePart::Text{"p9", "+"}}));
         chat_doc::schema::commit(*doc_);
       }},
      {"an append",
       [&] { ASSERT_TRUE(chat_doc::schema::append_message(*doc_, entry("b", "two"))); }},
      {"a change outside the messages",
       [&] { ASSERT_TRUE(chat_doc::schema::set_provider_switched(*doc_, true)); }},
  };
  for (const auto& [name, change] : changes) {
    std::optional<TrackedTranscript> tracked;
    ASSERT_TRUE(tracker_.refresh(*doc_, "c1", &tracked)) << name;
    ASSERT_TRUE(tracked) << name;
    EXPECT_TRUE(tracker_.still_current(*doc_, *tracked)) << name;
    change();
    EXPECT_FALSE(tracker_.still_current(*doc_, *tracked)) << name;
    expect_current(name);
  }
}

// A change committed on another thread whose event is still on its way when the copy is taken
// (and when the copy is checked): the copy's version holds the change, its entries do not.
TEST_F(TranscriptHistoryTest, ACopyTakenBeforeAnotherThreadsEventIsTrackedIsNotCurrent) {
  ASSERT_TRUE(chat_doc::schema::append_message(*doc_, entry("a", "one")));
  expect_current("before");
  // `committed` tells this thread that the change is in the document; `deliver` lets the writer
  // end, which releases its hold and with it the event.
  std::promise<void> committed;
  std::promise<void> deliver;
  std::thread writer([&, go = deliver.get_future()] {
    // Its event waits for the hold, as a writer's does while it still runs its own steps.
    crdt::NotificationHold hold = doc_->document().hold_notifications();
    auto parts = doc_->messages()
                     .get_container<crdt::MapHandle>(0)
                     ->get_container<crdt::ListHandle>("parts")
                     .value();
    EXPECT_TRUE(chat_doc::schema::write_part(parts, MessagePart{MessagePart::Text{"p9", "+"}}));
    chat_doc::schema::commit(*doc_);
    committed.set_value();
    // Keeps the hold in scope until the checks on the other thread are done.
    go.wait();
  });
  committed.get_future().wait();
  std::optional<TrackedTranscript> tracked;
  // The tracker has not heard of the edit, so it reuses the cached entry of a, although the
  // version copied beside it already includes the edit.
  ASSERT_TRUE(tracker_.refresh(*doc_, "c1", &tracked));
  ASSERT_TRUE(tracked);
  EXPECT_EQ(tracked->version, doc_->document().version());
  EXPECT_NE(values_of(tracked->entries), chat_doc::schema::read_messages(*doc_).value());
  // Neither the version nor the event count has moved since the copy, so the answer must come from
  // the event still on its way.
  EXPECT_FALSE(tracker_.still_current(*doc_, *tracked));
  deliver.set_value();
  writer.join();
  // The event has now been tracked, so the event count has moved past the one in the copy.
  EXPECT_FALSE(tracker_.still_current(*doc_, *tracked));
  expect_current("after the event");
}

TEST_F(TranscriptHistoryTest, ResetReadsTheWholeListAgain) {
  ASSERT_TRUE(chat_doc::schema::append_message(*doc_, entry("a", "one")));
  tracker_.refresh(*doc_, "c1");
  subscription_.unsubscribe();  // changes now go unseen, as while nobody watches
  ASSERT_TRUE(chat_doc::schema::append_message(*doc_, entry("b", "two")));
  // Without the reset the tracker would have no change noted and would publish its one cached
  // entry again.
  tracker_.reset();
  auto history = tracker_.refresh(*doc_, "c1").value();
  EXPECT_EQ(history.entries->size(), 2u);
}

// A user entry is written on the engine thread while a viewer's refresh reads on the pool: no
// published history holds an entry half made (without its part, or skipped as unreadable).
TEST_F(TranscriptHistoryTest, ARefreshDuringUserEntryWritesPublishesEachEntryWhole) {
  constexpr std::size_t kEntries = 400;
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (std::size_t i = 0; i < kEntries; ++i) {
      // The id doubles as the text, so a reader can tell from an entry alone whether its part is
      // there and belongs to it.
      const std::string id = numbered("u", i);
      EXPECT_TRUE(write_user_message(*doc_, id, id, 1, "device-a").value_or(false)) << id;
    }
    written.store(true);
  });
  std::vector<std::string> faults;
  for (bool last = false; !last;) {
    // Read before the refreshes: once it is true, every write came earlier, so both readers must
    // find all the entries. Read afterwards, it could demand the full count of a refresh that
    // began before the last write.
    last = written.load();
    // The viewer's own tracker follows the changes; a fresh one reads the whole list.
    TranscriptChangeTracker whole;
    for (TranscriptChangeTracker* reader : {&tracker_, &whole}) {
      auto history = reader->refresh(*doc_, "c1");
      if (!history) {
        faults.push_back("an unreadable transcript");
        continue;
      }
      // Position i must hold the i-th message. If u3 were skipped as unreadable, u4 would appear
      // at index 3 and be reported there.
      for (std::size_t i = 0; i < history->entries->size(); ++i) {
        const auto& e = *(*history->entries)[i];
        const auto* text =
            e.parts.size() == 1 ? std::get_if<MessagePart::Text>(&e.parts[0].value) : nullptr;
        if (e.id != numbered("u", i) || !text || text->text != e.id)
          faults.push_back(numbered("a torn entry at ", i) + " id=" + e.id);
      }
      if (last) {
        EXPECT_EQ(history->entries->size(), kEntries);
      }
    }
  }
  writer.join();
  // The message after the check is built only when the check fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(faults.empty()) << faults.size() << " torn reads, first: " << faults.front();
}

// Rows a chat's room replays: what they brought is the baseline, shown under the entry it is
// shown in, and a part once edited here keeps the length it had.
TEST(TranscriptReplayBaseline, ReplayedPartsKeepTheLengthTheReplayLeft) {
  auto doc = chat_doc::schema::write_schema_version("c1").value();
  TranscriptChangeTracker tracker;
  auto subscription = doc->document().subscribe(
      [&](const crdt::DocEvent& e) { tracker.track(e, doc->document()); });
  // The room's copy of the chat, which writes the rows replayed here.
  auto remote = std::make_shared<chat_doc::ChatDoc>();
  ASSERT_TRUE(chat_doc::schema::import_with_origin(
      *remote, chat_doc::schema::export_snapshot(*doc).value(), ""));
  // Sends the whole remote document each time; only what is new here makes a change, and `origin`
  // decides whether that counts as a replay.
  auto replay = [&](std::string_view origin) {
    ASSERT_TRUE(chat_doc::schema::import_with_origin(
        *doc, chat_doc::schema::export_snapshot(*remote).value(), origin));
  };
  // Refreshes first, so each call takes in the changes made since the last one.
  auto baseline = [&] { return *tracker.refresh(*doc, "c1").value().baseline; };
  // Replaces the parts with a single text part of a chosen id, so the expected baseline can name
  // that part.
  auto message = [](std::string id, std::string text, std::optional<std::string> of,
                    std::string part = "t0") {
    SessionMessageEntry e = make_user_entry(id, text, 1, "device-b");
    e.role = chat_doc::EntryRole::Assistant;
    e.continuation_of = std::move(of);
    e.parts = {MessagePart{MessagePart::Text{std::move(part), std::move(text)}}};
    return e;
  };
  auto text_of_first_part = [](chat_doc::ChatDoc& d, std::size_t entry) {
    auto map = d.messages().get_container<crdt::MapHandle>(entry).value();
    auto part =
        map.get_container<crdt::ListHandle>("parts").value().get_container<crdt::MapHandle>(0);
    return part.value().get_container<crdt::TextHandle>("text").value();
  };

  EXPECT_TRUE(baseline().empty());
  ASSERT_TRUE(chat_doc::schema::append_message(*remote, message("a", std::string(120, 'x'), {})));
  replay(kReplayOrigin);
  EXPECT_EQ(baseline(), (chat_doc::ReplayBaseline{{"a", {{"t0", 120}}}}));

  // Edited here: the replay's length stays although the text grows.
  ASSERT_TRUE(text_of_first_part(*doc, 0).append(" more"));
  doc->document().commit();
  // The text is now 125 long, 120 replayed and 5 added here, and the baseline must still say 120.
  EXPECT_EQ(baseline(), (chat_doc::ReplayBaseline{{"a", {{"t0", 120}}}}));

  // A replayed continuation is shown under the entry it continues; a continuation of a
  // continuation keeps its own id; an import with another origin counts as a local change.
  ASSERT_TRUE(chat_doc::schema::append_message(*remote, message("b", "four", "a", "tb")));
  ASSERT_TRUE(chat_doc::schema::append_message(*remote, message("c", "sev", "b", "tc")));
  replay(kReplayOrigin);
  ASSERT_TRUE(chat_doc::schema::append_message(*remote, message("d", "other", {})));
  replay("elsewhere");
  // "four" adds tb with length 4 under a, since b continues a. c names b, which is itself a
  // continuation, so tc with length 3 stays under c. d is missing because its import had another
  // origin.
  EXPECT_EQ(baseline(),
            (chat_doc::ReplayBaseline{{"a", {{"t0", 120}, {"tb", 4}}}, {"c", {{"tc", 3}}}}));
}

}  // namespace
}  // namespace rovedizi::dochost

#include "engine/dochost/chat2/outbox_writer.h"

#include <gtest/gtest.h>

#include "engine/dochost/chat_sync_state.h"
#include "store/testing/temp_store.h"
#include "util/blocking.h"

namespace rovedizi::dochost::chat2 {
namespace {

using store::testing::TempDir;

// A chat document whose local updates the test collects.
struct Doc {
  Doc() : doc(std::make_shared<chat_doc::ChatDoc>(7)) {
    sub = doc->document().subscribe_local_update([this](std::string_view u) {
      updates.emplace_back(u);
      return true;
    });
  }
  void write(const std::string& key) {
    (void)doc->meta().insert(key, std::string("v-") + key);
    doc->document().commit();
  }
  chat_doc::ChatDocPtr doc;
  std::vector<std::string> updates;
  crdt::Subscription sub;
};

std::set<std::string> keys_after_import(const std::vector<Batch>& batches) {
  crdt::Document fresh(99);
  for (const auto& b : batches) EXPECT_TRUE(fresh.import(b.bytes));
  std::set<std::string> keys;
  const auto value = fresh.deep_value();
  if (const auto* meta = value.as_object().if_contains("meta")) {
    for (const auto& [k, v] : meta->as_object()) keys.insert(std::string(k));
  }
  return keys;
}

TEST(Chat2OutboxWriter, ContinuingGapAndRepeatedUpdates) {
  Doc d;
  d.write("before");  // history the writer starts after
  OutboxWriter writer(d.doc);
  d.write("a");
  auto first = writer.batches_for(d.updates.back());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].bytes, d.updates.back());  // continues: written unchanged
  EXPECT_EQ(first[0].batch_id.size(), 36u);

  d.write("b");  // never seen by the writer: a gap before the next one
  d.write("c");
  auto gap = writer.batches_for(d.updates.back());
  ASSERT_EQ(gap.size(), 1u);
  EXPECT_NE(gap[0].bytes, d.updates.back());  // re-exported from where the last batch ended
  auto all = first;
  all.insert(all.end(), gap.begin(), gap.end());
  EXPECT_EQ(keys_after_import(all), (std::set<std::string>{"a", "b", "c"}));

  EXPECT_TRUE(writer.batches_for(d.updates[2]).empty());  // only repeats exported counters
  auto unreadable = writer.batches_for("not an update");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].bytes, "not an update");
  EXPECT_NE(unreadable[0].batch_id, first[0].batch_id);
}

TEST(Chat2OutboxWriter, AppenderWritesInOrderAndTheSnapshotWaitsForIt) {
  TempDir dir;
  auto store = store::DocsStore::open(dir.db()).value();
  auto appender = std::make_shared<OutboxAppender>(store, "c1");
  appender->enqueue("b1", "one");
  appender->enqueue("b2", "two");
  ASSERT_TRUE(appender->append_now("b3", "three"));
  ASSERT_TRUE(appender->append_now("b1", "again"));  // a stored id keeps its bytes
  auto rows = store->load_outbox("c1").value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].batch_id, "b1");
  EXPECT_EQ(rows[0].bytes, (store::Bytes{'o', 'n', 'e'}));
  EXPECT_EQ(rows[1].batch_id, "b2");
  EXPECT_EQ(rows[2].batch_id, "b3");
  EXPECT_FALSE(appender->storage_failed());

  // A batch queued by a commit is in the outbox once the snapshot holding it is saved.
  Doc d;
  auto sync = ChatSyncState::create(d.doc, store, "c2", 0, true, nullptr, {});
  auto chat = std::make_shared<OutboxAppender>(store, "c2");
  sync->set_before_save([chat] { chat->flush(); });
  OutboxWriter writer(d.doc);
  d.write("queued");
  for (auto& b : writer.batches_for(d.updates.back())) chat->enqueue(b.batch_id, b.bytes);
  sync->mark_dirty(true);
  ASSERT_TRUE(sync->persist_now());
  EXPECT_EQ(store->load_outbox("c2").value().size(), 1u);
  EXPECT_TRUE(store->load_snapshot_with_cursor("c2").value().has_value());
}

}  // namespace
}  // namespace rovedizi::dochost::chat2

/*
 * Checks the checkpoint thresholds at their edges, and builds payloads from a real document and a
 * temporary store. The fixture writes commits and files chosen updates as obligations, so a test
 * can compare what the snapshot holds with what the payload claims to cover.
 */
#include "engine/chats/chat_sync/checkpoints.h"

#include <gtest/gtest.h>

#include "chat_doc/meta.h"
#include "crdt/blob.h"
#include "crdt/document.h"
#include "store/testing/temp_store.h"

namespace rovedizi::chat_sync {
namespace {

TEST(CheckpointThreshold, RowsPastEitherLimit) {
  struct Case {
    std::uint64_t rows;
    std::uint64_t bytes;
    bool due;
  };
  // Either limit suffices, but only once passed: 200 rows and 524,288 bytes together are not due,
  // while one more of either is.
  const std::vector<Case> cases = {{0, 0, false},       {200, 0, false},    {201, 0, true},
                                   {0, 524'288, false}, {0, 524'289, true}, {200, 524'288, false},
                                   {201, 524'289, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(threshold_due(c.rows, c.bytes), c.due) << c.rows << " rows, " << c.bytes;
  }
}

store::Bytes bytes_of(std::string_view text) {
  return store::Bytes(text.begin(), text.end());
}

class PrepareCheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override { doc_ = chat_doc::schema::write_schema_version("c1").value(); }
  // One commit of the chat; returns its update.
  std::string write(std::string_view id) {
    auto& document = doc_->document();
    // Read before the push, so that the export from here to the next counter holds this commit
    // alone.
    const auto start = document.next_counter();
    std::lock_guard lock(doc_->write_lock());
    EXPECT_TRUE(doc_->messages().push(crdt::Value(std::string(id))));
    document.commit();
    return document.export_updates(document.peer_id(), start, document.next_counter()).value();
  }
  void obligation(std::string_view batch, std::string_view bytes) {
    ASSERT_TRUE(store_->append_outbox("c1", batch, bytes_of(bytes)));
    // The mark is what makes the row an obligation; an appended row without it is not loaded for
    // the checkpoint.
    ASSERT_TRUE(store_->mark_needs_checkpoint("c1", batch));
  }

  // Declared before the store, which opens a file inside it and must be destroyed before the
  // directory goes.
  store::testing::TempDir dir_;
  std::shared_ptr<store::DocsStore> store_ = store::DocsStore::open(dir_.db()).value();
  chat_doc::ChatDocPtr doc_;
};

TEST_F(PrepareCheckpointTest, CoversTheObligationsTheSnapshotHolds) {
  const std::string first = write("m1");
  const std::string second = write("m2");
  // An update the chat has not seen (another replica's).
  crdt::Document other;
  // Written under another peer that the chat's version does not know, so the snapshot cannot cover
  // it.
  other.get_list("messages").push(crdt::Value(std::string("x")));
  other.commit();
  const std::string foreign =
      other.export_updates(other.peer_id(), 0, other.next_counter()).value();

  // Filed before "b-first" although committed later, which shows that `covered` follows the outbox
  // and not the commits.
  obligation("b-second", second);
  obligation("b-foreign", foreign);
  obligation("b-garbage", "not an update");
  obligation("b-first", first);
  // A row that can still go as a row is no obligation.
  ASSERT_TRUE(store_->append_outbox("c1", "b-row", bytes_of(first)));

  auto payload = prepare_checkpoint(*doc_, *store_, "c1");
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->covered, (std::vector<std::string>{"b-second", "b-first"}));

  // The frontier is the snapshot's end version, and a replica of the snapshot holds the chat.
  auto frontier = crdt::VersionVector::decode(payload->frontier);
  ASSERT_TRUE(frontier);
  EXPECT_EQ(*frontier, doc_->document().version());
  crdt::Document replica;
  ASSERT_TRUE(replica.import(payload->snapshot));
  EXPECT_EQ(replica.version(), doc_->document().version());
  EXPECT_EQ(crdt::decode_blob_meta(payload->snapshot)->kind, crdt::BlobKind::snapshot);
}

TEST_F(PrepareCheckpointTest, NoObligationsCoversNothing) {
  write("m1");
  // An empty outbox is no failure: the payload still carries the whole document.
  auto payload = prepare_checkpoint(*doc_, *store_, "c1");
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->covered.empty());
  EXPECT_FALSE(payload->snapshot.empty());
}

}  // namespace
}  // namespace rovedizi::chat_sync

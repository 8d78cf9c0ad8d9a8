/*
 * Builds small legacy documents in memory and checks what the import queues, then checks through
 * open_registry on a temporary store when the import runs at all. The first tests read the
 * replica's pending batches directly and need no store. The later ones open the same store several
 * times, where the registry snapshot and the pending marker decide whether the legacy document is
 * read.
 */
#include "registry/legacy_import.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "crdt/document.h"
#include "registry/exchange.h"
#include "registry/registry_store.h"
#include "registry/sessions.h"
#include "store/testing/temp_store.h"

namespace rovedizi::registry {
namespace {

namespace json = boost::json;

// A legacy workspace document whose root maps hold the given rows, as snapshot bytes.
std::string legacy_doc(
    const std::vector<std::tuple<std::string, std::string, json::object>>& rows) {
  crdt::Document doc;
  for (const auto& [table, key, fields] : rows) {
    auto map = doc.get_map(table);
    auto row = map.insert_container<crdt::MapHandle>(key);
    EXPECT_TRUE(row);
    for (const auto& field : fields) {
      EXPECT_TRUE(row->insert(field.key(), crdt::from_json(field.value())));
    }
  }
  doc.commit();
  return *doc.export_snapshot();
}

// Joins the pending batches in queue order, so a test can compare operations without regard to
// where the slices fall.
std::vector<RowOp> queued(const Registry& registry) {
  std::vector<RowOp> ops;
  for (const auto& batch : registry.pending)
    ops.insert(ops.end(), batch.ops.begin(), batch.ops.end());
  return ops;
}

TEST(LegacyImport, StampsComeFromTheRowsOwnTimes) {
  // The map keys differ from the ids, so the ids checked below can only come from the row fields.
  // The device's stored engine version does not match its version, and the space has a number for
  // an id, which does not decode.
  auto bytes = legacy_doc({
      {"chats", "k1",
       json::parse(R"({"id":"c1","deviceId":"d","createdAt":1000,"lastSeenAt":5000,"roomGen":3})")
           .as_object()},
      {"devices", "k2",
       json::parse(
           R"({"id":"d","name":"n","platform":"p","version":"0.3.9","cursorSdkEngineVersion":"0.3.8","cursorSdkVersion":"1.0.20"})")
           .as_object()},
      {"sessions", "other-key",
       json::parse(R"({"chatId":"c1","deviceId":"d","status":"working","updatedAt":7})")
           .as_object()},
      {"spaces", "bad", json::parse(R"({"id":5})").as_object()},
  });
  Registry registry("me");
  auto result = import_legacy_bytes(registry, bytes);
  ASSERT_EQ(result.outcome, LegacyImport::Imported);
  // Three of the four rows: the malformed space is skipped and the import still counts as done.
  EXPECT_EQ(result.rows, 3u);
  auto ops = queued(registry);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].kind, "devices");
  // The device row carries no time at all, so its stamp falls to the lowest migration time, 1 ms.
  EXPECT_EQ(ops[0].hlc, "0000000000001-000000-migration");
  EXPECT_TRUE(ops[0].set->at("cursorSdkVersion").is_null());
  EXPECT_EQ(ops[0].set->at("cursorSdkEngineVersion"), "0.3.9");
  EXPECT_EQ(ops[1].kind, "chats");
  // The chat has createdAt 1000 and lastSeenAt 5000; the later one is used.
  EXPECT_EQ(ops[1].hlc, "0000000005000-000000-migration");
  // The document had roomGen 3. The field must be absent from the operation, not present with a
  // null.
  EXPECT_FALSE(ops[1].set->contains("roomGen"));
  EXPECT_FALSE(ops[1].set->contains("sourceContext"));
  EXPECT_EQ(ops[2].kind, "sessions");
  // The row id is the session's chatId, not the map key "other-key".
  EXPECT_EQ(ops[2].id, "c1");

  // The stamps do not depend on the clock: a second import queues the same operations.
  Registry again("me");
  import_legacy_bytes(again, bytes);
  EXPECT_EQ(queued(again), ops);
}

TEST(LegacyImport, RowsGoInSlicesOf400) {
  std::vector<std::tuple<std::string, std::string, json::object>> rows;
  for (int i = 0; i < 950; ++i) {
    json::object device;
    device["id"] = "d" + std::to_string(i);
    device["name"] = "n";
    device["platform"] = "p";
    rows.emplace_back("devices", "k" + std::to_string(i), device);
  }
  Registry registry("me");
  auto result = import_legacy_bytes(registry, legacy_doc(rows));
  EXPECT_EQ(result.rows, 950u);
  // 950 rows split into 400, 400 and 150.
  ASSERT_EQ(registry.pending.size(), 3u);
  EXPECT_EQ(registry.pending[0].ops.size(), 400u);
  EXPECT_EQ(registry.pending[2].ops.size(), 150u);
}

TEST(LegacyImport, BadBytesFailAndQueueNothing) {
  Registry registry("me");
  EXPECT_EQ(import_legacy_bytes(registry, "not a document").outcome, LegacyImport::Failed);
  EXPECT_TRUE(registry.pending.empty());
}

RegistryOpenConfig config() {
  RegistryOpenConfig c;
  c.device_id = "me";
  c.device_name = "Desk";
  c.engine_version = "0.4.0";
  return c;
}

std::size_t chat_count(const SharedRegistry& shared) {
  return list_chats(shared.replica).size();
}

// A failed legacy import was followed by the snapshot save of the open, and the import never
// ran again: the legacy chats were lost for good.
TEST(LegacyImport, AFailedImportIsRetriedAtTheNextOpen) {
  store::testing::TempDir temp;
  auto store = *store::DocsStore::open(temp.db());
  const std::string garbage = "broken";
  ASSERT_TRUE(store->save_snapshot(
      kLegacyWorkspaceDocId,
      store::ByteView(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size())));
  auto first = open_registry(config(), store);
  ASSERT_TRUE(first);
  EXPECT_EQ(chat_count(*first->shared), 0u);
  // The open saves a snapshot even though the import failed, so a snapshot alone does not show
  // that the import is done. The pending marker beside it records that it is still owed.
  EXPECT_TRUE(*store->snapshot_exists(kSnapshotDocId));
  EXPECT_TRUE(*store->snapshot_exists(kLegacyImportPendingDocId));

  const std::string doc = legacy_doc(
      {{"chats", "k", json::parse(R"({"id":"c1","deviceId":"d","createdAt":1})").as_object()}});
  // Saving under the same id replaces the broken bytes, so the next open has a readable document
  // to retry with.
  ASSERT_TRUE(store->save_snapshot(
      kLegacyWorkspaceDocId,
      store::ByteView(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size())));
  auto second = open_registry(config(), store);
  ASSERT_TRUE(second);
  // The chat arrives although a registry snapshot already exists: the marker, not the missing
  // snapshot, leads to this second import.
  EXPECT_EQ(chat_count(*second->shared), 1u);
  EXPECT_FALSE(*store->snapshot_exists(kLegacyImportPendingDocId));
  // Done once: a third open leaves the registry as the snapshot has it.
  auto third = open_registry(config(), store);
  EXPECT_EQ(chat_count(*third->shared), 1u);
}

TEST(LegacyImport, ASnapshotMeansTheLegacyDocumentIsNotRead) {
  store::testing::TempDir temp;
  auto store = *store::DocsStore::open(temp.db());
  // This open runs on a store without a legacy document, so nothing is imported and no retry is
  // owed.
  auto first = open_registry(config(), store);
  ASSERT_TRUE(first);
  const std::string doc = legacy_doc(
      {{"chats", "k", json::parse(R"({"id":"c1","deviceId":"d","createdAt":1})").as_object()}});
  ASSERT_TRUE(store->save_snapshot(
      kLegacyWorkspaceDocId,
      store::ByteView(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size())));
  auto second = open_registry(config(), store);
  // The document stored between the two opens holds a readable chat, so a count of 0 shows that it
  // was not read.
  EXPECT_EQ(chat_count(*second->shared), 0u);
}

}  // namespace
}  // namespace rovedizi::registry

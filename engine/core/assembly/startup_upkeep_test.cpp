/*
 * Checks both start-up trims at their edges: the age at which a ledger row goes, and which chats
 * lose their journal files. Each test works in a temporary directory of its own.
 */
#include "engine/core/assembly/startup_upkeep.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/chats/journal/journal_paths.h"
#include "registry/chat_rows.h"
#include "registry/chats.h"
#include "store/testing/temp_store.h"

namespace rovedizi::engine {
namespace {

namespace fs = std::filesystem;
using store::testing::TempDir;

// A fixed present, so that the row ages below are exact to the millisecond.
constexpr std::int64_t kUpkeepNow = 1'760'000'000'000;

TEST(StartupUpkeep, LedgerKeepsThirtyDaysOfRows) {
  TempDir dir;
  auto store = store::DocsStore::open(dir.db()).value();
  struct Row {
    const char* id;
    std::int64_t at;
    bool kept;
  } rows[] = {
      {"older", kUpkeepNow - kLedgerRetentionMs - 1, false},
      {"thirty-days", kUpkeepNow - kLedgerRetentionMs, true},
      {"yesterday", kUpkeepNow - 86'400'000, true},
  };
  for (const auto& row : rows) ASSERT_TRUE(store->mark_command_processed_at(row.id, row.at));
  // A recorded outcome does not save a row from the trim: "older" has one and is still the row
  // that goes.
  ASSERT_TRUE(store->record_command_outcome("older", "applied", std::nullopt));
  // The limit itself is kept: a row exactly kLedgerRetentionMs old stays, one a millisecond older
  // goes.
  auto pruned = prune_processed_ledger(*store, kUpkeepNow);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1u);
  for (const auto& row : rows) {
    EXPECT_EQ(store->command_processed(row.id).value(), row.kept) << row.id;
  }
}

TEST(StartupUpkeep, JournalsOfDeletedChatsGoAndTheOthersStay) {
  TempDir dir;
  const fs::path journals = dir.path() / "journals";
  fs::create_directories(journals);
  auto shared = std::make_shared<registry::SharedRegistry>();
  shared->replica.device_id = "device-a";
  // The slash in "gone/1" checks that the paths are built from such an id without needing a
  // subdirectory, as only the journals directory is created.
  for (const char* id : {"gone/1", "live"}) {
    registry::Chat chat;
    chat.id = id;
    chat.device_id = "device-a";
    std::lock_guard lock(shared->mutex);
    ASSERT_TRUE(registry::upsert_chat(shared->replica, chat));
  }
  registry::RegistryHandle handle;
  handle.shared = shared;
  ASSERT_TRUE(registry::delete_chat_rows(handle, "gone/1"));
  auto files_of = [&](const std::string& chat) {
    return std::vector<fs::path>{run_journal::journal_path(journals, chat),
                                 run_journal::stopped_marker_path(journals, chat),
                                 run_journal::shutdown_marker_path(journals, chat),
                                 run_journal::resume_marker_path(journals, chat)};
  };
  // "stranger" is never put in the registry, so its files must stay: only a row marked deleted
  // condemns them.
  for (const char* chat : {"gone/1", "live", "stranger"}) {
    for (const auto& file : files_of(chat)) std::ofstream(file) << "x";
  }
  EXPECT_EQ(remove_deleted_chat_journals(journals, *shared), 4u);
  for (const auto& file : files_of("gone/1")) EXPECT_FALSE(fs::exists(file)) << file;
  for (const char* chat : {"live", "stranger"}) {
    for (const auto& file : files_of(chat)) EXPECT_TRUE(fs::exists(file)) << file;
  }
  // The deleted row is still there to be found, but its files are gone, so a repeated run counts
  // nothing.
  EXPECT_EQ(remove_deleted_chat_journals(journals, *shared), 0u);
}

}  // namespace
}  // namespace rovedizi::engine

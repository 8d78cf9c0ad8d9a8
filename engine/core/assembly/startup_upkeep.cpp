/*
 * Gathers the ids of deleted chats under the registry lock and removes their files after releasing
 * it, so slow disk work does not hold up other users of the registry.
 */
#include "engine/core/assembly/startup_upkeep.h"

#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "engine/chats/journal/journal_paths.h"

namespace rovedizi::engine {

namespace fs = std::filesystem;

std::uint64_t remove_deleted_chat_journals(const fs::path& journals,
                                           registry::SharedRegistry& shared) {
  std::vector<std::string> deleted;
  {
    std::lock_guard lock(shared.mutex);
    registry::for_each_row(shared.replica, "chats", [&](const registry::RegistryRow& row) {
      if (row.deleted) deleted.push_back(row.id);
    });
  }
  std::uint64_t removed = 0;
  for (const auto& chat_id : deleted) {
    for (const fs::path& file : {run_journal::journal_path(journals, chat_id),
                                 run_journal::stopped_marker_path(journals, chat_id),
                                 run_journal::shutdown_marker_path(journals, chat_id),
                                 run_journal::resume_marker_path(journals, chat_id)}) {
      // With an error code a failed removal does not throw and the rest go on. A file that is not
      // there gives false and is not counted.
      std::error_code ec;
      if (fs::remove(file, ec)) ++removed;
    }
  }
  return removed;
}

}  // namespace rovedizi::engine

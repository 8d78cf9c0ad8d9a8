#pragma once

// The chats' last-turn records kept on disk, so that a turn cut off by the engine's end and
// resumed by the next engine still shows what it changed since it began. One file per chat in
// <data>/turn-snapshots/records, named by the SHA-256 of the chat id, written whole (temporary
// sibling and rename); it names the record's store folder, which the start-up sweep keeps while
// a record names it. Blocking calls: engine coroutines run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/checkouts/diffs/snapshots/store.h"

namespace rovedizi::turn_snapshot {

// A record as its file holds it: everything to rebuild the chat's TurnRecord.
struct StoredTurn {
  std::string chat_id;
  std::filesystem::path checkout_root;
  std::string tree;
  std::filesystem::path store_dir;
  std::string alternates;
  std::vector<std::string> excluded;
  std::uint64_t recorded_seconds = 0;
  std::uint32_t recorded_nanos = 0;

  // The record, its store rebuilt around the folder (released as any other store is).
  TurnRecord to_record() const;
};

StoredTurn stored_turn(std::string chat_id, const TurnRecord& record);
std::string turn_record_text(const StoredTurn& turn);
// None for a text that is not a whole record.
std::optional<StoredTurn> read_turn_record(std::string_view text);

// <data_dir>/turn-snapshots/records
std::filesystem::path turn_records_folder(const std::filesystem::path& data_dir);

// Writes the chat's record, or removes its file when `turn` is none.
std::expected<void, std::error_code> save_turn_record(const std::filesystem::path& data_dir,
                                                      const std::string& chat_id,
                                                      const std::optional<StoredTurn>& turn);

// The records whose store folder is still there and that `keep_chat` accepts; every other
// record file (unreadable, its store gone, its chat gone) is removed.
std::vector<StoredTurn> load_turn_records(const std::filesystem::path& data_dir,
                                          const std::function<bool(const std::string&)>& keep_chat);

// The store folders of `turns`, for the start-up sweep to keep.
std::set<std::filesystem::path> store_folders(const std::vector<StoredTurn>& turns);

}  // namespace rovedizi::turn_snapshot

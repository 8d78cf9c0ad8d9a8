/*
 * Turns a chat's last-turn record into a JSON file and back. Saving goes from stored_turn through
 * turn_record_text to an atomic write; loading parses each file, checks it against its own name
 * and its store folder, and deletes the ones that fail. to_record then rebuilds the live record,
 * and store_folders tells the start-up sweep which folders to spare. The only shared state is the
 * records folder, where a file's name follows from its chat id.
 */
#include "engine/checkouts/diffs/snapshots/turn_records.h"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "engine/checkouts/diffs/sha256.h"
#include "util/atomic_file.h"
#include "util/json_fields.h"
#include "util/json_write.h"
#include "util/private_files.h"
#include "util/read_file.h"

namespace rovedizi::turn_snapshot {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kRecordSuffix = ".json";

fs::path record_path(const fs::path& data_dir, const std::string& chat_id) {
  diff_sync::Sha256 digest;
  digest.update(chat_id);
  // Hashing gives every id a name of 64 hex digits plus the suffix, so a slash or a very long id
  // can't affect the path.
  return turn_records_folder(data_dir) / (digest.hex() + std::string(kRecordSuffix));
}

// Only a store folder the engine makes, <data>/turn-snapshots/<process>/<store>, is ever taken
// from a record: releasing a record's store removes its folder.
bool is_store_folder(const fs::path& data_dir, const fs::path& dir) {
  // A path containing "." or ".." parts differs from its normal form and is refused.
  if (!dir.is_absolute() || dir != dir.lexically_normal()) return false;
  // With data folder /d, /d/turn-snapshots/p/s gives p/s and passes; /d/x gives ../x, which also
  // has two parts and is refused by the loop below.
  const fs::path relative = dir.lexically_relative(data_dir.lexically_normal() / "turn-snapshots");
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  if (parts.size() != 2 || parts[0] == "records") return false;
  for (const auto& part : parts)
    if (part.empty() || part == "." || part == "..") return false;
  std::error_code ec;
  // A link at either level could lead out of the snapshots folder, so neither may be one.
  return !fs::is_symlink(dir, ec) && !fs::is_symlink(dir.parent_path(), ec);
}

}  // namespace

TurnRecord StoredTurn::to_record() const {
  TurnRecord record;
  record.checkout_root = checkout_root;
  record.snapshot.tree = tree;
  // Every call makes a new owner of the same folder, and the last release of either owner removes
  // it, so convert a stored turn only once. No base store is rebuilt; the alternates text carries
  // what the store reaches.
  record.snapshot.store = std::make_shared<const SnapshotStore>(store_dir, alternates, nullptr);
  record.snapshot.excluded = std::make_shared<const std::vector<std::string>>(excluded);
  record.recorded_seconds = recorded_seconds;
  record.recorded_nanos = recorded_nanos;
  return record;
}

StoredTurn stored_turn(std::string chat_id, const TurnRecord& record) {
  StoredTurn turn;
  turn.chat_id = std::move(chat_id);
  turn.checkout_root = record.checkout_root;
  turn.tree = record.snapshot.tree;
  // Without a store the folder stays empty, and read_turn_record refuses such a record.
  if (record.snapshot.store) {
    turn.store_dir = record.snapshot.store->dir();
    turn.alternates = record.snapshot.store->alternates();
  }
  if (record.snapshot.excluded) turn.excluded = *record.snapshot.excluded;
  turn.recorded_seconds = record.recorded_seconds;
  turn.recorded_nanos = record.recorded_nanos;
  return turn;
}

std::string turn_record_text(const StoredTurn& turn) {
  json::object out;
  out["chatId"] = turn.chat_id;
  out["checkoutRoot"] = turn.checkout_root.string();
  out["tree"] = turn.tree;
  out["store"] = turn.store_dir.string();
  out["alternates"] = turn.alternates;
  out["excluded"] = util::json_fields::string_array(turn.excluded);
  out["recordedSeconds"] = turn.recorded_seconds;
  out["recordedNanos"] = turn.recorded_nanos;
  return util::json_compact(out);
}

std::optional<StoredTurn> read_turn_record(std::string_view text) {
  std::error_code ec;
  // The error code overload reports malformed text without throwing, so a damaged file simply
  // gives none.
  json::value parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  const json::object& o = parsed.as_object();
  auto chat = util::json_fields::req_string(o, "chatId");
  auto root = util::json_fields::req_string(o, "checkoutRoot");
  auto tree = util::json_fields::req_string(o, "tree");
  auto store = util::json_fields::req_string(o, "store");
  auto alternates = util::json_fields::req_string(o, "alternates");
  auto excluded = util::json_fields::string_list(o, "excluded", true);
  auto seconds = util::json_fields::req_u64(o, "recordedSeconds");
  auto nanos = util::json_fields::req_u64(o, "recordedNanos");
  if (!chat || !root || !tree || !store || !alternates || !excluded || !seconds || !nanos)
    return std::nullopt;
  // Nanoseconds stop at 999,999,999, which also makes the narrowing to 32 bits below lossless.
  if (tree->empty() || store->empty() || *nanos >= 1'000'000'000) return std::nullopt;
  StoredTurn turn;
  turn.chat_id = std::move(*chat);
  turn.checkout_root = std::move(*root);
  turn.tree = std::move(*tree);
  turn.store_dir = std::move(*store);
  turn.alternates = std::move(*alternates);
  turn.excluded = std::move(*excluded);
  turn.recorded_seconds = *seconds;
  turn.recorded_nanos = static_cast<std::uint32_t>(*nanos);
  return turn;
}

fs::path turn_records_folder(const fs::path& data_dir) {
  return data_dir / "turn-snapshots" / "records";
}

std::expected<void, std::error_code> save_turn_record(const fs::path& data_dir,
                                                      const std::string& chat_id,
                                                      const std::optional<StoredTurn>& turn) {
  const fs::path path = record_path(data_dir, chat_id);
  if (!turn) {
    std::error_code ec;
    // Removing a file that isn't there sets no error, so clearing a chat without a record
    // succeeds.
    fs::remove(path, ec);
    if (ec) return std::unexpected(ec);
    return {};
  }
  // The folder must exist before the write, because the temporary file is created beside the
  // target.
  if (auto made = util::create_private_dirs(path.parent_path()); !made) return made;
  return util::write_file_atomic(path, turn_record_text(*turn), 0600);
}

std::vector<StoredTurn> load_turn_records(
    const fs::path& data_dir, const std::function<bool(const std::string&)>& keep_chat) {
  std::vector<StoredTurn> kept;
  std::error_code ec;
  fs::directory_iterator it(turn_records_folder(data_dir), ec);
  // A missing folder, as before the first save, means no records rather than a failure.
  if (ec) return kept;
  // Names are collected first because the second loop deletes files from this same folder.
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == kRecordSuffix) files.push_back(it->path());
  }
  for (const auto& file : files) {
    std::optional<StoredTurn> turn;
    if (auto text = util::read_file(file)) turn = read_turn_record(*text);
    // The test for a parsed turn comes first as the others dereference it. The chat id inside must
    // hash to this file's name, so a copy under another name is dropped and a chat has at most one
    // record. An empty keep_chat accepts every chat.
    const bool usable = turn && record_path(data_dir, turn->chat_id) == file &&
                        is_store_folder(data_dir, turn->store_dir) &&
                        fs::is_directory(turn->store_dir / "objects", ec) &&
                        (!keep_chat || keep_chat(turn->chat_id));
    if (usable) {
      kept.push_back(std::move(*turn));
    } else {
      // Only the record file goes here; its store folder is left to the sweep. A failed removal is
      // ignored.
      fs::remove(file, ec);
    }
  }
  return kept;
}

std::set<fs::path> store_folders(const std::vector<StoredTurn>& turns) {
  std::set<fs::path> out;
  // The sweep looks up normalised paths, so these must be in the same form to match.
  for (const auto& turn : turns) out.insert(turn.store_dir.lexically_normal());
  return out;
}

}  // namespace rovedizi::turn_snapshot

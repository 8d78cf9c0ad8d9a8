/*
 * Runs a visual's script once as a dry run and, when it passes, writes the asset files, the list
 * of their names and last the script into one folder, every file name prefixed with the visual's
 * id. The list ties the asset files to the visual: remove_visual_files reads it back to learn
 * which ones to delete. Until the list is on disk, a failing store therefore undoes its writes
 * from the paths it remembers; after that it can leave the cleanup to remove_visual_files.
 */
#include "engine/dispatch/visual_store.h"

#include <algorithm>

#include <boost/json.hpp>

#include <unistd.h>

#include "util/atomic_file.h"
#include "util/json_write.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "visual/assets.h"
#include "visual/run.h"

namespace rovedizi::dispatch {

namespace fs = std::filesystem;

namespace {

std::unexpected<VisualError> file_failure(VisualError::Case which, std::error_code cause) {
  return std::unexpected(VisualError{which, {}, cause});
}

// The file written whole beside its place under a name of its own, then renamed over `path`:
// the application never reads half a file. A copy that cannot be made or written answers the
// system's text; one that cannot be put in place answers as not persisted. No copy is left.
std::expected<void, VisualError> write_visual_file(const fs::path& path, std::string_view bytes) {
  auto written = util::replace_file_atomic(path, bytes, util::kPrivateFileMode);
  if (written) return {};
  const auto& [step, cause] = written.error();
  if (step == util::ReplaceError::Step::Rename)
    return file_failure(VisualError::Case::FileNotPersisted, cause);
  // By this step the new file already stands at `path`, so it has to be unlinked here.
  if (step == util::ReplaceError::Step::SyncFolder)
    ::unlink(path.c_str());  // a failed write leaves no file of the visual behind
  return file_failure(VisualError::Case::FileNotWritten, cause);
}

}  // namespace

std::string to_string(const VisualError& error) {
  switch (error.which) {
    case VisualError::Case::ScriptFailed:
      return "visual script failed: " + visual::to_string(error.script_error);
    case VisualError::Case::FolderNotMade:
      return error.cause.message();
    case VisualError::Case::FileNotWritten:
      return error.cause.message();
    case VisualError::Case::FileNotPersisted:
      return "failed to persist temporary file: " + error.cause.message();
    case VisualError::Case::Cancelled:
      return "the call was cancelled";
  }
  return "visual not stored";
}

std::expected<StoredVisual, VisualError> run_visual_script(
    const fs::path& folder, const std::string& id, const std::string& script,
    const VisualAssets& assets, std::shared_ptr<const std::atomic<bool>> stop) {
  auto table = std::make_shared<visual::AssetTable>();
  // A repeated name keeps its last bytes: {a, 1} then {a, 2} leaves 2. The file loop below
  // overwrites in the same order, so the disk agrees with what the dry run read.
  for (const auto& [name, bytes] : assets) (*table)[name] = bytes;
  // The seed comes from the id alone, so the same id gets the same seed. Running before the folder
  // is made means a failing script leaves the disk untouched.
  auto ran = visual::run_script(script, visual::seed_of(id), table, std::move(stop));
  if (!ran)
    return std::unexpected(
        VisualError{VisualError::Case::ScriptFailed, std::move(ran.error()), {}});

  if (auto made = util::create_private_dirs(folder); !made)
    return std::unexpected(VisualError{VisualError::Case::FolderNotMade, {}, made.error()});
  if (!assets.empty()) {
    boost::json::array names;
    std::vector<fs::path> written;
    // The list is not on disk yet, so remove_visual_files could not find these assets. A path
    // recorded twice is harmless: its second removal finds nothing.
    auto undo = [&] {
      std::error_code ignored;
      for (const auto& path : written) fs::remove(path, ignored);
    };
    for (const auto& [name, bytes] : assets) {
      // Id "v:1" and name "a.png" give "v:1-asset-a.png"; removal builds the same name again, so
      // the two must change together.
      auto path = folder / (id + "-asset-" + name);
      if (auto ok = write_visual_file(path, bytes); !ok) {
        undo();
        return std::unexpected(ok.error());
      }
      written.push_back(path);
      names.emplace_back(name);
    }
    if (auto ok = write_visual_file(folder / (id + "-assets.json"),
                                    util::json_compact(boost::json::value(std::move(names))));
        !ok) {
      undo();
      return std::unexpected(ok.error());
    }
  }
  StoredVisual stored;
  stored.path = folder / (id + "-visual.luau");
  // With assets, their list is already written, which lets the removal below find them.
  if (auto ok = write_visual_file(stored.path, script); !ok) {
    remove_visual_files(folder, id);
    return std::unexpected(ok.error());
  }
  stored.printed = std::move(ran->printed);
  stored.checked_interactions = ran->checked_interactions;
  return stored;
}

void remove_visual_files(const fs::path& folder, const std::string& id) {
  std::error_code ignored;
  fs::remove(folder / (id + "-visual.luau"), ignored);
  const auto list = folder / (id + "-assets.json");
  if (auto text = util::read_file(list)) {
    boost::system::error_code ec;
    auto value = boost::json::parse(*text, ec);
    // Only a list of names as it was written is followed: plain names, each one file here.
    const bool names =
        !ec && value.is_array() &&
        std::all_of(value.as_array().begin(), value.as_array().end(),
                    [](const boost::json::value& name) {
                      return name.is_string() && visual::is_plain_asset_name(name.as_string());
                    });
    // One bad entry rejects the whole list: ["a.png",5,"b.glb"] deletes neither asset. An empty
    // array passes and removes nothing.
    if (names) {
      for (const auto& name : value.as_array())
        fs::remove(folder / (id + "-asset-" + std::string(name.as_string())), ignored);
    }
  }
  // Deleted after its names were read, and also when it was not followed.
  fs::remove(list, ignored);
}

}  // namespace rovedizi::dispatch

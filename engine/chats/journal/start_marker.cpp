/*
 * Keeps one small file per chat whose content is a message id. Writing and removing build the path
 * from the same function, and listing turns each file name back into its chat id, so a marker
 * found on disk can be traced to its chat. File errors come back softly: a failed write answers
 * false, a failed removal is silent, and listing skips what it cannot use.
 */
#include "engine/chats/journal/start_marker.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "engine/chats/journal/journal_paths.h"
#include "util/atomic_file.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::run_journal {

namespace fs = std::filesystem;

fs::path start_marker_path(const fs::path& folder, std::string_view chat_id) {
  return folder / (journal_stem(chat_id) + ".start");
}

bool write_start_marker(const fs::path& folder, std::string_view chat_id,
                        std::string_view message_id) {
  // Replaced whole: a crash leaves the previous marker or this one, never an empty file.
  auto written = util::write_file_atomic(start_marker_path(folder, chat_id), message_id, 0600);
  if (written) return true;
  spdlog::warn("journal: start marker write failed (chat={}, error={})", chat_id,
               written.error().message());
  return false;
}

void remove_start_marker(const fs::path& folder, std::string_view chat_id) {
  std::error_code ignored;
  // A marker that is already gone is no error here, so removing it twice is harmless.
  fs::remove(start_marker_path(folder, chat_id), ignored);
}

std::vector<StartMarker> list_start_markers(const fs::path& folder) {
  std::vector<StartMarker> out;
  std::error_code ec;
  // An error from opening or walking the folder ends the loop with what was gathered so far, so an
  // empty answer does not prove that there are no markers.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() != ".start") continue;
    auto chat_id = chat_id_from_stem(path.stem().string());
    if (!chat_id) continue;
    auto text = util::read_file(path);
    if (!text || !util::is_valid_utf8(*text)) continue;
    std::string id(util::trim(*text));
    if (id.empty()) continue;
    out.push_back(StartMarker{std::move(*chat_id), std::move(id)});
  }
  // Directory order is unspecified, so the answer is sorted to be repeatable.
  std::sort(out.begin(), out.end(),
            [](const StartMarker& a, const StartMarker& b) { return a.chat_id < b.chat_id; });
  return out;
}

}  // namespace rovedizi::run_journal

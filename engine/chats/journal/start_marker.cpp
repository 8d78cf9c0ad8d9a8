#include "engine/chats/journal/start_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <spdlog/spdlog.h>

#include "engine/chats/journal/journal_paths.h"
#include "harness/process/unique_fd.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::run_journal {

namespace fs = std::filesystem;

fs::path start_marker_path(const fs::path& folder, std::string_view chat_id) {
  return folder / (journal_stem(chat_id) + ".start");
}

bool write_start_marker(const fs::path& folder, std::string_view chat_id,
                        std::string_view message_id) {
  const fs::path path = start_marker_path(folder, chat_id);
  harness::process::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::string_view rest = message_id;
  while (fd.valid() && !rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd.valid() && rest.empty()) return true;
  spdlog::warn("journal: start marker write failed (chat={}, error={})", chat_id,
               std::error_code(errno, std::generic_category()).message());
  return false;
}

void remove_start_marker(const fs::path& folder, std::string_view chat_id) {
  std::error_code ignored;
  fs::remove(start_marker_path(folder, chat_id), ignored);
}

std::vector<StartMarker> list_start_markers(const fs::path& folder) {
  std::vector<StartMarker> out;
  std::error_code ec;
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
  std::sort(out.begin(), out.end(),
            [](const StartMarker& a, const StartMarker& b) { return a.chat_id < b.chat_id; });
  return out;
}

}  // namespace rovedizi::run_journal

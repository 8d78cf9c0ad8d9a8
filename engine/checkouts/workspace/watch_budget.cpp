#include "engine/checkouts/workspace/watch_budget.h"

#include <deque>
#include <system_error>

namespace rovedizi::workspace {

namespace fs = std::filesystem;

bool exceeds_watch_budget(const fs::path& root, std::size_t budget) {
  std::deque<fs::path> queue{root};
  std::size_t count = 0;
  while (!queue.empty()) {
    fs::path folder = std::move(queue.front());
    queue.pop_front();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      // The entry's own type as the folder stores it: a link is never a folder here.
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec) || type_ec) continue;
      if (++count > budget) return true;
      queue.push_back(it->path());
    }
  }
  return false;
}

}  // namespace rovedizi::workspace

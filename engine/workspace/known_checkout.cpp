/*
 * Accepts a folder for a device when one of its chats already has that working directory, or when
 * a checkout check against one of its spaces succeeds; otherwise, or with a null registry, the
 * result is `kUnknownCheckout`. Registry data is gathered under the mutex first, so the lock is
 * released before any co_await.
 */
#include "engine/workspace/known_checkout.h"

#include <mutex>
#include <optional>
#include <vector>

#include "engine/repos/branch_checkouts.h"
#include "registry/chats.h"

namespace rovedizi::workspace {

namespace fs = std::filesystem;

namespace {

// Component by component, ignoring an empty last component (a trailing "/").
bool same_path(const fs::path& a, const fs::path& b) {
  // Normalizing keeps a trailing slash, so "/a/b" and "/a/b/" differ in the first comparison;
  // appending an empty component turns both into "/a/b/".
  return a.lexically_normal().native() == b.lexically_normal().native() ||
         (a / "").lexically_normal() == (b / "").lexically_normal();
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine frame across suspensions.
boost::asio::awaitable<std::expected<fs::path, std::string>> require_known_checkout(
    std::shared_ptr<registry::SharedRegistry> registry, std::string device_id, std::string cwd) {
  const fs::path folder(cwd);
  std::vector<fs::path> spaces;
  bool chat_matched = false;
  if (registry) {
    std::lock_guard lock(registry->mutex);
    for (const auto& chat : registry::list_chats(registry->replica)) {
      if (chat.device_id == device_id && chat.cwd && same_path(fs::path(*chat.cwd), folder))
        chat_matched = true;
    }
    for (const auto& space : registry::list_spaces(registry->replica)) {
      if (space.device_id == device_id) spaces.emplace_back(space.path);
    }
  }
  if (chat_matched) co_return folder;
  for (const auto& space : spaces) {
    auto checking = repos::check_checkout_on_worker(folder, space);
    auto member = co_await std::move(checking);
    if (member) co_return *member;
  }
  co_return std::unexpected(std::string(kUnknownCheckout));
}

}  // namespace rovedizi::workspace

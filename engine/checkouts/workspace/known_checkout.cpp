/*
 * Looks a folder up in the published chats and spaces and, while neither knows it, sleeps until a
 * list changes and looks again. require_known_checkout owns the loop and the deadline; look_up
 * makes one pass over the two snapshots it is handed.
 */
#include "engine/checkouts/workspace/known_checkout.h"

#include <optional>

#include "engine/checkouts/repos/branch_checkouts.h"
#include "util/same_path.h"
#include "util/wake_set.h"

namespace rovedizi::workspace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// One look at the current lists: the matching folder, or none.
asio::awaitable<std::optional<fs::path>> look_up(PublishedChats chats, PublishedSpaces spaces,
                                                 std::string device_id, fs::path folder) {
  // Chats come first because they need just a path comparison, while a space needs a checkout
  // check on a worker. A list not yet published counts as holding no match.
  if (chats) {
    for (const auto& chat : *chats)
      if (chat.device_id == device_id && chat.cwd &&
          util::same_lexical_folder(fs::path(*chat.cwd), folder))
        co_return folder;
  }
  if (!spaces) co_return std::nullopt;
  for (const auto& space : *spaces) {
    // A path of another device's space says nothing about folders here.
    if (space.device_id != device_id) continue;
    auto checking = repos::check_checkout_on_worker(folder, fs::path(space.path));
    auto member = co_await std::move(checking);
    if (member) co_return *member;
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<fs::path, UnknownCheckout>> require_known_checkout(
    KnownCheckoutLists lists, std::string device_id, std::string cwd,
    std::chrono::milliseconds wait) {
  const fs::path folder(cwd);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Marked seen before the lists are borrowed, so a change published during the look still wakes
    // the wait below.
    lists.chats.mark_seen();
    lists.spaces.mark_seen();
    auto looking = look_up(lists.chats.borrow(), lists.spaces.borrow(), device_id, folder);
    auto found = co_await std::move(looking);
    if (found) co_return *found;
    // Tested after the look, so even a wait of zero gets one full look.
    if (std::chrono::steady_clock::now() >= deadline) break;
    // A change of either list looks again; the deadline, or a closed list (the registry is
    // shutting down), ends the check.
    auto waiting = util::first_change(deadline, lists.chats, lists.spaces);
    const util::FirstChange woken = co_await std::move(waiting);
    if (woken.index == 2 || !woken.open) break;
  }
  co_return std::unexpected(UnknownCheckout{});
}

}  // namespace rovedizi::workspace

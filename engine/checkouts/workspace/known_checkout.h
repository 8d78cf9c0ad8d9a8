#pragma once

// Whether a folder named by path is a checkout this device knows: the folder of one of this
// device's chats (compared as paths, so a trailing "/" does not matter), or a space of this
// device or one of its worktrees. Reads the registry's published chat and space lists; when
// neither knows the folder it waits up to 250 ms for either list to change (a chat created just
// before the call) and looks again. git runs off the engine thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "registry/chat_list.h"
#include "registry/chats.h"
#include "util/watch.h"

namespace rovedizi::workspace {

inline constexpr std::string_view kUnknownCheckout = "cwd is not a known checkout on this device";
inline constexpr std::chrono::milliseconds kKnownCheckoutWait{250};

// The refusal of a folder that is no known checkout of this device: kUnknownCheckout.
struct UnknownCheckout {
  bool operator==(const UnknownCheckout&) const = default;
};
inline std::string to_string(UnknownCheckout) {
  return std::string(kUnknownCheckout);
}

using PublishedChats = std::shared_ptr<const registry::ChatList>;
using PublishedSpaces = std::shared_ptr<const std::vector<registry::Space>>;

// Receivers of the registry's published lists, held for one check.
struct KnownCheckoutLists {
  util::WatchReceiver<PublishedChats> chats;
  util::WatchReceiver<PublishedSpaces> spaces;
};

// The folder as given when a chat matched, the canonical folder when a space's checkout did;
// UnknownCheckout when nothing matched before `wait` passed. Engine-thread coroutine.
boost::asio::awaitable<std::expected<std::filesystem::path, UnknownCheckout>>
require_known_checkout(KnownCheckoutLists lists, std::string device_id, std::string cwd,
                       std::chrono::milliseconds wait = kKnownCheckoutWait);

}  // namespace rovedizi::workspace

#pragma once

// Whether a folder named by path is a checkout this device knows: the folder of one of this
// device's chats (compared as paths, so a trailing "/" does not matter), or a space of this
// device or one of its worktrees. Reads the registry once per call; git runs off the engine
// thread.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "registry/registry.h"

namespace rovedizi::workspace {

inline constexpr std::string_view kUnknownCheckout = "cwd is not a known checkout on this device";

// The folder as given when a chat matched, the canonical folder when a space's checkout did;
// kUnknownCheckout otherwise.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> require_known_checkout(
    std::shared_ptr<registry::SharedRegistry> registry, std::string device_id, std::string cwd);

}  // namespace rovedizi::workspace

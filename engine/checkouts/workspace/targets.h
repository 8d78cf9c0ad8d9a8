#pragma once

// Workspace target resolution: a request's chatId, spaceId and checkoutPath become the one
// folder the operation may touch and that folder's identity (a checkout id, or "folder-" and a
// digest for a plain folder). Refuses chats and spaces of another device, creates a scratch
// chat's folder on first use. Keeps no state between calls; runs on the engine thread (git and
// the membership check run off it).

#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/workspace/service.h"
#include "engine/wire/rpc_types/workspace_params.h"

namespace rovedizi::workspace {

// A chat's folder that exists by name but cannot be resolved: the system's reason.
struct ChatFolderUnavailable {
  std::error_code error;
};

// "chat folder is unavailable: " and the system's text.
std::string to_string(const ChatFolderUnavailable& error);

// "folder-" + 64 hex digits of SHA-256 over the device id, 0x00, "plain-folder", 0x00 and the
// canonical path. Pure.
std::string plain_folder_id(std::string_view device_id, const std::filesystem::path& canonical);

boost::asio::awaitable<Handled<ResolvedWorkspace>> resolve_target(
    WorkspaceFileServicePtr service, rpc_types::WorkspaceTarget target);

}  // namespace rovedizi::workspace

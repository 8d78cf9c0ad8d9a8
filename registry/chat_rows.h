#pragma once

// The chat row writers outside Mutate: renaming a chat's branch or title, recording its last
// message, creating its row when a chat first runs on this device (finding or creating the
// space of its folder), reading one row, and deleting a chat's rows. Each holds the registry's
// mutex only for its read or write and announces a change after releasing it; none awaits
// anything while holding it. "This device" is the replica's own device id.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/chat_row_error.h"
#include "registry/chats.h"
#include "registry/handle.h"
#include "registry/preferences.h"
#include "registry/sidebar.h"
#include "util/json_error.h"

namespace rovedizi::registry {

// The main repository of a linked worktree folder, or nothing (the repositories layer's
// `worktree_main_repo`, handed in so that the registry does not depend on it).
using MainRepoLookup =
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>;

// Writes the one field into an existing chat row; true when the row existed and was written.
// A missing row is left missing. Never fail.
bool set_chat_branch(const RegistryHandle& handle, std::string_view chat_id,
                     std::string_view branch);
bool set_chat_cwd(const RegistryHandle& handle, std::string_view chat_id, std::string_view cwd);
bool set_chat_title(const RegistryHandle& handle, std::string_view chat_id, std::string_view title);
// The sync generation that carries the chat's document (2 once it moved to the chat2 rooms).
bool set_chat_room_gen(const RegistryHandle& handle, std::string_view chat_id,
                       std::uint32_t room_gen);

// Records the first 120 characters of `text` as the preview and now as the time, creating the
// row (without folder or space) when missing. Never fails; a failure is logged.
void set_chat_last_message(const RegistryHandle& handle, std::string_view chat_id,
                           std::string_view text);

// Creates the chat's row when it is missing: no folder given writes neither cwd nor spaceId; a
// blank folder, "~", "~/" or a scratch path gets a scratch folder and no space; any other
// folder becomes cwd and gets this device's space of that folder (or of the main repository of
// a linked worktree), created when there is none. Fails only when an existing row cannot be
// read. Blocking: may look at the folder on disk.
std::expected<void, ChatRowError> ensure_chat_row(const RegistryHandle& handle,
                                                  std::string_view chat_id,
                                                  std::optional<std::string> cwd,
                                                  const MainRepoLookup& main_repo_of);

// The chat's row (nothing when it is missing), or the error of a row that cannot be read;
// logs nothing, so each caller names its own failure.
std::expected<std::optional<Chat>, util::JsonError> find_chat_row(const RegistryHandle& handle,
                                                                  std::string_view chat_id);

// The chat's row, or nothing when it is missing or malformed (logged as "registry chat read
// failed").
std::optional<Chat> read_chat_row(const RegistryHandle& handle, std::string_view chat_id);

// Whether `device_id` hosts the chat: its row names that device, or it has no row. A row that
// cannot be read counts as hosted there, logged as "registry chat read failed" with its error.
bool chat_hosted_by(const RegistryHandle& handle, std::string_view chat_id,
                    std::string_view device_id);

// Deletes the rows of `chat_id` in "chats" and "sessions" in one write and announces it;
// true when a chat row existed. Never fails.
bool delete_chat_rows(const RegistryHandle& handle, std::string_view chat_id);

// The first `count` characters (Unicode scalar values) of `text`.
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace rovedizi::registry

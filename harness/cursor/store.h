#pragma once

// The conversation stores of Cursor runs: the state root shared with the shim, one private
// store folder per conversation ("agents/<uuid>", found again through "by-agent/<agent id>"),
// and the owner lock that keeps two runs from driving one conversation at once. A conversation
// from before per-conversation stores has no folder of its own; its lock lives in
// "legacy-locks" under a digest of its id.
//
// The lookups and the lock attempts are blocking file-system calls: run them on the blocking
// pool (`acquire_conversation_lock` does).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "harness/harness.h"
#include "process/unique_fd.h"
#include "util/env.h"

namespace rovedizi::harness::cursor {

// ROVEDIZI_CURSOR_STATE_DIR when set and not empty (made absolute against the current
// folder), else HOME/.rovedizi/cursor-state.
std::filesystem::path state_dir(const util::EnvLookup& env);

// Not empty, not "." or "..", and without "/" or "\".
bool valid_session_id(std::string_view id);

// Where one run keeps its conversation and where its lock file is.
struct StoreChoice {
  // The conversation's own store; none for a conversation from before per-conversation stores.
  std::optional<std::filesystem::path> store;
  std::filesystem::path lock_file;
};

// A new conversation gets a fresh "agents/<uuid>"; a resumed one the folder its "by-agent"
// file names, links resolved, or a legacy lock when that file does not exist. Fails with
// "Invalid Cursor session id" before touching any file, and with the missing-storage message
// when the file names nothing usable: nothing, or anything but a folder directly inside the
// root's "agents" (resolved too), so a rewritten file cannot point a run at another folder.
HarnessResult<StoreChoice> choose_store(const std::filesystem::path& root,
                                        const std::optional<std::string>& resume);

// The held lock of one conversation; dropping it closes the file, which releases the lock.
struct ConversationLock {
  std::filesystem::path path;
  process::UniqueFd fd;
};

// Creates the lock's folder (0700) and file (0600) and takes the exclusive lock, retrying every
// 25 ms for at most `wait`; still held by another run, it fails with "This Cursor conversation
// is still running. Stop the current run before retrying."
boost::asio::awaitable<HarnessResult<ConversationLock>> acquire_conversation_lock(
    std::filesystem::path lock_file, std::chrono::milliseconds wait);

}  // namespace rovedizi::harness::cursor

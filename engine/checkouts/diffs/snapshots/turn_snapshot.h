#pragma once

// Turn snapshots: when an agent turn starts, the chat's checkout is written as a git tree into a
// private object store under the data directory (`turn-snapshots/<pid>-<start µs>/<uuid>`), so
// the turn's changes can later be shown as a diff. The repository is never written: every git
// command runs with a temporary index and the store as its object directory, and reads the
// repository's objects through git's alternates. Untracked content beyond the size budget is
// left out and named in the snapshot's excluded list.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/diffs/diff_error.h"
#include "engine/checkouts/diffs/snapshots/store.h"
#include "engine/checkouts/repos/git_command.h"
#include "util/cancel_token.h"

namespace rovedizi::diff_sync {
class DiffSyncService;
}

namespace rovedizi::turn_snapshot {

using Snapshot = std::expected<TurnSnapshot, diff_sync::DiffError>;

// The folder of this engine process's stores: "<pid>-<microseconds since the epoch>", fixed at
// first use.
const std::string& process_folder_name();

// An alternates entry for `path`: double-quoted (backslashes doubled, quotes escaped) when it is
// valid UTF-8 and holds ":" or begins with a double quote, else unchanged.
std::string quote_alternate(std::string_view path);

// Removes every entry of `folder` (the `turn-snapshots` folder) but this process's own, the
// records folder and the store folders in `keep` (an earlier process's folder goes once it holds
// none of them). Errors, a missing folder included, are ignored. Blocking.
void clear_stale_stores(const std::filesystem::path& folder,
                        const std::set<std::filesystem::path>& keep = {});

// git -C <root> <args> with GIT_INDEX_FILE = `index` and the store's object environment;
// standard input gets `input` (the null device when none); both outputs captured whole. The error
// is the operating system's reason why git could not be started, or operation_canceled once
// `cancel` fired (git is then killed with its group).
boost::asio::awaitable<std::expected<repos::GitExit, std::error_code>> run_git_with_index(
    std::filesystem::path root, StorePtr store, std::filesystem::path index,
    std::vector<std::string> args, std::optional<std::string> input, util::CancelToken cancel);

// Writes the working tree of the checkout at `root` (tracked files and untracked files git does
// not ignore, within the size budget) as a tree into a new store under
// <data_dir>/turn-snapshots. With `base`, the new store reaches the base's objects and starts
// from its tree, and what the base left out stays out. `cancel` stops the untracked walks and
// every git run, and so the snapshot, which then fails.
boost::asio::awaitable<Snapshot> take_snapshot(std::filesystem::path data_dir,
                                               std::filesystem::path root,
                                               std::optional<TurnSnapshot> base,
                                               util::CancelToken cancel);

// take_snapshot under the service's time limit (120 s): when it passes first the snapshot is
// abandoned (its walks cancelled, its running git killed, its store removed) and the answer is
// "turn snapshot timed out after 120s". The snapshot itself runs as a task of the service.
boost::asio::awaitable<Snapshot> snapshot_with_timeout(
    std::weak_ptr<diff_sync::DiffSyncService> service, std::filesystem::path root,
    std::optional<TurnSnapshot> base);

// The hook the sessions engine calls when it hands a turn to an agent: returns at once and
// records the snapshot in a task of the service. Of several requests for one chat the latest
// decides the chat's record, whichever finishes last; the record is also written to the chat's
// record file. A `resumed` turn (one the previous engine began) keeps the record it has, once
// the records of the previous engine are read back, and is snapshot only when it has none.
// Call it on the service's executor.
void request_turn_snapshot(const std::shared_ptr<diff_sync::DiffSyncService>& service,
                           std::string chat_id, std::string cwd, bool resumed = false);

// Reads back the records the previous engine left (of chats `keep_chat` accepts), then sweeps the
// store folders no record names. Resumed turns wait for it. Call it once, at start.
void restore_turn_records(const std::shared_ptr<diff_sync::DiffSyncService>& service,
                          std::function<bool(const std::string&)> keep_chat);

}  // namespace rovedizi::turn_snapshot

#pragma once

// The git runner of the diff code: git -C <checkout> <args> through the repositories' runner
// (process/, on the blocking pool, standard input on the null device), with a cap on the
// standard output kept. Output beyond the cap is cut, git ends on its next write, and the run
// counts as truncated instead of failing. Stateless; runs may be in flight at once.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/diffs/diff_error.h"
#include "engine/checkouts/repos/git_command.h"
#include "util/cancel_token.h"

namespace rovedizi::diff_sync {

// One line answers (a commit id).
inline constexpr std::size_t kLineCap = 256;
// Name-status, numstat and status listings, blobs.
inline constexpr std::size_t kListingCap = 2 * 1024 * 1024;
// Patch text.
inline constexpr std::size_t kPatchCap = 3 * 1024 * 1024;

// git's id of the empty tree: the base where no commit exists.
inline constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// A private object store git reads and writes objects in, outside the repository.
struct ObjectStore {
  std::filesystem::path dir;  // the store folder; objects live in <dir>/objects
  std::string alternates;     // the value of GIT_ALTERNATE_OBJECT_DIRECTORIES
};

struct GitOutput {
  std::string stdout_bytes;  // at most the cap
  bool truncated = false;    // git wrote more than the cap
};

using GitResult = std::expected<GitOutput, DiffError>;

// Adds GIT_OBJECT_DIRECTORY (<dir>/objects) and GIT_ALTERNATE_OBJECT_DIRECTORIES to `options`.
void set_object_store_env(const ObjectStore& store, repos::GitRunOptions& options);

// "-C", `checkout`, then `args`: the argument list of every diff git run.
std::vector<std::string> in_checkout(const std::filesystem::path& checkout,
                                     std::vector<std::string> args);

// Runs git with "-C", `checkout`, then `args`. Errors: GitNotStarted; GitUnread when its answer
// could not be read whole; GitStderr, or GitExited when git failed silently. A truncated run
// succeeds whatever its exit status. `index_file` sets GIT_INDEX_FILE. A `cancel` that fires
// ends the run (git killed with its group) as GitNotStarted with operation_canceled.
boost::asio::awaitable<GitResult> run_git(std::filesystem::path checkout,
                                          std::vector<std::string> args, std::size_t cap,
                                          std::optional<ObjectStore> store = std::nullopt,
                                          std::optional<std::filesystem::path> index_file = {},
                                          std::optional<util::CancelToken> cancel = {});

}  // namespace rovedizi::diff_sync

#pragma once

// Worktree allocation: a free two-word name under the worktree root, a new "rovedizi/<name>"
// branch, and the linked worktree git adds for it. Allocations running at the same time in
// this process never pick the same name: a picked folder stays reserved until git has added
// (or failed to add) its worktree.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/repos/repo_context.h"
#include "engine/error/engine_error.h"

namespace rovedizi::repos {

inline constexpr int kWorktreeNameTries = 50;

struct CreatedWorktree {
  std::string repo_path;  // as given
  std::string path;       // the worktree folder
  std::string branch;     // "rovedizi/" + name
  std::string name;       // adjective-noun
  CheckoutIdentity checkout;
};

// The sub-second nanoseconds of the wall clock, or none before the Unix epoch. Tests fix it.
using SeedClock = std::function<std::optional<std::uint64_t>()>;
std::optional<std::uint64_t> wall_clock_nanos();

// adjectives[seed mod 16] + "-" + nouns[(seed div 31) mod 16].
std::string worktree_name_for_seed(std::uint64_t seed);

// Creates the worktree of `repo_path` from `base` (any revision that names a commit; HEAD when
// empty) in <root>/<repository folder name>/<name>. The base is resolved to its commit's
// object id first (resolve_commit) and git is given that id, never the text. Errors: a base
// that begins with "-" or holds a NUL byte ("Refusing to create a worktree from ...", before
// git runs), a root inside the repository ("Worktrees for ... would be created inside the
// repository at ..."), the base's resolution error, "Could not allocate a worktree name", I/O
// errors creating folders, git's error, and checkout resolution errors (the new worktree then
// stays).
boost::asio::awaitable<std::expected<CreatedWorktree, engine::EngineError>> create_worktree(
    RepoContext context, std::string repo_path, std::string base, SeedClock clock = {});

}  // namespace rovedizi::repos

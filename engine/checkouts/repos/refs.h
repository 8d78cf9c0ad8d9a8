#pragma once

// Branch names of a repository (the branch picker's list) and switching its checkout.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/error/engine_error.h"

namespace rovedizi::repos {

// Local branches in git's order, then branches known only from remotes (without the remote's
// name), each once; the default branch (origin's HEAD, else the current branch) first.
// Fails only when git cannot list branches.
boost::asio::awaitable<std::expected<std::vector<std::string>, engine::EngineError>> list_refs(
    std::filesystem::path repo);

// Checks out the local branch, else a new branch tracking origin's branch of that name, else
// whatever git accepts (a tag, a commit). Answers the branch now checked out (empty when
// detached). A name that begins with "-" or holds a NUL byte is refused before git runs
// (util::refuse_git_name, action "switch to").
boost::asio::awaitable<std::expected<std::string, engine::EngineError>> switch_ref(
    std::filesystem::path repo, std::string ref_name);

}  // namespace rovedizi::repos

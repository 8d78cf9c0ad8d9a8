// Commit author pictures: one page of GitHub's commit list per page key and engine run, each
// image downloaded once into `<data_dir>/cache/git-avatars`, and an index from commit SHA and
// author e-mail address to the cached file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/checkouts/repos/repo_context.h"
#include "engine/wire/rpc_types/repo_params.h"

namespace rovedizi::repos {

struct AvatarState {
  std::mutex mutex;
  std::set<std::string> fetched_pages;                 // guarded by mutex
  std::map<std::string, std::filesystem::path> index;  // guarded by mutex
};

// The trimmed, lower-cased e-mail address of each requested author that has a picture, mapped
// to the picture's bytes in standard base64. Never fails: a problem only means fewer pictures.
// The caller has already cut `params.authors` to the ones worth looking up.
boost::asio::awaitable<boost::json::object> resolve_git_avatars(
    RepoContext context, rpc_types::ResolveGitAvatarsParams params);

// "?s=40" or "&s=40" appended to an avatar address.
std::string sized_avatar_url(std::string_view url);

}  // namespace rovedizi::repos

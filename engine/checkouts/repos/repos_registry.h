#pragma once

// The repositories list of this device (`repos.json` in the data directory: paths in the order
// first recorded, each once) and the four requests that read and grow it: ListRepos, AddRepo,
// CreateRepo and CloneRepo. The list only grows; entries whose folder is gone are skipped when
// listed and stay in the file. Saves within this process are serialised, so no addition is
// lost to a concurrent one.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/repos/repo_context.h"
#include "engine/error/engine_error.h"
#include "engine/wire/rpc_types/repo_results.h"

namespace rovedizi::repos {

using RepoResult = std::expected<rpc_types::Repo, engine::EngineError>;

// The recorded paths; a missing or unreadable file, or anything but a JSON array of texts,
// gives the empty list. Never fails. Blocking.
std::vector<std::string> load_repos_registry(const std::filesystem::path& data_dir);

// Records `path` (appended when new) and rewrites `repos.json` whole. A file that could not be
// read is kept beside it as `repos.json.unreadable` before it is replaced. Blocking.
std::expected<void, engine::EngineError> save_repos_registry(const RepoContext& context,
                                                             const std::string& path);

// True when the folder's metadata can be read within 2 seconds (checked on the blocking pool).
boost::asio::awaitable<bool> folder_exists_soon(std::filesystem::path path);

// The reply record of a path: its text, its last component and the checked-out branch (null
// when git failed, "HEAD" when detached).
boost::asio::awaitable<rpc_types::Repo> repo_info(std::filesystem::path path);

boost::asio::awaitable<std::vector<rpc_types::Repo>> list_repos(RepoContext context);
boost::asio::awaitable<RepoResult> add_repo(RepoContext context, std::string path);
boost::asio::awaitable<RepoResult> create_repo(RepoContext context, std::string name);
// `access_note` is the GitHub access note the caller prepared from the credentials vault
// (none when access is in place or there is no vault); it is added to every failure's text.
boost::asio::awaitable<RepoResult> clone_repo(RepoContext context,
                                              std::optional<std::string> parent, std::string url,
                                              std::optional<std::string> access_note);

// The repository name CreateRepo makes of a requested name, or none when it is invalid.
std::optional<std::string> sanitized_repo_name(std::string_view name);
// The folder CloneRepo clones into, from the trimmed clone URL.
std::string clone_folder_name(std::string_view clone_url);

}  // namespace rovedizi::repos

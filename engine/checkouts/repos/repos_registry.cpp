/*
 * Keeps the list of known repositories in a JSON file and adds to it by opening, creating or
 * cloning one. Each of these three ways checks or makes its folder first, then goes through
 * record_and_describe, which saves the path and builds the reply, so a failed attempt is not
 * recorded. File work runs on the blocking pool or a worker thread, and git runs as awaited
 * commands. Saves share one process-wide lock, while reads take none. Listing filters out folders
 * that cannot be used at the moment but leaves them in the file.
 */
#include "engine/checkouts/repos/repos_registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/repos/git_command.h"
#include "engine/checkouts/repos/names.h"
#include "engine/checkouts/repos/remote_address.h"
#include "engine/checkouts/repos/repo_error.h"
#include "engine/checkouts/repos/worker.h"
#include "util/ascii.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/errno_code.h"
#include "util/json_depth.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::repos {
namespace fs = std::filesystem;
using engine::EngineError;

namespace {

constexpr std::string_view kReposFile = "repos.json";
constexpr std::chrono::seconds kExistsLimit{2};

// Serialises the read, append and rewrite of every save in this process.
std::mutex& save_mutex() {
  // A function-local static is built on first use, and the language makes that safe between
  // threads.
  static std::mutex mutex;
  return mutex;
}

struct LoadedList {
  std::vector<std::string> paths;
  bool unreadable = false;  // a file is there but does not hold a list of paths
};

LoadedList load_list(const fs::path& file) {
  auto bytes = util::read_file(file);
  // A file that cannot be read counts as an empty list, which is the normal state before the first
  // save.
  if (!bytes) return {};
  auto parsed = util::json_parse(*bytes, util::kStoredJsonRead);
  if (!parsed || !parsed->is_array()) return {{}, true};
  LoadedList list;
  for (const auto& item : parsed->as_array()) {
    // One entry that is not a string gives up the whole list, so a partly understood file is not
    // taken for a complete one.
    if (!item.is_string()) return {{}, true};
    list.paths.emplace_back(item.as_string());
  }
  return list;
}

std::string repo_name(const fs::path& path) {
  std::string name = last_component_or(path, "");
  // A path without a last component is named by its full text, so the name is not left blank.
  return name.empty() ? lossy_path(path) : name;
}

// Without a note the error passes through unchanged; with one it is wrapped so its text also tells
// why GitHub was not used.
EngineError with_note(EngineError error, const std::optional<std::string>& note) {
  if (!note) return error;
  return EngineError::from(CloneError{std::move(error), *note});
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // Links are not followed, so a dangling link still counts as an entry: its name is taken even
  // though it leads nowhere.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Records the path on the pool and answers its reply record.
boost::asio::awaitable<RepoResult> record_and_describe(RepoContext context, fs::path path) {
  // The save waits on a mutex and on the disk, so it must not run on the coroutine's own thread.
  auto save = [context, text = lossy_path(path)] { return save_repos_registry(context, text); };
  auto saved = co_await util::run_blocking(std::move(save));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return co_await repo_info(path);
}

boost::asio::awaitable<RepoResult> clone_into(RepoContext context,
                                              std::optional<std::string> parent_text,
                                              std::string url) {
  fs::path parent = context.data_dir / "repos";
  // A missing or blank parent means the "repos" folder under the data folder, which is created
  // further down. A parent the user names must already exist.
  if (parent_text && !util::trim(*parent_text).empty()) {
    parent = absolute_path(*parent_text);
    auto is_folder = [parent] {
      std::error_code ec;
      return fs::is_directory(parent, ec);
    };
    if (!co_await util::run_blocking(std::move(is_folder))) {
      co_return std::unexpected(
          EngineError::from(RepoError::of(RepoError::Kind::NoSuchFolder, lossy_path(parent))));
    }
  }
  std::string clone_url(util::trim(url));
  while (clone_url.ends_with('/')) clone_url.pop_back();
  // Depends on the trimmed URL above, as the folder name is taken from the URL's end.
  fs::path target = parent / clone_folder_name(clone_url);
  const auto already =
      EngineError::from(RepoError::of(RepoError::Kind::AlreadyExists, lossy_path(target)));

  enum class Found { Absent, NotARepository, Repository };
  auto look = [target] {
    if (!entry_exists(target)) return Found::Absent;
    // ".git" may be a folder or a file, as it is in a linked worktree; either one marks a
    // repository.
    return entry_exists(target / ".git") ? Found::Repository : Found::NotARepository;
  };
  Found found = co_await util::run_blocking(std::move(look));
  if (found == Found::NotARepository) co_return std::unexpected(already);
  if (found == Found::Repository) {
    auto origin = co_await git_at(target, "remote", "get-url", "origin");
    // Identities are compared, not the addresses, so a folder cloned over ssh is reused for the
    // https address of the same repository. A folder with another origin, or none, counts as
    // taken.
    if (!origin || remote_identity(*origin) != remote_identity(clone_url)) {
      co_return std::unexpected(already);
    }
    co_return co_await record_and_describe(std::move(context), target);
  }
  auto make_parent = [parent]() -> std::expected<void, EngineError> {
    std::error_code ec;
    util::create_private_dirs(parent, ec);
    if (ec) return std::unexpected(EngineError::io(ec));
    return {};
  };
  auto made = co_await util::run_blocking(std::move(make_parent));
  if (!made) co_return std::unexpected(std::move(made.error()));
  // "--" keeps a URL that begins with "-" from being read as an option.
  auto cloned = co_await git_at(std::nullopt, "clone", "--", clone_url, target.string());
  if (!cloned) co_return std::unexpected(std::move(cloned.error()));
  co_return co_await record_and_describe(std::move(context), target);
}

}  // namespace

std::vector<std::string> load_repos_registry(const fs::path& data_dir) {
  return load_list(data_dir / kReposFile).paths;
}

std::expected<void, EngineError> save_repos_registry(const RepoContext& context,
                                                     const std::string& path) {
  // Held from the read to the write. Otherwise two saves could both read the old list, and the
  // later write would drop the earlier one's path.
  std::lock_guard lock(save_mutex());
  const fs::path file = context.data_dir / kReposFile;
  LoadedList list = load_list(file);
  list.paths.push_back(path);
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (auto& p : list.paths) {
    // The first place of a path is kept: "/a", "/b" with "/a" added stays "/a", "/b". The set
    // takes its copy before the text is moved out.
    if (seen.insert(p).second) unique.push_back(std::move(p));
  }
  boost::json::array array;
  for (const auto& p : unique) array.emplace_back(p);
  std::error_code ec;
  util::create_private_dirs(context.data_dir, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  // The rewrite below holds the new path alone in this case, so the old file is first copied to
  // repos.json.unreadable, replacing an earlier copy there.
  if (list.unreadable) {
    fs::path kept = file;
    kept += ".unreadable";
    fs::copy_file(file, kept, fs::copy_options::overwrite_existing, ec);
  }
  // load_repos_registry reads without the lock and so relies on the file being replaced as a
  // whole.
  auto written = util::write_file_atomic(file, util::json_pretty(array), util::kPrivateFileMode);
  if (!written) return std::unexpected(EngineError::io(written.error()));
  return {};
}

// The answer comes within about two seconds, even for a volume that does not respond. What is
// tested is whether the path can be looked up, not that it is a folder; callers go on to ask git
// about it.
boost::asio::awaitable<bool> folder_exists_soon(fs::path path) {
  std::function<bool()> probe = [path] {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
  };
  // On a thread of its own: a probe stuck on an unresponsive volume is abandoned there and
  // never holds a thread of the blocking pool, which the rest of the engine needs.
  auto answer = co_await run_on_worker(WorkerPlace{"folder-exists"}, std::move(probe),
                                       std::chrono::milliseconds(kExistsLimit));
  // No answer from the worker counts as not there.
  co_return answer.value_or(false);
}

boost::asio::awaitable<rpc_types::Repo> repo_info(fs::path path) {
  rpc_types::Repo repo;
  repo.path = lossy_path(path);
  repo.name = repo_name(path);
  auto branch = co_await current_branch(path);
  // The field gets the branch checked out now. If git cannot tell, the repository is still
  // described, without it.
  if (branch) repo.defaultBranch = std::move(*branch);
  co_return repo;
}

boost::asio::awaitable<std::vector<rpc_types::Repo>> list_repos(RepoContext context) {
  auto load = [dir = context.data_dir] { return load_repos_registry(dir); };
  std::vector<std::string> paths = co_await util::run_blocking(std::move(load));
  std::vector<rpc_types::Repo> repos;
  for (const auto& text : paths) {
    fs::path path(text);
    // The time-limited probe goes before git, so git is not started on a folder that does not
    // answer. Paths are handled one after another, and each dead one can add the full limit.
    if (!co_await folder_exists_soon(path)) continue;
    if (!co_await is_inside_work_tree(path)) continue;
    repos.push_back(co_await repo_info(path));
  }
  co_return repos;
}

boost::asio::awaitable<RepoResult> add_repo(RepoContext context, std::string path_text) {
  fs::path path = absolute_path(path_text);
  // Checked first so that a missing folder gets its own error and is not reported as one without a
  // repository.
  if (!co_await folder_exists_soon(path)) {
    co_return std::unexpected(
        EngineError::from(RepoError::of(RepoError::Kind::NoSuchFolder, lossy_path(path))));
  }
  if (!co_await is_inside_work_tree(path)) {
    co_return std::unexpected(
        EngineError::from(RepoError::of(RepoError::Kind::NotARepository, lossy_path(path))));
  }
  co_return co_await record_and_describe(std::move(context), path);
}

std::optional<std::string> sanitized_repo_name(std::string_view name) {
  std::string_view trimmed = util::trim(name);
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    auto decoded = util::decode_at(trimmed, i);
    i += decoded.length;
    char32_t c = decoded.code_point;
    bool keep = util::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
    // One character gives one output character however many bytes it has: " My café! " becomes
    // "My-caf--".
    out.push_back(keep ? static_cast<char>(c) : '-');
  }
  // A name of nothing but "-" and "." is refused. This covers the empty name, "." and "..", which
  // would lead out of the intended folder.
  if (out.find_first_not_of("-.") == std::string::npos) return std::nullopt;
  return out;
}

boost::asio::awaitable<RepoResult> create_repo(RepoContext context, std::string name) {
  auto sanitized = sanitized_repo_name(name);
  if (!sanitized)
    co_return std::unexpected(
        EngineError::from(RepoError::of(RepoError::Kind::InvalidRepositoryName)));
  fs::path target = context.data_dir / "repos" / *sanitized;
  auto make = [target]() -> std::expected<void, EngineError> {
    const auto already =
        EngineError::from(RepoError::of(RepoError::Kind::AlreadyExists, lossy_path(target)));
    // An early answer before parent folders are made; the mkdir below is what decides between
    // concurrent calls.
    if (entry_exists(target)) return std::unexpected(already);
    std::error_code ec;
    util::create_private_dirs(target.parent_path(), ec);
    if (ec) return std::unexpected(EngineError::io(ec));
    // Creating the last folder alone fails when a concurrent CreateRepo made it first.
    if (::mkdir(target.c_str(), util::kPrivateDirMode) != 0) {
      if (errno != EEXIST) return std::unexpected(EngineError::io(util::last_error()));
      return std::unexpected(already);
    }
    // The umask can take bits away from the mode given to mkdir, so the mode is set again
    // explicitly.
    if (::chmod(target.c_str(), util::kPrivateDirMode) != 0)
      return std::unexpected(EngineError::io(util::last_error()));
    return {};
  };
  auto made = co_await util::run_blocking(std::move(make));
  if (!made) co_return std::unexpected(std::move(made.error()));
  // Naming the branch keeps the result independent of the user's init.defaultBranch setting.
  auto init = co_await git_at(target, "init", "-b", "main");
  if (!init) co_return std::unexpected(std::move(init.error()));
  co_return co_await record_and_describe(std::move(context), target);
}

std::string clone_folder_name(std::string_view clone_url) {
  std::string_view text = clone_url;
  while (text.ends_with('/') || text.ends_with('\\')) text.remove_suffix(1);
  while (text.ends_with(".git")) text.remove_suffix(4);
  // The colon counts as a separator for scp-like addresses: "host:tool.git" gives "tool".
  std::size_t cut = text.find_last_of("/\\:");
  std::string_view name = cut == std::string_view::npos ? text : text.substr(cut + 1);
  // "host/.git" loses its suffix and then has nothing after the slash, so it becomes "repo". "."
  // and ".." would point at the parent folder or above it.
  if (name.empty() || name == "." || name == "..") return "repo";
  return std::string(name);
}

boost::asio::awaitable<RepoResult> clone_repo(RepoContext context,
                                              std::optional<std::string> parent, std::string url,
                                              std::optional<std::string> access_note) {
  auto cloned = co_await clone_into(std::move(context), std::move(parent), std::move(url));
  // The note goes on whichever step of clone_into failed, including the checks made before git
  // runs.
  if (!cloned) co_return std::unexpected(with_note(std::move(cloned.error()), access_note));
  co_return std::move(*cloned);
}

}  // namespace rovedizi::repos

/*
 * Derives a space's git identity by running git in its folder, and writes it to the registry row
 * when it differs from what is stored. The stamp reads the previous repository id, computes
 * without the registry lock, then locks again to compare and to write, since the row may have
 * changed meanwhile. The repository identity falls through three forms: root commit, remote
 * address, then a digest of the local git directory, with the folder's path inside the repository
 * appended. A clone stamped at its top folder also passes its commit identity on to matching cloud
 * rows.
 */
#include "engine/checkouts/spaces/space_git.h"

#include <expected>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/repos/git_command.h"
#include "engine/checkouts/repos/remote_address.h"
#include "registry/chats.h"
#include "util/ascii.h"
#include "util/blocking.h"
#include "util/utf8.h"

namespace rovedizi::spaces {
namespace fs = std::filesystem;
using repos::git_at;

namespace {

// Why the repository identity could not be computed: the lookup of HEAD's commit failed, or
// another git run did.
struct IdentityError {
  // Selects which of the two optionals below is filled; the other stays empty.
  enum class Case {
    HeadUnread,  // the HEAD lookup: "git spawn failed: <os error>", the read fault's own text, or
                 // "git rev-parse failed (<status>): <trimmed standard error>"
    GitFailed,   // another git run: its error's own text
  };
  Case what = Case::GitFailed;
  std::optional<repos::GitError> head;     // HeadUnread
  std::optional<engine::EngineError> git;  // GitFailed
};

std::string to_string(const IdentityError& error) {
  if (error.what == IdentityError::Case::GitFailed)
    return error.git ? engine::to_string(*error.git) : std::string();
  if (!error.head) return {};
  const repos::GitError& head = *error.head;
  if (head.kind == repos::GitError::Kind::NotStarted)
    return "git spawn failed: " + head.start_error.message();
  // A fault wins over the exit status, so status and standard error are quoted only for a run
  // without one.
  if (head.exit.fault) return head.exit.fault->text();
  return "git rev-parse failed (" + repos::exit_status_text(head.exit) +
         "): " + repos::lossy_trimmed(head.exit.err);
}

IdentityError git_failed(engine::EngineError error) {
  return IdentityError{IdentityError::Case::GitFailed, std::nullopt, std::move(error)};
}

using Identity = std::expected<std::string, IdentityError>;

using util::ascii_lower;

// Trims each line and returns the first with something left, else an empty string: "\n origin
// \nbackup" gives "origin". A last line without a newline counts too.
std::string first_nonblank_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = util::trim(text.substr(start, end - start));
    if (!line.empty()) return std::string(line);
    start = end + 1;
  }
  return {};
}

// The commit HEAD points at; none when the repository has no commit yet.
boost::asio::awaitable<std::expected<std::optional<std::string>, repos::GitError>> head_commit(
    fs::path folder) {
  std::vector<std::string> args{};
  args.emplace_back("rev-parse");
  args.emplace_back("--verify");
  // With --quiet, a HEAD that names no commit ends in status 1 without a message, which the check
  // below relies on.
  args.emplace_back("--quiet");
  args.emplace_back("HEAD^{commit}");
  auto ran = co_await repos::run_git_exit(args, folder);
  if (!ran) co_return std::unexpected(repos::GitError::not_started(args, folder, ran.error()));
  if (ran->success()) co_return repos::lossy_trimmed(ran->out);
  // Status 1 with empty standard error means no commit yet, which is a value and not an error. A
  // message, another status or a fault makes the lookup fail, so a broken repository is not taken
  // for an empty one.
  if (!ran->fault && ran->code() == 1 && repos::lossy_trimmed(ran->err).empty())
    co_return std::optional<std::string>();
  co_return std::unexpected(repos::GitError::failed(args, std::move(*ran)));
}

// The remote form of the identity: origin's address, else the first remote's.
boost::asio::awaitable<std::optional<std::string>> remote_base(fs::path folder) {
  // Failing here may just mean that no remote is called origin, so the list is tried next. Later
  // failures end in none, and the caller then takes the local form.
  auto address = co_await git_at(folder, "remote", "get-url", "origin");
  if (!address) {
    auto remotes = co_await git_at(folder, "remote");
    if (!remotes) co_return std::nullopt;
    std::string name = first_nonblank_line(*remotes);
    if (name.empty()) co_return std::nullopt;
    // The name is the repository's own config: after "--", never an option.
    address = co_await git_at(folder, "remote", "get-url", "--", name);
    if (!address) co_return std::nullopt;
  }
  auto remote = repos::parse_github_remote(*address);
  if (!remote) co_return std::nullopt;
  // Lower case makes clones agree however their URL is spelled: GitHub.com with Octo/Hello gives
  // "github.com/octo/hello".
  co_return ascii_lower(remote->host + "/" + remote->owner + "/" + remote->repo);
}

boost::asio::awaitable<Identity> repository_identity(std::string device_id, fs::path folder,
                                                     std::shared_ptr<RootCommitCache> cache) {
  std::optional<std::string> base;
  auto shallow = co_await git_at(folder, "rev-parse", "--is-shallow-repository");
  if (!shallow) co_return std::unexpected(git_failed(std::move(shallow.error())));
  // A shallow clone's history is cut off, so its oldest commit need not be the repository's root
  // and could differ from a full clone's. It goes straight to the remote form.
  if (*shallow != "true") {
    auto head = co_await head_commit(folder);
    if (!head)
      co_return std::unexpected(
          IdentityError{IdentityError::Case::HeadUnread, std::move(head.error()), std::nullopt});
    if (*head) {
      // A commit's ancestors are fixed by its hash, so a root found once for this HEAD still holds
      // and the walk over the history is skipped.
      std::optional<std::string> root = cache->find(**head);
      if (!root) {
        // Following first parents leads to a single root even where merges brought in histories
        // with roots of their own.
        auto listed =
            co_await git_at(folder, "rev-list", "--first-parent", "--max-parents=0", **head);
        if (!listed) co_return std::unexpected(git_failed(std::move(listed.error())));
        std::string line = first_nonblank_line(*listed);
        // An empty listing is not cached and leaves the base unset, which leads on to the remote
        // form.
        if (!line.empty()) {
          cache->insert(**head, line);
          root = std::move(line);
        }
      }
      if (root) base = "commit:" + *root;
    }
  }
  if (!base) base = co_await remote_base(folder);
  if (!base) {
    // Linked worktrees have the same common directory and so share one identity. The device id
    // goes into the digest because equal paths on two devices are different repositories.
    auto common =
        co_await git_at(folder, "rev-parse", "--path-format=absolute", "--git-common-dir");
    if (!common) co_return std::unexpected(git_failed(std::move(common.error())));
    auto canonical = [path = fs::path(*common)] { return repos::canonical_or_same(path); };
    fs::path dir = co_await util::run_blocking(std::move(canonical));
    base = "local:" + repos::device_path_digest(device_id, dir);
  }
  // Git prints the folder relative to the top with a trailing slash, as in "app/web/", and nothing
  // at the top itself, where the base stays as it is.
  auto prefix = co_await git_at(folder, "rev-parse", "--show-prefix");
  if (!prefix) co_return std::unexpected(git_failed(std::move(prefix.error())));
  std::string inside = std::move(*prefix);
  while (inside.ends_with('/')) inside.pop_back();
  co_return inside.empty() ? *base : *base + ":" + inside;
}

// Offset 7 is the length of "commit:", so only a second colon counts: "commit:abc" passes,
// "commit:abc:app/web" does not.
bool is_top_commit_identity(const std::optional<std::string>& id) {
  return id && id->starts_with("commit:") && id->find(':', 7) == std::string::npos;
}

// Gives the cloud project spaces of the same GitHub repository the clone's commit identity.
void group_cloud_projects(const registry::RegistryHandle& handle, const std::string& space_id,
                          const SpaceGit& git) {
  std::size_t moved = 0;
  {
    std::lock_guard lock(handle.shared->mutex);
    registry::Registry& replica = handle.shared->replica;
    const auto now = registry::time_from_millis(replica.wall_clock());
    for (const auto& space : registry::list_spaces(replica)) {
      if (!space.id.starts_with("cloud-") || !space.github_repo ||
          !util::ascii_iequals(*space.github_repo, *git.github_repo)) {
        continue;
      }
      // A row that already has a commit identity keeps it, even a different one, so a repeated
      // stamp moves nothing and announces nothing.
      if (space.repository_id && space.repository_id->starts_with("commit:")) continue;
      // Only the repository identity changes: the row's other values are passed back as they are,
      // with the current time used when it has no check time.
      registry::set_space_git_detection(replica, space.id, space.git_detected, space.checkout_id,
                                        git.repository_id, space.github_repo,
                                        space.git_checked_at.value_or(now));
      ++moved;
    }
  }
  if (moved > 0) {
    handle.announce();
    spdlog::info("cloud projects grouped with this clone space={} moved={}", space_id, moved);
  }
}

}  // namespace

std::optional<std::string> RootCommitCache::find(const std::string& head) const {
  std::lock_guard lock(mutex_);
  auto it = roots_.find(head);
  if (it == roots_.end()) return std::nullopt;
  return it->second;
}

void RootCommitCache::insert(const std::string& head, std::string root) {
  std::lock_guard lock(mutex_);
  // Tested before the assignment, also when head is already present: at 4096 entries the map is
  // emptied and then holds just this one. A dropped root is simply looked up through git again.
  if (roots_.size() >= kCapacity) roots_.clear();
  roots_[head] = std::move(root);
}

std::size_t RootCommitCache::size() const {
  std::lock_guard lock(mutex_);
  return roots_.size();
}

boost::asio::awaitable<SpaceGit> compute_space_git(std::string space_id, std::string device_id,
                                                   fs::path folder,
                                                   std::shared_ptr<RootCommitCache> cache,
                                                   std::optional<std::string> previous) {
  SpaceGit git;
  git.git_detected = co_await repos::is_inside_work_tree(folder);
  // Outside a work tree the other values stay empty and the previous id is not used, so a deleted
  // .git clears the row.
  if (!git.git_detected) co_return git;
  auto checkout = co_await repos::resolve_checkout(device_id, folder);
  if (checkout) {
    git.checkout_id = std::move(checkout->checkout_id);
  } else {
    spdlog::debug("spaces: checkout identity failed space={} error={}", space_id,
                  engine::to_string(checkout.error()));
  }
  auto identity = co_await repository_identity(device_id, folder, cache);
  if (identity) {
    git.repository_id = std::move(*identity);
  } else {
    spdlog::debug("spaces: repository identity failed space={} error={}", space_id,
                  to_string(identity.error()));
    // Keeping the earlier id stops a passing git failure from separating the space from its other
    // clones. The checkout id has no such fallback and stays empty after a failure.
    git.repository_id = std::move(previous);
  }
  auto origin = co_await git_at(folder, "remote", "get-url", "origin");
  if (origin) {
    if (auto github = repos::github_owner_repo(*origin)) {
      git.github_repo = github->owner + "/" + github->repo;
    }
  }
  co_return git;
}

boost::asio::awaitable<void> stamp_space_git(registry::RegistryHandle handle, std::string device_id,
                                             std::shared_ptr<RootCommitCache> cache,
                                             std::string space_id, std::string folder) {
  std::optional<std::string> previous;
  {
    // Locked for the read alone: the computation below suspends while git runs, and the mutex must
    // not be held across that.
    std::lock_guard lock(handle.shared->mutex);
    if (auto row = registry::get_space(handle.shared->replica, space_id)) {
      previous = row->repository_id;
    }
  }
  SpaceGit git = co_await compute_space_git(space_id, device_id, fs::path(folder), cache, previous);

  std::optional<registry::Space> current;
  {
    std::lock_guard lock(handle.shared->mutex);
    for (auto& space : registry::list_spaces(handle.shared->replica)) {
      if (space.id == space_id) current = std::move(space);
    }
  }
  if (!current) co_return;
  // Done before the unchanged check below, so cloud rows added since this clone's last stamp are
  // still grouped.
  if (git.git_detected && git.github_repo && is_top_commit_identity(git.repository_id)) {
    group_cloud_projects(handle, space_id, git);
  }
  SpaceGit stored{current->git_detected, current->checkout_id, current->repository_id,
                  current->github_repo};
  // Returning here leaves the check time as it was too, so it tells when the values last changed,
  // not when they were last computed.
  if (stored == git) co_return;

  bool wrote = false;
  {
    std::lock_guard lock(handle.shared->mutex);
    registry::Registry& replica = handle.shared->replica;
    // Read again under the lock that covers the write, since the row may have gone or changed
    // owner after the copy above was taken.
    auto row = registry::get_space(replica, space_id);
    if (row && row->device_id != device_id) {
      spdlog::warn("refusing git stamp on space owned by another device space={} owner={}",
                   space_id, row->device_id);
    } else if (row) {
      wrote = registry::set_space_git_detection(replica, space_id, git.git_detected,
                                                git.checkout_id, git.repository_id, git.github_repo,
                                                registry::time_from_millis(replica.wall_clock()));
    }
  }
  if (wrote) handle.announce();
  spdlog::info("space git presence updated space={} git={}", space_id, git.git_detected);
}

}  // namespace rovedizi::spaces

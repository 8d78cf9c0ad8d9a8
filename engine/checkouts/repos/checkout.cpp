#include "engine/checkouts/repos/checkout.h"

#include <openssl/evp.h>

#include <utility>
#include <vector>

#include "engine/checkouts/repos/git_command.h"
#include "engine/checkouts/repos/repo_error.h"
#include "util/blocking.h"
#include "util/git_name.h"
#include "util/hex.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::repos {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> resolve_args(const std::string& revision) {
  return {"rev-parse", "--verify", "--quiet", "--end-of-options", revision + "^{commit}"};
}

}  // namespace

std::string device_path_digest(std::string_view device_id, const fs::path& path) {
  std::string input(device_id);
  input.push_back('\0');
  input += util::utf8_lossy(path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

boost::asio::awaitable<std::expected<CheckoutIdentity, engine::EngineError>> resolve_checkout(
    std::string device_id, fs::path folder) {
  auto both = co_await git_at(folder, "rev-parse", "--show-toplevel", "--path-format=absolute",
                              "--git-dir");
  if (!both) co_return std::unexpected(std::move(both.error()));
  std::string root;
  std::string git_dir;
  auto lines = split_lines(*both);
  if (lines.size() == 2) {
    root = lines[0];
    git_dir = lines[1];
  } else {
    // Some git builds echo an option they do not know as an extra line; ask one at a time.
    auto top = co_await git_at(folder, "rev-parse", "--show-toplevel");
    if (!top) co_return std::unexpected(std::move(top.error()));
    auto dir = co_await git_at(folder, "rev-parse", "--path-format=absolute", "--git-dir");
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    root = std::move(*top);
    git_dir = std::move(*dir);
  }
  auto job = [root = fs::path(root), git_dir = fs::path(git_dir), device_id] {
    CheckoutIdentity identity;
    identity.root = canonical_or_same(root);
    identity.git_dir = canonical_or_same(git_dir);
    identity.checkout_id = device_path_digest(device_id, identity.git_dir);
    return identity;
  };
  co_return co_await util::run_blocking(std::move(job));
}

boost::asio::awaitable<std::optional<RepositoryFolders>> repository_folders(fs::path folder) {
  auto both = co_await git_at(folder, "rev-parse", "--path-format=absolute", "--show-toplevel",
                              "--git-common-dir");
  if (!both) co_return std::nullopt;
  auto lines = split_lines(*both);
  if (lines.size() != 2 || !lines[0].starts_with('/') || !lines[1].starts_with('/'))
    co_return std::nullopt;
  auto job = [top = fs::path(lines[0]), common = fs::path(lines[1])] {
    return RepositoryFolders{canonical_or_same(top), canonical_or_same(common)};
  };
  co_return co_await util::run_blocking(std::move(job));
}

boost::asio::awaitable<std::expected<std::string, engine::EngineError>> current_branch(
    fs::path dir) {
  auto branch = co_await git_at(dir, "branch", "--show-current");
  if (!branch) co_return std::unexpected(std::move(branch.error()));
  if (branch->empty()) co_return std::string("HEAD");
  co_return std::move(*branch);
}

boost::asio::awaitable<bool> local_branch_exists(fs::path dir, std::string name) {
  std::string ref = "refs/heads/" + name;
  auto shown = co_await git_at(dir, "show-ref", "--verify", "--quiet", ref);
  co_return shown.has_value();
}

boost::asio::awaitable<std::expected<std::string, engine::EngineError>> resolve_commit(
    fs::path dir, std::string revision) {
  using engine::EngineError;
  if (auto fault = util::git_name_fault(revision)) {
    co_return std::unexpected(
        EngineError::from(RepoError::refused_name("resolve", revision, *fault)));
  }
  std::vector<std::string> args = resolve_args(revision);
  auto ran = co_await run_git_exit(args, dir);
  if (!ran) {
    co_return std::unexpected(
        EngineError::from(GitError::not_started(std::move(args), std::move(dir), ran.error())));
  }
  std::string id = lossy_trimmed(ran->out);
  if (ran->success() && util::is_git_object_id(id)) co_return id;
  if (!ran->success() && !lossy_trimmed(ran->err).empty()) {
    co_return std::unexpected(
        EngineError::from(GitError::failed(std::move(args), std::move(*ran))));
  }
  co_return std::unexpected(
      EngineError::from(RepoError::of(RepoError::Kind::NoSuchCommit, util::utf8_lossy(revision))));
}

boost::asio::awaitable<bool> is_inside_work_tree(fs::path dir) {
  auto answer = co_await git_at(dir, "rev-parse", "--is-inside-work-tree");
  co_return answer&&* answer == "true";
}

namespace {

// The folder the `.git` file of a linked worktree names ("gitdir: ..."), made absolute.
std::optional<fs::path> worktree_gitdir(const fs::path& folder) {
  fs::path dot_git = folder / ".git";
  std::error_code ec;
  if (!fs::is_regular_file(dot_git, ec)) return std::nullopt;
  auto bytes = util::read_file(dot_git);
  if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
  std::optional<std::string> value;
  for (const auto& line : split_lines(*bytes)) {
    if (line.starts_with("gitdir:")) {
      value = std::string(util::trim(std::string_view(line).substr(7)));
      break;
    }
  }
  if (!value) return std::nullopt;
  while (value->size() > 1 && value->ends_with('/')) value->pop_back();
  fs::path gitdir(*value);
  if (!value->starts_with('/')) {
    gitdir = fs::canonical(folder / gitdir, ec);
    if (ec) return std::nullopt;
  }
  return gitdir;
}

}  // namespace

bool worktree_recorded_back(const fs::path& folder) {
  auto gitdir = worktree_gitdir(folder);
  if (!gitdir) return false;
  auto bytes = util::read_file(*gitdir / "gitdir");
  if (!bytes || !util::is_valid_utf8(*bytes)) return false;
  std::error_code ec;
  const fs::path recorded = fs::canonical(fs::path(std::string(util::trim(*bytes))), ec);
  if (ec) return false;
  const fs::path own = fs::canonical(folder / ".git", ec);
  return !ec && recorded == own;
}

std::optional<fs::path> worktree_main_repo(const fs::path& folder) {
  auto found = worktree_gitdir(folder);
  if (!found) return std::nullopt;
  const fs::path& gitdir = *found;
  fs::path parent = gitdir.parent_path();
  fs::path grandparent = parent.parent_path();
  if (parent.filename() != "worktrees" || grandparent.filename() != ".git") return std::nullopt;
  if (!grandparent.has_parent_path() || grandparent.parent_path() == grandparent) {
    return std::nullopt;
  }
  return grandparent.parent_path();
}

}  // namespace rovedizi::repos

/*
 * Lists a repository's branch names and switches its checkout by running git and reading its text
 * output. The list is built from full ref names, cut to short ones without repeats, and the
 * default branch is then moved to the front. A switch checks the name before git sees it, then
 * tries a local branch, origin's branch and finally whatever git makes of the name.
 */
#include "engine/checkouts/repos/refs.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/repos/git_command.h"
#include "engine/checkouts/repos/repo_error.h"
#include "util/git_name.h"
#include "util/utf8.h"

namespace rovedizi::repos {
namespace fs = std::filesystem;
using engine::EngineError;

namespace {

// The lines are views into `text`, which must outlive them. A final newline yields one more, empty
// line: "a\n" gives "a" and "".
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(util::trim(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

boost::asio::awaitable<std::optional<std::string>> default_branch(fs::path repo) {
  auto origin_head = co_await git_at(repo, "symbolic-ref", "--short", "refs/remotes/origin/HEAD");
  if (origin_head) {
    // Cutting at the first slash drops the remote's name alone: "origin/release/2.0" gives
    // "release/2.0".
    if (std::size_t slash = origin_head->find('/'); slash != std::string::npos) {
      co_return origin_head->substr(slash + 1);
    }
  }
  auto current = co_await current_branch(repo);
  // "HEAD" stands for a detached checkout, which has no branch to prefer.
  if (!current || *current == "HEAD") co_return std::nullopt;
  co_return std::move(*current);
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<std::string>, EngineError>> list_refs(
    fs::path repo) {
  auto listed = co_await git_at(repo, "branch", "-a", "--format=%(refname)");
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view name) {
    // refs/remotes/origin/HEAD is cut down to "HEAD" below; it is a pointer, not a branch, and is
    // dropped here.
    if (name.empty() || name == "HEAD") return;
    if (seen.emplace(name).second) names.emplace_back(name);
  };
  auto lines = trimmed_lines(*listed);
  // Local branches get a pass of their own, so a name that a remote also has keeps its local
  // place. 11 is the length of "refs/heads/", and 13 below that of "refs/remotes/".
  for (std::string_view line : lines) {
    if (line.starts_with("refs/heads/")) add(line.substr(11));
  }
  for (std::string_view line : lines) {
    if (!line.starts_with("refs/remotes/")) continue;
    std::string_view rest = line.substr(13);
    if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
      add(rest.substr(slash + 1));
    }
  }
  if (auto preferred = co_await default_branch(repo)) {
    auto it = std::find(names.begin(), names.end(), *preferred);
    // The rotation leaves the other names in order: alpha, main, zeta with zeta preferred becomes
    // zeta, alpha, main.
    if (it != names.end()) std::rotate(names.begin(), it, it + 1);
  }
  co_return names;
}

boost::asio::awaitable<std::expected<std::string, EngineError>> switch_ref(fs::path repo,
                                                                           std::string ref_name) {
  if (auto fault = util::git_name_fault(ref_name)) {
    co_return std::unexpected(
        EngineError::from(RepoError::refused_name("switch to", ref_name, *fault)));
  }
  // The closing "--" makes git read the name as a revision only: a name that is also a file
  // must never check that file out over the user's changes.
  GitText checkout;
  if (co_await local_branch_exists(repo, ref_name)) {
    checkout = co_await git_at(repo, "checkout", ref_name, "--");
  } else if (co_await git_at(repo, "show-ref", "--verify", "--quiet",
                             "refs/remotes/origin/" + ref_name)) {
    checkout = co_await git_at(repo, "checkout", "--track", "origin/" + ref_name, "--");
  } else {
    checkout = co_await git_at(repo, "checkout", ref_name, "--");
  }
  if (!checkout) co_return std::unexpected(std::move(checkout.error()));
  // Git is asked for the result because `ref_name` may be a tag or commit; the checkout is then
  // detached and this prints nothing.
  auto branch = co_await git_at(repo, "branch", "--show-current");
  if (!branch) co_return std::unexpected(std::move(branch.error()));
  co_return std::move(*branch);
}

}  // namespace rovedizi::repos

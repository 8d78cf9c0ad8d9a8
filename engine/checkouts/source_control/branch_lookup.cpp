#include "engine/checkouts/source_control/branch_lookup.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "engine/checkouts/source_control/rules.h"
#include "util/git_name.h"
#include "util/json_read.h"

namespace rovedizi::source_control {

namespace json = boost::json;
using PullRequestState = registry::pull_requests::ChangeRequestState;

namespace {

CommandSpec gh_in(const CheckoutRemote& remote) {
  CommandSpec spec;
  spec.program = "gh";
  spec.env.emplace_back("GH_PROMPT_DISABLED", "1");
  spec.cwd = remote.toplevel;
  return spec;
}

// gh's list: a JSON array of pull-request objects, every one readable.
std::expected<std::vector<ViewedPullRequest>, GithubErrorKind> read_list(std::string_view text) {
  const auto invalid = std::unexpected(GithubErrorKind::InvalidResponse);
  auto parsed = util::json_parse(text);
  if (!parsed || !parsed->is_array()) return invalid;
  std::vector<ViewedPullRequest> entries;
  for (const auto& item : parsed->as_array()) {
    if (!item.is_object()) return invalid;
    auto entry = read_pr_entry(item.as_object());
    if (!entry) return invalid;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// The repository's default branch as GitHub names it; nothing on any failure.
boost::asio::awaitable<std::optional<std::string>> default_branch_from_github(
    const CheckoutRemote& remote, RunnerPtr runner) {
  // The host comes from the checkout's configuration: one that begins with "-" (or holds a NUL
  // byte) is never handed to gh, where it would read as an option.
  const std::string repository = *remote.host + "/" + *remote.owner + "/" + *remote.repo;
  if (util::git_name_fault(repository)) co_return std::nullopt;
  auto spec = gh_in(remote);
  spec.args = arg_list("repo", "view", repository, "--json", "defaultBranchRef");
  auto running = runner->run(std::move(spec));
  auto ran = co_await std::move(running);
  if (failed_run_kind(ran)) co_return std::nullopt;
  auto parsed = util::json_parse(ran->stdout_bytes);
  if (!parsed || !parsed->is_object()) co_return std::nullopt;
  auto ref = parsed->as_object().find("defaultBranchRef");
  if (ref == parsed->as_object().end() || !ref->value().is_object()) co_return std::nullopt;
  auto name = ref->value().as_object().find("name");
  if (name == ref->value().as_object().end() || !name->value().is_string()) co_return std::nullopt;
  co_return std::string(name->value().as_string());
}

}  // namespace

std::optional<PullRequestSummary> pick_branch_pull_request(
    const std::vector<ViewedPullRequest>& entries, const std::string& head_branch,
    const std::string& owner, bool on_default_branch) {
  std::vector<const ViewedPullRequest*> kept;
  for (const auto& entry : entries) {
    if (entry.summary.head_ref != head_branch) continue;
    if (ascii_lower(entry.head_owner) != ascii_lower(owner)) continue;
    if (on_default_branch && entry.summary.state != PullRequestState::Open) continue;
    kept.push_back(&entry);
  }
  if (kept.empty()) return std::nullopt;
  auto first = std::min_element(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
    const bool a_open = a->summary.state == PullRequestState::Open;
    const bool b_open = b->summary.state == PullRequestState::Open;
    if (a_open != b_open) return a_open;
    if (a->updated_at != b->updated_at) return a->updated_at > b->updated_at;
    return a->summary.number > b->summary.number;
  });
  return (*first)->summary;
}

boost::asio::awaitable<BranchLookup> gh_pr_list_with_default_branch(CheckoutRemote remote,
                                                                    RunnerPtr runner) {
  if (!remote.host || !remote.owner || !remote.repo)
    co_return std::unexpected(GithubErrorKind::Unavailable);
  std::vector<ViewedPullRequest> entries;
  for (const auto& candidate : remote.headCandidates) {
    // No head name that begins with "-" or holds a NUL byte is asked for; the one asked for is
    // in the option's own word, so it is never read as another option.
    if (util::git_name_fault(candidate)) continue;
    auto spec = gh_in(remote);
    spec.args = arg_list("pr", "list", "--head=" + candidate, "--state", "all", "--limit", "20",
                         "--json", kLinkViewFields);
    auto running = runner->run(std::move(spec));
    auto ran = co_await std::move(running);
    if (auto kind = failed_run_kind(ran)) co_return std::unexpected(*kind);
    auto list = read_list(ran->stdout_bytes);
    if (!list) co_return std::unexpected(list.error());
    if (!list->empty()) {
      entries = std::move(*list);
      break;
    }
  }
  if (entries.empty()) co_return std::nullopt;

  auto default_branch = remote.defaultBranch;
  if (!default_branch) {
    const bool settled_head = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
      return e.summary.head_ref == remote.headBranch && e.summary.state != PullRequestState::Open;
    });
    if (settled_head) {
      auto asking = default_branch_from_github(remote, runner);
      default_branch = co_await std::move(asking);
    }
  }
  const bool on_default = default_branch && *default_branch == remote.headBranch;
  auto chosen = pick_branch_pull_request(entries, remote.headBranch, *remote.owner, on_default);
  if (!chosen) co_return std::nullopt;
  // Only the chosen entry is judged: an odd entry that does not belong here costs nothing.
  auto summary = summary_from_gh_pull_request(std::move(*chosen));
  if (!summary) co_return std::unexpected(summary.error());
  co_return std::move(*summary);
}

}  // namespace rovedizi::source_control

/*
 * Works out the GitHub owner/name behind a checkout by running git, ssh and gh through a
 * CommandRunner. origin_url gathers branch, remote and address from git; github_repository_for
 * hands that address to parse_github_host, which asks ssh only when the host is not GitHub's own.
 * discover_remotes goes the other way: it starts from a wanted name, compares it with each
 * remote's address, and only then asks GitHub for current names through lookup_repository and the
 * service's cache. A git command that fails gives an empty optional, so most steps of origin_url
 * fall through to the next source instead of ending the search.
 */
#include "engine/checkouts/source_control/repository.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/checkouts/repos/remote_address.h"
#include "engine/checkouts/source_control/rules.h"
#include "util/ascii.h"
#include "util/json_read.h"
#include "util/utf8.h"

namespace rovedizi::source_control {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::size_t kGitCap = 65536;
constexpr std::string_view kRepositoryQuery =
    "query($owner: String!, $name: String!) { repository(owner: $owner, name: $name) { "
    "nameWithOwner } }";

// The branch part of `ref` (a leading "refs/remotes/" removed), against the remote's name;
// `fallback` when nothing remains.
std::string branch_of(std::string_view ref, const std::optional<std::string>& remote,
                      const std::string& fallback) {
  // The known remote name is matched as a whole because a remote name may itself hold a slash:
  // "team/fork/main" with remote "team/fork" gives "main". Without a match the first segment
  // counts as the remote, so "origin/feature/x" gives "feature/x".
  if (ref.starts_with("refs/remotes/")) ref.remove_prefix(std::string_view("refs/remotes/").size());
  std::string_view rest;
  if (remote && ref.size() > remote->size() && ref.starts_with(*remote) &&
      ref[remote->size()] == '/') {
    rest = ref.substr(remote->size() + 1);
  } else {
    auto slash = ref.find('/');
    if (slash == std::string_view::npos) return fallback;
    rest = ref.substr(slash + 1);
  }
  return rest.empty() ? fallback : std::string(rest);
}

// Takes the text before the first slash: "refs/remotes/origin/main" and "origin/main" both give
// "origin".
std::optional<std::string> remote_of_upstream(std::string_view upstream) {
  if (upstream.starts_with("refs/remotes/"))
    upstream.remove_prefix(std::string_view("refs/remotes/").size());
  auto slash = upstream.find('/');
  auto name = upstream.substr(0, slash);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// The host becomes an argument of ssh, so a leading "-" is refused: ssh would read it as an
// option.
bool is_ssh_host(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '-') return false;
  for (char c : host) {
    bool ok = util::is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes text.size(), so empty text or text after a final line break is still
  // visited once; the blank line found there is dropped.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string line(util::trim(text.substr(start, end == std::string::npos ? end : end - start)));
    if (!line.empty()) out.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

asio::awaitable<std::optional<std::string>> run_git(CommandRunner& runner, fs::path folder,
                                                    std::vector<std::string> args) {
  CommandSpec spec;
  spec.program = "git";
  spec.args = std::move(args);
  spec.cwd = std::move(folder);
  spec.timeout = std::chrono::seconds(10);
  spec.max_output = kGitCap;
  auto running = runner.run(std::move(spec));
  auto ran = co_await std::move(running);
  // An empty string is a success here, distinct from nullopt: callers that need a value must test
  // both. Truncated output counts as a failure, since a cut name or address could pass for a whole
  // one.
  if (!ran || !ran->success || ran->truncated || !util::is_valid_utf8(ran->stdout_bytes))
    co_return std::nullopt;
  co_return std::string(util::trim(ran->stdout_bytes));
}

namespace {

// run_git with a fixed argument list, built before the coroutine starts.
template <class... Args>
asio::awaitable<std::optional<std::string>> git_in(CommandRunner& runner, const fs::path& folder,
                                                   const Args&... args) {
  // This is a plain function, not a coroutine: run_git takes its parameters by value, so the
  // references in args are no longer needed once this returns, even if the result is awaited
  // later.
  return run_git(runner, folder, arg_list(args...));
}

}  // namespace

asio::awaitable<std::optional<CheckoutRemote>> origin_url(CommandRunner& runner, fs::path folder) {
  // Fails outside a work tree, which ends the search at once.
  auto top = co_await git_in(runner, folder, "rev-parse", "--show-toplevel");
  if (!top) co_return std::nullopt;
  // git prints nothing here on a detached HEAD, so such a checkout has no CheckoutRemote at all;
  // github_repository_for has its own fallback for that case.
  auto branch = co_await git_in(runner, folder, "branch", "--show-current");
  if (!branch || branch->empty() || *branch == "HEAD") co_return std::nullopt;
  CheckoutRemote out;
  out.toplevel = *top;
  out.branch = *branch;
  // git fails when the branch tracks nothing; upstream then stays unset and the later steps do
  // without it.
  auto upstream = co_await git_in(runner, folder, "rev-parse", "--abbrev-ref",
                                  "--symbolic-full-name", "@{upstream}");
  if (upstream && !upstream->empty()) out.upstream = upstream;
  // The remote is the first one found among: the branch's configured remote, the upstream's
  // prefix, remote.pushDefault, a remote called "origin", and the sole remote. A configured "." is
  // skipped because git uses it for a branch that tracks another branch of the same repository.
  std::optional<std::string> remote;
  if (auto configured =
          co_await git_in(runner, folder, "config", "--get", "branch." + *branch + ".remote");
      configured && !configured->empty() && *configured != ".")
    remote = configured;
  if (!remote && out.upstream) remote = remote_of_upstream(*out.upstream);
  if (!remote) {
    if (auto push_default =
            co_await git_in(runner, folder, "config", "--get", "remote.pushDefault");
        push_default && !push_default->empty())
      remote = push_default;
  }
  if (!remote) {
    if (auto names = co_await git_in(runner, folder, "remote")) {
      auto list = lines_of(*names);
      for (const auto& name : list) {
        if (name == "origin") remote = name;
      }
      // With several remotes and none called "origin" there is no ground to pick one, so remote
      // and url stay unset.
      if (!remote && list.size() == 1) remote = list.front();
    }
  }
  std::optional<std::string> url;
  if (remote) {
    // "--": a remote name from the repository's configuration never becomes an option.
    auto push = co_await git_in(runner, folder, "remote", "get-url", "--push", "--", *remote);
    // The push address wins only if it reads as a GitHub-style remote; with a push address that
    // does not parse, the fetch address is taken instead.
    if (push && repos::parse_github_remote(*push)) {
      url = push;
    } else {
      url = co_await git_in(runner, folder, "remote", "get-url", "--", *remote);
    }
  }
  if (remote && !util::trim(*remote).empty()) {
    out.remote = std::string(util::trim(*remote));
  } else if (out.upstream) {
    out.remote = remote_of_upstream(*out.upstream);
  }
  if (url && !util::trim(*url).empty()) {
    out.url = std::string(util::trim(*url));
    // The address is kept even when it does not parse; host, owner and repo are then left unset
    // together.
    if (auto parsed = repos::parse_github_remote(*out.url)) {
      out.host = parsed->host;
      out.owner = parsed->owner;
      out.repo = parsed->repo;
    }
  }
  // The branch may have another name on the remote: local "fix" tracking "origin/ann/fix" gives
  // "ann/fix".
  out.headBranch = out.upstream ? branch_of(*out.upstream, out.remote, out.branch) : out.branch;
  // The form with the owner comes first: owner "octo" and branch "fix" give "octo:fix", then
  // "fix". Without an owner the list is just "fix", so it is never empty.
  if (out.owner) out.headCandidates.push_back(*out.owner + ":" + out.headBranch);
  if (out.headCandidates.empty() || out.headCandidates.front() != out.headBranch)
    out.headCandidates.push_back(out.headBranch);
  if (out.remote) {
    // The remote's HEAD is a local symbolic ref that may not exist; then defaultBranch stays
    // unset. "origin/main" becomes "main".
    auto head = co_await git_in(runner, folder, "symbolic-ref", "--quiet", "--short",
                                "refs/remotes/" + *out.remote + "/HEAD");
    if (head && !head->empty()) out.defaultBranch = branch_of(*head, out.remote, *head);
  }
  co_return out;
}

asio::awaitable<std::optional<std::string>> parse_github_host(CommandRunner& runner,
                                                              std::string url) {
  auto parsed = repos::parse_github_remote(url);
  if (!parsed) co_return std::nullopt;
  std::string answer = parsed->owner + "/" + parsed->repo;
  // The common case answers without starting ssh.
  if (ascii_lower(parsed->host) == kGithubHost) co_return answer;
  std::string text(util::trim(url));
  if (auto scheme = text.find("://"); scheme != std::string::npos) {
    if (scheme != 3 || ascii_lower(text.substr(0, 3)) != "ssh") co_return std::nullopt;
  }
  if (!is_ssh_host(parsed->host)) co_return std::nullopt;
  CommandSpec spec;
  spec.program = "ssh";
  // "-G" makes ssh print the configuration it would use for the host, without connecting.
  spec.args = arg_list("-G", parsed->host);
  spec.timeout = std::chrono::seconds(3);
  spec.max_output = kGitCap;
  auto running = runner.run(std::move(spec));
  auto ran = co_await std::move(running);
  if (!ran || !ran->success || ran->truncated) co_return std::nullopt;
  for (const auto& line : lines_of(util::utf8_lossy(ran->stdout_bytes))) {
    auto space = line.find_first_of(" \t");
    // The first "hostname" line decides. For an alias "work" configured with GitHub's host the
    // line holds that host, and the owner/repo read from the address is returned.
    if (ascii_lower(line.substr(0, space)) != "hostname") continue;
    std::string value =
        space == std::string::npos ? std::string() : std::string(util::trim(line.substr(space)));
    if (ascii_lower(value) == kGithubHost) co_return answer;
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> github_repository_for(CommandRunner& runner,
                                                                  fs::path folder) {
  auto remote = co_await origin_url(runner, folder);
  std::optional<std::string> url;
  // Without a CheckoutRemote, for example on a detached HEAD, the address of "origin" is tried. A
  // CheckoutRemote without an address gets no such second try.
  if (!remote) {
    url = co_await run_git(runner, folder, arg_list("remote", "get-url", "origin"));
  } else {
    url = remote->url;
  }
  if (!url || url->empty()) co_return std::nullopt;
  co_return co_await parse_github_host(runner, *url);
}

asio::awaitable<std::optional<std::string>> discover_remotes(SourceControl& service,
                                                             fs::path folder,
                                                             std::string repository) {
  if (!parse_owner_repo(repository)) co_return std::nullopt;
  auto& runner = service.runner();
  const std::string wanted = ascii_lower(repository);
  std::vector<std::string> candidates;
  auto names = co_await run_git(runner, folder, arg_list("remote"));
  for (const auto& name : names ? lines_of(*names) : arg_list()) {
    // "--all" matters because one remote may have several addresses, and each can name a different
    // repository.
    auto urls =
        co_await run_git(runner, folder, arg_list("remote", "get-url", "--all", "--", name));
    if (!urls) continue;
    for (const auto& url : lines_of(*urls)) {
      auto found = co_await parse_github_host(runner, url);
      if (!found) continue;
      // A match by address returns before any question to GitHub; the other names are collected
      // once each, ignoring case, for the slower second pass.
      if (ascii_lower(*found) == wanted) co_return found;
      bool listed = false;
      for (const auto& c : candidates) listed = listed || ascii_lower(c) == ascii_lower(*found);
      if (!listed) candidates.push_back(*found);
    }
  }
  for (const auto& candidate : candidates) {
    if (!parse_owner_repo(candidate)) continue;
    auto runner_ptr = service.runner_ptr();
    // The lambda holds copies of the runner pointer and the name, so the fetch does not depend on
    // this coroutine's frame or on the loop variable.
    LookupCache::Fetch fetch = [runner_ptr, candidate] {
      return lookup_repository(runner_ptr, candidate);
    };
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
    auto looking =
        service.cache().lookup("repository:" + ascii_lower(candidate), false, std::move(fetch));
    // Whichever finishes first ends the wait: index 0 is the lookup, index 1 the timer. On a
    // timeout only this candidate is given up, and the next gets its own five seconds.
    auto raced = co_await (std::move(looking) || limit.async_wait(asio::use_awaitable));
    if (raced.index() != 0) continue;
    const auto& answer = std::get<0>(raced);
    // A repository GitHub does not know comes back as JSON null, a valid answer but not a string.
    if (!answer || !answer->is_string()) continue;
    std::string name(answer->as_string());
    // This finds a renamed repository: the remote still says "octo/old", "octo/new" is wanted, and
    // GitHub answers "octo/new".
    if (parse_owner_repo(name) && ascii_lower(name) == wanted) co_return name;
  }
  co_return std::nullopt;
}

asio::awaitable<Answer> lookup_repository(RunnerPtr runner, std::string repository) {
  auto slash = repository.find('/');
  if (slash == std::string::npos) co_return std::unexpected(GithubErrorKind::Unavailable);
  auto spec = gh_command();
  // Owner and name travel as GraphQL variables, so their text never becomes part of the query.
  spec.args = arg_list("api", "graphql", "-f", "query=" + std::string(kRepositoryQuery), "-f",
                       "owner=" + repository.substr(0, slash), "-f",
                       "name=" + repository.substr(slash + 1));
  auto running = runner->run(std::move(spec));
  auto ran = co_await std::move(running);
  if (auto kind = failed_run_kind(ran)) co_return std::unexpected(*kind);
  // Any JSON value is an answer; a repeated member keeps its last occurrence.
  auto parsed = util::json_parse(ran->stdout_bytes, {.reject_duplicate_keys = false});
  if (!parsed) co_return std::unexpected(GithubErrorKind::InvalidResponse);
  const json::value* current = &*parsed;
  for (std::string_view key : {"data", "repository", "nameWithOwner"}) {
    const auto* object = current->if_object();
    auto it = object ? object->find(key) : json::object::const_iterator{};
    // A missing step is a successful null, not an error, so callers can tell "no such repository"
    // from a failed request. The default iterator above is never compared, because the object test
    // comes first.
    if (!object || it == object->end()) co_return json::value(nullptr);
    current = &it->value();
  }
  co_return *current;
}

}  // namespace rovedizi::source_control

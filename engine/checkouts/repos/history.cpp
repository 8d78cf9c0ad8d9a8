/*
 * Reads commit history by running git and parsing its zero-separated output. A page request first
 * reads the repository's state (HEAD, branch, upstream, refs), then logs one commit more than the
 * page holds to learn whether another page follows. The first page also gets branch tips, counts
 * and a comparison with a base branch, read concurrently and cached under a key from that state.
 * Failures of the state read, the log or the tips fail the request, while a missing count or
 * comparison is just left out.
 */
#include "engine/checkouts/repos/history.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/repos/git_command.h"
#include "engine/checkouts/repos/history_cache.h"
#include "util/utf8.h"

namespace rovedizi::repos {
namespace fs = std::filesystem;
using engine::EngineError;
using rpc_types::GitCommit;
using rpc_types::GitRefKind;
using rpc_types::GitRefLabel;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kMaxPage = 200;
// The order is the priority: find_comparison takes the first candidate that works, so "upstream"
// wins over "origin" here and in the list below.
constexpr const char* kComparedRemotes[] = {"upstream", "origin"};
constexpr const char* kFixedBases[] = {"upstream/main", "origin/main", "upstream/master",
                                       "origin/master"};

// With `walk` git follows the ancestors of the given refs and shows children before parents;
// without it, only the commits the refs point at are listed. The other flags switch off output
// that a user's git configuration could add and that would break the fixed records the parser
// expects.
std::vector<std::string> log_args(bool walk) {
  std::vector<std::string> args;
  args.emplace_back("log");
  args.emplace_back(walk ? "--topo-order" : "--no-walk=sorted");
  args.emplace_back("--no-color");
  args.emplace_back("--no-decorate");
  args.emplace_back("--no-show-signature");
  args.emplace_back("--no-patch");
  return args;
}

void append_walk(std::vector<std::string>& args, const std::optional<std::string>& head,
                 bool tags) {
  // HEAD is named only when it resolves to a commit, since git fails on HEAD in a repository
  // without one. It is needed beside the branches because a detached HEAD may be on a commit that
  // no ref reaches.
  if (head) args.emplace_back("HEAD");
  args.emplace_back("--branches");
  args.emplace_back("--remotes");
  if (tags) args.emplace_back("--tags");
}

// Lists branch tips, local and remote, but no tags. Refs on the same commit share one record;
// their names come from the RefMap.
std::vector<std::string> tips_log_args(const std::optional<std::string>& head) {
  auto args = log_args(false);
  args.emplace_back(kLogFormat);
  append_walk(args, head, false);
  return args;
}

std::vector<std::string> count_args(const std::optional<std::string>& head, bool everything) {
  std::vector<std::string> args;
  args.emplace_back("rev-list");
  args.emplace_back("--count");
  if (everything) {
    // Counts over the same refs as page_log_args walks, tags included, so the total agrees with
    // what paging through the history yields.
    append_walk(args, head, true);
  } else {
    args.emplace_back("HEAD");
  }
  return args;
}

// Splits at zero bytes; the piece after the last zero byte is left out (an incomplete record).
std::vector<std::string_view> zero_separated(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t end = text.find('\0'); end != std::string_view::npos;
       end = text.find('\0', start)) {
    // An empty field is kept as an empty piece, so the fields stay in step: "a\0\0b\0c" gives "a",
    // "" and "b", and "c" is dropped.
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// The line break that git writes after a record ends up in front of the next record's first field.
// Left there, it would spoil the ref name or SHA.
std::string_view drop_line_breaks(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  return text;
}

// The first `limit` characters (Unicode scalar values) of `text`.
std::string cut_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < limit; ++count) {
    // Advances by whole characters, so a multi-byte character is never split: three two-byte
    // characters cut at limit 2 leave 4 bytes. Text shorter than the limit comes back whole.
    i += util::decode_at(text, i).length;
  }
  return std::string(text.substr(0, i));
}

// The rank decides the order of labels on a commit: local branches, then tags, then remote
// branches.
int kind_rank(GitRefKind kind) {
  switch (kind) {
    case GitRefKind::branch:
      return 0;
    case GitRefKind::tag:
      return 1;
    case GitRefKind::remote:
      return 2;
  }
  return 3;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  text = util::trim(text);
  // from_chars accepts neither a plus sign nor leading blanks, so both are removed first. "12\n"
  // gives 12; "12a", "-1", empty text and a number beyond 64 bits give nullopt.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A git failure turns into a missing number instead of an error, so a count can't make the page
// fail.
boost::asio::awaitable<std::optional<std::uint64_t>> count_of(fs::path cwd,
                                                              std::vector<std::string> args) {
  auto out = co_await run_git(std::move(args), cwd);
  if (!out) co_return std::nullopt;
  co_return parse_count(*out);
}

// The comparison with the branch HEAD most likely came from: the remotes' default branches,
// the usual main branches, then the checked-out branch's upstream. Only on a branch.
boost::asio::awaitable<std::optional<rpc_types::GitComparison>> find_comparison(
    fs::path cwd, std::optional<std::string> upstream) {
  std::vector<std::string> candidates;
  for (const char* remote : kComparedRemotes) {
    // Asks which branch the remote's HEAD points at, for example "origin/main". A remote that is
    // absent or has no HEAD recorded just adds no candidate.
    auto head = co_await git_at(cwd, "symbolic-ref", "--quiet", "--short",
                                std::string("refs/remotes/") + remote + "/HEAD");
    if (head && !head->empty()) candidates.push_back(std::move(*head));
  }
  for (const char* fixed : kFixedBases) {
    candidates.emplace_back(fixed);
  }
  if (upstream) candidates.push_back(std::move(*upstream));

  std::unordered_set<std::string> tried;
  for (const auto& candidate : candidates) {
    // The remote's default branch is often one of the fixed names as well. Skipping repeats saves
    // git runs and keeps the earlier, higher priority.
    if (!tried.insert(candidate).second) continue;
    // The upstream's name comes from the repository's configuration: it is resolved as a
    // revision only, and the count compares with the commit it names.
    auto commit = co_await resolve_commit(cwd, candidate);
    if (!commit) continue;
    // With three dots, the left number counts commits reachable only from HEAD and the right one
    // those only in the candidate: "3\t1" means 3 ahead and 1 behind.
    auto counts = co_await git_at(cwd, "rev-list", "--left-right", "--count", "HEAD..." + *commit);
    if (!counts) continue;
    std::vector<std::string_view> words;
    std::string_view rest = *counts;
    while (!rest.empty()) {
      std::size_t start = rest.find_first_not_of(" \t\n\r\f\v");
      if (start == std::string_view::npos) break;
      std::size_t end = rest.find_first_of(" \t\n\r\f\v", start);
      // For the last word `end` may be npos; the length is then far too large, and substr cuts it
      // to what remains.
      words.push_back(rest.substr(start, end - start));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (words.size() < 2) continue;
    auto ahead = parse_count(words[0]);
    auto behind = parse_count(words[1]);
    if (!ahead || !behind) continue;
    // Reports the candidate by name, not by SHA. Candidates that don't resolve, or whose counts
    // can't be read, were passed over above.
    co_return rpc_types::GitComparison{candidate, *ahead, *behind};
  }
  co_return std::nullopt;
}

// This and comparison_of return an awaitable even when there is nothing to ask git, so read_extras
// can join them with the other reads in one expression.
boost::asio::awaitable<std::optional<std::uint64_t>> head_count_of(
    fs::path cwd, std::optional<std::string> head) {
  if (!head) co_return std::nullopt;
  co_return co_await count_of(std::move(cwd), count_args(head, false));
}

boost::asio::awaitable<std::optional<rpc_types::GitComparison>> comparison_of(
    fs::path cwd, bool on_branch, std::optional<std::string> upstream) {
  if (!on_branch) co_return std::nullopt;
  co_return co_await find_comparison(std::move(cwd), std::move(upstream));
}

}  // namespace

std::size_t effective_page_size(std::size_t limit) {
  // A limit of 0 gives 1 and 500 gives 200. The cap also keeps the callers' `page_size + 1` from
  // overflowing.
  return std::clamp<std::size_t>(limit, 1, kMaxPage);
}

// Maps each commit SHA to the labels of the refs on it. A record has six pieces: name, object,
// type, peeled object, peeled type and an empty one that marks its end.
RefMap parse_ref_map(std::string_view output) {
  RefMap map;
  auto pieces = zero_separated(output);
  for (std::size_t i = 0; i + 6 <= pieces.size(); i += 6) {
    std::string_view name = drop_line_breaks(pieces[i]);
    std::string_view object = pieces[i + 1];
    std::string_view type = pieces[i + 2];
    std::string_view peeled = pieces[i + 3];
    std::string_view peeled_type = pieces[i + 4];
    // A sixth piece with content means the record is not in the expected shape, so it is skipped
    // rather than misread.
    if (name.empty() || !pieces[i + 5].empty()) continue;
    GitRefLabel label;
    std::string_view rest;
    if (name.starts_with("refs/heads/")) {
      label.kind = GitRefKind::branch;
      // 11 is the length of "refs/heads/", as 13 and 10 are those of the prefixes below. The rest
      // may contain slashes: "refs/heads/a/b" becomes "a/b".
      rest = name.substr(11);
    } else if (name.starts_with("refs/remotes/")) {
      label.kind = GitRefKind::remote;
      rest = name.substr(13);
    } else if (name.starts_with("refs/tags/")) {
      label.kind = GitRefKind::tag;
      rest = name.substr(10);
    } else {
      continue;
    }
    std::string_view commit;
    // An annotated tag is an object with an ID of its own, which would match no commit in the log,
    // so the commit it peels to becomes the key. Tags that lead to a tree or a blob are left out.
    if (type == "commit") {
      commit = object;
    } else if (type == "tag" && peeled_type == "commit") {
      commit = peeled;
    } else {
      continue;
    }
    label.label = cut_chars(rest, 1024);
    map[std::string(commit)].push_back(std::move(label));
  }
  for (auto& [sha, labels] : map) {
    if (labels.size() < 2) continue;
    // Makes the order independent of git's output: labels "origin/main", "v1" and "main" on one
    // commit become "main", "v1", "origin/main".
    std::sort(labels.begin(), labels.end(), [](const GitRefLabel& a, const GitRefLabel& b) {
      int ra = kind_rank(a.kind), rb = kind_rank(b.kind);
      return ra != rb ? ra < rb : a.label < b.label;
    });
  }
  return map;
}

// Keeps git's order, which paging depends on. An incomplete record at the end is ignored, and one
// with an empty SHA is skipped.
std::vector<GitCommit> parse_log_commits(std::string_view output, const RefMap& refs) {
  std::vector<GitCommit> commits;
  auto pieces = zero_separated(output);
  commits.reserve(pieces.size() / 6);
  for (std::size_t i = 0; i + 6 <= pieces.size(); i += 6) {
    std::string_view sha = drop_line_breaks(pieces[i]);
    if (sha.empty()) continue;
    GitCommit commit;
    commit.sha = std::string(sha);
    std::string_view parents = pieces[i + 1];
    std::size_t pos = 0;
    // Splits the parents at blanks: a root commit gets an empty list, a merge gets two or more
    // entries in git's order.
    while (pos < parents.size()) {
      std::size_t start = parents.find_first_not_of(" \t\n\r\f", pos);
      if (start == std::string_view::npos) break;
      std::size_t end = parents.find_first_of(" \t\n\r\f", start);
      if (end == std::string_view::npos) end = parents.size();
      commit.parentShas.emplace_back(parents.substr(start, end - start));
      pos = end;
    }
    // The limits count characters, not bytes, and bound how much a single commit can add to a
    // reply.
    commit.subject = cut_chars(pieces[i + 2], 4096);
    commit.authorName = cut_chars(pieces[i + 3], 512);
    commit.authorEmail = cut_chars(pieces[i + 4], 512);
    commit.authoredAt = cut_chars(pieces[i + 5], 128);
    if (auto it = refs.find(commit.sha); it != refs.end()) commit.refs = it->second;
    commits.push_back(std::move(commit));
  }
  return commits;
}

// `count` is passed to git as it is; the caller has already added the extra commit that reveals a
// further page.
std::vector<std::string> page_log_args(const std::optional<std::string>& head, std::size_t skip,
                                       std::size_t count) {
  auto args = log_args(true);
  args.push_back("--skip=" + std::to_string(skip));
  args.push_back("--max-count=" + std::to_string(count));
  args.emplace_back(kLogFormat);
  append_walk(args, head, true);
  return args;
}

// The same walk as for pages but without skip or maximum: git writes the whole history, and
// picking matches is left to whoever reads it.
std::vector<std::string> search_log_args(const std::optional<std::string>& head) {
  auto args = log_args(true);
  args.emplace_back(kLogFormat);
  append_walk(args, head, true);
  return args;
}

namespace {

// The first page's extras, each of its git runs beside the others.
boost::asio::awaitable<std::expected<FirstPageExtras, EngineError>> read_extras(
    fs::path cwd, std::shared_ptr<const RepoHistoryState> state) {
  const std::optional<std::string>& head = state->head;
  // The `&&` waits for all four reads. A git failure arrives as a value, not an exception, so it
  // doesn't cancel the others.
  auto read = co_await (run_git(tips_log_args(head), cwd) &&
                        count_of(cwd, count_args(head, true)) && head_count_of(cwd, head) &&
                        comparison_of(cwd, head && state->branch, state->upstream));
  auto& tips = std::get<0>(read);
  // Only the tips are required. Counts and comparison stay optional and may be empty in an
  // otherwise good result.
  if (!tips) co_return std::unexpected(std::move(tips.error()));
  FirstPageExtras extras;
  extras.branch_tips = parse_log_commits(*tips, state->refs);
  extras.total_count = std::get<1>(read);
  extras.head_commit_count = std::get<2>(read);
  extras.comparison = std::move(std::get<3>(read));
  co_return extras;
}

}  // namespace

boost::asio::awaitable<HistoryPage> list_git_history(fs::path cwd, std::size_t cursor,
                                                     std::size_t limit) {
  const std::size_t page_size = effective_page_size(limit);
  const bool first = cursor == 0;
  auto read = co_await read_history_state(cwd, first);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Shared because read_extras holds the state too while the page's own log uses it.
  auto state = std::make_shared<const RepoHistoryState>(std::move(*read));

  rpc_types::GitHistoryPage page;
  // A repository without commits or refs is answered directly, with both counts as a real 0
  // instead of absent, and no log is run.
  if (!state->head && state->refs.empty()) {
    page.totalCount = 0;
    page.headCommitCount = 0;
    co_return page;
  }

  std::shared_ptr<const FirstPageExtras> extras;
  GitText out;
  if (first) {
    const std::string key = state->page_key();
    // A hit saves the tips, the counts and the comparison; only the page's log has to run.
    extras = cached_extras(cwd, key);
    if (extras) {
      out = co_await run_git(page_log_args(state->head, cursor, page_size + 1), cwd);
    } else {
      auto both = co_await (run_git(page_log_args(state->head, cursor, page_size + 1), cwd) &&
                            read_extras(cwd, state));
      out = std::move(std::get<0>(both));
      auto& fresh = std::get<1>(both);
      // The page's own failure is the answer before any of its extras'.
      if (!out) co_return std::unexpected(std::move(out.error()));
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      extras = std::make_shared<const FirstPageExtras>(std::move(*fresh));
      // Reached only when both the log and the extras succeeded, so an error is never cached. The
      // object is const because later requests may share it.
      keep_extras(cwd, key, extras);
    }
  } else {
    out = co_await run_git(page_log_args(state->head, cursor, page_size + 1), cwd);
  }
  if (!out) co_return std::unexpected(std::move(out.error()));
  page.commits = parse_log_commits(*out, state->refs);
  // With a page size of 100, git is asked for 101. If 101 arrive, the last is dropped and the next
  // cursor is cursor + 100; with 100 or fewer this is the last page and nextCursor stays unset.
  if (page.commits.size() > page_size) {
    page.commits.resize(page_size);
    page.nextCursor = cursor + page.commits.size();
  }
  page.headSha = state->head;
  // Pages after the first leave here, with commits, headSha and perhaps a cursor, but no tips,
  // counts or comparison.
  if (!extras) co_return page;

  page.branchTips = extras->branch_tips;
  // An unknown count stays unset in the reply, so it can't be taken for 0.
  if (extras->total_count) page.totalCount = *extras->total_count;
  if (extras->head_commit_count) page.headCommitCount = *extras->head_commit_count;
  if (extras->comparison) page.comparison = *extras->comparison;
  co_return page;
}

boost::asio::awaitable<std::expected<void, EngineError>> fetch_all(
    fs::path repo, std::function<void()> wake_watchers) {
  auto fetched = co_await git_at(repo, "fetch", "--all", "--quiet");
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // Runs after the fetch is complete, so that woken watchers find the new refs. The check is
  // needed because calling an empty std::function throws.
  if (wake_watchers) wake_watchers();
  co_return std::expected<void, EngineError>{};
}

}  // namespace rovedizi::repos

/*
 * Answers a commit search by filtering the whole history in memory and cutting one page from the
 * matches. The query is trimmed, the repository state is read, and the commits come from the cache
 * under that state's key or from a fresh log run. A first pass over them marks the matches; once
 * all marks are set, a second pass copies each match and lets the condenser reroute its parents
 * past the commits that dropped out. The cursor is an index into this result list, so it refers to
 * the same commits only while the repository state and query stay the same.
 */
#include "engine/checkouts/repos/history_search.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/checkouts/repos/git_command.h"
#include "engine/checkouts/repos/history_cache.h"
#include "util/lower_case.h"
#include "util/utf8.h"

namespace rovedizi::repos {
namespace fs = std::filesystem;
using rpc_types::GitCommit;

namespace {

using Shas = std::vector<std::string>;

// Appends `sha` unless the list already holds it.
struct Collected {
  Shas list;
  std::unordered_set<std::string> seen;
  void add(const std::string& sha) {
    // The set answers whether a SHA is new and the list keeps first-seen order, so parent order
    // survives the removal of duplicates.
    if (seen.insert(sha).second) list.push_back(sha);
  }
};

// Holds references to both vectors, which must outlive it and share their indices. The memo lasts
// as long as the object, so stretches of history shared by several results are walked once.
class Condenser {
 public:
  Condenser(const std::vector<GitCommit>& loaded, const std::vector<bool>& matches)
      : loaded_(loaded), matches_(matches) {
    index_.reserve(loaded.size());
    for (std::size_t i = 0; i < loaded.size(); ++i) index_.emplace(loaded[i].sha, i);
  }

  // The nearest kept ancestors standing in for the parents of commit `i`.
  Shas parents_of(std::size_t i) {
    Collected out;
    for (const auto& parent : loaded_[i].parentShas) {
      for (const auto& sha : candidates(parent)) out.add(sha);
    }
    return std::move(out.list);
  }

 private:
  // A SHA outside the loaded history counts as kept: its ancestors are unknown, so the edge to it
  // stays as it is.
  bool kept(const std::string& sha) const {
    auto it = index_.find(sha);
    return it == index_.end() || matches_[it->second];
  }

  Shas candidates(const std::string& parent) {
    if (kept(parent)) return {parent};
    if (auto it = memo_.find(parent); it != memo_.end()) return it->second;
    return walk(parent);
  }

  // Depth-first over non-matching commits with an explicit stack, so a long history cannot
  // exhaust the call stack; each finished commit's list is memoised.
  Shas walk(const std::string& start) {
    struct Frame {
      std::string sha;
      Collected collected;
      std::size_t next = 0;
    };
    std::vector<Frame> stack;
    // The SHAs now on the stack. A parent already among them is skipped, so even a cyclic parent
    // list ends the walk.
    std::unordered_set<std::string> on_path{start};
    stack.push_back(Frame{start, {}, 0});
    for (;;) {
      Frame& top = stack.back();
      const auto& parents = loaded_[index_.at(top.sha)].parentShas;
      if (top.next < parents.size()) {
        // `next` moves on before any descent, so the frame resumes with its following parent. `q`
        // refers into `loaded_`, not the stack, and survives the push below; `top` may not, which
        // is why each round fetches it again.
        const std::string& q = parents[top.next++];
        if (kept(q)) {
          top.collected.add(q);
        } else if (auto it = memo_.find(q); it != memo_.end()) {
          for (const auto& sha : it->second) top.collected.add(sha);
        } else if (on_path.insert(q).second) {
          stack.push_back(Frame{q, {}, 0});
        }
        continue;
      }
      // Every parent is done, so this list is final and passes to the frame below. For a -> b -> c
      // with only c kept, b finishes with {c}, a receives {c}, and the empty stack ends the walk.
      // A non-matching root finishes with an empty list.
      Frame done = std::move(stack.back());
      stack.pop_back();
      on_path.erase(done.sha);
      Shas& stored = memo_[done.sha] = std::move(done.collected.list);
      if (stack.empty()) return stored;
      for (const auto& sha : stored) stack.back().collected.add(sha);
    }
  }

  const std::vector<GitCommit>& loaded_;
  const std::vector<bool>& matches_;
  std::unordered_map<std::string, std::size_t> index_;
  std::unordered_map<std::string, Shas> memo_;
};

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    auto decoded = util::decode_at(text, i);
    // Splitting goes by code point, so whitespace of several bytes separates words too, and a run
    // of it adds no empty word.
    if (util::is_whitespace(decoded.code_point)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(i, decoded.length));
    }
    i += decoded.length;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace

// Each character takes its earliest occurrence after the previous one, which leaves the most text
// for the rest, so no backtracking is needed. "dcs" in "fix docs" takes offsets 4, 6 and 7. An
// empty word is found in any text.
bool is_subsequence(std::string_view word, std::string_view text) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < word.size();) {
    auto wanted = util::decode_at(word, i);
    i += wanted.length;
    bool found = false;
    while (at < text.size()) {
      auto here = util::decode_at(text, at);
      at += here.length;
      if (here.code_point == wanted.code_point) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

std::vector<GitCommit> search_commits(const std::vector<GitCommit>& loaded,
                                      std::string_view query) {
  const std::string lowered = util::unicode_lower_full(query);
  const std::vector<std::string> words = split_words(lowered);
  std::vector<bool> matches(loaded.size(), false);
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    const GitCommit& commit = loaded[i];
    // The prefix test uses the whole query, inner spaces included, before the words are tried one
    // by one.
    if (util::unicode_lower_full(commit.sha).starts_with(lowered)) {
      matches[i] = true;
      continue;
    }
    const std::string text = util::unicode_lower_full(commit.sha + " " + commit.subject);
    // Each word starts again at the beginning of the text, so word order does not matter and words
    // may share characters.
    matches[i] = std::all_of(words.begin(), words.end(),
                             [&](const std::string& word) { return is_subsequence(word, text); });
  }
  Condenser condenser(loaded, matches);
  std::vector<GitCommit> results;
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    if (!matches[i]) continue;
    // A copy, because the loaded commits are shared with the cache and must keep their real
    // parents.
    GitCommit result = loaded[i];
    result.parentShas = condenser.parents_of(i);
    results.push_back(std::move(result));
  }
  return results;
}

boost::asio::awaitable<HistoryPage> search_git_history(fs::path cwd, std::size_t cursor,
                                                       std::string query, std::size_t limit) {
  rpc_types::GitHistoryPage page;
  page.totalCount = 0;
  const std::string trimmed(util::trim(query));
  if (trimmed.empty()) co_return page;
  auto state = co_await read_history_state(cwd, false);
  if (!state) co_return std::unexpected(std::move(state.error()));
  // With no HEAD commit and no labelled ref there is nothing to walk, so the answer is an empty
  // page with a total of 0.
  if (!state->head && state->refs.empty()) co_return page;
  // The whole history is walked once per state of the repository: typing a query searches the
  // commits already read.
  const std::string key = state->walk_key();
  SharedCommits loaded = cached_commits(cwd, key);
  if (!loaded) {
    auto out = co_await run_git(search_log_args(state->head), cwd);
    if (!out) co_return std::unexpected(std::move(out.error()));
    loaded = std::make_shared<const std::vector<GitCommit>>(parse_log_commits(*out, state->refs));
    // A history too long for the cache is dropped there, but `loaded` still holds it for this
    // call.
    keep_commits(cwd, key, loaded);
  }
  std::vector<GitCommit> results = search_commits(*loaded, trimmed);

  const std::size_t page_size = effective_page_size(limit);
  const std::size_t total = results.size();
  // A cursor past the end is clamped and gives an empty page. With 210 results, cursor 200 and
  // size 10, `start + page_size` equals the total, so no next cursor is set.
  const std::size_t start = std::min(total, cursor);
  const std::size_t end = std::min(total, start + page_size);
  page.commits.assign(std::make_move_iterator(results.begin() + static_cast<std::ptrdiff_t>(start)),
                      std::make_move_iterator(results.begin() + static_cast<std::ptrdiff_t>(end)));
  if (start + page_size < total) page.nextCursor = end;
  page.headSha = std::move(state->head);
  page.totalCount = total;
  co_return page;
}

}  // namespace rovedizi::repos

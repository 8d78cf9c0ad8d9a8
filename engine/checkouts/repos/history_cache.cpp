/*
 * Turns a repository's present state into text keys and holds results computed for such a state in
 * two process-wide lists behind one mutex. A caller awaits the state, builds a key from it and
 * looks that key up; on a miss it computes the value and hands it over to be kept. Nothing is
 * invalidated by hand: a changed repository yields another key, and the old entry simply stops
 * matching.
 */
#include "engine/checkouts/repos/history_cache.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/checkouts/repos/git_command.h"

namespace rovedizi::repos {
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using engine::EngineError;

namespace {

constexpr std::size_t kExtrasRepos = 16;
constexpr std::size_t kCommitRepos = 2;
// A history longer than this is walked again for each search rather than held in memory.
constexpr std::size_t kMaxCachedCommits = 100'000;

// A failed run and empty output both become none, so an unborn or detached HEAD and a branch
// without an upstream are ordinary states, not errors.
std::optional<std::string> text_or_none(GitText text) {
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

// The most recently used entries of one kind, by repository; at most `Capacity` of them.
template <class Value, std::size_t Capacity>
class RecentByRepo {
 public:
  // `keep` leaves one entry per repository, so a different key there ends the search with an empty
  // value. A hit moves to the front: A B C becomes C A B after finding C.
  Value find(const fs::path& repo, const std::string& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->repo != repo) continue;
      if (it->key != key) return Value{};
      std::rotate(entries_.begin(), it, it + 1);
      return entries_.front().value;
    }
    return Value{};
  }

  void keep(const fs::path& repo, std::string key, Value value) {
    std::erase_if(entries_, [&](const Entry& entry) { return entry.repo == repo; });
    entries_.insert(entries_.begin(), Entry{repo, std::move(key), std::move(value)});
    // The tail is the least recently used: with a capacity of 2, keeping A, B and C leaves C and
    // B.
    if (entries_.size() > Capacity) entries_.resize(Capacity);
  }

 private:
  struct Entry {
    fs::path repo;
    std::string key;
    Value value;
  };
  std::vector<Entry> entries_;  // most recent first
};

struct Caches {
  std::mutex mutex;
  RecentByRepo<std::shared_ptr<const FirstPageExtras>, kExtrasRepos> extras;
  RecentByRepo<SharedCommits, kCommitRepos> commits;
};

Caches& caches() {
  static auto* instance = new Caches();  // used until the process exits
  return *instance;
}

// The starred fields give what an annotated tag points at, so such a tag can label its commit
// rather than the tag object.
boost::asio::awaitable<GitText> ref_listing(fs::path cwd) {
  return git_at(std::move(cwd), "for-each-ref",
                "--format=%(refname)%00%(objectname)%00%(objecttype)%00%(*objectname)"
                "%00%(*objecttype)%00%(symref)%00",
                "refs/heads", "refs/remotes", "refs/tags");
}

}  // namespace

std::string RepoHistoryState::walk_key() const {
  std::string key = head.value_or("");
  key += '\n';
  key += refs_text;
  return key;
}

// The upstream can change while every ref stays put, when just the configuration is edited.
// Neither name can hold a zero byte, so these separators keep the parts distinct.
std::string RepoHistoryState::page_key() const {
  std::string key = walk_key();
  key += '\0';
  key += branch.value_or("");
  key += '\0';
  key += upstream.value_or("");
  return key;
}

boost::asio::awaitable<std::expected<RepoHistoryState, EngineError>> read_history_state(
    fs::path cwd, bool with_branch) {
  RepoHistoryState state;
  GitText refs_text;
  if (with_branch) {
    // `&&` runs all four side by side and yields their results in operand order, which the indices
    // below rely on.
    auto read =
        co_await (git_at(cwd, "rev-parse", "--verify", "HEAD^{commit}") && ref_listing(cwd) &&
                  git_at(cwd, "symbolic-ref", "--quiet", "HEAD") &&
                  git_at(cwd, "rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"));
    state.head = text_or_none(std::move(std::get<0>(read)));
    refs_text = std::move(std::get<1>(read));
    state.branch = text_or_none(std::move(std::get<2>(read)));
    state.upstream = text_or_none(std::move(std::get<3>(read)));
  } else {
    auto read =
        co_await (git_at(cwd, "rev-parse", "--verify", "HEAD^{commit}") && ref_listing(cwd));
    state.head = text_or_none(std::move(std::get<0>(read)));
    refs_text = std::move(std::get<1>(read));
  }
  // A failed HEAD read has already become none, so the ref listing alone decides whether the read
  // fails.
  if (!refs_text) co_return std::unexpected(std::move(refs_text.error()));
  state.refs_text = std::move(*refs_text);
  state.refs = parse_ref_map(state.refs_text);
  co_return state;
}

std::shared_ptr<const FirstPageExtras> cached_extras(const fs::path& repo, const std::string& key) {
  Caches& c = caches();
  std::lock_guard lock(c.mutex);
  return c.extras.find(repo, key);
}

void keep_extras(const fs::path& repo, std::string key,
                 std::shared_ptr<const FirstPageExtras> extras) {
  Caches& c = caches();
  std::lock_guard lock(c.mutex);
  c.extras.keep(repo, std::move(key), std::move(extras));
}

SharedCommits cached_commits(const fs::path& repo, const std::string& key) {
  Caches& c = caches();
  std::lock_guard lock(c.mutex);
  return c.commits.find(repo, key);
}

void keep_commits(const fs::path& repo, std::string key, SharedCommits commits) {
  // A null would look like a miss to `cached_commits`. Exactly 100,000 commits are still kept.
  if (!commits || commits->size() > kMaxCachedCommits) return;
  Caches& c = caches();
  std::lock_guard lock(c.mutex);
  c.commits.keep(repo, std::move(key), std::move(commits));
}

}  // namespace rovedizi::repos

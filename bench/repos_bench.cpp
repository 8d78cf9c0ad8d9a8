// Commit history over a repository of 10,000 commits (made by the benchmark with one
// `git fast-import` run): ListGitHistory's first page and SearchGitHistory through the engine,
// beside git run directly through the same runner: the same page's log with the count of the
// whole history (`rev-list --count`, the first page's totalCount), and the whole history the
// search reads. The repository is packed by `git gc`, commit-graph included.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/checkouts/repos/git_command.h"
#include "engine/checkouts/repos/history.h"
#include "engine/checkouts/repos/history_search.h"
#include "engine/checkouts/repos/testing/git_fixture.h"
#include "util/testing/run_until_done.h"

namespace {

using namespace rovedizi;
namespace fs = std::filesystem;

constexpr int kCommits = 10'000;

// One repository for the whole run: 10,000 commits on main, a second branch and a few tags.
const fs::path& bench_repo() {
  static auto* dir = [] {
    repos::testing::isolate_git_env();
    auto* tmp = new repos::testing::TempDir();  // kept until the process exits
    fs::path repo = tmp->path() / "repo";
    repos::testing::fast_import_linear(repo, kCommits);
    repos::testing::git(repo, {"branch", "feature", "main~500"});
    repos::testing::git(repo, {"tag", "v1", "main~9000"});
    repos::testing::git(repo, {"tag", "-a", "v2", "-m", "release", "main~10"});
    // Packed as a repository in use is: gc writes the commit-graph that walks and counts read.
    repos::testing::git(repo, {"gc", "--quiet"});
    return new fs::path(repo);
  }();
  return *dir;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return util::testing::run_until_done(io, std::move(task));
}

void BM_ListGitHistoryFirstPage(benchmark::State& state) {
  const fs::path& repo = bench_repo();
  for (auto _ : state) {
    auto page = run(repos::list_git_history(repo, 0, 100));
    if (!page || page->commits.size() != 100) state.SkipWithError("history page failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListGitHistoryFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// A later page: no tips, counts or comparison, so only the refs and one log.
void BM_ListGitHistoryLaterPage(benchmark::State& state) {
  const fs::path& repo = bench_repo();
  for (auto _ : state) {
    auto page = run(repos::list_git_history(repo, 5000, 100));
    if (!page || page->commits.size() != 100) state.SkipWithError("history page failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListGitHistoryLaterPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the first page needs of git, run directly one after the other: its log, and the count
// of every commit the page's walk reaches (the page's totalCount, a walk of the whole history).
void BM_GitLogPageAndCountDirect(benchmark::State& state) {
  const fs::path& repo = bench_repo();
  auto args = repos::page_log_args(std::string("HEAD"), 0, 101);
  const std::vector<std::string> count = {"rev-list",   "--count",   "HEAD",
                                          "--branches", "--remotes", "--tags"};
  std::string total;
  for (auto _ : state) {
    auto out = run(repos::run_git_exit(args, repo));
    if (!out || !out->success()) state.SkipWithError("git log failed");
    auto counted = run(repos::run_git_exit(count, repo));
    if (!counted || !counted->success()) state.SkipWithError("git rev-list failed");
    if (counted) total = counted->out;
    benchmark::DoNotOptimize(out);
  }
  state.counters["total_count"] = std::atof(total.c_str());
}
BENCHMARK(BM_GitLogPageAndCountDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Search by subject words (every word a sparse sequence); `range(0)` picks the query.
void BM_SearchGitHistory(benchmark::State& state) {
  const fs::path& repo = bench_repo();
  const char* queries[] = {"commit 4242", "cmt 99", "zzzz"};
  const std::string query = queries[state.range(0)];
  std::size_t total = 0;
  for (auto _ : state) {
    auto page = run(repos::search_git_history(repo, 0, query, 100));
    if (!page) state.SkipWithError("search failed");
    total = page->totalCount.value_or(0);
    benchmark::DoNotOptimize(page);
  }
  state.SetLabel(query);
  state.counters["results"] = static_cast<double>(total);
}
BENCHMARK(BM_SearchGitHistory)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The whole-history log the search reads, run directly.
void BM_GitLogWholeHistoryDirect(benchmark::State& state) {
  const fs::path& repo = bench_repo();
  auto args = repos::search_log_args(std::string("HEAD"));
  for (auto _ : state) {
    auto out = run(repos::run_git_exit(args, repo));
    if (!out || !out->success()) state.SkipWithError("git log failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GitLogWholeHistoryDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// The search's own work on commits already read: matching and condensing parents.
void BM_SearchCommitsInMemory(benchmark::State& state) {
  const fs::path& repo = bench_repo();
  auto out = run(repos::run_git_exit(repos::search_log_args(std::string("HEAD")), repo));
  auto commits = repos::parse_log_commits(out->out, {});
  for (auto _ : state) {
    auto results = repos::search_commits(commits, "cmt 99");
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_SearchCommitsInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Workspace search beside its anchors, over the same files in the same run: content search on
// a warm index beside `rg -n -F` (with --hidden, as the index holds hidden files), a fuzzy
// query on a cold index (creation, first scan, query) beside `rg --files | fzf --filter`, and
// the same query on a warm index. Trees: /usr/include/boost and /usr. Each tree's setup checks
// that the index and `rg --files` count the same files.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "engine/checkouts/workspace/search/requests.h"
#include "engine/checkouts/workspace/search/search_service.h"
#include "harness/process/blocking_child.h"

namespace {

namespace fs = std::filesystem;
namespace process = rovedizi::harness::process;
namespace search = rovedizi::workspace::search;
using namespace std::chrono_literals;

constexpr const char* kNoMatch = "zqxjv_no_such_literal_qjxz";
constexpr const char* kFewMatches = "BOOST_ASIO_HAS_IO_URING_AS_DEFAULT";
constexpr const char* kFuzzy = "asiostrand";

const char* tree_of(int index) {
  return index == 0 ? "/usr/include/boost" : "/usr";
}

// The piped stdout of `command` once it exits; none when it cannot start.
std::optional<std::string> run(process::ChildCommand command) {
  command.stderr_mode = process::Stdio::Null;
  auto child = process::BlockingChild::start(std::move(command));
  if (!child) return std::nullopt;
  child->wait_output(process::BlockingChild::Clock::now() + std::chrono::minutes(10));
  child->reap();
  return child->output(process::BlockingChild::Stream::Stdout);
}

process::ChildCommand shell(const std::string& script, const std::string& query,
                            const std::string& cwd) {
  process::ChildCommand command("/bin/sh");
  command.arg("-c").arg(script).arg("sh").arg(query);
  command.cwd = cwd;
  return command;
}

std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct Tree {
  std::unique_ptr<search::WorkspaceSearch> service;
  std::shared_ptr<search::CheckoutIndex> index;
  std::size_t rg_files = 0;
  std::string error;
};

// One warm index per tree for the whole run.
Tree& warm(int which) {
  static std::map<int, Tree> trees;
  auto [it, made] = trees.try_emplace(which);
  Tree& tree = it->second;
  if (!made) return tree;
  tree.service = std::make_unique<search::WorkspaceSearch>(search::WorkspaceSearchConfig{});
  auto index = tree.service->checkout_index(tree_of(which), true);
  if (!index) {
    tree.error = index.error();
    return tree;
  }
  tree.index = *index;
  tree.index->wait_scanned(600s);
  auto listed = run(shell("rg --files --hidden -g '!.git' | wc -l", "", tree_of(which)));
  tree.rg_files = listed ? std::stoul(*listed) : 0;
  if (tree.rg_files == 0)
    tree.error = "rg --files listed nothing: is ripgrep installed (make bench installs it)?";
  else if (tree.rg_files != tree.index->files())
    tree.error = "file counts differ: index " + std::to_string(tree.index->files()) + ", rg " +
                 std::to_string(tree.rg_files);
  return tree;
}

void BM_ContentSearch(benchmark::State& state, const char* query) {
  Tree& tree = warm(static_cast<int>(state.range(0)));
  if (!tree.error.empty()) return state.SkipWithError(tree.error.c_str());
  std::atomic<bool> cancel{false};
  std::size_t matches = 0;
  for (auto _ : state) {
    auto found = search::search_workspace_content(*tree.service, tree_of(state.range(0)), query,
                                                  200, 200, cancel);
    if (!found) return state.SkipWithError(found.error().c_str());
    matches = found->matches.size();
  }
  state.counters["files"] = static_cast<double>(tree.index->files());
  state.counters["matches"] = static_cast<double>(matches);
}

void BM_RgContent(benchmark::State& state, const char* query) {
  Tree& tree = warm(static_cast<int>(state.range(0)));
  if (!tree.error.empty()) return state.SkipWithError(tree.error.c_str());
  std::size_t matches = 0;
  for (auto _ : state) {
    process::ChildCommand command("rg");
    command.arg("-n").arg("-F").arg("--hidden").arg("-g").arg("!.git").arg(query);
    command.cwd = tree_of(state.range(0));
    auto out = run(std::move(command));
    if (!out) return state.SkipWithError("rg cannot be started");
    matches = lines(*out);
  }
  state.counters["files"] = static_cast<double>(tree.rg_files);
  state.counters["matches"] = static_cast<double>(matches);
}

void BM_FuzzyColdIndex(benchmark::State& state) {
  Tree& tree = warm(static_cast<int>(state.range(0)));
  if (!tree.error.empty()) return state.SkipWithError(tree.error.c_str());
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    search::WorkspaceSearch cold(search::WorkspaceSearchConfig{});
    auto found = search::query_index(cold, tree_of(state.range(0)), kFuzzy, 200,
                                     search::QueryKind::files, 600s);
    if (!found) return state.SkipWithError(found.error().c_str());
    benchmark::DoNotOptimize(found->hits.size());
  }
}

void BM_RgFilesFzf(benchmark::State& state) {
  for (auto _ : state) {
    auto out = run(shell("rg --files --hidden -g '!.git' | fzf --filter \"$1\"", kFuzzy,
                         tree_of(state.range(0))));
    if (!out) return state.SkipWithError("sh cannot be started");
    benchmark::DoNotOptimize(out->size());
  }
}

void BM_FuzzyWarmIndex(benchmark::State& state) {
  Tree& tree = warm(static_cast<int>(state.range(0)));
  if (!tree.error.empty()) return state.SkipWithError(tree.error.c_str());
  for (auto _ : state) {
    auto found = search::query_index(*tree.service, tree_of(state.range(0)), kFuzzy, 200,
                                     search::QueryKind::files, 2s);
    if (!found) return state.SkipWithError(found.error().c_str());
    benchmark::DoNotOptimize(found->hits.size());
  }
}

// Argument 0: /usr/include/boost; 1: /usr.
BENCHMARK_CAPTURE(BM_ContentSearch, no_match, kNoMatch)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RgContent, no_match, kNoMatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ContentSearch, few, kFewMatches)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RgContent, few, kFewMatches)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FuzzyColdIndex)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RgFilesFzf)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FuzzyWarmIndex)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

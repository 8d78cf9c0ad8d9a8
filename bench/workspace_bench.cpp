// Workspace search beside its anchors, over the same files in the same run: content search on
// a warm index beside `rg -n -F` (with --hidden, as the index holds hidden files), a fuzzy
// query on a cold index (creation, first scan, query) beside `rg --files | fzf --filter`, and
// the same query on a warm index. Trees: /usr/include/boost and /usr. Each tree's setup checks
// that the index and `rg --files` count the same files. And the home-folder index's walk of a
// generated tree of 100,000 files on one worker and on its usual workers beside `rg --files`
// over the same tree, which must list the files the index holds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "engine/checkouts/workspace/search/home_index.h"
#include "engine/checkouts/workspace/search/requests.h"
#include "engine/checkouts/workspace/search/search_service.h"
#include "process/blocking_child.h"

namespace {

namespace fs = std::filesystem;
namespace process = rovedizi::process;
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

// The anchor's content search: `rg -n -F` over the tree, hidden files included as the index
// holds them.
process::ChildCommand rg_content(const char* query, int which) {
  process::ChildCommand command("rg");
  command.arg("-n").arg("-F").arg("--hidden").arg("-g").arg("!.git").arg(query);
  command.cwd = tree_of(which);
  return command;
}

// One untimed content search of each side, so that every file's pages are in the cache
// before either is timed: whichever case runs first would otherwise read the tree from disk.
void read_every_file_once(Tree& tree, int which) {
  std::atomic<bool> cancel{false};
  (void)search::search_workspace_content(*tree.service, tree_of(which), kNoMatch, 200, 200, cancel);
  (void)run(rg_content(kNoMatch, which));
}

// One warm index per tree for the whole run, with its files' contents in the page cache.
Tree& warm(int which) {
  static std::map<int, Tree> trees;
  auto [it, made] = trees.try_emplace(which);
  Tree& tree = it->second;
  if (!made) return tree;
  tree.service = std::make_unique<search::WorkspaceSearch>(search::WorkspaceSearchConfig{});
  auto index = tree.service->checkout_index(tree_of(which), true);
  if (!index) {
    tree.error = search::to_string(index.error());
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
  if (tree.error.empty()) read_every_file_once(tree, which);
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
    if (!found) return state.SkipWithError(search::to_string(found.error()).c_str());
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
    auto out = run(rg_content(query, static_cast<int>(state.range(0))));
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
    if (!found) return state.SkipWithError(search::to_string(found.error()).c_str());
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
    if (!found) return state.SkipWithError(search::to_string(found.error()).c_str());
    benchmark::DoNotOptimize(found->hits.size());
  }
}

// A home folder of 100 folders, each of 10 folders of 100 empty files, made once per run and
// removed at exit; `rg_files` is what `rg --files` lists there.
struct GeneratedHome {
  fs::path root;
  std::size_t files = 0;
  std::size_t rg_files = 0;
  std::string error;
  ~GeneratedHome() {
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
};

GeneratedHome& generated_home() {
  static GeneratedHome home = [] {
    GeneratedHome made;
    std::string pattern = (fs::temp_directory_path() / "home-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      made.error = "cannot make a temporary folder";
      return made;
    }
    made.root = pattern;
    for (int a = 0; a < 100; ++a) {
      for (int b = 0; b < 10; ++b) {
        const fs::path folder =
            made.root / ("project" + std::to_string(a)) / ("src" + std::to_string(b));
        fs::create_directories(folder);
        for (int f = 0; f < 100; ++f) {
          std::ofstream(folder / ("file" + std::to_string(f) + ".cpp"));
          ++made.files;
        }
      }
    }
    auto listed = run(shell("rg --files | wc -l", "", made.root.string()));
    made.rg_files = listed ? std::stoul(*listed) : 0;
    if (made.rg_files == 0)
      made.error = "rg --files listed nothing: is ripgrep installed (make bench installs it)?";
    return made;
  }();
  return home;
}

// Argument: the walk's workers (0: the index's own count).
void BM_HomeIndexWalk(benchmark::State& state) {
  GeneratedHome& home = generated_home();
  if (!home.error.empty()) return state.SkipWithError(home.error.c_str());
  const std::size_t workers =
      state.range(0) == 0 ? search::home_walk_workers() : static_cast<std::size_t>(state.range(0));
  std::atomic<bool> cancel{false};
  std::size_t files = 0;
  for (auto _ : state) {
    auto entries = search::scan_home_entries(home.root, cancel, search::kHomeEntryCap, workers);
    files = static_cast<std::size_t>(
        std::ranges::count_if(entries, [](const search::HomeEntry& e) { return !e.is_directory; }));
  }
  if (files != home.rg_files)
    return state.SkipWithError(("file counts differ: index " + std::to_string(files) + ", rg " +
                                std::to_string(home.rg_files))
                                   .c_str());
  state.counters["files"] = static_cast<double>(files);
  state.counters["workers"] = static_cast<double>(workers);
}

void BM_RgFilesHome(benchmark::State& state) {
  GeneratedHome& home = generated_home();
  if (!home.error.empty()) return state.SkipWithError(home.error.c_str());
  std::size_t files = 0;
  for (auto _ : state) {
    // Counted by wc: the captured output of a child is capped, and the list is 3 MB.
    auto out = run(shell("rg --files | wc -l", "", home.root.string()));
    if (!out) return state.SkipWithError("sh cannot be started");
    files = std::stoul(*out);
  }
  state.counters["files"] = static_cast<double>(files);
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
BENCHMARK(BM_HomeIndexWalk)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RgFilesHome)->Unit(benchmark::kMillisecond);

}  // namespace

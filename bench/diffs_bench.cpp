// Checkout diffs and turn snapshots over a repository the benchmark makes from /usr/include/boost
// (about 15,000 files, committed once; then 300 files edited, one deleted and 20 untracked files
// added), each beside its anchor in the same run:
// - the working-tree capture beside the same git commands it runs, run directly one after
//   another on the same tree (the capture's runs stay sequential);
// - a turn snapshot beside the same git steps run directly: `add -A` into an empty temporary
//   index and write-tree, and the same from a copy of the repository's index (the snapshot's
//   own way, which does not rehash unchanged files).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/diffs/capture.h"
#include "engine/diffs/git_runner.h"
#include "engine/diffs/git_status.h"
#include "engine/diffs/snapshots/turn_snapshot.h"
#include "engine/repos/git_command.h"
#include "engine/repos/testing/git_fixture.h"
#include "util/testing/run_until_done.h"
#include "util/uuid.h"

namespace {

using namespace rovedizi;
namespace fs = std::filesystem;

constexpr const char* kSource = "/usr/include/boost";
constexpr int kEdited = 300;
constexpr int kUntracked = 20;
constexpr std::size_t kCap = std::size_t{64} << 20;

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return util::testing::run_until_done(io, std::move(task));
}

struct BenchRepo {
  repos::testing::TempDir tmp;  // removed with everything in it at exit
  fs::path repo;
  fs::path data;  // the snapshots' data folder
};

// One repository for the whole run.
const BenchRepo& bench_repo() {
  static const std::unique_ptr<BenchRepo> made = [] {
    repos::testing::isolate_git_env();
    auto out = std::make_unique<BenchRepo>();
    out->repo = out->tmp.path() / "repo";
    out->data = out->tmp.path() / "data";
    fs::create_directories(out->data);
    fs::create_directories(out->repo);
    fs::copy(kSource, out->repo / "boost", fs::copy_options::recursive);
    repos::testing::git(out->repo, {"init", "-q", "-b", "main"});
    repos::testing::git(out->repo, {"add", "-A"});
    repos::testing::git(out->repo, {"commit", "-q", "-m", "boost"});
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(out->repo / "boost")) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    const std::size_t step = files.size() / (kEdited + 1);
    for (int i = 0; i < kEdited; ++i) {
      std::ofstream(files[i * step], std::ios::app) << "// edited by the benchmark\n";
    }
    fs::remove(files.back());
    for (int i = 0; i < kUntracked; ++i) {
      std::ofstream(out->repo / ("untracked-" + std::to_string(i) + ".txt"))
          << "untracked file " << i << "\n";
    }
    return out;
  }();
  return *made;
}

void BM_CaptureWorkingTree(benchmark::State& state) {
  const fs::path& repo = bench_repo().repo;
  for (auto _ : state) {
    auto captured = run(diff_sync::capture_diff(repo));
    if (!captured || captured->files.size() != kEdited + 1 + kUntracked)
      state.SkipWithError("capture failed");
    benchmark::DoNotOptimize(captured);
  }
}
BENCHMARK(BM_CaptureWorkingTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// The capture's git runs, one after another, on the repository's own index.
void BM_CaptureGitRunsDirect(benchmark::State& state) {
  const fs::path& repo = bench_repo().repo;
  const std::string head = repos::testing::git(repo, {"rev-parse", "HEAD"});
  const std::vector<std::vector<std::string>> runs = {
      {"rev-parse", "--verify", "HEAD"},
      {"branch", "--show-current"},
      {"rev-parse", "--path-format=absolute", "--git-path", "index"},
      {"diff", "--name-status", "-z", "--find-renames", head, "--"},
      {"diff", "--numstat", "-z", "--find-renames", head, "--"},
      {"diff", "--no-ext-diff", "--no-color", "--find-renames", "--unified=3", head, "--"},
      git_status::status_args(),
  };
  for (auto _ : state) {
    for (const auto& args : runs) {
      auto out = run(diff_sync::run_git(repo, args, kCap));
      if (!out) state.SkipWithError("git run failed");
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_CaptureGitRunsDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TurnSnapshot(benchmark::State& state) {
  const auto& bench = bench_repo();
  for (auto _ : state) {
    util::CancelToken cancel;
    auto snapshot = run(turn_snapshot::take_snapshot(bench.data, bench.repo, std::nullopt, cancel));
    if (!snapshot) state.SkipWithError("snapshot failed");
    state.PauseTiming();
    // Dropping the snapshot removes its store (on the blocking pool).
    snapshot = std::unexpected(std::string());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TurnSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// The snapshot's git steps run directly into a fresh store: `add -A` then write-tree, into an
// empty temporary index or one copied from the repository's.
void snapshot_steps_direct(benchmark::State& state, bool from_index_copy) {
  const auto& bench = bench_repo();
  const fs::path objects = bench.repo / ".git" / "objects";
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = bench.data / ("direct-" + util::new_uuid());
    fs::create_directories(dir / "objects");
    const fs::path index = dir / "index";
    state.ResumeTiming();
    if (from_index_copy) diff_sync::copy_index_file(bench.repo / ".git" / "index", index);
    diff_sync::ObjectStore store{dir, objects.string()};
    auto added = run(diff_sync::run_git(bench.repo, {"add", "-A"}, kCap, store, index));
    auto tree = run(diff_sync::run_git(bench.repo, {"write-tree"}, kCap, store, index));
    if (!added || !tree) state.SkipWithError("git step failed");
    benchmark::DoNotOptimize(tree);
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}

void BM_SnapshotStepsDirectEmptyIndex(benchmark::State& state) {
  snapshot_steps_direct(state, false);
}
BENCHMARK(BM_SnapshotStepsDirectEmptyIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnapshotStepsDirectIndexCopy(benchmark::State& state) {
  snapshot_steps_direct(state, true);
}
BENCHMARK(BM_SnapshotStepsDirectIndexCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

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
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/checkouts/diffs/capture.h"
#include "engine/checkouts/diffs/git_runner.h"
#include "engine/checkouts/diffs/git_status.h"
#include "engine/checkouts/diffs/snapshots/turn_snapshot.h"
#include "engine/checkouts/repos/git_command.h"
#include "engine/checkouts/repos/testing/git_fixture.h"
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

using Clock = std::chrono::steady_clock;

// One working-tree capture; false when it failed or listed other files than the bench made.
bool capture_once() {
  auto captured = run(diff_sync::capture_diff(bench_repo().repo));
  benchmark::DoNotOptimize(captured);
  return captured && captured->files.size() == kEdited + 1 + kUntracked;
}

// The commit the bench repository's HEAD names.
const std::string& bench_head() {
  static const std::string head = repos::testing::git(bench_repo().repo, {"rev-parse", "HEAD"});
  return head;
}

// The repository (made once, seconds of copying and committing) and its HEAD, before any
// timing starts.
void prepare() {
  (void)bench_head();
}

// The capture's git runs, one after another, on the repository's own index.
bool capture_runs_direct_once() {
  const fs::path& repo = bench_repo().repo;
  const std::string& head = bench_head();
  const std::vector<std::vector<std::string>> runs = {
      {"rev-parse", "--verify", "HEAD"},
      {"branch", "--show-current"},
      {"rev-parse", "--path-format=absolute", "--git-path", "index"},
      {"diff", "--name-status", "-z", "--find-renames", head, "--"},
      {"diff", "--numstat", "-z", "--find-renames", head, "--"},
      {"diff", "--no-ext-diff", "--no-color", "--find-renames", "--unified=3", head, "--"},
      git_status::status_args(),
  };
  for (const auto& args : runs) {
    auto out = run(diff_sync::run_git(repo, args, kCap));
    if (!out) return false;
    benchmark::DoNotOptimize(out);
  }
  return true;
}

// One turn snapshot; its store is removed (untimed by the callers) before it returns.
bool snapshot_once(Clock::duration& taken) {
  const auto& bench = bench_repo();
  util::CancelToken cancel;
  const auto start = Clock::now();
  auto snapshot = run(turn_snapshot::take_snapshot(bench.data, bench.repo, std::nullopt, cancel));
  taken = Clock::now() - start;
  if (!snapshot) return false;
  const fs::path dir = snapshot->store->dir();
  { const turn_snapshot::TurnSnapshot dropped = std::move(*snapshot); }
  // Dropping the snapshot posts the removal of its store; wait for it to go.
  while (fs::exists(dir)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// The snapshot's git steps run directly into a fresh store: `add -A` then write-tree, into an
// empty temporary index or one copied from the repository's. The store is made and removed
// untimed.
bool snapshot_steps_direct_once(bool from_index_copy, Clock::duration& taken) {
  const auto& bench = bench_repo();
  const fs::path objects = bench.repo / ".git" / "objects";
  const fs::path dir = bench.data / ("direct-" + util::new_uuid());
  fs::create_directories(dir / "objects");
  const fs::path index = dir / "index";
  const auto start = Clock::now();
  if (from_index_copy) diff_sync::copy_index_file(bench.repo / ".git" / "index", index);
  diff_sync::ObjectStore store{dir, objects.string()};
  auto added = run(diff_sync::run_git(bench.repo, {"add", "-A"}, kCap, store, index));
  auto tree = run(diff_sync::run_git(bench.repo, {"write-tree"}, kCap, store, index));
  taken = Clock::now() - start;
  benchmark::DoNotOptimize(tree);
  fs::remove_all(dir);
  return added && tree;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void BM_CaptureWorkingTree(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    if (!capture_once()) state.SkipWithError("capture failed");
  }
}
BENCHMARK(BM_CaptureWorkingTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureGitRunsDirect(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    if (!capture_runs_direct_once()) state.SkipWithError("git run failed");
  }
}
BENCHMARK(BM_CaptureGitRunsDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TurnSnapshot(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    Clock::duration taken{};
    if (!snapshot_once(taken)) state.SkipWithError("snapshot failed");
    state.SetIterationTime(std::chrono::duration<double>(taken).count());
  }
}
BENCHMARK(BM_TurnSnapshot)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_SnapshotStepsDirectEmptyIndex(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    Clock::duration taken{};
    if (!snapshot_steps_direct_once(false, taken)) state.SkipWithError("git step failed");
    state.SetIterationTime(std::chrono::duration<double>(taken).count());
  }
}
BENCHMARK(BM_SnapshotStepsDirectEmptyIndex)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_SnapshotStepsDirectIndexCopy(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    Clock::duration taken{};
    if (!snapshot_steps_direct_once(true, taken)) state.SkipWithError("git step failed");
    state.SetIterationTime(std::chrono::duration<double>(taken).count());
  }
}
BENCHMARK(BM_SnapshotStepsDirectIndexCopy)->Unit(benchmark::kMillisecond)->UseManualTime();

// Each case and its anchor taken in turn within every iteration, so a shared machine's load
// changes reach both alike; `ratio` is the engine's total time over the anchor's (the goals:
// at most 1.2). The iteration time is the engine's.
void BM_CaptureBesideDirectRuns(benchmark::State& state) {
  prepare();
  Clock::duration engine{}, anchor{};
  for (auto _ : state) {
    auto start = Clock::now();
    if (!capture_once()) state.SkipWithError("capture failed");
    const auto taken = Clock::now() - start;
    engine += taken;
    start = Clock::now();
    if (!capture_runs_direct_once()) state.SkipWithError("git run failed");
    anchor += Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(taken).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["engine_ms"] = ms(engine) / n;
  state.counters["anchor_ms"] = ms(anchor) / n;
  state.counters["ratio"] = ms(engine) / ms(anchor);
}
BENCHMARK(BM_CaptureBesideDirectRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);

// A turn snapshot beside the direct steps from an empty index (the goal's anchor); also beside
// the steps from a copy of the repository's index, the snapshot's own way (`ratio_index_copy`).
void BM_SnapshotBesideDirectSteps(benchmark::State& state) {
  prepare();
  Clock::duration engine{}, empty{}, copy{};
  for (auto _ : state) {
    Clock::duration taken{}, direct{};
    if (!snapshot_once(taken)) state.SkipWithError("snapshot failed");
    engine += taken;
    if (!snapshot_steps_direct_once(false, direct)) state.SkipWithError("git step failed");
    empty += direct;
    if (!snapshot_steps_direct_once(true, direct)) state.SkipWithError("git step failed");
    copy += direct;
    state.SetIterationTime(std::chrono::duration<double>(taken).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["engine_ms"] = ms(engine) / n;
  state.counters["anchor_ms"] = ms(empty) / n;
  state.counters["index_copy_ms"] = ms(copy) / n;
  state.counters["ratio"] = ms(engine) / ms(empty);
  state.counters["ratio_index_copy"] = ms(engine) / ms(copy);
}
BENCHMARK(BM_SnapshotBesideDirectSteps)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);

}  // namespace

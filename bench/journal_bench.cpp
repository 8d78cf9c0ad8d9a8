// The run journal writer: small text-delta events appended round-robin into 1, 16 and 32
// chats' journals (the writer keeps 16 files open, so 32 chats make it close and reopen one
// file per append). Counts events written per second over 200,000 appends per case.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/chats/journal/run_journal.h"
#include "util/testing/temp_dir.h"

namespace {

using namespace rovedizi;

using util::testing::TempDir;

void BM_JournalAppend(benchmark::State& state) {
  TempDir folder;
  run_journal::RunJournal journal(folder.path());
  std::vector<std::string> chats;
  for (int i = 0; i < state.range(0); ++i) {
    chats.push_back("0b6e2c1a-9f4d-4c2e-8f1a-" + std::to_string(100000000000 + i));
  }
  harness::AgentEvent event{harness::event::TextDelta{"a small streamed delta of text "}};
  std::size_t next = 0;
  std::uint64_t failed = 0;
  for (auto _ : state) {
    if (journal.append(chats[next], event) == 0) ++failed;
    next = (next + 1) % chats.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
}
// A fixed count keeps the files small (about 16 MB per case): an open-ended run at millions
// of appends per second would fill the temporary folder.
BENCHMARK(BM_JournalAppend)->Arg(1)->Arg(16)->Arg(32)->Iterations(200000)->Repetitions(3);

}  // namespace

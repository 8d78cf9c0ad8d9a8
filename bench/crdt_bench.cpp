// CRDT document benchmarks: the real-world text editing trace, streaming appends, and snapshot
// export and import.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "crdt/document.h"
#include "crdt/testing/trace.h"

namespace {

using rovedizi::crdt::Document;

const rovedizi::crdt::testing::Trace& paper_trace() {
  static auto trace = rovedizi::crdt::testing::load_trace(rovedizi::crdt::testing::testdata_dir() /
                                                          "automerge-paper.json.gz");
  if (!trace) {
    std::fprintf(stderr, "crdt_bench: editing trace not found\n");
    std::exit(1);
  }
  return *trace;
}

void replay(Document& doc, const rovedizi::crdt::testing::Trace& trace) {
  auto text = doc.get_text("text");
  for (auto& txn : trace.txns)
    for (auto& p : txn.patches) {
      if (p.remove > 0) (void)text.remove(p.pos, p.remove);
      if (!p.insert.empty()) (void)text.insert(p.pos, p.insert);
    }
  doc.commit();
}

void BM_PaperTraceApply(benchmark::State& state) {
  auto& trace = paper_trace();
  for (auto _ : state) {
    Document doc(1);
    replay(doc, trace);
    benchmark::DoNotOptimize(doc.get_text("text").length());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(trace.txns.size()));
}
BENCHMARK(BM_PaperTraceApply)->Unit(benchmark::kMillisecond);

void BM_PaperTraceSnapshotExport(benchmark::State& state) {
  Document doc(1);
  replay(doc, paper_trace());
  std::size_t size = 0;
  for (auto _ : state) size = doc.export_snapshot()->size();
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_PaperTraceSnapshotExport)->Unit(benchmark::kMillisecond);

void BM_PaperTraceSnapshotImport(benchmark::State& state) {
  Document doc(1);
  replay(doc, paper_trace());
  auto snap = *doc.export_snapshot();
  for (auto _ : state) {
    Document copy(2);
    (void)copy.import(snap);
    benchmark::DoNotOptimize(copy.get_text("text").length());
  }
  state.counters["bytes"] = static_cast<double>(snap.size());
}
BENCHMARK(BM_PaperTraceSnapshotImport)->Unit(benchmark::kMillisecond);

// A streaming assistant message: many short deltas appended to one text, each committed.
void BM_StreamingAppends(benchmark::State& state) {
  const auto n = state.range(0);
  for (auto _ : state) {
    Document doc(1);
    auto msg = doc.get_list("messages").insert_container<rovedizi::crdt::MapHandle>(0);
    auto text = msg->insert_container<rovedizi::crdt::TextHandle>("text");
    for (std::int64_t i = 0; i < n; ++i) {
      (void)text->append("tok ");
      doc.commit();
    }
    benchmark::DoNotOptimize(text->length());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StreamingAppends)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A peer's update writing one plain map with many keys: decoding checks the keys are unique,
// so the time per key must stay flat as the map grows (160,000 keys once took 35 s).
void BM_ImportWideMapValue(benchmark::State& state) {
  const auto keys = state.range(0);
  rovedizi::crdt::ValueMap wide;
  wide.reserve(static_cast<std::size_t>(keys));
  for (std::int64_t i = 0; i < keys; ++i)
    wide.emplace_back("key" + std::to_string(i), rovedizi::crdt::Value(i));
  Document src(1);
  (void)src.get_map("m").insert("wide", rovedizi::crdt::Value(std::move(wide)));
  const auto update = *src.export_updates(1, 0, src.next_counter());
  for (auto _ : state) {
    Document doc(2);
    benchmark::DoNotOptimize(doc.import(update).has_value());
  }
  state.SetItemsProcessed(state.iterations() * keys);
  state.counters["bytes"] = static_cast<double>(update.size());
}
BENCHMARK(BM_ImportWideMapValue)->Arg(10'000)->Arg(160'000)->Unit(benchmark::kMillisecond);

}  // namespace

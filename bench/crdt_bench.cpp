// CRDT document benchmarks: the real-world text editing trace beside Yjs replaying it in the
// same run, the commit's compression apart, streaming appends, and snapshot export and import.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/npm_packages.h"
#include "crdt/document.h"
#include "crdt/testing/blob_surgery.h"
#include "crdt/testing/trace.h"

namespace {

using rovedizi::crdt::Document;
namespace fs = std::filesystem;

const fs::path& paper_trace_path() {
  static const fs::path path = rovedizi::crdt::testing::testdata_dir() / "automerge-paper.json.gz";
  return path;
}

const rovedizi::crdt::testing::Trace& paper_trace() {
  static auto trace = rovedizi::crdt::testing::load_trace(paper_trace_path());
  if (!trace) {
    std::fprintf(stderr, "crdt_bench: editing trace not found\n");
    std::exit(1);
  }
  return *trace;
}

void edit(Document& doc, const rovedizi::crdt::testing::Trace& trace) {
  auto text = doc.get_text("text");
  for (auto& txn : trace.txns)
    for (auto& p : txn.patches) {
      if (p.remove > 0) (void)text.remove(p.pos, p.remove);
      if (!p.insert.empty()) (void)text.insert(p.pos, p.insert);
    }
}

void replay(Document& doc, const rovedizi::crdt::testing::Trace& trace) {
  edit(doc, trace);
  doc.commit();
}

// The anchor: Yjs (npm yjs 13.6.33, installed beside the build on the first run) under node
// replays the same trace, each patch its own transaction as Yjs's own benchmarks apply it, and
// encodes the document's update at the end; node times each replay itself (its start-up and
// the trace's parse left out) and prints them, in ms, as one JSON line. The script is an ES
// module, loading Yjs as its users' bundles and `import` do: Yjs's CommonJS build reaches
// every helper through property getters, which made its replay four times slower.
constexpr const char* kYjsTraceScript = R"js(
import * as Y from 'yjs';
import zlib from 'zlib';
import fs from 'fs';
const trace = JSON.parse(zlib.gunzipSync(fs.readFileSync(process.argv[2])).toString('utf8'));
const runs = Number(process.argv[3]);
const ms = [];
let bytes = 0;
for (let i = 0; i < runs; i++) {
  const start = process.hrtime.bigint();
  const doc = new Y.Doc();
  const text = doc.getText('text');
  for (const txn of trace.txns)
    for (const [pos, del, ins] of txn.patches) {
      if (del > 0) text.delete(pos, del);
      if (ins.length > 0) text.insert(pos, ins);
    }
  bytes = Y.encodeStateAsUpdate(doc).length;
  ms.push(Number(process.hrtime.bigint() - start) / 1e6);
  if (text.toString() !== trace.endContent) throw new Error('the replay ends in another text');
}
console.log(JSON.stringify({ms, bytes}));
)js";

struct YjsRuns {
  std::vector<double> ms;
  double bytes = 0;
};

// Replays the trace `runs` times under node with Yjs (installed into the build tree on the
// first run); no runs when node or npm is missing or the script fails.
YjsRuns run_yjs(int runs) {
  using rovedizi::process::BlockingChild;
  using rovedizi::process::ChildCommand;
  const fs::path dir = fs::path(ROVEDIZI_BENCH_NPM_DIR) / "npm-yjs";
  YjsRuns out;
  try {
    rovedizi::bench::ensure_npm_packages(dir, rovedizi::bench::kYjsPackages);
  } catch (const std::exception&) {
    return out;
  }
  // Beside its node_modules, where an ES module finds its imports (NODE_PATH serves only
  // require).
  const fs::path script = dir / "crdt_trace_yjs.mjs";
  std::ofstream(script) << kYjsTraceScript;
  ChildCommand command("node");
  command.arg(script.string()).arg(paper_trace_path().string()).arg(std::to_string(runs));
  command.stderr_mode = rovedizi::process::Stdio::Inherit;
  auto child = BlockingChild::start(std::move(command));
  if (!child) return out;
  // Each replay takes Yjs some seconds; a script that hangs is given up on.
  child->wait_output(BlockingChild::Clock::now() + std::chrono::minutes(10));
  const std::string line = child->output(BlockingChild::Stream::Stdout);
  if (child->reap() != 0) return out;
  boost::system::error_code ec;
  auto json = boost::json::parse(line, ec);
  if (ec || !json.is_object()) return out;
  for (auto& v : json.at("ms").as_array()) out.ms.push_back(v.to_number<double>());
  out.bytes = json.at("bytes").to_number<double>();
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The anchor's median replay, for the ratio the engine's replay reports after it.
double yjs_ms = 0;

void BM_PaperTraceYjs(benchmark::State& state) {
  YjsRuns runs;
  for (auto _ : state) {
    runs = run_yjs(static_cast<int>(state.range(0)));
    if (runs.ms.empty()) {
      state.SkipWithError("yjs did not run (node and npm needed)");
      return;
    }
    state.SetIterationTime(median(runs.ms) / 1000);
  }
  yjs_ms = median(runs.ms);
  state.counters["yjs_ms"] = yjs_ms;
  state.counters["min_ms"] = *std::min_element(runs.ms.begin(), runs.ms.end());
  state.counters["max_ms"] = *std::max_element(runs.ms.begin(), runs.ms.end());
  state.counters["update_bytes"] = runs.bytes;
}
BENCHMARK(BM_PaperTraceYjs)->Arg(3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The whole replay: every edit, the one commit that encodes (and deflates) the trace's update,
// and the document's end. `edits_ms`, `commit_ms` and `free_ms` split the mean replay;
// `vs_yjs` is the mean replay over the anchor's median.
void BM_PaperTraceApply(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto& trace = paper_trace();
  double edits = 0, commit = 0, free = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto doc = std::make_unique<Document>(1);
    edit(*doc, trace);
    const auto edited = Clock::now();
    doc->commit();
    const auto committed = Clock::now();
    benchmark::DoNotOptimize(doc->get_text("text").length());
    doc.reset();
    const auto end = Clock::now();
    edits += std::chrono::duration<double, std::milli>(edited - start).count();
    commit += std::chrono::duration<double, std::milli>(committed - edited).count();
    free += std::chrono::duration<double, std::milli>(end - committed).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["edits_ms"] = edits / n;
  state.counters["commit_ms"] = commit / n;
  state.counters["free_ms"] = free / n;
  if (yjs_ms > 0) state.counters["vs_yjs"] = (edits + commit + free) / n / yjs_ms;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(trace.txns.size()));
}
BENCHMARK(BM_PaperTraceApply)->Unit(benchmark::kMillisecond);

// The commit's compression alone: the trace's update body (as the commit writes it, before
// compression) deflated at zlib level 1, the default level the format's encoder uses (6), and
// 9. `bytes` is the compressed size; `raw_bytes` the body's.
void BM_PaperTraceCommitDeflate(benchmark::State& state) {
  Document doc(1);
  replay(doc, paper_trace());
  const auto update = doc.export_updates(1, 0, doc.next_counter());
  const auto parts = rovedizi::crdt::testing::open_blob(*update);
  if (!parts) {
    state.SkipWithError("update does not open");
    return;
  }
  const std::string& body = parts->body;
  std::string packed(compressBound(static_cast<uLong>(body.size())), '\0');
  uLongf size = 0;
  for (auto _ : state) {
    size = static_cast<uLongf>(packed.size());
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
              reinterpret_cast<const Bytef*>(body.data()), static_cast<uLong>(body.size()),
              static_cast<int>(state.range(0)));
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.counters["raw_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_PaperTraceCommitDeflate)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

// Arg 0: each export is its document's first (a copy imported, untimed, before each); arg 1:
// each follows one more typed character, as a chat's saves follow its edits, so what the last
// export kept serves the next.
void BM_PaperTraceSnapshotExport(benchmark::State& state) {
  Document doc(1);
  replay(doc, paper_trace());
  const bool after_edit = state.range(0) != 0;
  const std::string first = *doc.export_snapshot();
  auto text = doc.get_text("text");
  std::size_t size = 0;
  for (auto _ : state) {
    if (after_edit) {
      (void)text.append("x");
      doc.commit();
      size = doc.export_snapshot()->size();
      continue;
    }
    state.PauseTiming();
    auto copy = std::make_unique<Document>(2);
    (void)copy->import(first);
    state.ResumeTiming();
    size = copy->export_snapshot()->size();
    state.PauseTiming();
    copy.reset();
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_PaperTraceSnapshotExport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A short chat's saves: a chat of a few entries (its body some kilobytes) saved, edited and
// saved again, each round a fresh document (built untimed): the first save writes it whole,
// the second may reuse what the first kept. The snapshot form must cost no more for a small
// document than writing it whole did.
void BM_SmallChatSnapshotExport(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = std::make_unique<Document>(1);
    auto entries = doc->get_list("messages");
    for (int i = 0; i < state.range(0); ++i) {
      auto entry = entries.insert_container<rovedizi::crdt::MapHandle>(entries.size());
      (void)entry->insert("role", rovedizi::crdt::Value(i % 2 ? "assistant" : "user"));
      auto text = entry->insert_container<rovedizi::crdt::TextHandle>("text");
      (void)text->append("entry " + std::to_string(i) + ": " + std::string(200, 'a' + i % 26));
    }
    doc->commit();
    state.ResumeTiming();
    (void)doc->export_snapshot();
    (void)doc->get_map("meta").insert("updatedAt", rovedizi::crdt::Value(std::int64_t{1}));
    doc->commit();
    size = doc->export_snapshot()->size();
    state.PauseTiming();
    doc.reset();
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_SmallChatSnapshotExport)->Arg(2)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);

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

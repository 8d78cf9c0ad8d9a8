// The registry under load: 10,000 row writes queued or applied, and the snapshot of the
// result written, saved to a real documents store and loaded back; the chat list a view
// refresh reads after one change, with and without the listing cache; and the durable flush
// each acknowledged write pays, beside its anchors.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "registry/chat_list.h"
#include "registry/chats.h"
#include "registry/create_chat.h"
#include "registry/exchange.h"
#include "registry/registry.h"
#include "registry/registry_store.h"
#include "registry/write_log.h"
#include "store/docs_store.h"

namespace {

using namespace rovedizi;

constexpr int kWrites = 10'000;

registry::FieldMap fields_for(int i) {
  registry::FieldMap set;
  set["id"] = "chat-" + std::to_string(i % 1000);
  set["deviceId"] = "bench-device";
  set["title"] = "Chat number " + std::to_string(i);
  set["lastMessageAt"] = std::int64_t{1'700'000'000'000} + i;
  return set;
}

void write_all(registry::Registry& r, int rows) {
  for (int i = 0; i < kWrites; ++i) {
    registry::write_field(r, "chats", "chat-" + std::to_string(i % rows),
                          i < rows ? registry::OpKind::Upsert : registry::OpKind::Update,
                          fields_for(i));
  }
}

// Queued for the sync server: every write lands in the queue and compaction runs after each.
void BM_QueueWrites(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    registry::Registry r("bench-device");
    write_all(r, rows);
    benchmark::DoNotOptimize(r.pending.size());
    state.counters["batches"] = static_cast<double>(r.pending.size());
  }
  state.SetItemsProcessed(state.iterations() * kWrites);
}
// Rows written: 100, 1,000, 5,000 or 10,000 (10,000 writes each). With 10,000 distinct rows
// the queue ends with 10,000 single-write batches; each compaction run walks only the batch
// just queued, so the cost stays linear in the writes. With 5,000 rows every second write
// merges into a batch deep in the queue, whose removal moves the batches after it.
BENCHMARK(BM_QueueWrites)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond);

// Local-only: every write folds straight into the stored rows.
void BM_ApplyWritesLocally(benchmark::State& state) {
  for (auto _ : state) {
    registry::Registry r("bench-device");
    r.local_only = true;
    write_all(r, 1000);
    benchmark::DoNotOptimize(r.tables.size());
  }
  state.SetItemsProcessed(state.iterations() * kWrites);
}
BENCHMARK(BM_ApplyWritesLocally)->Unit(benchmark::kMillisecond);

registry::Registry applied_registry(int rows) {
  registry::Registry r("bench-device");
  r.local_only = true;
  for (int i = 0; i < kWrites; ++i) {
    registry::write_field(r, "chats", "chat-" + std::to_string(i % rows), registry::OpKind::Upsert,
                          fields_for(i));
  }
  r.local_only = false;
  return r;
}

void BM_WriteSnapshotText(benchmark::State& state) {
  registry::Registry r = applied_registry(kWrites);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = registry::write_snapshot(r);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteSnapshotText)->Unit(benchmark::kMillisecond);

void BM_SaveSnapshotToStore(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() /
             ("rovedizi-registry-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto store = store::DocsStore::open(dir / "docs.sqlite3");
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  registry::SharedRegistry shared;
  shared.replica = applied_registry(kWrites);
  for (auto _ : state) {
    auto saved = registry::export_registry_snapshot(shared, **store);
    if (!saved) state.SkipWithError(saved.error().message().c_str());
  }
  store->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveSnapshotToStore)->Unit(benchmark::kMillisecond);

void BM_LoadSnapshot(benchmark::State& state) {
  std::string text = registry::write_snapshot(applied_registry(kWrites));
  for (auto _ : state) {
    auto loaded = registry::load_snapshot(text, "bench-device");
    if (!loaded) state.SkipWithError(loaded.error().message().c_str());
    benchmark::DoNotOptimize(loaded->tables.size());
  }
}
BENCHMARK(BM_LoadSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The chat list a view refresh reads after one chat of 1,000 was renamed, local-only: with the
// listing's cache (only the renamed row is decoded again), without it (every row is), and as
// the view lists it (the cache's shared rows, no row copied).
void BM_ChatListingAfterOneRename(benchmark::State& state) {
  const bool cached = state.range(0) != 0;
  const bool shared = state.range(0) == 2;
  registry::Registry r("bench-device");
  r.local_only = true;
  for (int i = 0; i < 1000; ++i) {
    registry::write_field(r, "chats", "chat-" + std::to_string(i), registry::OpKind::Upsert,
                          fields_for(i));
  }
  registry::TypedCache<registry::Chat> cache;
  registry::list_chats(r, &cache);
  int renames = 0;
  for (auto _ : state) {
    registry::FieldMap set;
    set["title"] = "renamed " + std::to_string(++renames);
    registry::write_field(r, "chats", "chat-500", registry::OpKind::Update, std::move(set));
    if (shared) {
      auto chats = registry::list_chat_rows(r, cache);
      benchmark::DoNotOptimize(chats);
    } else {
      auto chats = registry::list_chats(r, cached ? &cache : nullptr);
      benchmark::DoNotOptimize(chats.data());
    }
  }
  state.SetLabel(shared ? "shared rows" : cached ? "cached" : "every row");
}
BENCHMARK(BM_ChatListingAfterOneRename)->Arg(1)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The createChat mutation in memory as the Mutate handler runs it, local-only with the write
// log's records made: the undo capture around it, the new chat's scratch folder and its row of
// 19 fields, beside the chats already there (the argument). What a createChat costs the engine
// thread before its save can start, apart from the call's parsing and reply.
void BM_CreateChatInMemory(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  registry::Registry r("bench-device");
  r.local_only = true;
  r.log_writes = true;
  int created = 0;
  auto create = [&r, &created] {
    registry::CreateChatInput input;
    input.chat_id = "c" + std::to_string(created++);
    input.device_id = "bench-device";
    registry::WriteUndo undo;
    registry::begin_undo(r, undo);
    auto made = registry::create_chat(r, input);
    registry::end_undo(r, undo);
    return made && *made;
  };
  for (int i = 0; i < existing; ++i) create();
  for (auto _ : state) {
    if (!create()) state.SkipWithError("createChat failed");
    // The write log's records are taken by each save; here they are dropped.
    if (r.log_tail.size() > (std::size_t{1} << 16)) r.log_tail.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateChatInMemory)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// One durable write of about a created chat's size, three ways, taken in turn so that all three
// meet the same disk: an append to the write log (which overwrites space it laid out ahead), an
// append that grows a plain file and flushes it (how the log wrote before), and a committed
// SQLite transaction (WAL, synchronous FULL) inserting one row. Counters: the median and the
// 90th percentile of each, in microseconds.
void BM_DurableWriteEach(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kWrites = 500;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("rovedizi-bench-durable-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto opened = registry::WriteLog::open(dir / registry::kWriteLogFileName);
  const int grown =
      ::open((dir / "grown.log").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  if (!opened || grown < 0 || sqlite3_open((dir / "bare.sqlite3").c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("opening the files failed");
    return;
  }
  auto log = opened->first;
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
               "CREATE TABLE rows (id INTEGER PRIMARY KEY, body BLOB NOT NULL);",
               nullptr, nullptr, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO rows (body) VALUES (?1)", -1, &insert, nullptr);
  // About the size of a created chat's record.
  auto set = fields_for(1);
  set["title"] = std::string(350, 't');
  std::string record;
  registry::append_log_record(
      record, {registry::RowOp{.op = registry::OpKind::Upsert,
                               .kind = "chats",
                               .id = "c",
                               .set = std::move(set),
                               .clocks = std::nullopt,
                               .hlc = registry::format_stamp(1, 0, "bench-device")}});
  state.counters["record_bytes"] = static_cast<double>(record.size());
  const std::string body(400, 'x');
  std::vector<double> log_us, grown_us, sqlite_us;
  auto micros = [](Clock::time_point from) {
    return std::chrono::duration<double, std::micro>(Clock::now() - from).count();
  };
  for (auto _ : state) {
    for (int i = 0; i < kWrites; ++i) {
      auto start = Clock::now();
      if (!log->append(record)) state.SkipWithError("log append failed");
      log_us.push_back(micros(start));
      start = Clock::now();
      if (::write(grown, record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
          ::fdatasync(grown) != 0)
        state.SkipWithError("plain append failed");
      grown_us.push_back(micros(start));
      start = Clock::now();
      sqlite3_bind_blob(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(insert);
      sqlite_us.push_back(micros(start));
    }
  }
  auto at = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
  };
  state.counters["log_p50_us"] = at(log_us, 0.5);
  state.counters["log_p90_us"] = at(log_us, 0.9);
  state.counters["grown_p50_us"] = at(grown_us, 0.5);
  state.counters["grown_p90_us"] = at(grown_us, 0.9);
  state.counters["sqlite_p50_us"] = at(sqlite_us, 0.5);
  state.counters["sqlite_p90_us"] = at(sqlite_us, 0.9);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  ::close(grown);
  log.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_DurableWriteEach)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

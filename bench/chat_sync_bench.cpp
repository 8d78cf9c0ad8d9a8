// Chat sync through a room on 127.0.0.1 (bench/chat_room_standin.*, a Beast stand-in for the
// edge), the engine's room client beside Yjs in the same run (npm `yjs` 13 and `ws`, installed
// into the build tree on the first run, driven by bench/chat_sync_yjs.mjs under node, which
// loads Yjs's ES-module build as a user's bundler does):
//
// - BM_ColdSync/0 and /1: a 5,000-entry chat (5,001 rows: the meta update, then one per entry)
//   joined by a fresh document: from the rows, and from the room's checkpoint (downloaded over
//   HTTP, then the rows after it). The engine's side is the room client with the chat sync
//   sink over a fresh store, wired as the rooms wire it; the time runs from starting the room
//   to its first caught-up session. Yjs's side is a fresh Y.Doc speaking the same frames.
//   Goal: engine at most 0.3 x Yjs.
// - BM_Updates: 20,000 small text appends streamed into a chat on engine A, each a commit whose
//   batch is durable in A's outbox before it is sent, relayed by the room to engine B (two
//   engine threads and two stores, the chat sync rooms on each), timed until B holds them all;
//   beside a bare SQLite loop inserting the same outbox rows (WAL, synchronous=NORMAL as the
//   store sets it), one transaction each. Goal: at least 0.8 x the loop. Yjs's relay of the
//   same number of inserts (nothing written) is shown for scale.
// - BM_IdleChatMemory/500 and /5000: resident growth per synced idle chat (its room connected
//   and settled, 3 s past the snapshot window) of 500 and 5,000 entries, beside the heap growth
//   of a Y.Doc synced from the same entries. Goal: at most 0.5 x the Y.Doc.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/chat_room_standin.h"
#include "bench/line_child.h"
#include "bench/npm_packages.h"
#include "bench/run_on.h"
#include "chat_doc/meta.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/chat_sync/edge_requests.h"
#include "engine/chats/chat_sync/outbox_writer.h"
#include "engine/chats/chat_sync/rooms.h"
#include "engine/chats/chat_sync/sink.h"
#include "engine/chats/dochost/chat_sync_state.h"
#include "engine/chats/dochost/open_chat_doc.h"
#include "store/testing/temp_store.h"
#include "sync/chat_room/connector.h"
#include "sync/chat_room/room.h"
#include "util/task_tracker.h"
#include "util/time.h"
#include "util/uuid.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace chat = rovedizi::sync::chat_room;
namespace chat_sync = rovedizi::chat_sync;
namespace schema = rovedizi::chat_doc::schema;
using namespace rovedizi;
using Clock = std::chrono::steady_clock;
using Rows = std::vector<std::shared_ptr<const bench::StandInRow>>;

constexpr std::size_t kEntries = 5000;
constexpr std::size_t kUpdates = 20000;
constexpr std::string_view kChunk = "abcdefgh";  // one streamed append

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// This process's CPU time (every thread: the engine's, the pool's and the stand-in's).
double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::uint64_t resident_bytes() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// About 400 characters of words, the same for a given index on every run.
std::string entry_text(std::size_t index) {
  static constexpr std::string_view kWords[] = {
      "the",  "engine", "reads", "a",     "file",  "and",    "writes", "its",   "result",
      "into", "the",    "chat",  "while", "tests", "run",    "on",     "every", "change",
      "of",   "code",   "build", "fails", "when",  "module", "cannot", "be",    "found"};
  std::uint64_t state = 0x9e3779b97f4a7c15ULL * (index + 1);
  std::string text;
  while (text.size() < 400) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    if (!text.empty()) text += ' ';
    text += kWords[(state >> 33) % std::size(kWords)];
  }
  return text;
}

chat_doc::SessionMessageEntry entry(std::size_t i) {
  chat_doc::SessionMessageEntry e;
  e.id = "e" + std::to_string(i);
  e.role = i % 2 == 0 ? chat_doc::EntryRole::User : chat_doc::EntryRole::Assistant;
  e.parts.push_back(
      chat_doc::MessagePart{chat_doc::MessagePart::Text{"p" + std::to_string(i), entry_text(i)}});
  e.created_at = 1'700'000'000'000 + static_cast<std::int64_t>(i);
  e.device_id = "device-a";
  e.status = chat_doc::EntryStatus::Complete;
  return e;
}

// The Yjs side: one node process, commands on its stdin, one JSON line back for each; yjs
// and ws are installed once under `dir`. The script is an ES module, run from a copy in `dir`,
// beside its node_modules, where its imports resolve (NODE_PATH serves only require).
std::unique_ptr<bench::LineChild> start_yjs(const fs::path& script, const fs::path& dir) {
  using process::ChildCommand;
  bench::ensure_npm_packages(dir, bench::kYjsPackages);
  const fs::path copy = dir / script.filename();
  fs::copy_file(script, copy, fs::copy_options::overwrite_existing);
  ChildCommand command("node");
  command.arg("--expose-gc").arg(copy.string());
  command.stderr_mode = process::Stdio::Inherit;
  return std::make_unique<bench::LineChild>(std::move(command), "bench-yjs");
}

// Rows read back from the Yjs side's file (a 4-byte little-endian length before each).
Rows read_rows(const fs::path& file, std::string_view device) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Rows rows;
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    std::uint32_t len = 0;
    for (int i = 3; i >= 0; --i) {
      len = (len << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    at += 4;
    rows.push_back(std::make_shared<const bench::StandInRow>(
        bench::StandInRow{std::string(device), util::new_uuid(), bytes.substr(at, len)}));
    at += len;
  }
  return rows;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

asio::awaitable<std::expected<std::string, sync::ChatClientError>> bench_token() {
  co_return std::string("bench-token");
}

// One engine: its thread (the engine thread), its store and its tasks. Never destroyed (its
// thread runs until the process exits).
struct Engine {
  bench::IoThread thread;
  asio::any_io_executor executor = thread.context.get_executor();
  util::TaskTracker tasks{executor};
  store::testing::TempDir dir;
  std::shared_ptr<store::DocsStore> store = store::DocsStore::open(dir.db()).value();

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(executor, std::move(task), asio::use_future).get();
  }
  template <class F>
  auto on(F f) {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
    auto done = task.get_future();
    asio::post(executor, [&task] { task(); });
    return done.get();
  }
};

// The chat sync rooms of one engine; `host` names the device hosting every chat (none: here).
std::shared_ptr<chat_sync::ChatSyncRooms> make_rooms(Engine& engine, const std::string& edge,
                                                     const std::string& device,
                                                     std::optional<std::string> host) {
  chat_sync::ChatSyncSettings settings;
  settings.edge_base = edge;
  settings.device_id = device;
  settings.tokens = bench_token;
  settings.store = engine.store;
  settings.host_device = [host](std::string_view) { return host; };
  return std::make_shared<chat_sync::ChatSyncRooms>(engine.executor, std::move(settings));
}

// Opens `doc` as a synced chat in `rooms` (on the engine thread), with one viewer so that a
// chat hosted elsewhere keeps its room while idle.
dochost::OpenChatDocPtr open_synced(Engine& engine, chat_sync::ChatSyncRooms& rooms,
                                    const std::string& chat, chat_doc::ChatDocPtr doc) {
  return engine.on([&] {
    auto entry =
        std::make_shared<dochost::OpenChatDoc>(engine.executor, chat, doc, dochost::QueueList{});
    entry->sync_state = dochost::ChatSyncState::create(doc, engine.store, chat, 0, false,
                                                       &engine.tasks, engine.executor);
    entry->last_access_ms = util::now_unix_ms();
    entry->viewers->fetch_add(1);
    rooms.opened(entry);
    return entry;
  });
}

// A room's figures for an error message.
std::string describe(const std::shared_ptr<chat::ChatRoom>& room) {
  if (!room) return "no room";
  const auto st = room->status();
  return "connected=" + std::to_string(st.connected) + " cursor=" + std::to_string(st.cursor) +
         " head=" + std::to_string(st.head_seq) + " pending=" + std::to_string(st.pending_pushes) +
         " caught_up=" + std::to_string(room->is_caught_up()) +
         " settled=" + std::to_string(room->settled());
}

// Polls `done` (on the bench thread) every millisecond until it holds or `limit` passes.
template <class F>
bool wait_until(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Setup {
  bench::IoThread server;
  bench::ChatRoomStandIn room{server.context.get_executor()};
  fs::path work;
  std::unique_ptr<bench::LineChild> yjs;
  Rows engine_rows;  // the 5,000-entry chat as the engine made it, meta first
  std::size_t engine_row_bytes = 0;
  std::size_t checkpoint_bytes = 0;
  Rows yjs_rows;
  std::size_t yjs_row_bytes = 0;
  std::size_t yjs_merged_bytes = 0;
  Engine cold;  // the fresh documents of the cold syncs
  Engine a;
  Engine b;
  std::shared_ptr<chat_sync::ChatSyncRooms> rooms_a;
  std::shared_ptr<chat_sync::ChatSyncRooms> rooms_b;

  Setup() {
    spdlog::set_level(spdlog::level::warn);
    work = fs::path(ROVEDIZI_BENCH_NPM_DIR) / "npm-yjs";
    yjs = start_yjs(fs::path(ROVEDIZI_SOURCE_DIR) / "bench" / "chat_sync_yjs.mjs", work);

    // The engine's chat: each commit's local update is one row.
    auto doc = schema::write_schema_version("c1").value();
    std::vector<std::string> updates{doc->document().export_snapshot().value()};
    auto subscription = doc->document().subscribe_local_update([&](std::string_view u) {
      updates.emplace_back(u);
      return true;
    });
    json::array entries;
    for (std::size_t i = 0; i < kEntries; ++i) {
      auto e = entry(i);
      if (!schema::append_message(*doc, e)) throw std::runtime_error("append_message failed");
      entries.push_back(json::object{{"id", e.id},
                                     {"partId", "p" + std::to_string(i)},
                                     {"role", i % 2 == 0 ? "user" : "assistant"},
                                     {"text", entry_text(i)},
                                     {"createdAt", e.created_at},
                                     {"deviceId", e.device_id}});
    }
    subscription.unsubscribe();
    for (auto& u : updates) {
      engine_row_bytes += u.size();
      engine_rows.push_back(std::make_shared<const bench::StandInRow>(
          bench::StandInRow{"device-a", util::new_uuid(), std::move(u)}));
    }
    bench::StandInCheckpoint checkpoint{doc->document().export_snapshot().value(),
                                        engine_rows.size(), doc->document().version().encode()};
    checkpoint_bytes = checkpoint.bytes.size();
    room.preload("e-rows", engine_rows);
    room.preload("e-checkpoint", engine_rows, std::move(checkpoint));

    // The same entries as a Y.Doc.
    { std::ofstream(work / "entries.json") << json::serialize(entries); }
    auto prepared = yjs->call("prepare " + (work / "entries.json").string() + " " + work.string());
    yjs_rows = read_rows(work / "rows.bin", "yjs-a");
    yjs_row_bytes = static_cast<std::size_t>(prepared.at("rowBytes").to_number<double>());
    const std::string merged = read_file(work / "merged.bin");
    yjs_merged_bytes = merged.size();
    room.preload("y-rows", yjs_rows);
    room.preload("y-checkpoint", yjs_rows,
                 bench::StandInCheckpoint{merged, yjs_rows.size(), std::string()});

    rooms_a = make_rooms(a, room.base_url(), "device-a", std::nullopt);
    rooms_b = make_rooms(b, room.base_url(), "device-b", "device-a");
  }
};

// Made once and never destroyed: its threads run until the process exits.
Setup& setup() {
  static Setup* instance = new Setup();
  return *instance;
}

// A fresh document joins `chat` through the room client and the chat sync sink over a fresh
// store (wired as the rooms wire a joining chat); the time to the first caught-up session and
// the entries the document then holds.
struct ColdResult {
  Clock::duration elapsed{};
  std::size_t entries = 0;
};

asio::awaitable<ColdResult> engine_cold_sync(std::shared_ptr<store::DocsStore> store,
                                             std::string edge, std::string chat_id) {
  auto executor = co_await asio::this_coro::executor;
  util::TaskTracker tasks(executor);
  auto doc = std::make_shared<chat_doc::ChatDoc>();
  auto entry = std::make_shared<dochost::OpenChatDoc>(executor, chat_id, doc, dochost::QueueList{});
  entry->sync_state =
      dochost::ChatSyncState::create(doc, store, chat_id, 0, false, &tasks, executor);
  auto outbox = chat_sync::install_outbox(doc, *entry->sync_state, store, chat_id, nullptr);
  chat_sync::RoomAddress address{edge, chat_id, "device-b", std::string("device-a"), bench_token};
  chat::Chat2UrlProvider urls =
      [address]() -> asio::awaitable<std::expected<std::string, sync::ChatClientError>> {
    co_return chat_sync::room_ws_url(address.edge_base, address.chat_id, "bench-token",
                                     address.device_id, address.host_device);
  };
  chat::ChatRoomInputs in;
  in.chat_id = chat_id;
  in.device_id = "device-b";
  in.sink = std::make_shared<chat_sync::ChatSyncSink>(entry, store, outbox.appender);
  in.checkpoint_source = [address] { return chat_sync::download_checkpoint(address, false); };
  in.connector = chat::chat_connector(urls, &tasks);
  auto room = std::make_shared<chat::ChatRoom>(executor, std::move(in));

  const auto start = Clock::now();
  auto started = co_await chat::start_room(room, &tasks);
  ColdResult result{Clock::now() - start, doc->messages().size()};
  if (!started) throw std::runtime_error("cold sync: " + started.error().display());

  room->stop();
  outbox.local_updates.unsubscribe();
  entry.reset();
  tasks.close();
  if (!co_await tasks.wait_for(std::chrono::seconds(5))) {
    tasks.cancel();
    co_await tasks.wait_for(std::chrono::seconds(5));
  }
  co_return result;
}

void BM_ColdSync(benchmark::State& state) {
  auto& s = setup();
  const bool checkpoint = state.range(0) == 1;
  const std::string engine_room = checkpoint ? "e-checkpoint" : "e-rows";
  const std::string yjs_room = checkpoint ? "y-checkpoint" : "y-rows";
  double engine_total = 0;
  double cpu_total = 0;
  double yjs_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store =
        store::DocsStore::open(s.cold.dir.path() / (util::new_uuid() + ".sqlite3")).value();
    state.ResumeTiming();
    const double cpu_before = process_cpu_ms();
    auto result = s.cold.run(engine_cold_sync(store, s.room.base_url(), engine_room));
    cpu_total += process_cpu_ms() - cpu_before;
    if (result.entries != kEntries) {
      state.SkipWithError("the engine's document misses entries");
      return;
    }
    auto yjs = s.yjs->call("cold " + std::to_string(s.room.port()) + " " + yjs_room);
    if (yjs.at("entries").to_number<double>() != kEntries) {
      state.SkipWithError("the Y.Doc misses entries");
      return;
    }
    state.SetIterationTime(ms(result.elapsed) / 1000);
    engine_total += ms(result.elapsed);
    yjs_total += yjs.at("ms").to_number<double>();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["engine_ms"] = engine_total / n;
  state.counters["process_cpu_ms"] = cpu_total / n;
  state.counters["yjs_ms"] = yjs_total / n;
  state.counters["ratio"] = engine_total / yjs_total;
  state.counters["engine_bytes"] =
      static_cast<double>(checkpoint ? s.checkpoint_bytes : s.engine_row_bytes);
  state.counters["yjs_bytes"] =
      static_cast<double>(checkpoint ? s.yjs_merged_bytes : s.yjs_row_bytes);
  state.SetLabel(checkpoint ? "from the checkpoint" : "from the rows");
}
BENCHMARK(BM_ColdSync)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The bare floor: the same outbox rows inserted one transaction each into the store's table.
double sqlite_rows_per_s(const Rows& rows) {
  store::testing::TempDir dir;
  sqlite3* db = nullptr;
  if (sqlite3_open((dir.path() / "bare.sqlite3").c_str(), &db) != SQLITE_OK)
    throw std::runtime_error("sqlite open");
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
  };
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  exec(
      "CREATE TABLE chat_outbox (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT "
      "NULL, batch_id TEXT NOT NULL UNIQUE, bytes BLOB NOT NULL, needs_checkpoint INTEGER NOT "
      "NULL DEFAULT 0) STRICT");
  exec("CREATE INDEX chat_outbox_doc ON chat_outbox(doc_id,ordinal)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT OR IGNORE INTO chat_outbox(doc_id,batch_id,bytes) VALUES (?1,?2,?3)",
                     -1, &insert, nullptr);
  const auto start = Clock::now();
  for (const auto& row : rows) {
    sqlite3_bind_text(insert, 1, "relay", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, row->batch_id.data(), static_cast<int>(row->batch_id.size()),
                      SQLITE_STATIC);
    sqlite3_bind_blob(insert, 3, row->bytes.data(), static_cast<int>(row->bytes.size()),
                      SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  const auto elapsed = Clock::now() - start;
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return static_cast<double>(rows.size()) / std::chrono::duration<double>(elapsed).count();
}

void BM_Updates(benchmark::State& state) {
  auto& s = setup();
  double engine_rate = 0;
  double acked_rate = 0;
  double sqlite_rate = 0;
  double yjs_rate = 0;
  std::size_t rows_sent = 0;
  int run = 0;
  for (auto _ : state) {
    const std::string chat = "relay-" + std::to_string(run++);
    auto doc_a = schema::write_schema_version(chat).value();
    auto doc_b = std::make_shared<chat_doc::ChatDoc>();
    auto entry_a = open_synced(s.a, *s.rooms_a, chat, doc_a);
    auto entry_b = open_synced(s.b, *s.rooms_b, chat, doc_b);
    auto settled = [&](Engine& engine, chat_sync::ChatSyncRooms& rooms) {
      return engine.on([&] {
        auto room = rooms.room(chat);
        return room && room->settled();
      });
    };
    auto streaming = schema::begin_streaming_entry(*doc_a, "e1", "device-a", 1).value();
    if (!wait_until([&] {
          return settled(s.a, *s.rooms_a) && settled(s.b, *s.rooms_b) &&
                 doc_b->document().covers(doc_a->document().version());
        })) {
      state.SkipWithError("the rooms did not settle");
      return;
    }
    const std::size_t rows_before = s.room.rows(chat).size();
    std::vector<chat_doc::MessagePart> parts{
        chat_doc::MessagePart{chat_doc::MessagePart::Text{"p1", ""}}};
    auto& text = std::get<chat_doc::MessagePart::Text>(parts[0].value).text;

    const auto start = Clock::now();
    for (std::size_t i = 0; i < kUpdates; ++i) {
      text += kChunk;
      std::lock_guard lock(doc_a->write_lock());
      if (!schema::sync_streaming_parts(streaming, parts)) {
        state.SkipWithError("sync_streaming_parts failed");
        return;
      }
    }
    const auto target = doc_a->document().version();
    if (!wait_until([&] { return doc_b->document().covers(target); }, std::chrono::seconds(600))) {
      const std::string why = "B never received every update: A " +
                              s.a.on([&] { return describe(s.rooms_a->room(chat)); }) + "; B " +
                              s.b.on([&] { return describe(s.rooms_b->room(chat)); }) + "; rows " +
                              std::to_string(s.room.rows(chat).size() - rows_before);
      state.SkipWithError(why.c_str());
      return;
    }
    const auto received = Clock::now() - start;
    if (!wait_until([&] {
          return settled(s.a, *s.rooms_a) && !s.a.store->outbox_nonempty(chat).value_or(true);
        })) {
      state.SkipWithError("A's batches were never all acknowledged");
      return;
    }
    const auto acked = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(received).count());

    const auto all = s.room.rows(chat);
    const Rows sent(all.begin() + static_cast<std::ptrdiff_t>(rows_before), all.end());
    rows_sent = sent.size();
    engine_rate += kUpdates / std::chrono::duration<double>(received).count();
    acked_rate += kUpdates / std::chrono::duration<double>(acked).count();
    sqlite_rate += sqlite_rows_per_s(sent);
    auto yjs = s.yjs->call("relay " + std::to_string(s.room.port()) + " y" + chat + " " +
                           std::to_string(kUpdates));
    yjs_rate += yjs.at("perSecond").to_number<double>();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["engine_per_s"] = engine_rate / n;
  state.counters["acked_per_s"] = acked_rate / n;
  state.counters["sqlite_per_s"] = sqlite_rate / n;
  state.counters["ratio"] = engine_rate / sqlite_rate;
  state.counters["yjs_relay_per_s"] = yjs_rate / n;
  state.counters["rows"] = static_cast<double>(rows_sent);
}
BENCHMARK(BM_Updates)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleChatMemory(benchmark::State& state) {
  auto& s = setup();
  const auto entries = static_cast<std::size_t>(state.range(0));
  const std::size_t chats = entries >= kEntries ? 6 : 20;
  const Rows prefix(s.engine_rows.begin(),
                    s.engine_rows.begin() + static_cast<std::ptrdiff_t>(entries + 1));
  for (auto _ : state) {
    // Never destroyed, as the other engines: its thread runs until the process exits.
    Engine& engine = *new Engine();
    auto rooms = make_rooms(engine, s.room.base_url(), "device-b", "device-a");
    std::vector<std::string> ids;
    for (std::size_t k = 0; k < chats; ++k) {
      ids.push_back("idle-" + std::to_string(entries) + "-" + std::to_string(k));
      s.room.preload(ids.back(), prefix);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t before = resident_bytes();
    std::vector<dochost::OpenChatDocPtr> open;
    for (const auto& id : ids) {
      open.push_back(open_synced(engine, *rooms, id, std::make_shared<chat_doc::ChatDoc>()));
    }
    const bool idle = wait_until([&] {
      return engine.on([&] {
        for (const auto& e : open) {
          auto room = rooms->room(e->chat_id);
          if (!room || !room->settled() || e->doc->messages().size() != entries) return false;
        }
        return true;
      });
    });
    if (!idle) {
      std::string why = "the chats never became synced and idle:";
      engine.on([&] {
        for (const auto& e : open) {
          why += " [" + describe(rooms->room(e->chat_id)) +
                 " entries=" + std::to_string(e->doc->messages().size()) + "]";
        }
      });
      state.SkipWithError(why.c_str());
      return;
    }
    // Past the snapshot worker's save window, so each chat's snapshot has been saved.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::uint64_t after = resident_bytes();
    const double per_chat = static_cast<double>(after - before) / static_cast<double>(chats);
    auto yjs = s.yjs->call("memory " + std::to_string(entries) + " " + std::to_string(chats));
    // The Y.Doc's figure is its heap growth: node's resident size moves in the heap's large
    // steps (a heap grown by earlier work takes 500-entry docs without growing).
    const double per_doc = yjs.at("heapBytesPerDoc").to_number<double>();
    state.counters["engine_mib_per_chat"] = per_chat / (1 << 20);
    state.counters["yjs_mib_per_doc"] = per_doc / (1 << 20);
    state.counters["yjs_rss_mib_per_doc"] = yjs.at("bytesPerDoc").to_number<double>() / (1 << 20);
    state.counters["ratio"] = per_chat / per_doc;
    state.counters["chats"] = static_cast<double>(chats);

    engine.run(rooms->stop());
    open.clear();
    engine.tasks.close();
    engine.run(engine.tasks.wait_for(std::chrono::seconds(5)));
  }
}
BENCHMARK(BM_IdleChatMemory)->Arg(500)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

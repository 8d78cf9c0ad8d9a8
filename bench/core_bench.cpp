// The engine core under the registry load the application puts on it, measured on the real
// engine process over loopback WebSockets:
// - Mutate createChat calls per second, one at a time and with 64 in flight, beside the anchor:
//   bare SQLite commits (WAL, synchronous FULL) of one small row each, in the same folder, and
//   the floor of any server that acknowledges a flushed append over loopback TCP; and
//   createChat and that floor in alternating turns of one run, which meet the disk alike;
// - 10 and 100 WatchChats subscribers over 1,000 chats while one chat's title changes 100 times
//   per second: the engine's CPU (cores, from /proc), the growth of its resident memory, and,
//   for each change, the delay from sending its Mutate to the item that shows it at the last
//   subscriber (p50, p99, max).
//
// The engine is the executable of the same build (app/rovedizi-engine); the subscribers read on
// four threads of their own, so their reading is not the engine's cost.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "app/testing/child.h"
#include "bench/bare_ws.h"
#include "bench/engine_process.h"
#include "bench/run_on.h"

namespace {

namespace asio = boost::asio;
using namespace rovedizi;
using Clock = std::chrono::steady_clock;

constexpr int kChats = 1000;
constexpr int kChangesPerSecond = 100;
constexpr int kChanges = 1000;
constexpr int kReaderThreads = 4;
// Subscribers open their connections in waves of this many: the engine closes the oldest
// unfinished handshake past 64 at once, as it would for any local process.
constexpr int kConnectWave = 16;
// How long the subscribers of one wave may take to open and read their first item.
constexpr auto kWaveLimit = std::chrono::seconds(60);
// The probe chat sorts first, so its title stands near the start of every item.
constexpr std::string_view kProbe = "000-probe";

// Clock ticks the process has spent on the CPU, user and system.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The process's resident memory in KiB: all of it, or one part of it ("RssAnon:", the heap
// and stacks; "RssFile:", the executable's and libraries' pages).
double rss_kib(pid_t pid, std::string_view field = "VmRSS:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::atof(line.c_str() + field.size());
  }
  return 0;
}

// Waits until the engine has used under 20 ms of CPU in each of three half seconds in a row,
// 30 s at most.
void wait_quiet(pid_t pid) {
  double cpu = cpu_seconds(pid);
  for (int quiet = 0, i = 0; quiet < 3 && i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = cpu_seconds(pid);
    quiet = now - cpu < 0.02 ? quiet + 1 : 0;
    cpu = now;
  }
}

struct Engine {
  app::testing::TempDir dir;
  // The data folder: the engine's own under `dir`, or one an earlier engine left.
  std::filesystem::path data;
  std::uint16_t port = bench::free_port();
  std::unique_ptr<app::testing::Child> child;
  std::string token;

  explicit Engine(std::optional<std::filesystem::path> data_dir = std::nullopt)
      : data(data_dir.value_or(dir / "data")) {
    child = std::make_unique<app::testing::Child>(
        std::vector<std::string>{bench::engine_executable()},
        app::testing::environment_with({{"ROVEDIZI_DATA_DIR", data.string()},
                                        {"VEDADERI_ZEV_IROD", std::to_string(port)},
                                        {"SPDLOG_LEVEL", "warn"},
                                        {"ROVEDIZI_ADAPTER_PREWARM", "0"}}),
        dir.path(), false);
    // The token is written whole before the server listens; a listening port means both.
    if (!app::testing::eventually([&] { return bench::accepts(port); }, std::chrono::seconds(30))) {
      throw std::runtime_error("the engine did not start");
    }
    token = app::testing::read_file(data / "ipc-token");
    while (!token.empty() && token.back() == '\n') token.pop_back();
    // The start-up work that follows the listen (the login shell's environment, the agent
    // programs' checks) is not what is measured: wait until the engine is quiet.
    wait_quiet(child->pid());
  }
  ~Engine() {
    child->signal(SIGTERM);
    child->wait_exit(std::chrono::seconds(20));
  }
  std::string device_id() const {
    auto id = app::testing::read_file(data / "device-id");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
};

// Runs `task` on a fresh context until it ends.
void run(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// The name of the n-th chat the benchmarks create.
std::string chat_name(int n) {
  char name[16];
  std::snprintf(name, sizeof name, "c%05d", n);
  return name;
}

std::string create_frame(int id, std::string_view chat, const std::string& device) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"method":"Mutate","params":{"op":"createChat","chatId":")" + std::string(chat) +
         R"(","deviceId":")" + device + R"("}})";
}

asio::awaitable<void> create_chats(std::uint16_t port, std::string token, std::string device,
                                   int first, int count, std::size_t in_flight, double* rate) {
  auto client = co_await bench::RawClient::connect(port, token);
  const auto start = Clock::now();
  // Pipelined: the replies come back in order of their ids, one per call.
  std::size_t sent = 0;
  std::size_t received = 0;
  while (received < static_cast<std::size_t>(count)) {
    while (sent < static_cast<std::size_t>(count) && sent - received < in_flight) {
      // Named before it is awaited: g++ 12 may destroy a temporary of a co_await twice.
      const std::string frame = create_frame(static_cast<int>(sent) + 1,
                                             chat_name(first + static_cast<int>(sent)), device);
      co_await client->write(frame);
      ++sent;
    }
    co_await client->read();
    ++received;
  }
  *rate = count / std::chrono::duration<double>(Clock::now() - start).count();
}

// Calls one after another as the floor's client makes them: a blocking WebSocket on a plain
// socket, each call written once the last reply is read, the frames made before the clock
// starts. Calls per second.
double create_chats_one_at_a_time(std::uint16_t port, const std::string& token,
                                  const std::string& device, int first, int count) {
  namespace websocket = boost::beast::websocket;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> socket(io);
  socket.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  socket.next_layer().set_option(asio::ip::tcp::no_delay(true));
  socket.set_option(websocket::stream_base::decorator([&token](websocket::request_type& request) {
    request.set(boost::beast::http::field::authorization, "bearer " + token);
  }));
  socket.handshake("127.0.0.1:" + std::to_string(port), "/");
  socket.text(true);
  std::vector<std::string> frames;
  for (int i = 0; i < count; ++i)
    frames.push_back(create_frame(i + 1, chat_name(first + i), device));
  boost::beast::flat_buffer reply;
  const auto start = Clock::now();
  for (const auto& frame : frames) {
    socket.write(asio::buffer(frame));
    reply.clear();
    socket.read(reply);
    // A refused call answers as fast as a stored one: each reply must be an "ok".
    const std::string_view text(static_cast<const char*>(reply.cdata().data()), reply.size());
    if (text.find(R"("ok":{"ok":true})") == std::string_view::npos)
      throw std::runtime_error("createChat failed: " + std::string(text));
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// Args: calls in flight, chats the engine holds before the timed calls (created first, 64 in
// flight): a change should cost what changed, not what exists.
void CreateChatCalls(benchmark::State& state) {
  const std::size_t in_flight = static_cast<std::size_t>(state.range(0));
  const int existing = static_cast<int>(state.range(1));
  Engine engine;
  double rate = 0;
  if (existing > 0) {
    run(create_chats(engine.port, engine.token, engine.device_id(), 0, existing, 64, &rate));
  }
  double engine_cpu = 0;
  for (auto _ : state) {
    const double cpu_start = cpu_seconds(engine.child->pid());
    if (in_flight == 1) {
      rate =
          create_chats_one_at_a_time(engine.port, engine.token, engine.device_id(), existing, 500);
    } else {
      run(create_chats(engine.port, engine.token, engine.device_id(), existing, 500, in_flight,
                       &rate));
    }
    engine_cpu = cpu_seconds(engine.child->pid()) - cpu_start;
  }
  state.counters["create_chat_per_s"] = rate;
  state.counters["existing_chats"] = existing;
  // The engine's CPU per call (all its threads), which the disk's pace does not move.
  state.counters["engine_cpu_us_per_call"] = engine_cpu / 500 * 1e6;
}
BENCHMARK(CreateChatCalls)
    ->Args({1, 0})
    ->Args({64, 0})
    ->Args({1, 100})
    ->Args({1, 1'000})
    ->Args({1, 10'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The anchor of CreateChatCalls: one committed transaction per call on a database in a
// temporary folder of the same file system, WAL with synchronous FULL, each inserting one row
// about the size of a created chat's record.
void BareSqliteCommits(benchmark::State& state) {
  app::testing::TempDir dir;
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "bare.sqlite3").string().c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("sqlite3_open failed");
    return;
  }
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
               "CREATE TABLE rows (id INTEGER PRIMARY KEY, body BLOB NOT NULL);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO rows (body) VALUES (?1)", -1, &insert, nullptr);
  const std::string body(400, 'x');
  constexpr int kCommits = 500;
  double rate = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kCommits; ++i) {
      sqlite3_bind_blob(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(insert);
    }
    rate = kCommits / std::chrono::duration<double>(Clock::now() - start).count();
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.counters["commits_per_s"] = rate;
}
BENCHMARK(BareSqliteCommits)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The least any server does for one acknowledged durable call over loopback while its network
// thread never waits on the disk: the client sends a small message over TCP, the server's
// network thread hands it to a pool thread that appends a record and flushes it with
// fdatasync, and the network thread answers once the flush is done. No WebSocket, JSON or
// state: what CreateChatCalls pays beyond this is the engine's own work. The record is written
// as the engine's write log writes its records: into space laid out ahead (zeros written and
// flushed 256 KiB at a time), so a flush commits no new file size, with one pwrite and one
// fdatasync a call; a record past the laid-out space carries the next stretch of zeros with it.
class FloorServer {
 public:
  FloorServer()
      : fd_(::open((dir_ / "floor.log").string().c_str(), O_CREAT | O_WRONLY, 0600)),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    if (fd_ < 0) throw std::runtime_error("open failed");
    asio::co_spawn(io_, serve(), asio::detached);
    server_ = std::thread([this] { io_.run(); });
    client_.connect(acceptor_.local_endpoint());
    client_.set_option(asio::ip::tcp::no_delay(true));
  }
  ~FloorServer() {
    client_.close();
    io_.stop();
    server_.join();
    pool_.join();
    ::close(fd_);
  }
  // `calls` acknowledged appends one after another; calls per second.
  double calls(int calls) {
    char reply[2];
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      asio::write(client_, asio::buffer("call", 4));
      asio::read(client_, asio::buffer(reply));
    }
    return calls / std::chrono::duration<double>(Clock::now() - start).count();
  }
  bool failed() const { return failed_; }

 private:
  asio::awaitable<void> serve() {
    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
    socket.set_option(asio::ip::tcp::no_delay(true));
    char buffer[256];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // The append runs on the pool thread, and the coroutine goes on on the network thread
      // once it is done. (Awaiting a post to the pool would resume it at once on the network
      // thread, which would then wait on the disk itself.)
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [this](auto handler) {
            asio::post(pool_, [this, handler = std::move(handler)]() mutable {
              if (!append()) failed_ = true;
              asio::post(io_, std::move(handler));
            });
          },
          asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer("ok", 2), asio::use_awaitable);
    }
  }

  // On the pool thread: the record at the end of what was written, and its flush.
  bool append() {
    const std::uint64_t end = size_ + record_.size();
    std::string_view bytes = record_;
    std::string grown;
    if (end > laid_out_) {
      grown = record_;
      grown.resize((end / kSpaceChunk + 1) * kSpaceChunk - size_, '\0');
      bytes = grown;
    }
    if (::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_)) !=
            static_cast<ssize_t>(bytes.size()) ||
        ::fdatasync(fd_) != 0)
      return false;
    size_ = end;
    laid_out_ = std::max(laid_out_, size_ + (bytes.size() - record_.size()));
    return true;
  }

  static constexpr std::uint64_t kSpaceChunk = 256 * 1024;
  app::testing::TempDir dir_;
  int fd_;
  const std::string record_ = std::string(550, 'x');
  // Pool thread only: the bytes written, and the end of the space laid out after them.
  std::uint64_t size_ = 0;
  std::uint64_t laid_out_ = 0;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> failed_{false};
  std::thread server_;
  asio::io_context client_io_;
  asio::ip::tcp::socket client_{client_io_};
};

// The floor's server, or none when it could not start (the benchmark is then skipped).
std::unique_ptr<FloorServer> start_floor(benchmark::State& state) {
  try {
    return std::make_unique<FloorServer>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

void DurableRoundTripFloor(benchmark::State& state) {
  auto floor = start_floor(state);
  if (!floor) return;
  double rate = 0;
  for (auto _ : state) rate = floor->calls(500);
  if (floor->failed()) state.SkipWithError("append failed");
  state.counters["calls_per_s"] = rate;
}
BENCHMARK(DurableRoundTripFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// createChat at 1,000 chats and the floor in turns of 50 calls each, so that both meet the
// disk in the same moments: this machine's flushes drift by more than the gap between the two
// from one run to the next. `ratio_median` is the median over the ten turns of the engine's
// rate over the floor's in the same turn (the engine first, then the floor); `ratio_all` is
// their rates over all 500 calls each.
void CreateChatBesideFloor(benchmark::State& state) {
  constexpr int kTurns = 10;
  constexpr int kCallsPerTurn = 50;
  Engine engine;
  auto floor = start_floor(state);
  if (!floor) return;
  double rate = 0;
  run(create_chats(engine.port, engine.token, engine.device_id(), 0, kChats, 64, &rate));
  std::vector<double> ratios;
  double engine_seconds = 0;
  double floor_seconds = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      const double engine_rate =
          create_chats_one_at_a_time(engine.port, engine.token, engine.device_id(),
                                     kChats + turn * kCallsPerTurn, kCallsPerTurn);
      const double floor_rate = floor->calls(kCallsPerTurn);
      ratios.push_back(engine_rate / floor_rate);
      engine_seconds += kCallsPerTurn / engine_rate;
      floor_seconds += kCallsPerTurn / floor_rate;
    }
  }
  if (floor->failed()) state.SkipWithError("append failed");
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = (ratios[kTurns / 2 - 1] + ratios[kTurns / 2]) / 2;
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
  state.counters["ratio_all"] = floor_seconds / engine_seconds;
  state.counters["create_chat_per_s"] = kTurns * kCallsPerTurn / engine_seconds;
  state.counters["floor_calls_per_s"] = kTurns * kCallsPerTurn / floor_seconds;
}
BENCHMARK(CreateChatBesideFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where each subscriber first saw each change.
struct Sightings {
  explicit Sightings(int subscribers)
      : first_seen(subscribers, std::vector<Clock::time_point>(kChanges + 1)),
        latest(subscribers, 0) {}
  std::vector<std::vector<Clock::time_point>> first_seen;  // [subscriber][change]
  std::vector<int> latest;                                 // per subscriber, its own thread
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};  // subscribers that ended before the run did
  std::atomic<long> items{0};
};

// The change number of the probe's title "r<NNNNNN>" in an item, or 0.
int change_in(std::string_view item) {
  const auto at = item.substr(0, 600).find(R"("title":"r)");
  if (at == std::string_view::npos) return 0;
  return std::atoi(std::string(item.substr(at + 10, 6)).c_str());
}

asio::awaitable<void> subscribe(std::uint16_t port, std::string token, int index,
                                Sightings* sightings, std::atomic<bool>* done) {
  // Each awaitable is named before it is awaited: g++ 12 may destroy a temporary of a co_await
  // twice when the operation throws (a read on a closed connection).
  auto connecting = bench::RawClient::connect(port, token, 4 * 1024 * 1024);
  auto client = co_await std::move(connecting);
  auto writing = client->write(R"({"id":1,"method":"WatchChats"})");
  co_await std::move(writing);
  auto first = client->read();
  co_await std::move(first);
  ++sightings->ready;
  while (!done->load()) {
    auto reading = client->read();
    auto item = co_await std::move(reading);
    ++sightings->items;
    const int change = change_in(item);
    const auto now = Clock::now();
    auto& latest = sightings->latest[index];
    for (int k = latest + 1; k <= change && k <= kChanges; ++k)
      sightings->first_seen[index][k] = now;
    latest = std::max(latest, change);
  }
}

// Sends one renameChat of the probe every 1/kChangesPerSecond seconds, stamping each send.
asio::awaitable<void> send_changes(bench::RawClient* client, std::vector<Clock::time_point>* sent) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  for (int k = 1; k <= kChanges; ++k) {
    if (k % 100 == 0) std::fprintf(stderr, "change %d\n", k);
    timer.expires_at(start + std::chrono::microseconds(1'000'000 / kChangesPerSecond) * (k - 1));
    co_await timer.async_wait(asio::use_awaitable);
    char title[8];
    std::snprintf(title, sizeof title, "r%06d", k);
    (*sent)[k] = Clock::now();
    const std::string frame = R"({"id":)" + std::to_string(k) +
                              R"(,"method":"Mutate","params":{"op":"renameChat","chatId":")" +
                              std::string(kProbe) + R"(","title":")" + title + R"("}})";
    co_await client->write(frame);
  }
}

// Reads the replies beside the writes so that the engine never waits on this connection.
asio::awaitable<void> read_replies(bench::RawClient* client, int* failed) {
  for (int k = 1; k <= kChanges; ++k) {
    auto reply = co_await client->read();
    if (reply.find(R"("ok")") == std::string_view::npos) ++*failed;
  }
}

asio::awaitable<void> drive_changes(std::uint16_t port, std::string token,
                                    std::vector<Clock::time_point>* sent, int* failed) {
  auto client = co_await bench::RawClient::connect(port, token);
  std::fprintf(stderr, "driver connected\n");
  auto executor = co_await asio::this_coro::executor;
  // The reader ends before the client goes: it never outlives the connection it reads.
  bool replies_done = false;
  asio::co_spawn(executor, read_replies(client.get(), failed),
                 [&replies_done](std::exception_ptr) { replies_done = true; });
  co_await send_changes(client.get(), sent);
  asio::steady_timer timer(executor);
  while (!replies_done) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  timer.expires_after(std::chrono::seconds(1));
  co_await timer.async_wait(asio::use_awaitable);
}

void WatchChatsFanOut(benchmark::State& state) {
  const int kSubscribers = static_cast<int>(state.range(0));
  std::signal(SIGPIPE, SIG_IGN);
  Engine engine;
  double ignored = 0;
  run(create_chats(engine.port, engine.token, engine.device_id(), 0, kChats - 1, 64, &ignored));
  run([](std::uint16_t port, std::string token, std::string device) -> asio::awaitable<void> {
    auto client = co_await bench::RawClient::connect(port, token);
    const std::string frame = create_frame(1, kProbe, device);
    co_await client->write(frame);
    co_await client->read();
  }(engine.port, engine.token, engine.device_id()));

  std::fprintf(stderr, "chats created\n");
  Sightings sightings(kSubscribers);
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaderThreads; ++t) contexts.push_back(std::make_unique<asio::io_context>());
  // The reader threads run until the engine has gone, spawned work or not.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  for (auto& context : contexts) {
    keep.push_back(asio::make_work_guard(*context));
    readers.emplace_back([&context] { context->run(); });
  }
  // The readers stop before the engine does: their contexts stop with every subscriber
  // suspended in its read, and dropping them closes the connections. (Stopping the engine first
  // failed every pending read at once.)
  auto end_readers = [&] {
    done = true;
    keep.clear();
    for (auto& context : contexts) context->stop();
    for (auto& reader : readers) reader.join();
    readers.clear();
    contexts.clear();
  };
  for (int wave = 0; wave < kSubscribers; wave += kConnectWave) {
    const int wave_end = std::min(kSubscribers, wave + kConnectWave);
    for (int s = wave; s < wave_end; ++s) {
      asio::co_spawn(*contexts[s % kReaderThreads],
                     subscribe(engine.port, engine.token, s, &sightings, &done),
                     [&done, &sightings, s](std::exception_ptr e) {
                       if (!e || done) return;
                       ++sightings.failed;
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& error) {
                         std::fprintf(stderr, "subscriber %d ended: %s\n", s, error.what());
                       }
                     });
    }
    const auto limit = Clock::now() + kWaveLimit;
    while (sightings.ready.load() < wave_end && sightings.failed.load() == 0 &&
           Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (sightings.ready.load() < wave_end) {
      end_readers();
      state.SkipWithError("a subscriber did not start");
      return;
    }
  }

  std::fprintf(stderr, "subscribers ready\n");
  std::vector<Clock::time_point> sent(kChanges + 1);
  double cpu = 0;
  double wall = 0;
  int failed = 0;
  const double rss_start = rss_kib(engine.child->pid());
  double rss_end = rss_start;
  for (auto _ : state) {
    const double cpu_start = cpu_seconds(engine.child->pid());
    const auto wall_start = Clock::now();
    run(drive_changes(engine.port, engine.token, &sent, &failed));
    cpu = cpu_seconds(engine.child->pid()) - cpu_start;
    wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    rss_end = rss_kib(engine.child->pid());
  }
  end_readers();

  std::vector<double> delays;
  int missing = 0;
  for (int k = 1; k <= kChanges; ++k) {
    Clock::time_point last{};
    bool seen_by_all = true;
    for (int s = 0; s < kSubscribers; ++s) {
      const auto at = sightings.first_seen[s][k];
      if (at == Clock::time_point{}) seen_by_all = false;
      last = std::max(last, at);
    }
    if (!seen_by_all) {
      ++missing;
      continue;
    }
    delays.push_back(std::chrono::duration<double, std::milli>(last - sent[k]).count());
  }
  std::sort(delays.begin(), delays.end());
  auto pct = [&](double p) {
    return delays.empty() ? -1.0 : delays[static_cast<std::size_t>(p * (delays.size() - 1))];
  };
  state.counters["engine_cores"] = cpu / wall;
  state.counters["rss_growth_kib"] = rss_end - rss_start;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = delays.empty() ? -1.0 : delays.back();
  state.counters["changes_missed"] = missing;
  state.counters["mutates_refused"] = failed;
  state.counters["subscribers_lost"] = sightings.failed.load();
  state.counters["items_per_subscriber_s"] =
      static_cast<double>(sightings.items.load()) / kSubscribers / wall;
}
BENCHMARK(WatchChatsFanOut)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Idle memory and CPU. IdleChats: 1,000 chats created, then nothing: the engine's resident
// memory right after, after a 30 s wait and at the end of a longer idle window (the argument,
// in seconds: ROVEDIZI_BENCH_IDLE_WINDOW_S, 60 unless set; 300 for the "flat" check), and its
// CPU share over that window. WorkThenIdle: 300 chats on the mock agent, each with 40 queued
// messages; once every turn has ended and the engine is quiet, its resident memory, then again
// after every chat's transcript was viewed once (WatchDocMessages opened, its first item read,
// closed), beside an engine restarted on the same data folder (the anchor).

// How long a measured idle wait lasts before its RSS is read.
constexpr auto kIdleSettle = std::chrono::seconds(30);
// The work's chats and the messages queued on each.
constexpr int kWorkChats = 300;
constexpr int kWorkTurns = 40;
// Connections the messages are queued on, and the calls each keeps in flight.
constexpr int kQueueConnections = 8;
constexpr std::size_t kQueueInFlight = 16;
// The longest the queued turns may take to end before the benchmark gives up.
constexpr auto kWorkLimit = std::chrono::seconds(900);

int idle_window_seconds() {
  const char* given = std::getenv("ROVEDIZI_BENCH_IDLE_WINDOW_S");
  const int seconds = given != nullptr ? std::atoi(given) : 0;
  return seconds > 0 ? seconds : 60;
}

// The replies read on a pipelined connection: a message may hold several lines.
std::size_t reply_lines(std::string_view message, std::size_t* refused) {
  std::size_t n = 0;
  for (auto line : bench::frame_lines(message)) {
    ++n;
    if (line.find(R"("err")") != std::string_view::npos) ++*refused;
  }
  return n;
}

// Sends `frames` on one connection, `kQueueInFlight` ahead of the replies; the number refused.
asio::awaitable<std::size_t> send_pipelined(std::uint16_t port, std::string token,
                                            std::vector<std::string> frames) {
  auto connecting = bench::RawClient::connect(port, token);
  auto client = co_await std::move(connecting);
  std::size_t sent = 0, received = 0, refused = 0;
  while (received < frames.size()) {
    while (sent < frames.size() && sent - received < kQueueInFlight) {
      auto writing = client->write(frames[sent]);
      co_await std::move(writing);
      ++sent;
    }
    auto reading = client->read();
    auto message = co_await std::move(reading);
    received += reply_lines(message, &refused);
  }
  co_return refused;
}

std::string work_chat(int c) {
  char name[16];
  std::snprintf(name, sizeof name, "w%04d", c);
  return name;
}

// Creates the work's chats on the mock agent and queues every message, message m of every chat
// before message m + 1 of any; the number of calls refused.
std::size_t queue_work(const Engine& engine) {
  std::vector<std::vector<std::string>> frames(kQueueConnections);
  int id = 0;
  for (int c = 0; c < kWorkChats; ++c) {
    frames[c % kQueueConnections].push_back(
        R"({"id":)" + std::to_string(++id) +
        R"(,"method":"Mutate","params":{"op":"createChat","chatId":")" + work_chat(c) +
        R"(","deviceId":")" + engine.device_id() +
        R"(","config":{"harness":"mock","sandbox":"workspace-write"}}})");
  }
  asio::io_context io;
  std::size_t refused = 0;
  for (auto& batch : frames) {
    refused += bench::run_on(io, send_pipelined(engine.port, engine.token, std::move(batch)),
                             std::chrono::seconds(120));
  }
  frames.assign(kQueueConnections, {});
  for (int m = 0; m < kWorkTurns; ++m) {
    for (int c = 0; c < kWorkChats; ++c) {
      frames[c % kQueueConnections].push_back(
          R"({"id":)" + std::to_string(++id) + R"(,"method":"QueueMessage","params":{"chatId":")" +
          work_chat(c) + R"(","text":"turn )" + std::to_string(m) + R"("}})");
    }
  }
  // The connections run at once, each its own task on one context, within one limit.
  auto all = [](std::uint16_t port, std::string token,
                std::vector<std::vector<std::string>> frames) -> asio::awaitable<std::size_t> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::future<std::size_t>> pending;
    for (auto& batch : frames)
      pending.push_back(asio::co_spawn(executor, send_pipelined(port, token, std::move(batch)),
                                       asio::use_future));
    asio::steady_timer timer(executor);
    std::size_t refused = 0;
    for (auto& f : pending) {
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
      }
      refused += f.get();
    }
    co_return refused;
  };
  refused += bench::run_on(io, all(engine.port, engine.token, std::move(frames)),
                           std::chrono::seconds(600));
  return refused;
}

// The session rows' status words by chat id, from the first WatchSessions item.
std::map<std::string, std::string> session_statuses(const Engine& engine) {
  asio::io_context io;
  auto item =
      bench::run_on(io, bench::first_item_async(engine.port, engine.token, "WatchSessions", "{}"),
                    std::chrono::seconds(60));
  std::map<std::string, std::string> out;
  auto take = [&](const boost::json::array& rows) {
    for (const auto& row : rows) {
      const auto* object = row.if_object();
      if (object == nullptr) continue;
      const auto* chat = object->if_contains("chatId");
      const auto* status = object->if_contains("status");
      if (chat && chat->is_string() && status && status->is_string())
        out[std::string(chat->as_string())] = std::string(status->as_string());
    }
  };
  if (const auto* rows = item.if_array()) take(*rows);
  if (const auto* object = item.if_object()) {
    for (const auto& [key, value] : *object)
      if (value.is_array()) take(value.as_array());
  }
  return out;
}

// Whether every work chat's session row has been idle in three polls in a row, 2 s apart,
// within `kWorkLimit`.
bool wait_work_idle(const Engine& engine) {
  const auto limit = Clock::now() + kWorkLimit;
  int idle_polls = 0;
  while (idle_polls < 3 && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto rows = session_statuses(engine);
    int idle = 0;
    for (int c = 0; c < kWorkChats; ++c) {
      auto it = rows.find(work_chat(c));
      if (it != rows.end() && it->second == "idle") ++idle;
    }
    idle_polls = idle == kWorkChats ? idle_polls + 1 : 0;
  }
  return idle_polls == 3;
}

struct Viewed {
  std::size_t user_entries = 0;
  // Chats whose transcript holds fewer user entries than the messages queued to them, and the
  // messages still in those chats' queues.
  std::size_t short_chats = 0;
  std::size_t queued_left = 0;
};

// Opens each work chat's transcript once, reads its first item and closes it; the user entries
// those items held. A chat short of its messages has its queue read too, and is named.
Viewed view_every_chat(const Engine& engine) {
  asio::io_context io;
  Viewed out;
  for (int c = 0; c < kWorkChats; ++c) {
    const std::string params = R"({"chatId":")" + work_chat(c) + R"("})";
    auto item = bench::run_on(
        io, bench::first_item_async(engine.port, engine.token, "WatchDocMessages", params),
        std::chrono::seconds(60));
    const auto* object = item.if_object();
    const auto* reset = object ? object->if_contains("reset") : nullptr;
    std::size_t users = 0;
    if (reset != nullptr && reset->is_array()) {
      for (const auto& entry : reset->as_array()) {
        const auto* e = entry.if_object();
        const auto* role = e ? e->if_contains("role") : nullptr;
        if (role && *role == "user") ++users;
      }
    }
    out.user_entries += users;
    if (users >= static_cast<std::size_t>(kWorkTurns)) continue;
    ++out.short_chats;
    auto queue =
        bench::run_on(io, bench::first_item_async(engine.port, engine.token, "WatchQueue", params),
                      std::chrono::seconds(60));
    const auto* queue_object = queue.if_object();
    const auto* items = queue_object ? queue_object->if_contains("items") : nullptr;
    const std::size_t queued = items && items->is_array() ? items->as_array().size() : 0;
    out.queued_left += queued;
    std::fprintf(stderr, "%s: %zu user entries, %zu queued\n", work_chat(c).c_str(), users, queued);
  }
  return out;
}

// The idle resident memory (all, and the heap's part) once the engine is quiet and
// `kIdleSettle` has passed.
struct Resident {
  double rss_kib = 0;
  double anon_kib = 0;
};
Resident settled_resident(const Engine& engine, const char* phase) {
  wait_quiet(engine.child->pid());
  std::fprintf(stderr, "%s: quiet, pid %d\n", phase, static_cast<int>(engine.child->pid()));
  std::this_thread::sleep_for(kIdleSettle);
  return {rss_kib(engine.child->pid()), rss_kib(engine.child->pid(), "RssAnon:")};
}

void IdleChats(benchmark::State& state) {
  const auto window = std::chrono::seconds(state.range(0));
  Engine engine;
  double rate = 0;
  for (auto _ : state) {
    asio::io_context io;
    bench::run_on(io,
                  create_chats(engine.port, engine.token, engine.device_id(), 0, kChats, 64, &rate),
                  std::chrono::seconds(300));
    const pid_t pid = engine.child->pid();
    const double created = rss_kib(pid);
    std::fprintf(stderr, "chats created, pid %d\n", static_cast<int>(pid));
    std::this_thread::sleep_for(kIdleSettle);
    const double waited = rss_kib(pid);
    const double cpu_start = cpu_seconds(pid);
    const auto wall_start = Clock::now();
    double low = waited, high = waited;
    while (Clock::now() - wall_start < window) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const double now = rss_kib(pid);
      low = std::min(low, now);
      high = std::max(high, now);
    }
    const double cpu = cpu_seconds(pid) - cpu_start;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    const double end = rss_kib(pid);
    state.counters["anon_window_end_mib"] = rss_kib(pid, "RssAnon:") / 1024;
    state.counters["file_window_end_mib"] = rss_kib(pid, "RssFile:") / 1024;
    state.counters["rss_created_mib"] = created / 1024;
    state.counters["rss_after_30s_mib"] = waited / 1024;
    state.counters["rss_window_end_mib"] = end / 1024;
    state.counters["rss_window_growth_kib"] = end - waited;
    state.counters["rss_window_range_kib"] = high - low;
    state.counters["idle_core_pct"] = 100 * cpu / wall;
  }
}
BENCHMARK(IdleChats)
    ->Arg(idle_window_seconds())
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void WorkThenIdle(benchmark::State& state) {
  app::testing::TempDir kept;
  const auto data = kept / "data";
  for (auto _ : state) {
    Resident worked, viewed, restarted;
    std::size_t refused = 0;
    Viewed seen;
    bool idle = false;
    {
      Engine engine(data);
      const auto start = Clock::now();
      refused = queue_work(engine);
      std::fprintf(stderr, "work queued\n");
      idle = wait_work_idle(engine);
      state.counters["work_s"] = std::chrono::duration<double>(Clock::now() - start).count();
      worked = settled_resident(engine, "worked");
      seen = view_every_chat(engine);
      viewed = settled_resident(engine, "viewed");
    }
    {
      Engine engine(data);
      restarted = settled_resident(engine, "restarted");
    }
    if (!idle) state.SkipWithError("the queued turns did not all end in time");
    state.counters["rss_worked_mib"] = worked.rss_kib / 1024;
    state.counters["rss_viewed_mib"] = viewed.rss_kib / 1024;
    state.counters["rss_restarted_mib"] = restarted.rss_kib / 1024;
    state.counters["anon_worked_mib"] = worked.anon_kib / 1024;
    state.counters["anon_viewed_mib"] = viewed.anon_kib / 1024;
    state.counters["anon_restarted_mib"] = restarted.anon_kib / 1024;
    state.counters["worked_vs_restart"] = worked.rss_kib / restarted.rss_kib;
    state.counters["viewed_vs_restart"] = viewed.rss_kib / restarted.rss_kib;
    state.counters["calls_refused"] = static_cast<double>(refused);
    state.counters["user_entries_seen"] = static_cast<double>(seen.user_entries);
    state.counters["chats_short"] = static_cast<double>(seen.short_chats);
    state.counters["queued_left"] = static_cast<double>(seen.queued_left);
  }
}
BENCHMARK(WorkThenIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

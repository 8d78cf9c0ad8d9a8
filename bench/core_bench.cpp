// The engine core under the registry load the application puts on it, measured on the real
// engine process over loopback WebSockets:
// - Mutate createChat calls per second, one at a time and with 64 in flight, beside the anchor:
//   bare SQLite commits (WAL, synchronous FULL) of one small row each, in the same folder, and
//   the floor of any server that acknowledges a flushed append over loopback TCP;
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
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "app/testing/child.h"
#include "bench/bare_ws.h"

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

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

bool accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// The engine executable of this build: app/rovedizi-engine beside the bench folder.
std::string engine_executable() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "app" /
          "rovedizi-engine")
      .string();
}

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

// The process's resident memory in KiB.
double rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6);
  }
  return 0;
}

struct Engine {
  app::testing::TempDir dir;
  std::uint16_t port = free_port();
  std::unique_ptr<app::testing::Child> child;
  std::string token;

  Engine() {
    child = std::make_unique<app::testing::Child>(
        std::vector<std::string>{engine_executable()},
        app::testing::environment_with({{"ROVEDIZI_DATA_DIR", (dir / "data").string()},
                                        {"VEDADERI_ZEV_IROD", std::to_string(port)},
                                        {"SPDLOG_LEVEL", "warn"},
                                        {"ROVEDIZI_ADAPTER_PREWARM", "0"}}),
        dir.path(), false);
    // The token is written whole before the server listens; a listening port means both.
    if (!app::testing::eventually([&] { return accepts(port); }, std::chrono::seconds(30))) {
      throw std::runtime_error("the engine did not start");
    }
    token = app::testing::read_file(dir / "data" / "ipc-token");
    while (!token.empty() && token.back() == '\n') token.pop_back();
    // The start-up work that follows the listen (the login shell's environment, the agent
    // programs' checks) is not what is measured: wait until the engine is quiet.
    double cpu = cpu_seconds(child->pid());
    for (int quiet = 0, i = 0; quiet < 3 && i < 60; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const double now = cpu_seconds(child->pid());
      quiet = now - cpu < 0.02 ? quiet + 1 : 0;
      cpu = now;
    }
  }
  ~Engine() {
    child->signal(SIGTERM);
    child->wait_exit(std::chrono::seconds(20));
  }
  std::string device_id() const {
    auto id = app::testing::read_file(dir / "data" / "device-id");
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
      char name[16];
      std::snprintf(name, sizeof name, "c%05d", first + static_cast<int>(sent));
      // Named before it is awaited: g++ 12 may destroy a temporary of a co_await twice.
      const std::string frame = create_frame(static_cast<int>(sent) + 1, name, device);
      co_await client->write(frame);
      ++sent;
    }
    co_await client->read();
    ++received;
  }
  *rate = count / std::chrono::duration<double>(Clock::now() - start).count();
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
  for (auto _ : state) {
    run(create_chats(engine.port, engine.token, engine.device_id(), existing, 500, in_flight,
                     &rate));
  }
  state.counters["create_chat_per_s"] = rate;
  state.counters["existing_chats"] = existing;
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
// state: what CreateChatCalls pays beyond this is the engine's own work.
void DurableRoundTripFloor(benchmark::State& state) {
  app::testing::TempDir dir;
  const int fd = ::open((dir / "floor.log").string().c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  const std::string record(550, 'x');
  asio::io_context io;
  asio::thread_pool pool(1);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<bool> failed{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        socket.set_option(asio::ip::tcp::no_delay(true));
        char buffer[256];
        for (;;) {
          auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                         asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          co_await asio::post(pool, asio::use_awaitable);
          if (::write(fd, record.data(), record.size()) < 0 || ::fdatasync(fd) != 0) failed = true;
          co_await asio::post(io, asio::use_awaitable);
          co_await asio::async_write(socket, asio::buffer("ok", 2), asio::use_awaitable);
        }
      },
      asio::detached);
  std::thread server([&] { io.run(); });
  constexpr int kCalls = 500;
  double rate = 0;
  {
    asio::io_context client_io;
    asio::ip::tcp::socket client(client_io);
    client.connect(acceptor.local_endpoint());
    client.set_option(asio::ip::tcp::no_delay(true));
    char reply[2];
    for (auto _ : state) {
      const auto start = Clock::now();
      for (int i = 0; i < kCalls; ++i) {
        asio::write(client, asio::buffer("call", 4));
        asio::read(client, asio::buffer(reply));
      }
      rate = kCalls / std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  io.stop();
  server.join();
  pool.join();
  ::close(fd);
  if (failed) state.SkipWithError("append failed");
  state.counters["calls_per_s"] = rate;
}
BENCHMARK(DurableRoundTripFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

}  // namespace

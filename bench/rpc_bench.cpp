// Engine RPC over one local WebSocket connection against a bare Beast echo server in the same
// run: calls per second with 1, 16 and 256 calls in flight, stream items per second, and a
// client that stops reading a long stream (the engine must hold a bounded backlog and then
// deliver every item in order), and 100 subscribers of a stream of 350 KB items, shared or
// copied per stream; and small calls of one client while another sends frames just under the
// 16 MiB cap.
//
// Each server runs on its own thread's io_context; the client runs on the benchmark thread.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/bare_ws.h"
#include "bench/rpc_bench_service.h"
#include "bench/run_on.h"
#include "rpc/client.h"
#include "rpc/client_ws.h"
#include "rpc/cloexec_socket.h"
#include "rpc/frames.h"
#include "rpc/listener.h"
#include "rpc/ws_pump.h"
#include "util/task_tracker.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace rovedizi;
using Clock = std::chrono::steady_clock;
using bench::IoThread;
using bench::run_on;

struct Servers {
  IoThread engine;
  IoThread bare;
  std::shared_ptr<bench::BenchService> service = std::make_shared<bench::BenchService>();
  std::shared_ptr<const std::string> token;
  std::uint16_t engine_port = 0;
  std::uint16_t bare_port = 0;

  Servers() {
    std::random_device random;
    std::string text;
    for (int i = 0; i < 4; ++i) text += std::to_string(random());
    token = std::make_shared<const std::string>(std::move(text));
    auto listener = rpc::listen_loopback(engine.context.get_executor(), 0);
    if (!listener) throw std::runtime_error("listen: " + listener.error().message());
    engine_port = listener->local_endpoint().port();
    asio::co_spawn(engine.context, rpc::server::accept_loop(std::move(*listener), service, token),
                   [](std::exception_ptr) {});
    bare_port = bench::start_bare_echo_server(bare.context.get_executor());
  }
};

// Made once and never destroyed: the server threads run until the process exits.
Servers& servers() {
  static Servers* instance = [] {
    spdlog::set_level(spdlog::level::warn);
    return new Servers();
  }();
  return *instance;
}

json::value echo_params() {
  return json::object{{"text", "hello from the benchmark"}, {"n", 42}};
}

// A client of the engine's endpoint on `context`, with the tracker that owns its connection.
struct EngineClient {
  explicit EngineClient(asio::io_context& context) : tasks(context.get_executor()) {
    auto& s = servers();
    auto connected =
        run_on(context, rpc::client::connect("127.0.0.1", s.engine_port, *s.token, tasks));
    if (!connected) throw std::runtime_error("connect: " + connected.error().display());
    client = std::move(*connected);
  }
  rpc::client::RpcClient& operator*() { return *client; }

  rovedizi::util::TaskTracker tasks;
  std::shared_ptr<rpc::client::RpcClient> client;
};

// Lets the connection close before the client's io_context goes away.
void close_engine(asio::io_context& context, EngineClient& engine) {
  engine.client.reset();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (engine.tasks.size() > 0 && Clock::now() < deadline) {
    context.restart();
    context.run_for(std::chrono::milliseconds(5));
  }
}

// Calls per second of the bare echo server by window size, for the engine's comparison.
std::map<std::int64_t, double>& bare_call_rates() {
  static std::map<std::int64_t, double> rates;
  return rates;
}

std::size_t calls_per_batch(std::int64_t in_flight) {
  return in_flight == 1 ? 5000 : 50000;
}

void report_rate(benchmark::State& state, std::size_t count, Clock::duration elapsed,
                 const char* name) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  state.SetItemsProcessed(static_cast<std::int64_t>(count));
  state.counters[name] = benchmark::Counter(static_cast<double>(count) / seconds);
}

void BM_BareEchoCalls(benchmark::State& state) {
  std::int64_t in_flight = state.range(0);
  asio::io_context context(1);
  auto client = run_on(context, bench::RawClient::connect(servers().bare_port, std::nullopt));
  rpc::ClientFrame frame{1, "Echo", echo_params(), false};
  std::string text = rpc::write_client_frame(frame);
  std::size_t batch = calls_per_batch(in_flight);
  std::size_t total = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    run_on(context, client->pipeline(text, batch, static_cast<std::size_t>(in_flight)));
    total += batch;
  }
  auto elapsed = Clock::now() - start;
  report_rate(state, total, elapsed, "calls_per_s");
  bare_call_rates()[in_flight] =
      static_cast<double>(total) / std::chrono::duration<double>(elapsed).count();
}

asio::awaitable<void> call_worker(rpc::client::RpcClient& client, std::size_t& remaining,
                                  std::size_t& failures) {
  const json::value params = echo_params();
  while (remaining > 0) {
    --remaining;
    auto reply = co_await client.call_remote("Echo", params);
    if (!reply || *reply != params) ++failures;
  }
}

void BM_EngineCalls(benchmark::State& state) {
  std::int64_t in_flight = state.range(0);
  asio::io_context context(1);
  EngineClient client(context);
  std::size_t batch = calls_per_batch(in_flight);
  std::size_t total = 0;
  std::size_t failures = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    std::size_t remaining = batch;
    std::int64_t running = in_flight;
    for (std::int64_t i = 0; i < in_flight; ++i) {
      asio::co_spawn(context, call_worker(*client, remaining, failures),
                     [&running, &failures](std::exception_ptr e) {
                       if (e) ++failures;
                       --running;
                     });
    }
    const auto deadline = Clock::now() + bench::kRunLimit;
    while (running > 0 && Clock::now() < deadline)
      context.run_one_for(std::chrono::milliseconds(100));
    if (running > 0) {
      state.SkipWithError("calls did not finish within the time limit");
      return;
    }
    total += batch;
  }
  auto elapsed = Clock::now() - start;
  report_rate(state, total, elapsed, "calls_per_s");
  double rate = static_cast<double>(total) / std::chrono::duration<double>(elapsed).count();
  if (auto bare = bare_call_rates().find(in_flight); bare != bare_call_rates().end()) {
    state.counters["vs_bare"] = rate / bare->second;
  }
  state.counters["failures"] = static_cast<double>(failures);
  if (failures > 0) state.SkipWithError("calls failed or answered wrongly");
  close_engine(context, client);
}

constexpr std::int64_t kItemsPerStream = 100000;

void BM_BareStreamItems(benchmark::State& state) {
  asio::io_context context(1);
  auto client = run_on(context, bench::RawClient::connect(servers().bare_port, std::nullopt));
  std::string request = "#" + std::to_string(kItemsPerStream);
  std::size_t total = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    run_on(context, [&]() -> asio::awaitable<void> {
      co_await client->write(request);
      for (std::int64_t i = 0; i <= kItemsPerStream; ++i) co_await client->read();
    }());
    total += kItemsPerStream;
  }
  report_rate(state, total, Clock::now() - start, "items_per_s");
}

asio::awaitable<std::int64_t> read_count_stream(rpc::client::RpcClient& client) {
  auto stream = co_await client.start_call("Count", json::value(kItemsPerStream));
  if (!stream) co_return -1;
  std::int64_t expected = 0;
  while (auto item = co_await stream->next()) {
    if (!item->is_int64() || item->as_int64() != expected) co_return -1;
    ++expected;
  }
  co_return expected;
}

void BM_EngineStreamItems(benchmark::State& state) {
  asio::io_context context(1);
  EngineClient client(context);
  std::size_t total = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    if (run_on(context, read_count_stream(*client)) != kItemsPerStream) {
      state.SkipWithError("stream lost or reordered items");
      break;
    }
    total += kItemsPerStream;
  }
  report_rate(state, total, Clock::now() - start, "items_per_s");
  close_engine(context, client);
}

std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Bytes a loopback TCP connection holds in the kernel: the sender's unacknowledged send queue
// plus the receiver's unread receive queue, from /proc/net/tcp.
std::int64_t kernel_queued_bytes(std::uint16_t server_port, std::uint16_t client_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  std::int64_t total = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st, queues;
    fields >> slot >> local >> remote >> st >> queues;
    auto port_of = [](const std::string& address) {
      return static_cast<std::uint16_t>(
          std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    auto colon = queues.find(':');
    std::int64_t tx = std::stoll(queues.substr(0, colon), nullptr, 16);
    std::int64_t rx = std::stoll(queues.substr(colon + 1), nullptr, 16);
    if (port_of(local) == server_port && port_of(remote) == client_port) total += tx;
    if (port_of(local) == client_port && port_of(remote) == server_port) total += rx;
  }
  return total;
}

// Size on the wire of an unmasked server frame carrying `payload` bytes.
std::int64_t wire_size(std::size_t payload) {
  return static_cast<std::int64_t>(payload) + (payload < 126 ? 2 : payload < 65536 ? 4 : 10);
}

// A raw client asks for a long stream and reads nothing for a while. The engine's producer must
// stop once the outgoing queue (256 texts) and the socket buffers are full, memory must stay
// flat, and once the client reads again every item must arrive, in order.
void BM_EngineStalledReader(benchmark::State& state) {
  constexpr std::int64_t kItems = 500'000;
  auto& s = servers();
  asio::io_context context(1);
  auto client = run_on(context, bench::RawClient::connect(s.engine_port, *s.token, 128 * 1024));
  for (auto _ : state) {
    std::int64_t produced_before = s.service->produced->load();
    rpc::ClientFrame frame{1, "Count", json::value(kItems), false};
    std::string request = rpc::write_client_frame(frame);
    run_on(context, client->write(request));

    // The client's io_context no longer runs: nothing reads the socket.
    auto produced = [&] { return s.service->produced->load() - produced_before; };
    std::int64_t last = -1;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::int64_t now = produced();
      if (now == last) break;
      last = now;
    }
    std::int64_t produced_at_stall = produced();
    std::int64_t rss_at_stall = resident_bytes();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::int64_t growth = produced() - produced_at_stall;
    std::int64_t rss_growth = resident_bytes() - rss_at_stall;
    std::int64_t in_kernel = kernel_queued_bytes(s.engine_port, client->local_port());

    // Read again: the first frames are those the kernel held; the rest were still in the engine.
    std::int64_t next = 0;
    std::int64_t wrong = 0;
    std::int64_t kernel_items = 0;
    std::int64_t kernel_bytes_read = 0;
    bool done = false;
    run_on(context, [&]() -> asio::awaitable<void> {
      while (!done) {
        std::string_view text = co_await client->read();
        if (kernel_bytes_read < in_kernel) {
          kernel_bytes_read += wire_size(text.size());
          ++kernel_items;
        }
        auto read = rpc::read_server_frame(text);
        if (!read || read->id != 1 || !read->kind) {
          ++wrong;
        } else if (*read->kind == rpc::ServerFrame::Kind::Done) {
          done = true;
        } else if (*read->kind != rpc::ServerFrame::Kind::Item || !read->value.is_int64() ||
                   read->value.as_int64() != next++) {
          ++wrong;
        }
      }
    }());

    state.counters["produced_at_stall"] = static_cast<double>(produced_at_stall);
    state.counters["produced_while_stalled"] = static_cast<double>(growth);
    state.counters["kernel_held_items"] = static_cast<double>(kernel_items);
    state.counters["engine_held_items"] = static_cast<double>(produced_at_stall - kernel_items);
    state.counters["rss_growth_kib_while_stalled"] = static_cast<double>(rss_growth / 1024);
    state.counters["rss_mib"] = static_cast<double>(resident_bytes()) / (1024.0 * 1024.0);
    state.counters["items_in_order"] = static_cast<double>(next);
    state.counters["items_lost_or_wrong"] = static_cast<double>(kItems - next + wrong);
    if (growth != 0 || next != kItems || wrong != 0) {
      state.SkipWithError("stalled reader: unbounded producer or lost/reordered items");
    }
  }
}

// 100 subscribers of one latest-state stream whose every item is a 350 KB text, the size of
// the WatchChats list of 1,000 chats, while the value changes 100 times per second: the CPU of
// the server's thread (cores) and, per change, the delay from the change to the item that
// shows it at the last subscriber. Arg 1: every item shared by all the streams (what the
// watch streams do); arg 0: each stream's item a copy of its own.
constexpr int kFanSubscribers = 100;
constexpr int kFanChanges = 300;
constexpr int kFanPerSecond = 100;
constexpr std::size_t kFanBytes = 350 * 1024;
// Subscribers open their connections in waves of this many: the server closes the oldest
// unfinished handshake past 64 at once.
constexpr int kFanConnectWave = 16;
// How long the subscribers of one wave may take to open and read their first item.
constexpr auto kFanWaveLimit = std::chrono::seconds(30);
// How long the subscribers may take to read the end of the stream once it is closed.
constexpr auto kFanEndLimit = std::chrono::seconds(10);

std::string fan_text(int version) {
  char head[16];
  std::snprintf(head, sizeof head, "\"v%06d", version);
  std::string text = head;
  text.append(kFanBytes, 'x');
  text += '"';
  return text;
}

// The version an item shows, from its start {"id":1,"item":"v<NNNNNN>.
int fan_version(std::string_view frame) {
  const auto at = frame.find("\"v");
  if (at == std::string_view::npos || frame.size() < at + 8) return -1;
  return std::atoi(std::string(frame.substr(at + 2, 6)).c_str());
}

struct FanSightings {
  std::vector<std::vector<Clock::time_point>> first_seen{
      kFanSubscribers, std::vector<Clock::time_point>(kFanChanges + 1)};
  int started = 0;  // the benchmark thread's count
  std::atomic<int> ready{0};
  std::atomic<int> ended{0};
  std::atomic<int> failed{0};
};

asio::awaitable<void> fan_subscriber(std::uint16_t port, std::string token, bool copy, int index,
                                     FanSightings* sightings) {
  // Each awaitable is named before it is awaited: g++ 12 may destroy a temporary of a co_await
  // twice when the operation throws (a read on a closed connection).
  auto connecting = bench::RawClient::connect(port, token, 4 * 1024 * 1024);
  auto client = co_await std::move(connecting);
  const std::string call =
      std::string(R"({"id":1,"method":"Shared","params":)") + (copy ? "true" : "false") + "}";
  auto writing = client->write(call);
  co_await std::move(writing);
  int latest = 0;
  for (bool first = true;; first = false) {
    auto reading = client->read();
    auto frame = co_await std::move(reading);
    if (first) ++sightings->ready;
    if (frame.find(R"("done")") != std::string_view::npos) break;
    const int version = fan_version(frame);
    const auto now = Clock::now();
    for (int k = latest + 1; k <= version && k <= kFanChanges; ++k)
      sightings->first_seen[index][k] = now;
    latest = std::max(latest, version);
  }
  ++sightings->ended;
}

double thread_cpu_seconds(std::thread& thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0;
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_EngineSharedFanOut(benchmark::State& state) {
  const bool copy = state.range(0) == 0;
  auto& s = servers();
  // The channel is made and used on the server's thread.
  auto on_engine = [&s](std::function<void()> work) {
    std::promise<void> done;
    asio::post(s.engine.context, [&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  };
  on_engine([&s] {
    s.service->shared.emplace(util::make_watch(s.engine.context.get_executor(),
                                               std::make_shared<const std::string>(fan_text(0))));
  });
  FanSightings sightings;
  std::vector<std::unique_ptr<IoThread>> readers;
  for (int t = 0; t < 4; ++t) readers.push_back(std::make_unique<IoThread>());
  // Ends the stream, then the readers: a subscriber still reading after the limit is dropped
  // with its reader's context.
  auto end_subscribers = [&] {
    on_engine([&s] { s.service->shared->sender.close(); });
    const auto deadline = Clock::now() + kFanEndLimit;
    while (sightings.ended.load() + sightings.failed.load() < sightings.started &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto& reader : readers) {
      reader->work.reset();
      reader->context.stop();
      reader->thread.join();
    }
  };
  for (int wave = 0; wave < kFanSubscribers; wave += kFanConnectWave) {
    const int wave_end = std::min(kFanSubscribers, wave + kFanConnectWave);
    for (int i = wave; i < wave_end; ++i) {
      ++sightings.started;
      asio::co_spawn(readers[i % readers.size()]->context,
                     fan_subscriber(s.engine_port, *s.token, copy, i, &sightings),
                     [&sightings](std::exception_ptr e) {
                       if (!e) return;
                       ++sightings.failed;
                       std::fprintf(stderr, "a fan-out subscriber failed\n");
                     });
    }
    const auto limit = Clock::now() + kFanWaveLimit;
    while (sightings.ready.load() < wave_end && sightings.failed.load() == 0 &&
           Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (sightings.ready.load() < wave_end) {
      end_subscribers();
      state.SkipWithError("a fan-out subscriber did not start");
      return;
    }
  }

  std::vector<Clock::time_point> sent(kFanChanges + 1);
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double cpu_start = thread_cpu_seconds(s.engine.thread);
    const auto start = Clock::now();
    for (int k = 1; k <= kFanChanges; ++k) {
      auto text = std::make_shared<const std::string>(fan_text(k));
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds(1'000'000 / kFanPerSecond) * (k - 1));
      sent[k] = Clock::now();
      asio::post(s.engine.context, [&s, text = std::move(text)]() mutable {
        s.service->shared->sender.send(std::move(text));
      });
    }
    // Until every subscriber saw the last change, or a few seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    auto all_seen = [&] {
      for (const auto& seen : sightings.first_seen)
        if (seen[kFanChanges] == Clock::time_point{}) return false;
      return true;
    };
    while (!all_seen() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    wall = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = thread_cpu_seconds(s.engine.thread) - cpu_start;
  }
  end_subscribers();

  std::vector<double> delays;
  int missed = 0;
  for (int k = 1; k <= kFanChanges; ++k) {
    Clock::time_point last{};
    bool all = true;
    for (const auto& seen : sightings.first_seen) {
      if (seen[k] == Clock::time_point{}) all = false;
      last = std::max(last, seen[k]);
    }
    if (!all) {
      ++missed;
      continue;
    }
    delays.push_back(std::chrono::duration<double, std::milli>(last - sent[k]).count());
  }
  std::sort(delays.begin(), delays.end());
  auto pct = [&](double p) {
    return delays.empty() ? -1.0 : delays[static_cast<std::size_t>(p * (delays.size() - 1))];
  };
  state.counters["server_cores"] = wall > 0 ? cpu / wall : 0;
  state.counters["p50_ms"] = pct(0.5);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = delays.empty() ? -1.0 : delays.back();
  state.counters["changes_missed"] = missed;
  state.SetLabel(copy ? "copy per stream" : "shared");
}

// One client sends Echo calls whose frames are just under the 16 MiB cap (each answered with
// the same text) on its own thread, while a second client makes small calls one at a time: how
// late the small calls are answered is what one large message costs every other client.
void BM_EngineCallsBesideLargeFrames(benchmark::State& state) {
  constexpr int kSmallCalls = 2000;
  std::atomic<bool> stop{false};
  std::atomic<int> large_sent{0};
  std::atomic<int> large_failed{0};
  std::atomic<bool> large_ready{false};
  std::thread large([&] {
    asio::io_context context(1);
    EngineClient client(context);
    json::value params =
        json::object{{"text", std::string(rpc::ws::kMaxIncomingMessage - 4096, 'x')}};
    large_ready = true;
    while (!stop) {
      auto reply = run_on(context, (*client).call_remote("Echo", params));
      if (!reply) ++large_failed;
      ++large_sent;
    }
    close_engine(context, client);
  });
  while (!large_ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  asio::io_context context(1);
  EngineClient client(context);
  const json::value params = echo_params();
  std::vector<double> delays;
  delays.reserve(kSmallCalls);
  int failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSmallCalls; ++i) {
      const auto start = Clock::now();
      auto reply = run_on(context, (*client).call_remote("Echo", params));
      delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!reply || *reply != params) ++failures;
    }
  }
  stop = true;
  large.join();
  close_engine(context, client);
  std::sort(delays.begin(), delays.end());
  auto pct = [&](double p) {
    return delays.empty() ? -1.0 : delays[static_cast<std::size_t>(p * (delays.size() - 1))];
  };
  state.counters["p50_ms"] = pct(0.5);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = delays.empty() ? -1.0 : delays.back();
  state.counters["large_frames"] = large_sent.load();
  state.counters["failures"] = failures + large_failed.load();
}

BENCHMARK(BM_EngineSharedFanOut)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_BareEchoCalls)
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineCalls)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareStreamItems)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineStreamItems)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineStalledReader)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineCallsBesideLargeFrames)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

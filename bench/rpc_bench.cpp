// Engine RPC over one local WebSocket connection against a bare Beast echo server in the same
// run: calls per second with 1, 16 and 256 calls in flight, stream items per second, and a
// client that stops reading a long stream (the engine must hold a bounded backlog and then
// deliver every item in order).
//
// Each server runs on its own thread's io_context; the client runs on the benchmark thread.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/bare_ws.h"
#include "bench/rpc_bench_service.h"
#include "rpc/client.h"
#include "rpc/client_ws.h"
#include "rpc/cloexec_socket.h"
#include "rpc/frames.h"
#include "rpc/listener.h"
#include "util/task_tracker.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace rovedizi;
using Clock = std::chrono::steady_clock;

// An io_context with a thread of its own, kept running until destroyed.
struct IoThread {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
};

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

// Runs `task` on `context` from this thread until it finishes; rethrows what it threw.
template <class T>
T run_on(asio::io_context& context, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
    done = true;
  });
  while (!done) {
    if (context.stopped()) context.restart();
    context.run_one();
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

void run_on(asio::io_context& context, asio::awaitable<void> task) {
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  while (!done) {
    if (context.stopped()) context.restart();
    context.run_one();
  }
  if (failure) std::rethrow_exception(failure);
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
                     [&running](std::exception_ptr e) {
                       if (e) std::rethrow_exception(e);
                       --running;
                     });
    }
    while (running > 0) context.run_one();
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

}  // namespace

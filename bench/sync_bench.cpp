// The sync socket against a bare Beast echo server in the same run: round trips per second of
// 1 KiB and 64 KiB binary messages through `sync::socket::run` (the driver with its pings and
// watchdogs, dialed by the sync dialer), beside a bare Beast client on the same echo. Goal:
// at least 0.8 of the bare client's rate.
//
// The echo server runs on its own thread's io_context; the clients run on the benchmark thread.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "bench/bare_ws.h"
#include "rpc/bounded_queue.h"
#include "sync/socket/dial.h"
#include "sync/socket/driver.h"
#include "util/task_tracker.h"

namespace {

namespace asio = boost::asio;
using namespace rovedizi;
using Clock = std::chrono::steady_clock;

struct IoThread {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
};

// Made once and never destroyed: the server thread runs until the process exits.
std::uint16_t echo_port() {
  static std::uint16_t port = [] {
    spdlog::set_level(spdlog::level::warn);
    auto* server = new IoThread();
    return bench::start_bare_echo_server(server->context.get_executor());
  }();
  return port;
}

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

constexpr std::size_t kTripsPerBatch = 2000;

std::map<std::int64_t, double>& bare_rates() {
  static std::map<std::int64_t, double> rates;
  return rates;
}

double rate(std::size_t count, Clock::duration elapsed) {
  return static_cast<double>(count) / std::chrono::duration<double>(elapsed).count();
}

void BM_BareEcho(benchmark::State& state) {
  const std::string message(static_cast<std::size_t>(state.range(0)), 'x');
  asio::io_context context(1);
  auto client = run_on(context, bench::RawClient::connect(echo_port(), std::nullopt));
  std::size_t total = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    run_on(context, [](bench::RawClient* c, const std::string* text) -> asio::awaitable<bool> {
      co_await c->pipeline(*text, kTripsPerBatch, 1);
      co_return true;
    }(client.get(), &message));
    total += kTripsPerBatch;
  }
  const double trips = rate(total, Clock::now() - start);
  state.counters["trips_per_s"] = trips;
  state.SetBytesProcessed(static_cast<std::int64_t>(total * message.size() * 2));
  bare_rates()[state.range(0)] = trips;
}

// One batch of round trips through the driver's queues.
asio::awaitable<bool> trips(rpc::QueueSender<std::string>* out, rpc::QueueReceiver<std::string>* in,
                            const std::string* message) {
  for (std::size_t i = 0; i < kTripsPerBatch; ++i) {
    if (!co_await out->send(*message)) co_return false;
    auto back = co_await in->receive();
    if (!back || back->size() != message->size()) co_return false;
  }
  co_return true;
}

void BM_SyncSocketEcho(benchmark::State& state) {
  const std::string message(static_cast<std::size_t>(state.range(0)), 'x');
  asio::io_context context(1);
  util::TaskTracker tasks(context.get_executor());
  auto dialed = run_on(context, sync::socket::connect_with_timeout(
                                    "ws://127.0.0.1:" + std::to_string(echo_port()) + "/"));
  if (!dialed) throw std::runtime_error("dial: " + dialed.error().display());
  auto [out_send, out_recv] = rpc::make_queue<std::string>(context.get_executor(), 1);
  auto [in_send, in_recv] = rpc::make_queue<std::string>(context.get_executor(), 1);
  tasks.spawn(sync::socket::run(std::move(*dialed), std::move(out_recv), std::move(in_send),
                                sync::socket::encode_binary, sync::socket::decode_binary,
                                std::chrono::seconds(15), std::chrono::seconds(45)),
              "bench socket");
  std::size_t total = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!run_on(context, trips(&out_send, &in_recv, &message))) {
      state.SkipWithError("the socket ended");
      break;
    }
    total += kTripsPerBatch;
  }
  const double measured = rate(total, Clock::now() - start);
  state.counters["trips_per_s"] = measured;
  state.SetBytesProcessed(static_cast<std::int64_t>(total * message.size() * 2));
  if (auto bare = bare_rates().find(state.range(0)); bare != bare_rates().end()) {
    state.counters["vs_bare"] = measured / bare->second;
  }
  out_send.reset();
  in_recv.reset();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (tasks.size() > 0 && Clock::now() < deadline) {
    context.restart();
    context.run_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

BENCHMARK(BM_BareEcho)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncSocketEcho)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

// The sync socket against a bare Beast echo server in the same run: round trips per second of
// 1 KiB and 64 KiB binary messages through `sync::socket::run` (the driver with its pings and
// watchdogs, dialed by the sync dialer), beside a bare Beast client on the same echo. Goal:
// at least 0.8 of the bare client's rate.
//
// Engine RPC calls relayed through the device room (a client link, a Beast relay standing in
// for the edge, the host session serving the calls as a virtual connection) beside the same
// calls on the local RPC door, 1 and 16 in flight. Goal: at least 0.4 of the direct rate.
//
// The servers (echo, relay, the host engine with its door) run on threads of their own; the
// clients run on the benchmark thread.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "bench/bare_ws.h"
#include "bench/run_on.h"
#include "bench/rpc_bench_service.h"
#include "rpc/bounded_queue.h"
#include "rpc/client_ws.h"
#include "rpc/cloexec_socket.h"
#include "rpc/listener.h"
#include "rpc/server.h"
#include "sync/device_room/host.h"
#include "sync/device_room/links.h"
#include "sync/device_room/testing/relay.h"
#include "sync/device_room/testing/test_tokens.h"
#include "sync/socket/dial.h"
#include "sync/socket/driver.h"
#include "util/task_tracker.h"

namespace {

namespace asio = boost::asio;
using namespace rovedizi;
using Clock = std::chrono::steady_clock;
using bench::IoThread;
using bench::run_on;

// Made once and never destroyed: the server thread runs until the process exits.
std::uint16_t echo_port() {
  // Measures each transport against a simpler baseline, with client coroutines running only while
  // the benchmark thread drives that case's own io_context. Servers start on first use, live in
  // function-local statics and are shared by later cases. A baseline case leaves its rate in a map
  // keyed by the benchmark argument, and the compared case looks it up there to report a ratio.
  // Connecting happens before the clock starts. After the loop, a case with background tasks lets
  // go of its connection and runs the context until those tasks have ended or a time limit passes.
  static std::uint16_t port = [] {
    spdlog::set_level(spdlog::level::warn);
    auto* server = new IoThread();
    return bench::start_bare_echo_server(server->context.get_executor());
  }();
  return port;
}

// One iteration is a whole batch, so the cost of entering and leaving the event loop is spread
// over 2,000 trips.
constexpr std::size_t kTripsPerBatch = 2000;

// Keyed by message size in bytes. The library may run a case several times while it looks for an
// iteration count; each run overwrites the entry, so the last one stands.
std::map<std::int64_t, double>& bare_rates() {
  static std::map<std::int64_t, double> rates;
  return rates;
}

// Converts to seconds as a double first, so parts of a second count: 4,000 trips in 500 ms are
// 8,000 per second.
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
    // The pointers are passed as parameters, which the coroutine frame keeps, rather than
    // captured, which would tie the coroutine to the lambda object.
    run_on(context, [](bench::RawClient* c, const std::string* text) -> asio::awaitable<bool> {
      co_await c->pipeline(*text, kTripsPerBatch, 1);
      co_return true;
    }(client.get(), &message));
    total += kTripsPerBatch;
  }
  const double trips = rate(total, Clock::now() - start);
  state.counters["trips_per_s"] = trips;
  // Times two because every trip carries the message there and back: 2,000 trips of 1,024 bytes
  // count as 4,096,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(total * message.size() * 2));
  bare_rates()[state.range(0)] = trips;
}

// One batch of round trips through the driver's queues.
asio::awaitable<bool> trips(rpc::QueueSender<std::string>* out, rpc::QueueReceiver<std::string>* in,
                            const std::string* message) {
  // The next message is sent only after the last one came back, so there is one in flight and this
  // measures latency rather than bulk throughput.
  for (std::size_t i = 0; i < kTripsPerBatch; ++i) {
    if (!co_await out->send(*message)) co_return false;
    auto back = co_await in->receive();
    // Only the length is compared, which keeps a full content check of 64 KiB out of the timing.
    // An ended queue also gives false, and the caller then stops the case.
    if (!back || back->size() != message->size()) co_return false;
  }
  co_return true;
}

void BM_SyncSocketEcho(benchmark::State& state) {
  const std::string message(static_cast<std::size_t>(state.range(0)), 'x');
  asio::io_context context(1);
  // Declared after the context and so destroyed before it, while the executor it uses is still
  // valid.
  util::TaskTracker tasks(context.get_executor());
  auto dialed = run_on(context, sync::socket::connect_with_timeout(
                                    "ws://127.0.0.1:" + std::to_string(echo_port()) + "/"));
  if (!dialed) throw std::runtime_error("dial: " + dialed.error().display());
  // The case keeps the sending end of one queue and the receiving end of the other; the opposite
  // ends move into the driver. A capacity of 1 is enough with one message in flight.
  auto [out_send, out_recv] = rpc::make_queue<std::string>(context.get_executor(), 1);
  auto [in_send, in_recv] = rpc::make_queue<std::string>(context.get_executor(), 1);
  // Only spawned here: the driver makes progress while the context runs, which is inside run_on
  // and in the drain at the end.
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
  // Uses find so that a run without the bare case, for instance through a filter, leaves the
  // counter out instead of dividing by a new zero entry.
  if (auto bare = bare_rates().find(state.range(0)); bare != bare_rates().end()) {
    state.counters["vs_bare"] = measured / bare->second;
  }
  // The case gives up its queue ends first, so the driver has no one left to serve; the loop below
  // then gives its task up to five seconds to finish.
  out_send.reset();
  in_recv.reset();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (tasks.size() > 0 && Clock::now() < deadline) {
    context.restart();
    context.run_for(std::chrono::milliseconds(5));
  }
}

// The bench service with the readiness probe a client link sends first.
class RoomService : public rpc::RpcService {
 public:
  // The probe gets an empty object at once; every other method, such as the measured Echo, goes on
  // to the inner service.
  asio::awaitable<rpc::RpcReply> call(std::string_view method, boost::json::value params) override {
    if (method == "ListHarnesses") co_return rpc::RpcReply::value(boost::json::object{});
    auto calling = inner_.call(method, std::move(params));
    co_return co_await std::move(calling);
  }

 private:
  bench::BenchService inner_;
};

// The relay on a thread of its own, and the host engine on another: its local door and its
// host session in the relay's room "bench-host".
struct RoomServers {
  IoThread relay_thread;
  IoThread host_thread;
  std::unique_ptr<device_room::testing::Relay> relay;
  std::unique_ptr<util::TaskTracker> host_tasks;
  // The local door and the host session share this one object, so both paths are measured against
  // the same service code.
  std::shared_ptr<rpc::RpcService> service = std::make_shared<RoomService>();
  std::shared_ptr<const std::string> token = std::make_shared<const std::string>("bench-token");
  // Written on the host thread and read on the benchmark thread. That is sound because the
  // constructor waits on a promise set after the write.
  std::uint16_t door_port = 0;

  RoomServers() {
    std::promise<void> made;
    // Creates the relay on the thread that runs its context. Capturing locals by reference works
    // because the constructor waits before they go out of scope.
    asio::post(relay_thread.context, [&] {
      relay = std::make_unique<device_room::testing::Relay>(relay_thread.context);
      made.set_value();
    });
    // The host's settings below read relay->base(), so the relay must exist before the host is set
    // up.
    made.get_future().wait();
    std::promise<void> started;
    asio::post(host_thread.context, [&] {
      auto executor = host_thread.context.get_executor();
      host_tasks = std::make_unique<util::TaskTracker>(executor);
      // Port 0 lets the system pick a free port. It has to be read before the listener is moved
      // into the accept loop.
      auto listener = rpc::listen_loopback(executor, 0);
      if (!listener) throw std::runtime_error("listen: " + listener.error().message());
      door_port = listener->local_endpoint().port();
      host_tasks->spawn(rpc::server::accept_loop(std::move(*listener), service, token), "door");
      device_room::HostSettings settings;
      settings.edge_base = relay->base();
      settings.device_id = "bench-host";
      settings.tokens = std::make_shared<device_room::testing::TestTokens>(executor);
      settings.service = service;
      settings.nudge = [](std::string) -> asio::awaitable<bool> { co_return true; };
      // A plain pointer: host_tasks keeps ownership and must outlive the session that uses it.
      settings.tasks = host_tasks.get();
      host_tasks->spawn(device_room::run_host_session(std::move(settings)), "host session");
      // Says only that the session was spawned, not that it has joined its room, which is why
      // dial_room tries repeatedly.
      started.set_value();
    });
    started.get_future().wait();
  }
};

// Made by the first case that needs it and never destroyed, since its threads go on serving until
// the process exits.
RoomServers& room_servers() {
  static RoomServers* instance = [] {
    spdlog::set_level(spdlog::level::warn);
    return new RoomServers();
  }();
  return *instance;
}

// Keyed by the number of calls in flight, which is the argument of both call cases.
std::map<std::int64_t, double>& door_rates() {
  static std::map<std::int64_t, double> rates;
  return rates;
}

asio::awaitable<void> call_worker(rpc::client::RpcClient* client, std::size_t* remaining,
                                  std::size_t* failures) {
  const boost::json::value params = boost::json::object{{"text", "hello"}, {"n", 42}};
  // All workers draw from one counter. Nothing suspends between the test and the decrement, and
  // one thread runs them all, so no call is taken twice: with 1 left and 16 workers, one takes it
  // and the others finish.
  while (*remaining > 0) {
    --*remaining;
    auto reply = co_await client->call_remote("Echo", params);
    // Echo must return its parameters unchanged, so a wrong answer counts as a failure just like a
    // missing one.
    if (!reply || *reply != params) ++*failures;
  }
}

// Runs batches of calls with `in_flight` workers; the calls per second.
double run_calls(benchmark::State& state, asio::io_context& context,
                 rpc::client::RpcClient& client) {
  const std::int64_t in_flight = state.range(0);
  // A lone worker waits out every call, so it gets a smaller batch; 16 workers share 20,000, about
  // 1,250 each.
  const std::size_t batch = in_flight == 1 ? 2000 : 20000;
  std::size_t total = 0;
  std::size_t failures = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    // Both counters live for one iteration while the workers hold references to them, so the loop
    // below must not end before every worker has.
    std::size_t remaining = batch;
    std::int64_t running = in_flight;
    for (std::int64_t i = 0; i < in_flight; ++i) {
      asio::co_spawn(context, call_worker(&client, &remaining, &failures),
                     [&running](std::exception_ptr e) {
                       // The rethrow leaves through run_one on the benchmark thread, so an
                       // exception in a worker ends the case instead of leaving the loop waiting.
                       if (e) std::rethrow_exception(e);
                       --running;
                     });
    }
    // Steps one handler at a time, because the client's own background work can keep the context
    // busy and run() might then not return. An earlier run may have left the context stopped, and
    // run_one would do nothing without the restart.
    while (running > 0) {
      if (context.stopped()) context.restart();
      context.run_one();
    }
    total += batch;
  }
  const double measured = rate(total, Clock::now() - start);
  state.counters["calls_per_s"] = measured;
  if (failures > 0) state.SkipWithError("calls failed or answered wrongly");
  return measured;
}

void settle(asio::io_context& context, util::TaskTracker& tasks) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // Short slices let the task count and the deadline be checked again. restart() is needed each
  // time, as a context that ran out of work stays stopped. After five seconds it gives up without
  // an error.
  while (tasks.size() > 0 && Clock::now() < deadline) {
    context.restart();
    context.run_for(std::chrono::milliseconds(5));
  }
}

void BM_DoorCalls(benchmark::State& state) {
  auto& servers = room_servers();
  asio::io_context context(1);
  util::TaskTracker tasks(context.get_executor());
  auto connected =
      run_on(context, rpc::client::connect("127.0.0.1", servers.door_port, *servers.token, tasks));
  if (!connected) throw std::runtime_error("connect: " + connected.error().display());
  door_rates()[state.range(0)] = run_calls(state, context, **connected);
  // Dropped before settling, so that the drain runs with no client in use.
  connected->reset();
  settle(context, tasks);
}

asio::awaitable<std::shared_ptr<rpc::client::RpcClient>> dial_room(
    device_room::PeerLinksPtr links) {
  // The host session may still be joining its room.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto dialing = device_room::dial_peer(links, "bench-host");
    auto dialed = co_await std::move(dialing);
    if (dialed) co_return *dialed;
    // Clears the cooldown a failed dial may have left, so the next attempt really dials. A hundred
    // attempts with 100 ms pauses allow at least ten seconds in all.
    links->clear_cooldowns();
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
  }
  throw std::runtime_error("the device room did not answer");
}

void BM_RoomCalls(benchmark::State& state) {
  auto& servers = room_servers();
  asio::io_context context(1);
  device_room::PeerLinksSettings settings;
  settings.edge_base = servers.relay->base();
  settings.tokens = std::make_shared<device_room::testing::TestTokens>(context.get_executor());
  auto links = std::make_shared<device_room::PeerLinks>(context.get_executor(), settings);
  auto client = run_on(context, dial_room(links));
  const double measured = run_calls(state, context, *client);
  // 6,000 calls per second through the room against 12,000 at the door give 0.5.
  if (auto door = door_rates().find(state.range(0)); door != door_rates().end()) {
    state.counters["vs_direct"] = measured / door->second;
  }
  // The client goes first, then the links, then the remaining tasks are cancelled. links itself
  // stays alive to the end because settle still uses its tracker.
  client.reset();
  links->clear_links();
  links->tasks()->cancel();
  settle(context, *links->tasks());
}

}  // namespace

// The order of registration matters: the library runs cases in this order, so each baseline has to
// stand before the case that looks up its rate, with the same arguments.
BENCHMARK(BM_BareEcho)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncSocketEcho)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoorCalls)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomCalls)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

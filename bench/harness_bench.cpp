// The JSON-RPC stdio peer under a stream of notifications: a child prints N notifications of
// about 2 KiB each and the benchmark takes them all from the peer's receiver. The time runs from
// the first notification to the end of the stream, so the child's start-up is not counted.

#include <sys/resource.h>

#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include "harness/jsonrpc/peer.h"
#include "process/owned_child.h"
#include "process/spawn.h"

namespace {

namespace asio = boost::asio;
namespace process = rovedizi::process;
using namespace rovedizi::harness;

// A child that writes `count` notification lines of about 2 KiB as fast as it can.
process::ChildCommand flood(std::int64_t count) {
  process::ChildCommand command("python3");
  command.args = {
      "-c",
      "import sys\n"
      "line = ('{\"jsonrpc\":\"2.0\",\"method\":\"item/delta\",\"params\":{\"text\":\"' + "
      "'x' * 1990 + '\"}}\\n').encode()\n"
      "out = sys.stdout.buffer\n"
      "for _ in range(" +
          std::to_string(count) +
          "):\n"
          "    out.write(line)\n"
          "out.flush()\n"};
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Null;
  command.new_process_group = true;
  return command;
}

struct Drained {
  std::int64_t seen = 0;
  double seconds = 0;  // from the first notification to the end of the stream
};

asio::awaitable<Drained> drain(asio::any_io_executor ex, std::int64_t count) {
  auto spawned = process::spawn_process(flood(count));
  if (!spawned) co_return Drained{};
  auto [peer, inbox] =
      jsonrpc::spawn_peer(ex, std::move(spawned->stdin_pipe), std::move(spawned->stdout_pipe));
  auto child = process::OwnedChild::from_spawned(ex, *spawned);
  Drained out;
  std::chrono::steady_clock::time_point first;
  while (auto message = co_await inbox.next()) {
    if (message->kind != jsonrpc::PeerMessage::Kind::Notification) continue;
    if (out.seen++ == 0) first = std::chrono::steady_clock::now();
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  co_await child.terminate({}, std::chrono::milliseconds(500));
  co_return out;
}

void BM_PeerNotifications(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  std::int64_t total = 0;
  for (auto _ : state) {
    asio::io_context io;
    auto done = asio::co_spawn(io, drain(io.get_executor(), count), asio::use_future);
    io.run();
    Drained d = done.get();
    if (d.seen != count) state.SkipWithError("notifications were lost");
    total += d.seen;
    state.SetIterationTime(d.seconds);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["notifications_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_PeerNotifications)
    ->Arg(5000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

// The sessions engine folding a streaming turn: the mock agent streams small text deltas that
// the engine journals, folds into the chat document (one sync per 120 ms) and reflects in the
// session row. One chat streaming 100,000 deltas, and 16 and 32 chats streaming 10,000 each at
// once. Counted: events journaled and folded per second of wall time, the process's CPU time
// per event (engine thread and blocking pool together), and the resident memory each chat
// keeps once its turn is over and it sits idle. Then one turn on a chat whose transcript holds
// 0 or 6 MiB, beside a probe that asks the engine thread for a turn every millisecond: the
// 99th percentile of how late the probe is served is what any other call waits.
// And the same mock turns in a new chat and in chats of 100, 1,000 and 4,000 entries, and a
// paced streaming turn beside a chat of 2,000: engine CPU, wall time and QueueMessage's reply
// per turn, each as a ratio to the new chat's.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/cpu_time.h"
#include "bench/sessions_fixture.h"
#include "chat_doc/queue.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "harness/agent_event.h"
#include "harness/mock/mock_script.h"
#include "harness/mock/mock_settings.h"

namespace {

using rovedizi::bench::Bench;
using rovedizi::bench::cpu_seconds;
using rovedizi::bench::fill_long_chat;
using rovedizi::bench::finished_entry;
using rovedizi::bench::measure_turn;
using rovedizi::bench::open_entry;
using rovedizi::bench::TurnChat;
using rovedizi::bench::Viewer;
using rovedizi::bench::wait_stored;

using namespace rovedizi;
namespace asio = boost::asio;

std::uint64_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// The mock's repeat count whose demo turn, cut into pieces of `chars` characters, holds about
// `deltas` text deltas; and the exact number of events that turn journals.
std::pair<std::uint64_t, std::uint64_t> repeat_for(std::uint64_t deltas, std::uint64_t chars) {
  harness::mock::MockSettings s;
  s.chars = chars;
  s.repeat = 1;
  const auto demo = harness::mock::default_demo_events();
  auto count_deltas = [&](std::uint64_t repeat) {
    s.repeat = repeat;
    std::uint64_t n = 0;
    for (const auto& e : harness::mock::demo_script(demo, s))
      n += std::holds_alternative<harness::event::TextDelta>(e.value) ? 1 : 0;
    return n;
  };
  const std::uint64_t one = count_deltas(1);
  const std::uint64_t two = count_deltas(2);
  const std::uint64_t per_repeat = two - one;
  const std::uint64_t repeat = per_repeat ? std::max<std::uint64_t>(1, deltas / per_repeat) : 1;
  return {repeat, count_deltas(repeat)};
}

// Args: chats, text deltas per chat.
void StreamingTurns(benchmark::State& state) {
  const auto chats = static_cast<std::size_t>(state.range(0));
  const auto [repeat, deltas] = repeat_for(static_cast<std::uint64_t>(state.range(1)), 4);
  double events_total = 0, seconds_total = 0, cpu_total = 0, idle_kib = 0;
  for (auto _ : state) {
    Bench b({{"ROVEDIZI_MOCK_REPEAT", std::to_string(repeat)}, {"ROVEDIZI_MOCK_CHARS", "4"}});
    std::vector<std::string> ids;
    std::uint64_t journaled = 0;
    std::size_t finished = 0;
    for (std::size_t i = 0; i < chats; ++i) {
      ids.push_back("chat-" + std::to_string(i));
      b.create_chat(ids.back());
      b.engine->listen_journal(ids.back(), [&](const harness::AgentEvent& e, std::uint64_t) {
        ++journaled;
        if (std::holds_alternative<harness::event::Done>(e.value)) ++finished;
      });
    }
    const std::uint64_t rss_before = rss_kib();
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& id : ids) b.queue(id);
    while (finished < chats) b.io.run_one_for(std::chrono::milliseconds(5));
    // Until every chat's session has ended and its row is idle again.
    auto idle = [&] {
      for (const auto& id : ids) {
        auto row = b.engine->status_row(id);
        if (!row || row->status != registry::SessionStatus::Idle) return false;
      }
      return b.engine->live_count() == 0;
    };
    while (!idle()) b.io.run_one_for(std::chrono::milliseconds(5));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_total += cpu_seconds() - cpu_start;
    seconds_total += wall;
    events_total += static_cast<double>(journaled);
    const std::uint64_t rss_after = rss_kib();
    idle_kib += rss_after > rss_before
                    ? static_cast<double>(rss_after - rss_before) / static_cast<double>(chats)
                    : 0;
    state.SetIterationTime(wall);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["events_per_s"] = events_total / seconds_total;
  state.counters["deltas_per_chat"] = static_cast<double>(deltas);
  state.counters["cpu_us_per_event"] = cpu_total / events_total * 1e6;
  state.counters["cpu_cores"] = cpu_total / seconds_total;
  state.counters["idle_chat_kib"] = idle_kib / runs;
}

// Fills the chat's transcript with about `mib` MiB of finished user and assistant entries.
void fill_transcript(Bench& b, const std::string& chat_id, std::int64_t mib) {
  if (mib == 0) return;
  const dochost::OpenChatDocPtr entry = open_entry(b, chat_id);
  const std::string text(4096, 'x');
  const auto entries = static_cast<std::size_t>(mib) * 1024 * 1024 / text.size();
  for (std::size_t i = 0; i < entries; ++i) {
    (void)chat_doc::schema::append_message(*entry->doc, finished_entry(i, text));
  }
  // The filled document is stored before the turn is measured.
  wait_stored(b, entry);
}

// Wakes every millisecond and records how late each wake was served (ms).
asio::awaitable<void> lateness_probe(std::vector<double>* late, const bool* stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!*stop) {
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    late->push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
  }
}

// Arg: MiB of transcript before the turn. The probe runs across back-to-back turns until it
// has at least kProbeSamples wakes, so a chat whose turn lasts a few milliseconds gets a p99
// from as many samples as one whose turn lasts a second.
void TurnBesideOtherCalls(benchmark::State& state) {
  constexpr std::size_t kProbeSamples = 2000;
  double p99_total = 0, max_total = 0, turn_total = 0, turns_total = 0;
  for (auto _ : state) {
    Bench b({});
    b.create_chat("chat-0");
    fill_transcript(b, "chat-0", state.range(0));
    std::size_t finished = 0;
    b.engine->listen_journal("chat-0", [&](const harness::AgentEvent& e, std::uint64_t) {
      if (std::holds_alternative<harness::event::Done>(e.value)) ++finished;
    });
    std::vector<double> late;
    bool stop = false;
    asio::co_spawn(b.io, lateness_probe(&late, &stop), asio::detached);
    const auto start = std::chrono::steady_clock::now();
    std::size_t turns = 0;
    while (turns == 0 || late.size() < kProbeSamples) {
      b.queue("chat-0");
      ++turns;
      while (finished < turns) b.io.run_one_for(std::chrono::milliseconds(1));
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    for (int i = 0; i < 20; ++i) b.io.run_one_for(std::chrono::milliseconds(2));
    std::sort(late.begin(), late.end());
    const double p99 = late.empty() ? 0 : late[std::min(late.size() - 1, late.size() * 99 / 100)];
    p99_total += p99;
    max_total += late.empty() ? 0 : late.back();
    turn_total += wall / static_cast<double>(turns);
    turns_total += static_cast<double>(turns);
    state.SetIterationTime(wall / static_cast<double>(turns));
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["probe_p99_ms"] = p99_total / runs;
  // The longest wait: a single long hold of the engine thread shows here, not in the p99.
  state.counters["probe_max_ms"] = max_total / runs;
  state.counters["turn_ms"] = turn_total / runs * 1e3;
  state.counters["turns"] = turns_total / runs;
}

// Args: entries in the long chat, then 0 for single mock turns or 1 for a paced streaming turn.
// The same turns run alternately in a new chat and in the long one, both watched by a viewer;
// the long chat's figures are given per turn and as ratios to the new chat's.
void LongChatTurns(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  const bool streaming = state.range(1) != 0;
  const std::size_t turns = streaming ? 2 : 8;
  std::map<std::string, std::string> env;
  if (streaming) env = {{"ROVEDIZI_MOCK_DELAY_MS", "40"}, {"ROVEDIZI_MOCK_REPEAT", "20"}};
  double cpu_ratio = 0, wall_ratio = 0, reply_ratio = 0, cpu_ms = 0, wall_ms = 0, reply_ms = 0,
         new_cpu_ms = 0, new_wall_ms = 0, new_reply_ms = 0, max_reply_ms = 0;
  for (auto _ : state) {
    Bench b(env);
    TurnChat fresh, long_chat;
    b.create_chat("chat-new");
    b.create_chat("chat-long");
    if (!fresh.open(b, "chat-new") || !long_chat.open(b, "chat-long")) {
      state.SkipWithError("a chat's document did not open");
      return;
    }
    fill_long_chat(b, long_chat.entry, entries);
    for (TurnChat* chat : {&fresh, &long_chat})
      chat->viewer = std::make_unique<Viewer>(b, chat->entry);
    double max_reply = 0;
    for (std::size_t i = 0; i < turns; ++i) {
      const double before = long_chat.reply;
      if (!measure_turn(b, fresh) || !measure_turn(b, long_chat)) {
        state.SkipWithError("a turn did not end idle");
        return;
      }
      max_reply = std::max(max_reply, long_chat.reply - before);
    }
    const double n = static_cast<double>(turns);
    cpu_ratio += long_chat.cpu / fresh.cpu;
    wall_ratio += long_chat.wall / fresh.wall;
    reply_ratio += long_chat.reply / fresh.reply;
    cpu_ms += long_chat.cpu / n * 1e3;
    wall_ms += long_chat.wall / n * 1e3;
    reply_ms += long_chat.reply / n * 1e3;
    new_cpu_ms += fresh.cpu / n * 1e3;
    new_wall_ms += fresh.wall / n * 1e3;
    new_reply_ms += fresh.reply / n * 1e3;
    max_reply_ms += max_reply * 1e3;
    state.SetIterationTime(long_chat.wall / n);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_turn"] = cpu_ms / runs;
  state.counters["wall_ms_per_turn"] = wall_ms / runs;
  state.counters["reply_ms"] = reply_ms / runs;
  state.counters["reply_max_ms"] = max_reply_ms / runs;
  state.counters["new_cpu_ms"] = new_cpu_ms / runs;
  state.counters["new_wall_ms"] = new_wall_ms / runs;
  state.counters["new_reply_ms"] = new_reply_ms / runs;
  state.counters["cpu_vs_new"] = cpu_ratio / runs;
  state.counters["wall_vs_new"] = wall_ratio / runs;
  state.counters["reply_vs_new"] = reply_ratio / runs;
}

BENCHMARK(LongChatTurns)
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({4000, 0})
    ->Args({2000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(TurnBesideOtherCalls)
    ->Arg(0)
    ->Arg(6)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(StreamingTurns)
    ->Args({1, 100000})
    ->Args({16, 10000})
    ->Args({32, 10000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The sessions engine folding a streaming turn: the mock agent streams small text deltas that
// the engine journals, folds into the chat document (one sync per 120 ms) and reflects in the
// session row. One chat streaming 100,000 deltas, and 16 and 32 chats streaming 10,000 each at
// once. Counted: events journaled and folded per second of wall time, the process's CPU time
// per event (engine thread and blocking pool together), and the resident memory each chat
// keeps once its turn is over and it sits idle. Then one turn on a chat whose transcript holds
// 0 or 6 MiB, beside a probe that asks the engine thread for a turn every millisecond: the
// 99th percentile of how late the probe is served is what any other call waits.

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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
#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/chat_handlers.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "harness/agent_event.h"
#include "harness/mock/mock_script.h"
#include "harness/mock/mock_settings.h"
#include "harness/registry/seed_families.h"
#include "registry/create_chat.h"
#include "store/docs_store.h"
#include "util/blocking.h"

namespace {

using rovedizi::bench::cpu_seconds;

using namespace rovedizi;
namespace asio = boost::asio;
namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "sessions-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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

struct Bench {
  explicit Bench(std::map<std::string, std::string> vars) : env(std::move(vars)) {
    store = store::DocsStore::open(dir.path() / "docs.sqlite3").value();
    dochost::DocHostOptions o;
    o.device_id = "device-a";
    o.store = store;
    host = std::make_unique<dochost::DocHost>(io.get_executor(), o);
    shared = std::make_shared<registry::SharedRegistry>();
    shared->replica = registry::Registry("device-a");
    registry::RegistryHandle handle;
    handle.shared = shared;
    fs::create_directories(dir.path() / "journals");
    auto lookup = [vars = env](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    harness::RegistryOptions ro;
    ro.env = lookup;
    auto harnesses = std::make_shared<harness::HarnessRegistry>(
        harness::engine_families(io.get_executor(), lookup), ro);
    sessions::SessionsOptions so;
    so.device_id = "device-a";
    so.harnesses = harnesses;
    so.journal = std::make_shared<run_journal::RunJournal>(dir.path() / "journals");
    so.registry = handle;
    so.scratch_root = dir.path() / "scratch";
    so.env = lookup;
    engine = std::make_unique<sessions::SessionsEngine>(io.get_executor(), so);
    engine->wire_doc_host(host.get());
    host->wire_sessions(engine.get());
  }
  ~Bench() {
    bool done = false;
    auto stop = [](Bench* b, bool* flag) -> asio::awaitable<void> {
      co_await b->engine->shutdown();
      co_await b->host->shutdown();
      *flag = true;
    };
    asio::co_spawn(io, stop(this, &done), asio::detached);
    while (!done) io.run_one_for(std::chrono::milliseconds(5));
    util::wait_for_blocking_jobs(std::chrono::seconds(5));
  }
  void create_chat(const std::string& chat_id) {
    registry::CreateChatInput in;
    in.chat_id = chat_id;
    in.device_id = "device-a";
    registry::ChatConfig config;
    config.harness = proto::HarnessKind::Mock;
    in.config = config;
    in.cwd = dir.path().string();
    std::lock_guard lock(shared->mutex);
    (void)registry::create_chat(shared->replica, in);
  }
  void queue(const std::string& chat_id) {
    rpc_types::QueueMessageParams p;
    p.chatId = chat_id;
    p.text = "stream";
    bool done = false;
    auto send = [](dochost::DocHost* h, rpc_types::QueueMessageParams p,
                   bool* flag) -> asio::awaitable<void> {
      (void)co_await dochost::handle_queue_message(*h, p);
      *flag = true;
    };
    asio::co_spawn(io, send(host.get(), p, &done), asio::detached);
    while (!done) io.run_one_for(std::chrono::milliseconds(1));
  }

  asio::io_context io;
  TempFolder dir;
  std::map<std::string, std::string> env;
  std::shared_ptr<store::DocsStore> store;
  std::unique_ptr<dochost::DocHost> host;
  std::shared_ptr<registry::SharedRegistry> shared;
  std::unique_ptr<sessions::SessionsEngine> engine;
};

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
  dochost::OpenChatDocPtr entry;
  auto open = [](dochost::DocHost* h, std::string id,
                 dochost::OpenChatDocPtr* out) -> asio::awaitable<void> {
    auto opened = co_await h->get_chat_doc(id);
    if (opened) *out = *opened;
  };
  asio::co_spawn(b.io, open(b.host.get(), chat_id, &entry), asio::detached);
  while (!entry) b.io.run_one_for(std::chrono::milliseconds(1));
  const std::string text(4096, 'x');
  const auto entries = static_cast<std::size_t>(mib) * 1024 * 1024 / text.size();
  for (std::size_t i = 0; i < entries; ++i) {
    chat_doc::SessionMessageEntry e;
    e.id = "old-" + std::to_string(i);
    e.role = i % 2 == 0 ? chat_doc::EntryRole::User : chat_doc::EntryRole::Assistant;
    if (e.role == chat_doc::EntryRole::Assistant) e.status = chat_doc::EntryStatus::Complete;
    e.created_at = static_cast<std::int64_t>(i);
    e.device_id = "device-a";
    e.parts.push_back(chat_doc::MessagePart{chat_doc::MessagePart::Text{"t0", text}});
    (void)chat_doc::schema::append_message(*entry->doc, e);
  }
  // Let the snapshot of the filled document settle before the turn is measured.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < settle) b.io.run_one_for(std::chrono::milliseconds(5));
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

// The automations view rebuild with 100 automations and 50,000 stored runs (500 each, 5,000 of
// them in the last 30 days), beside the view's recent-runs query on a connection kept open to the
// same file as the anchor (and, for scale, the sqlite3 program, which also starts a process and
// reads the schema per query): a rebuild with nothing changed, one after a run's record changed
// (as a status change or a settlement writes it), and a change-less rebuild, which must publish
// nothing.
//
// The scheduler beside python3-croniter on the same schedules (six shapes in five zones): the
// next fires of 10,000 schedules, one tick over 10,000 automations with nothing due, the catch-up
// of 100 every-5-minute automations after a 30-day gap (records written) against croniter's walk
// of the same schedules over 7 days, and the host's memory per automation.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <malloc.h>
#include <sqlite3.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/automations/host/host.h"
#include "engine/automations/host/tick.h"
#include "engine/automations/schedule.h"
#include "process/blocking_child.h"
#include "util/testing/run_until_done.h"
#include "util/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace rovedizi::automations;
namespace process = rovedizi::process;
namespace proto = rovedizi::proto;

class NoHooks final : public AutomationHostHooks {
 public:
  std::optional<ProjectInfo> project_of(const std::string& id) override {
    return ProjectInfo{id, "project", "/tmp", std::nullopt};
  }
  std::optional<ChatInfo> chat_info(const std::string&) override { return std::nullopt; }
  boost::asio::awaitable<std::expected<void, RunChatError>> start_run_chat(
      RunChatRequest) override {
    co_return std::expected<void, RunChatError>{};
  }
  boost::asio::awaitable<std::expected<std::optional<std::string>, RunChatError>> send_to_chat(
      std::string, std::string, bool) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<void> interrupt_run(std::string) override { co_return; }
  void archive_run_chat(const std::string&) override {}
  boost::asio::awaitable<std::expected<void, RunChatError>> remove_worktree(std::string,
                                                                            std::string) override {
    co_return std::expected<void, RunChatError>{};
  }
  void notify(const std::string&, const std::string&, const std::optional<std::string>&) override {}
  void ensure_registry_replica() override {}
};

struct Fixture {
  boost::asio::io_context io;
  rovedizi::util::testing::TempDir dir;
  fs::path folder = dir.path();
  AutomationHostPtr host;

  Fixture() {
    auto opened = AutomationHost::open(folder, std::make_shared<NoHooks>(), system_clock(),
                                       io.get_executor());
    if (!opened) throw std::runtime_error(to_string(opened.error()));
    host = *opened;
    const Instant now = std::chrono::system_clock::now();
    (void)host->change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
      for (int i = 0; i < 100; ++i) {
        Automation a;
        a.id = "aut_" + std::to_string(i);
        a.name = "Automation " + std::to_string(i);
        a.projectId = "p";
        a.action.harness = "codex";
        ScheduleTrigger daily;
        a.triggers = {daily};
        defs.automations.push_back(a);
        // As the host's first tick leaves every automation.
        defs.state[a.id].lastCheck = now;
      }
      return {};
    });
    for (int i = 0; i < 100; ++i) {
      for (int k = 0; k < 500; ++k) {
        RunTrigger trigger;
        trigger.label = "Schedule";
        // 50 of each automation's runs fall in the last 30 days, the rest long before.
        auto age = k < 50 ? std::chrono::hours(12 * k) : std::chrono::hours(24 * (40 + k));
        auto run = new_run("aut_" + std::to_string(i), trigger, proto::AutomationRunStatus::Settled,
                           now - age);
        run.outcome = proto::AutomationOutcome::NoAction;
        run.chatId = "chat-" + std::to_string(i) + "-" + std::to_string(k);
        run.archived = true;
        (void)host->insert_run(run);
      }
    }
  }
  ~Fixture() { host.reset(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ViewRebuild(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.host->build_view());
}
BENCHMARK(BM_ViewRebuild)->Unit(benchmark::kMillisecond);

// A rebuild after one recent run's record was rewritten (untimed), as the run status pass and
// a settlement do before they rebuild.
void BM_ViewRebuildAfterRunChange(benchmark::State& state) {
  auto& f = fixture();
  auto recent = f.host->recent_runs(std::chrono::system_clock::now() - std::chrono::hours(24), 1);
  if (!recent || recent->empty()) {
    state.SkipWithError("no recent run");
    return;
  }
  AutomationRun run = recent->front();
  for (auto _ : state) {
    state.PauseTiming();
    run.read = !run.read;
    (void)f.host->update_run(run);
    state.ResumeTiming();
    auto view = f.host->build_view();
    if (view.automations.size() != 100) state.SkipWithError("the view lost automations");
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_ViewRebuildAfterRunChange)->Unit(benchmark::kMillisecond);

std::string recent_runs_query() {
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          (std::chrono::system_clock::now() - std::chrono::hours(24 * 30)).time_since_epoch())
          .count();
  return "SELECT created_at, id, record FROM runs WHERE created_at >= " + std::to_string(since) +
         " ORDER BY created_at DESC, rowid DESC LIMIT 5000";
}

// The anchor: the view's recent-runs query on a connection opened once, its statement prepared
// once, every row's columns copied out as the view reads them.
void BM_OpenConnectionRecentRunsQuery(benchmark::State& state) {
  auto& f = fixture();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(f.host->paths().runs.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    state.SkipWithError("the runs file cannot be opened");
    return;
  }
  const std::string query = recent_runs_query();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    state.SkipWithError("the query cannot be prepared");
    return;
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    std::vector<std::string> records;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
      std::string id(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
      benchmark::DoNotOptimize(id);
      records.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, 2)));
    }
    sqlite3_reset(stmt);
    rows = records.size();
    benchmark::DoNotOptimize(records);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_OpenConnectionRecentRunsQuery)->Unit(benchmark::kMillisecond);

// For scale: the sqlite3 program running the same query on the same file.
void BM_Sqlite3RecentRunsQuery(benchmark::State& state) {
  auto& f = fixture();
  const std::string query = recent_runs_query();
  for (auto _ : state) {
    process::ChildCommand command("sqlite3");
    command.arg(f.host->paths().runs.string()).arg(query);
    command.stdout_mode = process::Stdio::Null;
    auto child = process::BlockingChild::start(std::move(command));
    if (!child) {
      state.SkipWithError("sqlite3 cannot be started");
      return;
    }
    benchmark::DoNotOptimize(child->reap());
  }
}
BENCHMARK(BM_Sqlite3RecentRunsQuery)->Unit(benchmark::kMillisecond);

// A rebuild that finds nothing new publishes nothing.
void BM_ChangeLessRebuild(benchmark::State& state) {
  auto& f = fixture();
  rovedizi::util::testing::run_until_done(f.io, f.host->rebuild_snapshot());
  const auto version = f.host->view_version();
  for (auto _ : state) {
    f.io.restart();
    rovedizi::util::testing::run_until_done(f.io, f.host->rebuild_snapshot());
  }
  if (f.host->view_version() != version) state.SkipWithError("a change-less rebuild published");
}
BENCHMARK(BM_ChangeLessRebuild)->Unit(benchmark::kMillisecond);

// Six shapes of schedule in five zones, as cron texts croniter reads the same way.
const char* const kShapes[] = {"0 9 * * *",  "15 * * * *", "30 8 * * 1-5",
                               "0 10 * * 1", "0 7 1 * *",  "*/5 * * * *"};
const char* const kZones[] = {"UTC", "Europe/Berlin", "America/New_York", "Asia/Tokyo",
                              "Australia/Sydney"};

ScheduleTrigger shape(std::size_t i) {
  ScheduleTrigger t;
  t.preset = SchedulePreset::Cron;
  t.cron = kShapes[i % 6];
  t.tz = kZones[(i / 6) % 5];
  return t;
}

const Instant kStart =
    std::chrono::sys_days{std::chrono::year{2025} / 3 / 28} + std::chrono::hours(7);

void BM_NextFires10k(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t found = 0;
    for (std::size_t i = 0; i < 10'000; ++i) {
      auto parsed = schedule::parse_schedule(shape(i));
      if (parsed && schedule::next_after(*parsed, kStart)) ++found;
    }
    if (found != 10'000) state.SkipWithError("a schedule found no next time");
  }
}
BENCHMARK(BM_NextFires10k)->Unit(benchmark::kMillisecond);

// Runs Debian's python3 (where python3-croniter is installed, whatever python3 comes first on
// PATH) with croniter on the script; the anchor of the scheduler's figures.
void run_croniter(benchmark::State& state, const std::string& script) {
  for (auto _ : state) {
    process::ChildCommand command("/usr/bin/python3");
    command.arg("-c").arg(script);
    command.stdout_mode = process::Stdio::Null;
    auto child = process::BlockingChild::start(std::move(command));
    if (!child) {
      state.SkipWithError("python3 cannot be started");
      return;
    }
    const int status = child->reap();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("python3-croniter is not installed");
      return;
    }
  }
}

const std::string kCroniterHead =
    "from croniter import croniter\n"
    "from datetime import datetime, timedelta\n"
    "from zoneinfo import ZoneInfo\n"
    "shapes = ['0 9 * * *', '15 * * * *', '30 8 * * 1-5', '0 10 * * 1', '0 7 1 * *', '*/5 * * * "
    "*']\n"
    "zones = ['UTC', 'Europe/Berlin', 'America/New_York', 'Asia/Tokyo', 'Australia/Sydney']\n"
    "start = datetime(2025, 3, 28, 7, 0, tzinfo=ZoneInfo('UTC'))\n";

void BM_CroniterNextFires10k(benchmark::State& state) {
  run_croniter(state, kCroniterHead +
                          "for i in range(10000):\n"
                          "    z = ZoneInfo(zones[(i // 6) % 5])\n"
                          "    croniter(shapes[i % 6], start.astimezone(z)).get_next(datetime)\n");
}
BENCHMARK(BM_CroniterNextFires10k)->Unit(benchmark::kMillisecond);

void BM_CroniterWalk100x7Days(benchmark::State& state) {
  run_croniter(state,
               kCroniterHead +
                   "end = start + timedelta(days=7)\n"
                   "for i in range(100):\n"
                   "    it = croniter('*/5 * * * *', start.astimezone(ZoneInfo(zones[i % 5])))\n"
                   "    while it.get_next(datetime) < end:\n"
                   "        pass\n");
}
BENCHMARK(BM_CroniterWalk100x7Days)->Unit(benchmark::kMillisecond);

// A store of `count` automations with the given schedule shape and lastCheck, on a fixed clock.
class FixedClock final : public AutomationClock {
 public:
  Instant t = kStart;
  Instant now() const override { return t; }
};

struct SchedulerFixture {
  boost::asio::io_context io;
  rovedizi::util::testing::TempDir dir;
  fs::path folder = dir.path();
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  AutomationHostPtr host;

  SchedulerFixture(int count, bool every_five_minutes) {
    auto opened =
        AutomationHost::open(folder, std::make_shared<NoHooks>(), clock, io.get_executor());
    if (!opened) throw std::runtime_error(to_string(opened.error()));
    host = *opened;
    (void)host->change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
      for (int i = 0; i < count; ++i) {
        Automation a;
        a.id = "aut_" + std::to_string(i);
        a.name = "Automation " + std::to_string(i);
        a.projectId = "p";
        a.action.harness = "codex";
        ScheduleTrigger t = shape(static_cast<std::size_t>(i));
        if (every_five_minutes) t.cron = "*/5 * * * *";
        a.triggers = {t};
        defs.automations.push_back(a);
        defs.state[a.id].lastCheck = kStart;
      }
      return {};
    });
  }
  ~SchedulerFixture() { host.reset(); }
  void tick(Instant now) {
    io.restart();
    rovedizi::util::testing::run_until_done(io, schedule::tick(host, now));
  }
};

void BM_TickNothingDue10k(benchmark::State& state) {
  SchedulerFixture f(10'000, false);
  for (auto _ : state) f.tick(kStart);
}
BENCHMARK(BM_TickNothingDue10k)->Unit(benchmark::kMillisecond);

void BM_CatchUp100After30Days(benchmark::State& state) {
  SchedulerFixture f(100, true);
  Instant last = kStart;
  for (auto _ : state) {
    const Instant now = last + std::chrono::hours(24 * 30);
    f.clock->t = now;
    f.tick(now);
    last = now;
  }
}
BENCHMARK(BM_CatchUp100After30Days)->Unit(benchmark::kMillisecond)->Iterations(3);

// The heap the host keeps per automation: its definitions and state (`bytes_per_automation`),
// and with the view a tick publishes (`with_view_bytes_per_automation`).
void BM_HostMemoryPerAutomation(benchmark::State& state) {
  for (auto _ : state) {
    const auto before = ::mallinfo2().uordblks;
    SchedulerFixture f(10'000, false);
    const auto after = ::mallinfo2().uordblks;
    f.tick(kStart);
    const auto with_view = ::mallinfo2().uordblks;
    state.counters["bytes_per_automation"] = static_cast<double>(after - before) / 10'000.0;
    state.counters["with_view_bytes_per_automation"] =
        static_cast<double>(with_view - before) / 10'000.0;
  }
}
BENCHMARK(BM_HostMemoryPerAutomation)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

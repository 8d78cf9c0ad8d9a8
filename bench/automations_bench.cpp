// The automations view rebuild with 100 automations and 50,000 stored runs (500 each, 5,000 of
// them in the last 30 days), beside the sqlite3 program running the view's recent-runs query on
// the same file as the anchor; and a change-less rebuild, which must publish nothing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "engine/automations/host/host.h"
#include "harness/process/blocking_child.h"
#include "util/testing/run_until_done.h"

namespace {

namespace fs = std::filesystem;
using namespace rovedizi::automations;
namespace process = rovedizi::harness::process;
namespace proto = rovedizi::proto;

class NoHooks final : public AutomationHostHooks {
 public:
  std::optional<ProjectInfo> project_of(const std::string& id) override {
    return ProjectInfo{id, "project", "/tmp", std::nullopt};
  }
  std::optional<ChatInfo> chat_info(const std::string&) override { return std::nullopt; }
  boost::asio::awaitable<std::expected<void, std::string>> start_run_chat(RunChatRequest) override {
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> send_to_chat(
      std::string, std::string, bool) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<void> interrupt_run(std::string) override { co_return; }
  void archive_run_chat(const std::string&) override {}
  boost::asio::awaitable<std::expected<void, std::string>> remove_worktree(std::string,
                                                                           std::string) override {
    co_return std::expected<void, std::string>{};
  }
  void notify(const std::string&, const std::string&, const std::optional<std::string>&) override {}
  void ensure_workspace_host() override {}
};

struct Fixture {
  boost::asio::io_context io;
  fs::path folder;
  AutomationHostPtr host;

  Fixture() {
    char pattern[] = "/tmp/aut-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    auto opened = AutomationHost::open(folder, std::make_shared<NoHooks>(), system_clock(),
                                       io.get_executor());
    if (!opened) throw std::runtime_error(opened.error());
    host = *opened;
    const Instant now = std::chrono::system_clock::now();
    (void)host->change_defs([&](DefsFile& defs) -> std::expected<void, std::string> {
      for (int i = 0; i < 100; ++i) {
        Automation a;
        a.id = "aut_" + std::to_string(i);
        a.name = "Automation " + std::to_string(i);
        a.projectId = "p";
        a.action.harness = "codex";
        ScheduleTrigger daily;
        a.triggers = {daily};
        defs.automations.push_back(a);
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
        (void)host->insert_run(run);
      }
    }
  }
  ~Fixture() {
    host.reset();
    fs::remove_all(folder);
  }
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

// The anchor: the sqlite3 program running the view's recent-runs query on the same file.
void BM_Sqlite3RecentRunsQuery(benchmark::State& state) {
  auto& f = fixture();
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          (std::chrono::system_clock::now() - std::chrono::hours(24 * 30)).time_since_epoch())
          .count();
  const std::string query = "SELECT record FROM runs WHERE created_at >= " + std::to_string(since) +
                            " ORDER BY created_at DESC LIMIT 5000";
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

}  // namespace

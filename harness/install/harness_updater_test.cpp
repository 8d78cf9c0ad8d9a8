#include "harness/install/harness_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include "harness/install/agent_service.h"
#include "harness/install/testing/zip_builder.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "util/http/testing/http_server.h"
#include "util/read_file.h"
#include "util/testing/log_capture.h"

namespace rovedizi::harness::install {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using harness::testing::TempDir;
using util::http::testing::HttpServer;
using util::http::testing::Route;

// A fake `pi`: prints the version in its version file; `update --self` writes the next
// version there, or fails when the fail file exists.
struct FakePi {
  TempDir dir;
  fs::path program;
  explicit FakePi(const std::string& version) {
    dir.file("version", version);
    program =
        dir.script("pi",
                   "#!/bin/sh\nd=$(dirname \"$0\")\n"
                   "if [ \"$1\" = --version ]; then echo \"pi $(cat \"$d/version\")\"; exit 0; fi\n"
                   "if [ \"$1\" = update ]; then\n"
                   "  if [ -e \"$d/fail\" ]; then echo 'error: registry refused' >&2; exit 1; fi\n"
                   "  cat \"$d/next\" > \"$d/version\"; exit 0\nfi\nexit 2\n");
  }
  std::string version() const { return *util::read_file(dir.path() / "version"); }
};

// A job still on the blocking pool (a preferences save, say) counts as the loop's work and
// resumes on it: the loop runs until no work is left, so that no job completes into a loop
// already destroyed.
void run_until_idle(asio::io_context& io) {
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!io.stopped() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(100));
  }
}

struct UpdaterFixture {
  TempDir data;
  HttpServer feed;
  FakePi pi{"0.85.1"};
  asio::io_context io;
  std::shared_ptr<HarnessUpdater> updater;
  fs::path program;  // the Pi program the updater finds; the fake's own when empty
  // While set, the registry's lookup of a program throws.
  std::shared_ptr<std::atomic<bool>> lookup_breaks = std::make_shared<std::atomic<bool>>(false);

  UpdaterFixture() {
    feed.route("/@earendil-works%2fpi-coding-agent/latest", Route{200, R"({"version":"0.90.0"})"});
    updater = make();
  }
  ~UpdaterFixture() {
    if (updater) updater->stop();
    updater.reset();
    run_until_idle(io);
  }
  std::shared_ptr<HarnessUpdater> make(std::shared_ptr<RunGate> gate = nullptr) {
    UpdaterSettings settings;
    settings.gate = std::move(gate);
    settings.data_dir = data.path();
    settings.agents = {HarnessKind::ClaudeCode, HarnessKind::Pi};
    settings.source.listed = [] { return std::vector<HarnessKind>{HarnessKind::Pi}; };
    settings.source.executable =
        [path = program.empty() ? pi.program : program,
         breaks = lookup_breaks](HarnessKind kind) -> std::expected<fs::path, InstallError> {
      if (*breaks) throw std::runtime_error("registry lookup broke");
      if (kind == HarnessKind::Pi) return path;
      return std::unexpected(InstallError::of(InstallError::Kind::NoProgram));
    };
    settings.feeds.npm_registry = feed.base();
    settings.feeds.homebrew_api = feed.base();
    settings.updated_hold = std::chrono::milliseconds(50);
    return HarnessUpdater::create(io.get_executor(), settings);
  }
  template <class F>
  auto run(F make_task) {
    auto future = asio::co_spawn(io, make_task(), asio::use_future);
    io.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return future.get();
  }
  // Runs the engine loop until `done` holds (or a generous deadline passes).
  template <class F>
  bool pump_until(F done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // Replaces the updater by one behind `gate`, with the feed's 0.90.0 found for Pi.
  void gate_updates(std::shared_ptr<RunGate> gate) {
    updater->stop();
    updater = make(std::move(gate));
    pi.dir.file("next", "0.90.0");
    ASSERT_TRUE(run([&] { return updater->check_one(HarnessKind::Pi); }));
  }
  // Runs the engine loop until `future` holds its answer.
  template <class T>
  bool answered(std::future<T>& future) {
    return pump_until(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  }
  // A manual update of Pi asked for while a Pi session runs behind `gate`: the update waits for
  // the family to be idle until the session's hold is released.
  struct HeldUpdate {
    RunGate::Hold session;
    std::future<std::expected<std::string, InstallError>> applying;
  };
  HeldUpdate update_behind_session(const std::shared_ptr<RunGate>& gate) {
    gate_updates(gate);
    HeldUpdate held{run([&] { return gate->wait_for_harness(HarnessKind::Pi); }),
                    asio::co_spawn(io, updater->apply(HarnessKind::Pi), asio::use_future)};
    EXPECT_TRUE(pump_until([&] { return pi_status().phase == "waiting-for-idle"; }));
    return held;
  }
  HarnessUpdateStatus pi_status() const {
    for (const auto& s : updater->snapshot())
      if (s.harness == HarnessKind::Pi) return s;
    return {};
  }
};

TEST(HarnessUpdater, FirstRecordsFollowTheRegistryAndThePolicies) {
  UpdaterFixture f;
  auto statuses = f.updater->snapshot();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(
      boost::json::serialize(status_json(statuses[0])),
      R"({"harness":"claude-code","channel":"stable","source":"unknown","policy":"notify","phase":"dormant","canApply":true,"manualCommand":"claude update"})");
  EXPECT_EQ(statuses[1].phase, "checking");
}

TEST(HarnessUpdater, CheckFindsTheFeedsNewerVersion) {
  UpdaterFixture f;
  auto checked = f.run([&] { return f.updater->check_one(HarnessKind::Pi); });
  ASSERT_TRUE(checked) << to_string(checked.error());
  auto s = f.pi_status();
  EXPECT_EQ(s.phase, "available");
  EXPECT_EQ(s.installed_version, "0.85.1");
  EXPECT_EQ(s.latest_version, "0.90.0");
  EXPECT_TRUE(s.can_apply);
  EXPECT_EQ(s.source, "vendor");
  // An unlisted family is reset to dormant and its program never runs.
  ASSERT_TRUE(f.run([&] { return f.updater->check_one(HarnessKind::ClaudeCode); }));
  EXPECT_EQ(f.updater->snapshot()[0].phase, "dormant");
}

// An agent switched off while its program is being asked for its version is reset to dormant
// when the probe fails, not marked failed: the check ends without an error.
TEST(HarnessUpdater, ACheckOfAnAgentSwitchedOffMeanwhileEndsDormant) {
  UpdaterFixture f;
  f.program = f.pi.dir.script("slow-pi",
                              "#!/bin/sh\nd=$(dirname \"$0\")\n: > \"$d/started\"\n"
                              "while [ ! -e \"$d/go\" ]; do sleep 0.05; done\n"
                              "echo 'error: no version' >&2; exit 1\n");
  f.updater->stop();
  f.updater = f.make();
  auto checking = asio::co_spawn(f.io, f.updater->check_one(HarnessKind::Pi), asio::use_future);
  ASSERT_TRUE(f.pump_until([&] { return fs::exists(f.pi.dir.path() / "started"); }));
  f.updater->set_policy(HarnessKind::Pi, UpdatePolicy::Off);
  f.pi.dir.file("go", "");
  ASSERT_TRUE(f.answered(checking));
  auto checked = checking.get();
  EXPECT_TRUE(checked) << to_string(checked.error());
  EXPECT_EQ(f.pi_status().phase, "dormant");
  EXPECT_FALSE(f.pi_status().error.has_value());
}

// A change pass checks an agent whose program was replaced on disk, with its log line, and
// passes over unchanged ones; a lookup that breaks off during the scan checks none.
TEST(HarnessUpdater, AChangePassChecksAReplacedProgram) {
  util::testing::LogCapture log;
  UpdaterFixture f;
  ASSERT_TRUE(f.run([&] { return f.updater->check_one(HarnessKind::Pi); }));
  ASSERT_EQ(f.pi_status().installed_version, "0.85.1");
  const std::string line = "[info] agent CLI changed on disk; checking for updates harness=pi\n";
  f.run([&] { return f.updater->watch_cli_files(); });
  EXPECT_EQ(log.count(line), 0u) << log.text();

  f.pi.dir.file("version", "0.90.0");
  f.pi.dir.script("pi", *util::read_file(f.pi.program) + "# replaced\n");
  f.lookup_breaks->store(true);
  f.run([&] { return f.updater->watch_cli_files(); });
  EXPECT_EQ(log.count(line), 0u) << log.text();
  EXPECT_EQ(f.pi_status().installed_version, "0.85.1");

  f.lookup_breaks->store(false);
  f.run([&] { return f.updater->watch_cli_files(); });
  EXPECT_EQ(log.count(line), 1u) << log.text();
  EXPECT_EQ(f.pi_status().installed_version, "0.90.0");
  EXPECT_EQ(f.pi_status().phase, "current");
}

// A family switched off goes back to dormant; switched on again while dormant, it is checked.
TEST(HarnessUpdater, AChangeOfTheEnabledFamiliesRefreshesTheirStatuses) {
  UpdaterFixture f;
  ASSERT_TRUE(f.run([&] { return f.updater->check_one(HarnessKind::Pi); }));
  ASSERT_EQ(f.pi_status().phase, "available");
  f.updater->refresh_enabled({});
  EXPECT_EQ(f.pi_status().phase, "dormant");
  EXPECT_FALSE(f.pi_status().error.has_value());
  f.updater->refresh_enabled({HarnessKind::Pi});
  EXPECT_TRUE(f.pump_until([&] { return f.pi_status().phase == "available"; }))
      << f.pi_status().phase;
}

TEST(HarnessUpdater, AppliedUpdateIsVerifiedThenSettlesToCurrent) {
  // Made first, so that it outlives every thread of the fixture that may still log.
  util::testing::LogCapture log;
  UpdaterFixture f;
  f.pi.dir.file("next", "0.90.0");
  ASSERT_TRUE(f.run([&] { return f.updater->check_one(HarnessKind::Pi); }));
  auto applied = f.run([&] { return f.updater->apply(HarnessKind::Pi); });
  ASSERT_TRUE(applied) << to_string(applied.error());
  EXPECT_EQ(*applied, "0.90.0");
  // The log says what runs and what it left.
  EXPECT_EQ(log.count("[info] install: updating agent program harness=pi route=updater command "
                      "from=0.85.1 to=0.90.0 command=" +
                      f.pi.program.string() + " update --self\n"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("[info] install: agent program updated harness=pi version=0.90.0\n"), 1u)
      << log.text();
  EXPECT_EQ(f.pi_status().phase, "updated");
  EXPECT_EQ(f.pi_status().installed_version, "0.90.0");
  EXPECT_TRUE(f.pump_until([&] { return f.pi_status().phase == "current"; }));
  // Nothing left to apply.
  const auto nothing = f.run([&] { return f.updater->apply(HarnessKind::Pi); });
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, InstallError::Kind::NoUpdate);
  EXPECT_EQ(to_string(nothing.error()), "no applicable harness update");
}

// ApplyHarnessUpdate answers that the update was applied, with the version the program now reports.
TEST(HarnessUpdater, TheApplyMethodAnswersOkAndTheNewVersion) {
  UpdaterFixture f;
  f.pi.dir.file("next", "0.90.0");
  ASSERT_TRUE(f.run([&] { return f.updater->check_one(HarnessKind::Pi); }));
  auto service = std::make_shared<AgentService>();
  service->updater = f.updater;
  auto answered = f.run([&] { return apply_update_result(service, HarnessKind::Pi); });
  ASSERT_TRUE(answered) << to_string(answered.error());
  EXPECT_EQ(boost::json::serialize(*answered), R"({"ok":true,"version":"0.90.0"})");
  EXPECT_EQ(f.pi_status().installed_version, "0.90.0");
}

TEST(HarnessUpdater, FailedUpdateKeepsTheWorkingVersionAndCanBeRetried) {
  // Made first, so that it outlives every thread of the fixture that may still log.
  util::testing::LogCapture log;
  UpdaterFixture f;
  f.pi.dir.file("fail", "");
  ASSERT_TRUE(f.run([&] { return f.updater->check_one(HarnessKind::Pi); }));
  auto applied = f.run([&] { return f.updater->apply(HarnessKind::Pi); });
  ASSERT_FALSE(applied);
  EXPECT_NE(to_string(applied.error()).find("exited with exit status: 1: error: registry refused"),
            std::string::npos)
      << to_string(applied.error());
  EXPECT_EQ(log.count("[info] install: updating agent program harness=pi"), 1u) << log.text();
  EXPECT_EQ(log.count("[warning] install: agent program update failed harness=pi error=" +
                      to_string(applied.error()) + "\n"),
            1u)
      << log.text();
  auto s = f.pi_status();
  EXPECT_EQ(s.phase, "failed");
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->kind, "install");
  EXPECT_EQ(s.installed_version, "0.85.1");
  EXPECT_EQ(f.pi.version(), "0.85.1");  // the old program still runs
  // An update that runs but leaves the old version is a verification failure.
  fs::remove(f.pi.dir.path() / "fail");
  f.pi.dir.file("next", "0.85.1");
  auto again = f.run([&] { return f.updater->apply(HarnessKind::Pi); });
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "verification returned 0.85.1, older than expected 0.90.0");
}

TEST(HarnessUpdater, DismissAndPolicySurviveARestart) {
  UpdaterFixture f;
  ASSERT_TRUE(f.run([&] { return f.updater->check_one(HarnessKind::Pi); }));
  auto dismissed = f.updater->dismiss(HarnessKind::Pi, std::nullopt);
  EXPECT_EQ(dismissed.phase, "current");
  EXPECT_EQ(dismissed.latest_version, "0.90.0");
  auto file = f.data.path() / "harness-update-prefs.json";
  auto holds = [&](std::string_view text) {
    return [&file, text] {
      auto content = util::read_file(file);
      return content && content->find(text) != std::string::npos;
    };
  };
  // With the dismissal's save landed no save is in flight: what an interrupted one left behind
  // is replaced by the next, not kept beside the file.
  ASSERT_TRUE(f.pump_until(holds("\"pi\"")));
  const auto temporary = f.data.path() / "harness-update-prefs.json.tmp";
  f.data.file("harness-update-prefs.json.tmp", "half a file");
  f.updater->set_policy(HarnessKind::ClaudeCode, UpdatePolicy::Off);
  ASSERT_TRUE(f.pump_until(holds("claude-code")));
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(*util::read_file(file),
            "{\n  \"policies\": {\n    \"claude-code\": \"off\"\n  },\n  \"dismissedVersions\": "
            "{\n    \"pi\": "
            "\"0.90.0\"\n  }\n}");
  auto restarted = f.make();
  EXPECT_EQ(restarted->policy_of(HarnessKind::ClaudeCode), UpdatePolicy::Off);
  EXPECT_EQ(restarted->preferences().dismissed.at(HarnessKind(HarnessKind::Pi).index()), "0.90.0");
  // The dismissed version is not offered by the next check.
  ASSERT_TRUE(f.run([&] { return restarted->check_one(HarnessKind::Pi); }));
  for (const auto& s : restarted->snapshot()) {
    if (s.harness == HarnessKind::Pi) {
      EXPECT_EQ(s.phase, "current");
    }
  }
  restarted->stop();
}

// An update waits while a session of the family runs, and sessions that arrive meanwhile wait
// behind it; cancelled while it waits, it puts the phase back and lets them start. Once no
// session holds the family, the update runs.
TEST(HarnessUpdater, UpdateWaitsForRunningSessions) {
  UpdaterFixture f;
  auto gate = std::make_shared<RunGate>();
  auto [session, applying] = f.update_behind_session(gate);
  ASSERT_FALSE(::testing::Test::HasFailure());
  bool second_started = false;
  asio::co_spawn(
      f.io,
      [](std::shared_ptr<RunGate> g, bool& started) -> asio::awaitable<void> {
        auto hold = co_await g->wait_for_harness(HarnessKind::Pi);
        started = true;
      }(gate, second_started),
      asio::detached);
  f.io.restart();
  f.io.poll();
  EXPECT_FALSE(second_started);
  EXPECT_EQ(f.pi.version(), "0.85.1");
  EXPECT_TRUE(f.updater->cancel_update(HarnessKind::Pi));
  ASSERT_TRUE(f.answered(applying));
  EXPECT_EQ(to_string(applying.get().error()), "update cancelled");
  EXPECT_EQ(f.pi_status().phase, "available");
  EXPECT_TRUE(f.pump_until([&] { return second_started; }));

  session.release();
  auto applied = f.run([&] { return f.updater->apply(HarnessKind::Pi); });
  ASSERT_TRUE(applied) << to_string(applied.error());
  EXPECT_EQ(f.pi.version(), "0.90.0");
}

// The shutdown lets a running update finish: settle waits while one runs (here, held behind a
// running session) and answers at once when none does.
TEST(HarnessUpdater, SettleWaitsForARunningUpdateWithinItsLimit) {
  UpdaterFixture f;
  EXPECT_TRUE(f.run([&] { return f.updater->settle(std::chrono::seconds(30)); })) << "nothing runs";
  auto gate = std::make_shared<RunGate>();
  auto [session, applying] = f.update_behind_session(gate);
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_FALSE(f.run([&] { return f.updater->settle(std::chrono::milliseconds(50)); }));
  auto settling =
      asio::co_spawn(f.io, f.updater->settle(std::chrono::seconds(30)), asio::use_future);
  session.release();
  ASSERT_TRUE(f.answered(settling));
  EXPECT_TRUE(settling.get());
  ASSERT_TRUE(f.answered(applying));
  EXPECT_TRUE(applying.get().has_value());
  EXPECT_EQ(f.pi.version(), "0.90.0");
}

// The shutdown's first step: a running update still waiting for its family ends as cancelled,
// and from then on no update starts, neither asked for nor automatic; settle then has nothing
// to wait for.
TEST(HarnessUpdater, RefusedUpdatesEndBeforeTheirInstallAndNoneStartsAfterwards) {
  UpdaterFixture f;
  auto gate = std::make_shared<RunGate>();
  auto [session, applying] = f.update_behind_session(gate);
  ASSERT_FALSE(::testing::Test::HasFailure());
  f.updater->refuse_updates();
  ASSERT_TRUE(f.answered(applying));
  EXPECT_EQ(to_string(applying.get().error()), "update cancelled");
  EXPECT_EQ(f.pi_status().phase, "available");
  EXPECT_TRUE(f.run([&] { return f.updater->settle(std::chrono::seconds(30)); }));

  session.release();
  auto asked = f.run([&] { return f.updater->apply(HarnessKind::Pi); });
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().kind, InstallError::Kind::Cancelled);
  // An automatic update would start at once for an available version.
  f.updater->set_policy(HarnessKind::Pi, UpdatePolicy::AutoWhenIdle);
  f.io.restart();
  f.io.poll();
  EXPECT_FALSE(f.updater->updating(HarnessKind::Pi));
  EXPECT_EQ(f.pi_status().phase, "available");
  EXPECT_EQ(f.pi.version(), "0.85.1");
}

// An update whose command already runs when updates are refused is not cut off: settle waits
// for it and it ends as updated.
TEST(HarnessUpdater, AnUpdateInstallingWhenUpdatesAreRefusedRunsToItsEnd) {
  UpdaterFixture f;
  const auto next = f.pi.dir.path() / "next";
  ASSERT_EQ(::mkfifo(next.c_str(), 0600), 0);
  ASSERT_TRUE(f.run([&] { return f.updater->check_one(HarnessKind::Pi); }));
  auto applying = asio::co_spawn(f.io, f.updater->apply(HarnessKind::Pi), asio::use_future);
  ASSERT_TRUE(f.pump_until([&] { return f.pi_status().phase == "installing"; }));
  f.updater->refuse_updates();
  // Its command is not killed: the install still runs when a short settle gives up.
  EXPECT_FALSE(f.run([&] { return f.updater->settle(std::chrono::milliseconds(200)); }));
  auto settling =
      asio::co_spawn(f.io, f.updater->settle(std::chrono::seconds(60)), asio::use_future);
  // The update command opens the pipe once it runs; it is written once it reads.
  int release = -1;
  ASSERT_TRUE(f.pump_until([&] {
    if (release < 0) release = ::open(next.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return release >= 0;
  }));
  const std::string version = "0.90.0";
  EXPECT_EQ(::write(release, version.data(), version.size()), static_cast<ssize_t>(version.size()));
  ::close(release);
  ASSERT_TRUE(f.answered(settling));
  EXPECT_TRUE(settling.get());
  ASSERT_TRUE(f.answered(applying));
  auto applied = applying.get();
  ASSERT_TRUE(applied) << to_string(applied.error());
  EXPECT_EQ(*applied, "0.90.0");
  EXPECT_EQ(f.pi.version(), "0.90.0");
}

// A Homebrew install: the formula API and the local `brew info` both give a version and the
// newer one counts; when both fail the check fails with both messages; when Homebrew still
// offers the installed version while the maker's feed is newer, the update is the brew line.
TEST(HarnessUpdater, HomebrewVersionFromTheApiOrTheLocalBrew) {
  struct Case {
    std::string name;
    std::optional<std::string> api;    // the formula API's stable version; none answers 404
    std::optional<std::string> local;  // what `brew info` reports; none fails
    std::string phase;
    std::optional<std::string> latest;
    std::optional<std::string> manual;
    std::string error_part;
  };
  std::vector<Case> cases = {
      {"api down, local newer", std::nullopt, "0.86.0", "available", "0.86.0", std::nullopt, ""},
      {"local fails", "0.87.0", std::nullopt, "available", "0.87.0", std::nullopt, ""},
      {"local newer than api", "0.86.0", "0.88.0", "available", "0.88.0", std::nullopt, ""},
      {"homebrew lags", "0.85.1", "0.85.1", "available", "0.90.0", "brew upgrade --formula pi", ""},
      {"both fail", std::nullopt, std::nullopt, "failed", std::nullopt, std::nullopt,
       "Homebrew version check failed: HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterFixture f;
    auto cellar = f.data.path() / "hb" / "Cellar" / "pi" / "0.85.1" / "bin";
    fs::create_directories(cellar);
    fs::create_directories(f.data.path() / "hb" / "bin");
    f.data.script("hb/Cellar/pi/0.85.1/bin/pi", "#!/bin/sh\necho 'pi 0.85.1'\n");
    f.data.script("hb/bin/brew",
                  "#!/bin/sh\nd=$(dirname \"$0\")\n"
                  "[ \"$1 $2 $3 $4\" = 'info --formula --json=v2 pi' ] || exit 3\n"
                  "[ \"$HOMEBREW_NO_AUTO_UPDATE\" = 1 ] || exit 4\n"
                  "[ -e \"$d/out\" ] || { echo 'Error: no formula' >&2; exit 1; }\n"
                  "cat \"$d/out\"\n");
    if (c.local)
      f.data.file("hb/bin/out", R"({"formulae":[{"versions":{"stable":")" + *c.local + R"("}}]})");
    if (c.api)
      f.feed.route("/api/formula/pi.json",
                   Route{200, R"({"versions":{"stable":")" + *c.api + R"("}})"});
    f.updater->stop();
    f.program = cellar / "pi";
    f.updater = f.make();
    auto checked = f.run([&] { return f.updater->check_one(HarnessKind::Pi); });
    auto s = f.pi_status();
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.latest_version, c.latest);
    EXPECT_EQ(s.source, "homebrew");
    if (!c.error_part.empty()) {
      ASSERT_FALSE(checked);
      EXPECT_NE(to_string(checked.error()).find(c.error_part), std::string::npos)
          << to_string(checked.error());
      EXPECT_NE(to_string(checked.error()).find("; "), std::string::npos)
          << to_string(checked.error());
      EXPECT_NE(to_string(checked.error()).find("exit status: 1"), std::string::npos)
          << to_string(checked.error());
      // Both failures stay whole: the local run's, with the formula API's before it.
      ASSERT_TRUE(checked.error().cause);
      const auto* fault = checked.error().cause->get_if<UpdateFault>();
      ASSERT_NE(fault, nullptr);
      EXPECT_EQ(fault->kind, UpdateFault::Kind::Program);
      ASSERT_TRUE(fault->api);
      EXPECT_EQ(fault->api->kind, FeedError::Kind::Unreachable);
      ASSERT_TRUE(s.error);
      EXPECT_EQ(s.error->message, to_string(checked.error()));
    } else {
      EXPECT_TRUE(checked) << to_string(checked.error());
      EXPECT_EQ(s.manual_command, c.manual);
    }
  }
}

TEST(HarnessUpdater, CancelWithNoUpdateRunningIsFalse) {
  UpdaterFixture f;
  EXPECT_FALSE(f.updater->cancel_update(HarnessKind::Pi));
}

// A sweep checks one family after the other: the first family's program, which looks for the
// second's start while it runs, never sees it.
TEST(HarnessUpdater, ASweepChecksOneFamilyAfterTheOther) {
  TempDir programs;
  TempDir data;
  HttpServer feed;
  feed.route("/@earendil-works%2fpi-coding-agent/latest", Route{200, R"({"version":"0.90.0"})"});
  const auto cursor =
      programs.script("cursor-agent",
                      "#!/bin/sh\nd=$(dirname \"$0\")\ntouch \"$d/cursor.started\"\ni=0\n"
                      "while [ $i -lt 40 ]; do\n"
                      "  if [ -e \"$d/pi.started\" ]; then touch \"$d/overlap\"; break; fi\n"
                      "  sleep 0.05; i=$((i+1))\ndone\necho 1.0.0\n");
  const auto pi = programs.script(
      "pi", "#!/bin/sh\nd=$(dirname \"$0\")\ntouch \"$d/pi.started\"\necho 'pi 0.85.1'\n");
  asio::io_context io;
  UpdaterSettings settings;
  settings.data_dir = data.path();
  settings.agents = {HarnessKind::Cursor, HarnessKind::Pi};
  settings.source.listed = [] {
    return std::vector<HarnessKind>{HarnessKind::Cursor, HarnessKind::Pi};
  };
  settings.source.executable = [&](HarnessKind kind) -> std::expected<fs::path, InstallError> {
    return kind == HarnessKind::Pi ? pi : cursor;
  };
  settings.feeds.npm_registry = feed.base();
  settings.feeds.homebrew_api = feed.base();
  auto updater = HarnessUpdater::create(io.get_executor(), settings);
  auto future = asio::co_spawn(io, updater->check_all(), asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  const auto statuses = future.get();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].phase, "manual-action-required");
  EXPECT_EQ(statuses[1].phase, "available");
  EXPECT_TRUE(fs::exists(programs.path() / "cursor.started"));
  EXPECT_TRUE(fs::exists(programs.path() / "pi.started"));
  EXPECT_FALSE(fs::exists(programs.path() / "overlap")) << "the two checks ran at once";
  updater->stop();
  updater.reset();
  run_until_idle(io);
}

// The update service's own failures: each case's text as the status record shows it.
TEST(UpdateFault, EachCaseHasItsText) {
  using Kind = UpdateFault::Kind;
  const auto feed = FeedError::of(FeedError::Feed::LatestVersion, FeedError::Kind::NoVersion);
  // Exit status 1 in a wait status.
  auto with_api = UpdateFault::program(process::UpdaterError::exited("brew", 1 << 8, {}));
  with_api.api = FeedError::of(FeedError::Feed::Homebrew, FeedError::Kind::NoVersion);
  auto lookup = UpdateFault::of(Kind::Lookup);
  lookup.lookup = InstallError::of(InstallError::Kind::NoProgram);
  auto lost = lookup;
  lost.verifying = true;
  auto unread = UpdateFault::of(Kind::NoVersion);
  unread.verifying = true;
  auto no_brew = UpdateFault::of(Kind::NoHomebrew);
  no_brew.path = "/opt/homebrew/bin/brew";
  auto behind = UpdateFault::versions(Kind::HomebrewBehind, "1.0.0", "1.1.0");
  behind.words = "brew upgrade --formula pi";
  const struct {
    UpdateFault fault;
    std::string text;
  } cases[] = {
      {UpdateFault::of_feed(feed), "latest-version response contained no version"},
      {UpdateFault::program({process::UpdaterError::Kind::TimedOut, "pi"}), "pi timed out"},
      {with_api, "Homebrew version response contained no version; brew exited with exit status: 1"},
      {lookup, "agent CLI executable is unavailable"},
      {lost, "post-update verification failed: agent CLI executable is unavailable"},
      {UpdateFault::of(Kind::NoVersion), "command returned no recognizable version"},
      {unread, "post-update verification failed: command returned no recognizable version"},
      {UpdateFault::of(Kind::NoVerdict), "Hermes update check returned no recognizable verdict"},
      {no_brew, "Homebrew was not found at /opt/homebrew/bin/brew"},
      {UpdateFault::of(Kind::ManualUpdate), "this provider requires a manual update"},
      {UpdateFault::of(Kind::PackageManager), "update Claude Code with its package manager"},
      {UpdateFault::versions(Kind::Older, "1.0.0", "1.1.0"),
       "verification returned 1.0.0, older than expected 1.1.0"},
      {behind,
       "Homebrew is still on 1.0.0. 1.1.0 is not available from `brew upgrade --formula "
       "pi` yet"},
      {UpdateFault::versions(Kind::HomebrewOlder, "1.0.0", "1.1.0"),
       "Homebrew upgrade left the CLI on 1.0.0, older than expected 1.1.0"},
      {UpdateFault::of(Kind::ReleaseChanged),
       "the Antigravity release changed; check for updates again"},
      {UpdateFault::of_server(HarnessError::adapter_install("the archive contains no files")),
       "adapter install failed: the archive contains no files"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.fault), c.text);
    // An install error that keeps the fault shows the same text.
    EXPECT_EQ(to_string(InstallError::update(util::KeptError(c.fault))), c.text);
  }
}

// A family that the service does not update answers its refusal as a case.
TEST(UpdateFault, PlansRefuseAsTheirCases) {
  TempDir dir;
  const auto program = dir.path() / "agy";
  // A path that does not exist stays as written, so no machine's own install decides the plan.
  const struct {
    HarnessKind kind;
    fs::path executable;
    UpdateFault::Kind want;
  } cases[] = {
      {HarnessKind::Antigravity, program, UpdateFault::Kind::ManualUpdate},
      {HarnessKind::Codex, program, UpdateFault::Kind::ManualUpdate},
      {HarnessKind::ClaudeCode, "/usr/bin/rovedizi-test-claude", UpdateFault::Kind::PackageManager},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable.string());
    auto plan = choose_update_plan(c.kind, c.executable);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind, c.want);
  }
  EXPECT_TRUE(choose_update_plan(HarnessKind::Pi, program));
}

TEST(UpdatePreferences, StrictReader) {
  EXPECT_TRUE(parse_preferences(R"({"policies":{"codex":"off"},"other":1})"));
  EXPECT_FALSE(parse_preferences(R"({"policies":{"codex":"auto"}})"));
  EXPECT_FALSE(parse_preferences(R"({"policies":{"nope":"off"}})"));
  EXPECT_FALSE(parse_preferences(R"({"policies":{},"policies":{}})"));
  EXPECT_FALSE(parse_preferences(R"({"dismissedVersions":{"codex":"1","codex":"2"}})"));
  // Keys the file does not read are skipped, repeated or not, whatever they hold.
  auto skipped = parse_preferences(R"({"x":1,"policies":{"codex":"off"},"x":{"k":1,"k":2}})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->policy_of(HarnessKind::Codex), UpdatePolicy::Off);
  EXPECT_EQ(write_preferences({}), "{\n  \"policies\": {},\n  \"dismissedVersions\": {}\n}");
}

// One family's check against a fake program (its answer to each command line; any other
// command line fails) and a fake npm registry.
struct FamilyCase {
  HarnessKind kind;
  std::map<std::string, std::string> answers;
  std::map<std::string, std::string> npm;  // request path -> reply body
  std::string phase;
  std::optional<std::string> latest;
  std::optional<std::string> channel;  // the first record's "stable" stays unless the check sets it
  std::optional<std::string> manual;
};

HarnessUpdateStatus check(const FamilyCase& c) {
  TempDir dir;
  std::string script = "#!/bin/sh\ncase \"$*\" in\n";
  for (const auto& [args, out] : c.answers) script += "  '" + args + "') echo '" + out + "';;\n";
  script += "  *) exit 2;;\nesac\n";
  auto program = dir.script("agent", script);
  HttpServer feed;
  for (const auto& [path, body] : c.npm) feed.route(path, Route{200, body});
  asio::io_context io;
  UpdaterSettings settings;
  settings.data_dir = dir.path() / "data";
  fs::create_directories(settings.data_dir);
  settings.agents = {c.kind};
  settings.source.listed = [kind = c.kind] { return std::vector<HarnessKind>{kind}; };
  settings.source.executable = [program](HarnessKind) -> std::expected<fs::path, InstallError> {
    return program;
  };
  settings.feeds.npm_registry = feed.base();
  auto updater = HarnessUpdater::create(io.get_executor(), settings);
  auto checked = asio::co_spawn(io, updater->check_one(c.kind), asio::use_future);
  while (checked.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  auto result = checked.get();
  EXPECT_TRUE(result) << c.kind.wire_name() << ": " << (result ? "" : to_string(result.error()));
  auto status = updater->snapshot().front();
  updater->stop();
  updater.reset();
  run_until_idle(io);
  return status;
}

TEST(HarnessUpdater, EachFamilysCheckReadsItsOwnFeed) {
  const FamilyCase cases[] = {
      // Grok prints its version for "version" and judges its own update.
      {HarnessKind::Grok,
       {{"version", "grok 1.0.0"}, {"update --check", "A new version 1.2.0 is ready"}},
       {},
       "available",
       "1.2.0",
       "stable",
       std::nullopt},
      // Hermes says only whether it is behind.
      {HarnessKind::Hermes,
       {{"--version", "Hermes Agent v0.5.0"},
        {"update --check", "Update available (behind 3 commits)."}},
       {},
       "available",
       std::nullopt,
       "stable",
       std::nullopt},
      // Claude Code's channel comes from `claude doctor` and picks the npm tag.
      {HarnessKind::ClaudeCode,
       {{"--version", "2.1.0 (Claude Code)"}, {"doctor", "Auto-update channel: latest"}},
       {{"/@anthropic-ai%2fclaude-code/latest", R"({"version":"2.2.0"})"}},
       "available",
       "2.2.0",
       "latest",
       std::nullopt},
      // A channel line naming neither channel is passed over for the next one.
      {HarnessKind::ClaudeCode,
       {{"--version", "2.1.0 (Claude Code)"},
        {"doctor", "  Auto-update channel: beta\n  Auto-update channel: stable"}},
       {{"/@anthropic-ai%2fclaude-code/stable", R"({"version":"2.1.0"})"}},
       "current",
       "2.1.0",
       "stable",
       std::nullopt},
      // OpenCode before version 2 is the "opencode-ai" package.
      {HarnessKind::Opencode,
       {{"--version", "1.19.5"}},
       {{"/opencode-ai/latest", R"({"version":"1.19.5"})"}},
       "current",
       "1.19.5",
       "stable",
       std::nullopt},
      // Cursor has no feed: its own update command is the manual step.
      {HarnessKind::Cursor,
       {{"--version", "1.0.0"}},
       {},
       "manual-action-required",
       std::nullopt,
       std::nullopt,
       "cursor-agent update"},
  };
  for (const auto& c : cases) {
    auto s = check(c);
    EXPECT_EQ(s.phase, c.phase) << c.kind.wire_name();
    EXPECT_EQ(s.latest_version, c.latest) << c.kind.wire_name();
    EXPECT_EQ(s.channel, c.channel) << c.kind.wire_name();
    EXPECT_EQ(s.manual_command, c.manual) << c.kind.wire_name();
    EXPECT_TRUE(s.can_apply) << c.kind.wire_name();
  }
}

// Claude Code switched off while `claude doctor` runs: the channel doctor names is not written
// and the check ends dormant without asking the feed.
TEST(HarnessUpdater, AChannelFoundAfterTheAgentWasSwitchedOffIsNotWritten) {
  TempDir dir;
  auto program =
      dir.script("claude",
                 "#!/bin/sh\nd=$(dirname \"$0\")\n"
                 "if [ \"$1\" = --version ]; then echo '2.1.0 (Claude Code)'; exit 0; fi\n"
                 ": > \"$d/started\"\n"
                 "while [ ! -e \"$d/go\" ]; do sleep 0.05; done\n"
                 "echo 'Auto-update channel: latest'\n");
  HttpServer feed;
  feed.route("/@anthropic-ai%2fclaude-code/latest", Route{200, R"({"version":"2.2.0"})"});
  asio::io_context io;
  UpdaterSettings settings;
  settings.data_dir = dir.path() / "data";
  fs::create_directories(settings.data_dir);
  settings.agents = {HarnessKind::ClaudeCode};
  settings.source.listed = [] { return std::vector<HarnessKind>{HarnessKind::ClaudeCode}; };
  settings.source.executable = [program](HarnessKind) -> std::expected<fs::path, InstallError> {
    return program;
  };
  settings.feeds.npm_registry = feed.base();
  auto updater = HarnessUpdater::create(io.get_executor(), settings);
  auto checking = asio::co_spawn(io, updater->check_one(HarnessKind::ClaudeCode), asio::use_future);
  while (!fs::exists(dir.path() / "started")) io.run_one_for(std::chrono::milliseconds(10));
  updater->set_policy(HarnessKind::ClaudeCode, UpdatePolicy::Off);
  dir.file("go", "");
  while (checking.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  EXPECT_TRUE(checking.get());
  auto s = updater->snapshot().front();
  EXPECT_EQ(s.phase, "dormant");
  EXPECT_EQ(s.channel, "stable");
  EXPECT_FALSE(s.latest_version.has_value());
  updater->stop();
  updater.reset();
  run_until_idle(io);
}

}  // namespace
}  // namespace rovedizi::harness::install

namespace rovedizi::harness::install {
namespace {

// Two agents installed into one npm prefix: their updates take turns on the prefix, and the
// one waiting for it can be cancelled there, going back to its phase at start while the other
// still runs.
TEST(HarnessUpdater, AnUpdateWaitingForItsInstallLocationCanBeCancelled) {
  TempDir dir;
  HttpServer feed;
  feed.route("/@earendil-works%2fpi-coding-agent/latest", Route{200, R"({"version":"0.90.0"})"});
  feed.route("/opencode-ai/latest", Route{200, R"({"version":"1.20.0"})"});
  // Each fake prints the version in its folder's version file; its update copies the folder's
  // "next" file there, reading it from a pipe when one is in place, so the update lasts until
  // the test writes to that pipe.
  auto agent = [&](const std::string& name, const std::string& version) {
    auto folder = "prefix/lib/node_modules/" + name;
    dir.file(folder + "/version", version);
    return dir.script(folder + "/" + name,
                      "#!/bin/sh\nd=$(dirname \"$0\")\n"
                      "if [ \"$1\" = --version ]; then cat \"$d/version\"; exit 0; fi\n"
                      "cat \"$d/next\" > \"$d/version.new\" && mv \"$d/version.new\" "
                      "\"$d/version\"\n");
  };
  std::map<std::uint8_t, fs::path> programs = {
      {HarnessKind(HarnessKind::Pi).index(), agent("pi", "0.85.1")},
      {HarnessKind(HarnessKind::Opencode).index(), agent("opencode", "1.19.5")}};
  auto pi_next = programs.begin()->second.parent_path() / "next";
  ASSERT_EQ(::mkfifo(pi_next.c_str(), 0600), 0);
  dir.file("prefix/lib/node_modules/opencode/next", "1.20.0");

  asio::io_context io;
  UpdaterSettings settings;
  settings.data_dir = dir.path();
  settings.agents = {HarnessKind::Pi, HarnessKind::Opencode};
  settings.source.listed = [] {
    return std::vector<HarnessKind>{HarnessKind::Pi, HarnessKind::Opencode};
  };
  settings.source.executable =
      [programs](HarnessKind kind) -> std::expected<fs::path, InstallError> {
    return programs.at(kind.index());
  };
  settings.feeds.npm_registry = feed.base();
  settings.updated_hold = std::chrono::milliseconds(50);
  auto updater = HarnessUpdater::create(io.get_executor(), settings);
  auto phase_of = [&](HarnessKind kind) {
    for (const auto& s : updater->snapshot())
      if (s.harness == kind) return s.phase;
    return std::string();
  };
  auto pump_until = [&](auto done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  auto ready = [](auto& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  for (auto kind : {HarnessKind::Pi, HarnessKind::Opencode}) {
    auto checking = asio::co_spawn(io, updater->check_one(kind), asio::use_future);
    ASSERT_TRUE(pump_until([&] { return ready(checking); }));
    ASSERT_TRUE(checking.get());
    ASSERT_EQ(phase_of(kind), "available");
  }

  auto pi = asio::co_spawn(io, updater->apply(HarnessKind::Pi), asio::use_future);
  ASSERT_TRUE(pump_until([&] { return phase_of(HarnessKind::Pi) == "installing"; }));
  auto opencode = asio::co_spawn(io, updater->apply(HarnessKind::Opencode), asio::use_future);
  ASSERT_TRUE(pump_until([&] { return phase_of(HarnessKind::Opencode) == "preparing"; }));
  EXPECT_TRUE(updater->cancel_update(HarnessKind::Opencode));
  ASSERT_TRUE(pump_until([&] { return ready(opencode); }));
  const auto cancelled = opencode.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, InstallError::Kind::Cancelled);
  EXPECT_EQ(to_string(cancelled.error()), "update cancelled");
  EXPECT_EQ(phase_of(HarnessKind::Opencode), "available");
  EXPECT_EQ(phase_of(HarnessKind::Pi), "installing");

  // Pi's update command opens the pipe once the updater has started it, which takes turns of
  // the io context: the pipe is opened without blocking while the context runs, and written
  // once the command reads it.
  int release = -1;
  ASSERT_TRUE(pump_until([&] {
    if (release < 0) release = ::open(pi_next.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return release >= 0;
  }));
  const std::string next = "0.90.0";
  EXPECT_EQ(::write(release, next.data(), next.size()), static_cast<ssize_t>(next.size()));
  ::close(release);
  ASSERT_TRUE(pump_until([&] { return ready(pi); }));
  auto applied = pi.get();
  ASSERT_TRUE(applied) << to_string(applied.error());
  EXPECT_EQ(*applied, "0.90.0");
  updater->stop();
  updater.reset();
  run_until_idle(io);
}

// An update whose service stops while its command runs (the engine shutting down) kills the
// command's process group at once and leaves a status that says the update was abandoned.
TEST(HarnessUpdater, AServiceStoppedDuringAnUpdateCommandKillsItAndSaysSo) {
  UpdaterFixture f;
  auto release = f.pi.dir.path() / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // The update blocks until something writes to the pipe, which nothing does.
  f.program = f.pi.dir.script("pi-blocking",
                              "#!/bin/sh\nd=$(dirname \"$0\")\n"
                              "if [ \"$1\" = --version ]; then echo \"pi $(cat \"$d/version\")\"; "
                              "exit 0; fi\n"
                              "cat \"$d/release\" >/dev/null\n");
  f.updater->stop();
  f.updater = f.make();
  ASSERT_TRUE(f.run([&] { return f.updater->check_one(HarnessKind::Pi); }));
  auto applying = asio::co_spawn(f.io, f.updater->apply(HarnessKind::Pi), asio::use_future);
  ASSERT_TRUE(f.pump_until([&] { return f.pi_status().phase == "installing"; }));
  f.updater->stop();
  ASSERT_TRUE(f.pump_until(
      [&] { return applying.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(to_string(applying.get().error()), "update cancelled");
  auto s = f.pi_status();
  EXPECT_EQ(s.phase, "failed");
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->message, "update ended before verification; inspect the CLI installation");
  EXPECT_EQ(s.error->kind, "install");
}

}  // namespace
}  // namespace rovedizi::harness::install

namespace rovedizi::harness::install {
namespace {

// Sets a variable of this test process for its lifetime (the update plan reads the managed
// adapters folder from the process's own environment, as the engine does).
struct ProcessVariable {
  std::string name;
  std::optional<std::string> before;
  ProcessVariable(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* old = ::getenv(name.c_str())) before = old;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProcessVariable() {
    if (before)
      ::setenv(name.c_str(), before->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// Antigravity's managed server end to end: the check offers the update only for the server the
// engine manages and a release it can install; applying installs the pinned release, verifies
// the server's build label and removes the older pinned install nothing runs from.
TEST(HarnessUpdater, TheManagedAntigravityServerIsUpdatedToThePinnedRelease) {
  TempDir dir;
  HttpServer http;
  const auto managed = dir.path() / "adapters";
  ProcessVariable adapters("ROVEDIZI_ADAPTERS_DIR", managed.string());
  auto release_dir = [&](const std::string& v) { return managed / "antigravity-acp" / v; };
  auto server = [](const std::string& v) {
    return "#!/bin/sh\necho 'Build label: agy_acp_server_" + v + "'\n";
  };
  // The server installed now, accepted as verified by its signature.
  dir.file("adapters/antigravity-acp/1.2.1/.rovedizi-install-ok", "google-code-signature\n");
  dir.script("adapters/antigravity-acp/1.2.1/agy_acp_server.par", server("1.2.1"));
  const auto archive = dir.path() / "agy-2.0.0.zip";
  const auto bytes =
      testing::build_zip(archive, {{"agy_acp_server.par", server("2.0.0"), S_IFREG | 0755}});
  http.route("/agy-2.0.0.zip", Route{200, bytes, "application/zip"});
  auto registry = [&](const std::string& version) {
    http.route("/agentclientprotocol/registry/main/antigravity-acp/agent.json",
               Route{200, R"({"id":"antigravity-acp","version":")" + version + R"("})"});
  };
  fs::path configured = release_dir("1.2.1") / "agy_acp_server.par";

  asio::io_context io;
  UpdaterSettings settings;
  settings.data_dir = dir.path() / "data";
  settings.agents = {HarnessKind::Antigravity};
  settings.source.listed = [] { return std::vector<HarnessKind>{HarnessKind::Antigravity}; };
  settings.source.executable = [&](HarnessKind) -> std::expected<fs::path, InstallError> {
    // The registry finds the newest install, as the adapter does.
    const auto newer = release_dir("2.0.0") / "agy_acp_server.par";
    return fs::exists(newer) ? newer : configured;
  };
  settings.feeds.acp_registry_raw = http.base();
  settings.managed_server.pinned = {
      {"antigravity-acp", "2.0.0", http.base() + "/agy-2.0.0.zip", "agy_acp_server.par",
       *sha512_file(archive)},
      {"antigravity-acp", "1.2.1", http.base() + "/unused.zip", "agy_acp_server.par", "x"}};
  settings.managed_server.ps = dir.script("ps", "#!/bin/sh\necho '/usr/bin/unrelated'\n");
  settings.updated_hold = std::chrono::milliseconds(50);
  auto updater = HarnessUpdater::create(io.get_executor(), settings);
  auto run = [&](auto make_task) {
    auto future = asio::co_spawn(io, make_task(), asio::use_future);
    io.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return future.get();
  };
  auto status = [&] { return updater->snapshot().front(); };

  // A release the engine can neither take from its pins nor from an accepted archive.
  registry("3.0.0");
  ASSERT_TRUE(run([&] { return updater->check_one(HarnessKind::Antigravity); }));
  EXPECT_EQ(status().phase, "available");
  EXPECT_FALSE(status().can_apply);
  EXPECT_EQ(status().manual_command, "Update Rovedizi to install this release");
  // A server the engine does not manage is the user's to update.
  configured = dir.script("own-agy", server("1.2.1"));
  registry("2.0.0");
  ASSERT_TRUE(run([&] { return updater->check_one(HarnessKind::Antigravity); }));
  EXPECT_FALSE(status().can_apply);
  EXPECT_EQ(status().manual_command, "Update the configured Antigravity ACP server");

  configured = release_dir("1.2.1") / "agy_acp_server.par";
  ASSERT_TRUE(run([&] { return updater->check_one(HarnessKind::Antigravity); }));
  ASSERT_EQ(status().phase, "available");
  EXPECT_EQ(status().installed_version, "1.2.1");
  EXPECT_EQ(status().latest_version, "2.0.0");
  EXPECT_TRUE(status().can_apply);
  EXPECT_EQ(status().manual_command, std::nullopt);

  auto applied = run([&] { return updater->apply(HarnessKind::Antigravity); });
  ASSERT_TRUE(applied) << to_string(applied.error());
  EXPECT_EQ(*applied, "2.0.0");
  EXPECT_EQ(status().phase, "updated");
  EXPECT_EQ(status().installed_version, "2.0.0");
  EXPECT_EQ(*util::read_file(release_dir("2.0.0") / ".rovedizi-install-ok"),
            *sha512_file(archive) + "\n");
  // The older pinned server, which no process runs from, is gone.
  EXPECT_FALSE(fs::exists(release_dir("1.2.1")));

  updater->stop();
  updater.reset();
  run_until_idle(io);
}

}  // namespace
}  // namespace rovedizi::harness::install

// The harness updater's update runs against fake agent programs: an update applied and verified
// or failed, one waiting for the family's sessions or its install location and cancelled there,
// the shutdown that lets a running update finish or stops it, and the managed Antigravity server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include "harness/install/agent_service.h"
#include "harness/install/archive_install.h"
#include "harness/install/harness_updater.h"
#include "harness/install/testing/updater_fixture.h"
#include "harness/install/testing/zip_builder.h"
#include "harness/testing/temp_dir.h"
#include "util/http/testing/http_server.h"
#include "util/read_file.h"
#include "util/testing/log_capture.h"

namespace rovedizi::harness::install {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using harness::testing::TempDir;
using testing::UpdaterFixture;
using util::http::testing::HttpServer;
using util::http::testing::Route;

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

TEST(HarnessUpdater, CancelWithNoUpdateRunningIsFalse) {
  UpdaterFixture f;
  EXPECT_FALSE(f.updater->cancel_update(HarnessKind::Pi));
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
  auto pump_until = [&](auto done) { return testing::pump_until(io, std::move(done)); };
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
  testing::stop_on(io, updater);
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
    return testing::answer_of(io, asio::co_spawn(io, make_task(), asio::use_future));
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

  testing::stop_on(io, updater);
}

}  // namespace
}  // namespace rovedizi::harness::install

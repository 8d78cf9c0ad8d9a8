// The harness updater's checks against fake agent programs and a fake feed: the first records,
// the versions each family's check finds, the checks a changed program or family starts, and the
// preferences that outlive a restart.
#include "harness/install/harness_updater.h"

#include <map>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include "harness/install/testing/updater_fixture.h"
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

// An updater's settings for `kind` alone, found at `program`: its data in `dir`'s "data" folder
// and `feed` as the npm registry.
UpdaterSettings one_program(HarnessKind kind, const fs::path& program, const TempDir& dir,
                            const HttpServer& feed) {
  UpdaterSettings settings;
  settings.data_dir = dir.path() / "data";
  fs::create_directories(settings.data_dir);
  settings.agents = {kind};
  settings.source.listed = [kind] { return std::vector<HarnessKind>{kind}; };
  settings.source.executable = [program](HarnessKind) -> std::expected<fs::path, InstallError> {
    return program;
  };
  settings.feeds.npm_registry = feed.base();
  return settings;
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
  auto updater = HarnessUpdater::create(io.get_executor(), one_program(c.kind, program, dir, feed));
  auto result =
      testing::answer_of(io, asio::co_spawn(io, updater->check_one(c.kind), asio::use_future));
  EXPECT_TRUE(result) << c.kind.wire_name() << ": " << (result ? "" : to_string(result.error()));
  auto status = updater->snapshot().front();
  testing::stop_on(io, updater);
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
  auto updater = HarnessUpdater::create(io.get_executor(),
                                        one_program(HarnessKind::ClaudeCode, program, dir, feed));
  auto checking = asio::co_spawn(io, updater->check_one(HarnessKind::ClaudeCode), asio::use_future);
  while (!fs::exists(dir.path() / "started")) io.run_one_for(std::chrono::milliseconds(10));
  updater->set_policy(HarnessKind::ClaudeCode, UpdatePolicy::Off);
  dir.file("go", "");
  EXPECT_TRUE(testing::answer_of(io, std::move(checking)));
  auto s = updater->snapshot().front();
  EXPECT_EQ(s.phase, "dormant");
  EXPECT_EQ(s.channel, "stable");
  EXPECT_FALSE(s.latest_version.has_value());
  testing::stop_on(io, updater);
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
  const auto statuses =
      testing::answer_of(io, asio::co_spawn(io, updater->check_all(), asio::use_future));
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].phase, "manual-action-required");
  EXPECT_EQ(statuses[1].phase, "available");
  EXPECT_TRUE(fs::exists(programs.path() / "cursor.started"));
  EXPECT_TRUE(fs::exists(programs.path() / "pi.started"));
  EXPECT_FALSE(fs::exists(programs.path() / "overlap")) << "the two checks ran at once";
  testing::stop_on(io, updater);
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

}  // namespace
}  // namespace rovedizi::harness::install

// The desktop helper's runs (real child processes: small scripts playing the helper) and the
// memory of the refs and windows it hands out.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "engine/devices/computer_use/desktop_helper.h"
#include "engine/devices/computer_use/desktop_preview.h"
#include "engine/devices/computer_use/keys.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::computer_use {
namespace {

namespace json = boost::json;
using harness::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

const auto never = [] { return false; };

struct HelperRun {
  TempDir dir;
  DesktopHelper helper;
  explicit HelperRun(const std::string& body) {
    helper.program = dir.script("agent-desktop", "#!/bin/sh\n" + body).string();
    helper.home = (dir.path() / "data" / "agent-desktop").string();
  }
  HelperResult run(std::vector<std::string> args = {"status"},
                   std::chrono::nanoseconds limit = seconds(45),
                   const std::function<bool()>& stop = never) {
    return spawn_desktop_helper(helper, args, limit, stop);
  }
};

std::string failure_text(const HelperResult& result) {
  const auto* failure = std::get_if<HelperFailure>(&result);
  return failure ? to_string(*failure) : "a result";
}

// A process that has ended (gone, or a zombie nobody reaped yet).
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

// SIGKILL is delivered asynchronously: a killed process may still show as running for a
// moment on a loaded machine, so its end is awaited rather than read once.
bool process_ends(int pid) {
  for (int i = 0; i < 200; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  return pid;
}

TEST(DesktopHelperRun, ResultsAndNoResults) {
  HelperRun failed_ok(R"(echo '{"ok":false,"error":{"code":"NOPE"}}'; exit 1)");
  auto result = failed_ok.run();
  ASSERT_TRUE(std::holds_alternative<json::object>(result)) << failure_text(result);
  EXPECT_FALSE(result_ok(std::get<json::object>(result)));
  EXPECT_EQ(result_error_code(std::get<json::object>(result)), "NOPE");

  HelperRun silent("echo oops >&2\n");
  EXPECT_EQ(failure_text(silent.run()), "agent-desktop gave no result (0 bytes): oops\n");
  HelperRun array("printf '[1,2]'\n");
  EXPECT_EQ(failure_text(array.run()), "agent-desktop gave no result (5 bytes): ");
  HelperRun trailing(R"(printf '{"ok":true} x')");
  EXPECT_EQ(failure_text(trailing.run()), "agent-desktop gave no result (13 bytes): ");
  // 500 two-byte characters on standard error: the message keeps the first 400 characters.
  HelperRun chatty("i=0; while [ $i -lt 500 ]; do printf 'é' >&2; i=$((i+1)); done\n");
  std::string expected = "agent-desktop gave no result (0 bytes): ";
  for (int i = 0; i < 400; ++i) expected += "é";
  EXPECT_EQ(failure_text(chatty.run()), expected);
}

TEST(DesktopHelperRun, OutputLargerThanAPipeIsReadWhole) {
  HelperRun big(
      R"(printf '{"ok":true,"data":"'; head -c 1000000 /dev/zero | tr '\0' a; printf '"}')");
  auto result = big.run();
  ASSERT_TRUE(std::holds_alternative<json::object>(result)) << failure_text(result);
  EXPECT_EQ(std::get<json::object>(result).at("data").as_string().size(), 1000000U);
}

TEST(DesktopHelperRun, HomeAndEnvironment) {
  ::setenv("AGENT_DESKTOP_HOME", "/elsewhere", 1);
  ::setenv("AGENT_DESKTOP_TOKEN", "secret", 1);
  ::setenv("agent_desktop_x", "kept", 1);
  HelperRun env(
      R"sh(printf '{"ok":true,"data":"%s"}' "$(env | grep -i '^agent_desktop' | sort | tr '\n' ';')")sh");
  auto result = env.run();
  ::unsetenv("AGENT_DESKTOP_HOME");
  ::unsetenv("AGENT_DESKTOP_TOKEN");
  ::unsetenv("agent_desktop_x");
  ASSERT_TRUE(std::holds_alternative<json::object>(result)) << failure_text(result);
  EXPECT_EQ(std::get<json::object>(result).at("data").as_string(),
            "AGENT_DESKTOP_HOME=" + env.helper.home + ";agent_desktop_x=kept;");
  struct stat info {};
  ASSERT_EQ(::stat(env.helper.home.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);

  // A home that cannot be made: nothing starts.
  HelperRun blocked("touch \"$0.ran\"; echo '{\"ok\":true}'\n");
  blocked.dir.file("data", "a file, not a folder");
  EXPECT_TRUE(
      failure_text(blocked.run()).starts_with("could not prepare " + blocked.helper.home + ": "));
  EXPECT_FALSE(std::filesystem::exists(blocked.helper.program + ".ran"));

  HelperRun missing("");
  missing.helper.program = (missing.dir.path() / "absent").string();
  EXPECT_TRUE(
      failure_text(missing.run()).starts_with("could not start " + missing.helper.program + ": "));
  // Each failure is its case, with the path and the system's error it names.
  const struct {
    HelperRun& run;
    HelperFailure::Kind kind;
    std::string path;
  } rows[] = {{blocked, HelperFailure::Kind::Unprepared, blocked.helper.home},
              {missing, HelperFailure::Kind::NotStarted, missing.helper.program}};
  for (const auto& row : rows) {
    const auto result = row.run.run();
    ASSERT_TRUE(std::holds_alternative<HelperFailure>(result)) << row.path;
    const auto& failure = std::get<HelperFailure>(result);
    EXPECT_EQ(failure.kind, row.kind) << row.path;
    EXPECT_EQ(failure.path, row.path);
    EXPECT_TRUE(failure.error) << row.path;
  }
}

// A stop or a time-out ends the helper and everything it started, and the call returns.
TEST(DesktopHelperRun, StopAndTimeOutEndTheWholeGroup) {
  HelperRun hanging("sleep 300 &\necho $! > \"$0.child\"\nwait\n");
  const auto child_file = hanging.helper.program + ".child";
  auto stopped = hanging.run({"snapshot"}, seconds(45), [&] {
    return std::filesystem::exists(child_file) && read_pid(child_file) > 0;
  });
  ASSERT_TRUE(std::holds_alternative<HelperFailure>(stopped));
  EXPECT_EQ(std::get<HelperFailure>(stopped).kind, HelperFailure::Kind::Stopped);
  const int child = read_pid(child_file);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_ends(child)) << "the helper's child " << child << " still runs";

  std::filesystem::remove(child_file);
  // Long enough for the script to start its child on a loaded machine.
  auto timed_out = hanging.run({"snapshot"}, seconds(6));
  ASSERT_TRUE(std::holds_alternative<HelperFailure>(timed_out));
  EXPECT_EQ(std::get<HelperFailure>(timed_out).kind, HelperFailure::Kind::TimedOut);
  EXPECT_EQ(std::get<HelperFailure>(timed_out).limit, seconds(6));
  const int second = read_pid(child_file);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(process_ends(second));
}

// A helper something else reaped can no longer be waited for: the run fails at once with the
// system's text instead of waiting out its time limit as if the helper still ran.
TEST(DesktopHelperRun, AHelperThatCannotBeWaitedForFailsWithTheSystemsText) {
  HelperRun held(
      "echo $$ > \"$0.pid\"\nwhile [ ! -e \"$0.go\" ]; do sleep 0.01; done\n"
      "echo '{\"ok\":true}'\n");
  const auto pid_file = held.helper.program + ".pid";
  bool reaped = false;
  auto result = held.run({"status"}, seconds(30), [&] {
    if (reaped || !std::filesystem::exists(pid_file) || read_pid(pid_file) <= 0) return false;
    std::ofstream(held.helper.program + ".go") << "";
    int status = 0;
    reaped = ::waitpid(read_pid(pid_file), &status, 0) > 0;
    return false;
  });
  ASSERT_TRUE(reaped);
  ASSERT_TRUE(std::holds_alternative<HelperFailure>(result));
  EXPECT_EQ(std::get<HelperFailure>(result).kind, HelperFailure::Kind::PollFailed);
  EXPECT_EQ(failure_text(result), std::error_code(ECHILD, std::system_category()).message());
}

// An ambiguous window choice falls on the last focused visible candidate, else the last
// visible one; a candidate not shown is never chosen.
TEST(DesktopPreview, AnAmbiguousTargetFallsOnTheFocusedVisibleWindow) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"id":"A","visible":true,"is_focused":true},{"id":"B","visible":true},
           {"id":"C","visible":false,"is_focused":true}])",
       "A"},
      {R"([{"id":"A","visible":true},{"id":"B","visible":true,"is_focused":false},
           {"id":"C","visible":false}])",
       "B"},
      {R"([{"id":"A","visible":true,"is_focused":true},{"id":"B","visible":true,"is_focused":true}])",
       "B"},
      {R"([{"id":"A","visible":"true"},{"id":"B"},7])", nullptr},
      {R"([])", nullptr},
  };
  for (const auto& [candidates, chosen] : cases) {
    SCOPED_TRACE(candidates);
    const json::value list = json::parse(candidates);
    const auto* choice = pick_focus_window(list.as_array());
    if (!chosen) {
      EXPECT_EQ(choice, nullptr);
      continue;
    }
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(choice->at("id"), json::value(chosen));
  }
}

// A preview whose helper always shows the same picture: the frames it offers for publishing,
// and how many captures it ran.
struct PreviewRun {
  TempDir dir;
  std::string program;
  std::mutex lock;
  std::vector<std::pair<PreviewTarget, std::uint64_t>> offered;  // guarded by lock
  std::atomic<bool> accept{true};
  std::unique_ptr<DesktopPreview> preview;
  PreviewRun() {
    program =
        dir.script("agent-desktop",
                   "#!/bin/sh\necho \"$2\" >> \"$0.log\"\n"
                   "echo '{\"ok\":true,\"data\":{\"data\":\"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAA"
                   "AfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==\"}}'\n")
            .string();
    preview =
        std::make_unique<DesktopPreview>(DesktopHelper{program, (dir.path() / "home").string()},
                                         [this](const PreviewTarget& target, PreviewFrame frame) {
                                           EXPECT_EQ(frame.width, 1U);
                                           std::lock_guard guard(lock);
                                           offered.emplace_back(target, frame.id);
                                           return accept.load();
                                         });
  }
  std::size_t captures() {
    std::ifstream log(program + ".log");
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
  }
  std::size_t frames() {
    std::lock_guard guard(lock);
    return offered.size();
  }
  template <class F>
  bool eventually(F done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(milliseconds(25));
    }
    return done();
  }
};

// The same picture of the same target is offered once; the same picture of another window is
// offered again; a frame the status did not take is not remembered, so it is offered again.
TEST(DesktopPreview, APictureIsOfferedOncePerTargetUntilTheStatusTakesIt) {
  PreviewRun run;
  const PreviewTarget calc{"agent", "Calc", std::nullopt, 7, std::nullopt};
  PreviewTarget window = calc;
  window.window_id = "w2";
  PreviewTarget other = calc;
  other.app_name = "Other";

  // Each step shows a target once (one capture) and waits until the run has `captures`
  // captures and `frames` frames offered.
  const struct {
    PreviewTarget target;
    bool accept;
    std::size_t captures, frames;
  } steps[] = {{calc, true, 1, 1},
               {calc, true, 2, 1},
               {window, true, 3, 2},
               {other, false, 4, 3},
               {other, false, 5, 4}};
  for (const auto& step : steps) {
    run.accept = step.accept;
    run.preview->show(step.target, std::chrono::nanoseconds(0));
    ASSERT_TRUE(run.eventually([&] {
      return run.captures() == step.captures && run.frames() == step.frames;
    })) << "after "
        << step.captures << " captures, " << run.frames() << " frames offered";
  }
  run.preview->stop();
  std::lock_guard guard(run.lock);
  EXPECT_EQ(run.offered[0].first, calc);
  EXPECT_EQ(run.offered[1].first, window) << "the unchanged picture of Calc was offered again";
  EXPECT_EQ(run.offered[3].first, other);
}

TEST(DesktopState, RefsAreFiledUnderTheirSnapshots) {
  const AppRecord calc{"Calc", "org.calc", 7};
  DesktopState state;
  record_snapshot_refs(state, calc, json::parse(R"({"items":[{"ref":"@s1:e1"},{"ref":"@s1:e2",
      "children":[{"ref_id":"@s2:e9"}]},{"ref":"e5"},{"ref":"@s1"}]})"));
  ASSERT_EQ(state.snapshots.size(), 2U);
  EXPECT_EQ(state.snapshots[0].snapshot_id, "s1");
  EXPECT_EQ(state.snapshots[0].refs, (std::vector<std::string>{"@s1:e1", "@s1:e2"}));
  EXPECT_EQ(state.snapshots[1].refs, (std::vector<std::string>{"@s2:e9"}));
  EXPECT_EQ(find_ref_app(state, "@s2:e9"), calc);
  EXPECT_FALSE(find_ref_app(state, "@s1:e3"));  // known snapshot, never listed
  EXPECT_FALSE(find_ref_app(state, "e5"));
  EXPECT_FALSE(find_ref_app(state, "@s1"));

  for (int i = 3; i <= 65; ++i)
    record_snapshot_refs(state, calc, json::parse("{\"ref\":\"@s" + std::to_string(i) + ":e1\"}"));
  EXPECT_EQ(state.snapshots.size(), 64U);
  EXPECT_FALSE(find_ref_app(state, "@s1:e1"));
  EXPECT_TRUE(find_ref_app(state, "@s2:e9"));
}

TEST(DesktopState, AppsAndWindows) {
  auto safari = read_app_record(json::parse(R"({"name":"Safari","pid":4})"));
  ASSERT_TRUE(safari);
  EXPECT_FALSE(safari->bundle_id);
  EXPECT_TRUE(app_matches(*safari, "SAFARI"));
  EXPECT_FALSE(app_matches(*safari, "Safar"));
  EXPECT_FALSE(read_app_record(json::parse(R"({"name":"A","pid":1.5})")));
  EXPECT_TRUE(app_matches(
      *read_app_record(json::parse(R"({"name":"A","pid":1,"bundle_id":"Org.X"})")), "org.x"));
  const std::vector<AppRecord> apps = {*safari};
  auto windows = read_window_list(json::parse(R"([{"id":"1","pid":4},{"id":2,"pid":4},
      {"id":"3","pid":9},{"id":"4","pid":9,"app_name":"Other"}])"),
                                  apps);
  ASSERT_EQ(windows.size(), 2U);
  EXPECT_EQ(windows[0].app, *safari);
  EXPECT_EQ(windows[1].id, "4");
  EXPECT_EQ(windows[1].app, (AppRecord{"Other", std::nullopt, 9}));
}

TEST(DesktopRules, OffLimitsShortcutsAndLists) {
  EXPECT_TRUE(named_app_off_limits("ROVEDIZI Helper", std::nullopt));
  EXPECT_TRUE(named_app_off_limits("Helper", "Dev.Rovedizi.app"));
  EXPECT_TRUE(named_app_off_limits("xterm", std::nullopt));
  EXPECT_TRUE(named_app_off_limits("KeePassXC", std::nullopt));  // as KeePassXC.exe too
  EXPECT_FALSE(named_app_off_limits("zenity", "zenity"));

  for (const char* chord : {"cmd+tab", "cmd+shift+tab", "CMD+Space"}) {
    SCOPED_TRACE(chord);
    EXPECT_TRUE(is_system_shortcut(*parse_key(chord)));
  }
  for (const char* chord : {"shift+cmd+tab", "ctrl+tab", "tab", "cmd+a"}) {
    SCOPED_TRACE(chord);
    EXPECT_FALSE(is_system_shortcut(*parse_key(chord)));
  }

  json::value notes = json::parse(
      R"({"items":[{"app_name":"xterm"},{"app_name":"Mail","nested":[{"app_name":"seahorse"},1]}]})");
  drop_off_limits_entries(notes);
  EXPECT_EQ(json::serialize(notes), R"({"items":[{"app_name":"Mail","nested":[1]}]})");

  auto listed = json::parse(R"({"ok":true,"data":{"apps":[{"name":"A","pid":1,
      "presentation":"regular"},{"name":"A","pid":1,"presentation":"second"},
      {"name":"xterm","pid":2}]}})")
                    .as_object();
  const std::vector<AppRecord> apps = {
      {"A", std::nullopt, 1}, {"A", std::nullopt, 1}, {"xterm", std::nullopt, 2}};
  EXPECT_EQ(json::serialize(list_desktop_apps(apps, listed)),
            R"([{"name":"A","presentation":"regular"},{"name":"xterm","off_limits":)"
            R"("a terminal would run commands outside the agent's sandbox and approvals"}])");
  EXPECT_EQ(helper_reply_text(json::parse(R"({"ok":false})").as_object(), 1),
            R"({"ok":false,"error":null})");
}

}  // namespace
}  // namespace rovedizi::computer_use

// The desktop tool through the service, on a scripted screen with a script playing the helper:
// batches, the size limit, personal data, screenshots and turning off in the middle.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <fstream>
#include <future>

#include "engine/devices/computer_use/computer_use.h"
#include "engine/devices/computer_use/testing/scripted_screen.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::computer_use {
namespace {

namespace json = boost::json;
using Kind = ComputerUseError::Kind;

// Plays the helper: it answers by its first argument, and for `snapshot` and `screenshot` also
// looks at the second, so these rely on `--app=` coming right after the command name. Files beside
// the script steer or report it, since `$0` is its own path: `$0.denied` makes it deny
// permissions, and `wait` writes its process id to `$0.pid`, then stays for 300 seconds behind a
// child process unless it is ended.
constexpr const char* kHelper = R"(#!/bin/sh
png='iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=='
case "$1" in
  list-apps) echo '{"ok":true,"data":{"apps":[{"name":"Calc","pid":100},{"name":"Big","pid":101},{"name":"Calc","pid":100}]}}' ;;
  list-windows) echo '{"ok":true,"data":[]}' ;;
  snapshot)
    if [ "$2" = "--app=Big" ]; then
      printf '{"ok":true,"data":"'; head -c 300000 /dev/zero | tr '\0' a; printf '"}'
    else
      echo '{"ok":true,"data":{"ref":"@s1:e1"}}'
    fi ;;
  list-notifications) echo '{"ok":true,"data":[{"app_name":"xterm","title":"a"},{"app_name":"Mail","title":"b"}]}' ;;
  screenshot)
    if [ "$2" = "--app=Big" ]; then echo '{"ok":true,"data":{"width":1}}';
    elif [ -e "$0.denied" ]; then echo '{"ok":false,"error":{"code":"PERM_DENIED"}}';
    else printf '{"ok":true,"data":{"data":"%s","width":1}}\n' "$png"; fi ;;
  focus) echo '{"ok":false,"error":{"code":"NOT_FOUND"}}' ;;
  permissions)
    if [ -e "$0.denied" ]; then echo '{"ok":false,"error":{"code":"PERM_DENIED"}}';
    else echo '{"ok":false,"error":{"code":"perm_denied"}}'; fi ;;
  wait) echo $$ > "$0.pid"; sleep 300 & wait ;;
  *) echo '{"ok":true,"data":null}' ;;
esac
)";

// Declaration order matters here: members go away in reverse, so the service ends while the
// screen, the executor's `io` and the directory holding the script still exist. No test runs `io`.
struct DesktopRunFixture {
  harness::testing::TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<testing::ScriptedScreen> screen = std::make_shared<testing::ScriptedScreen>();
  std::unique_ptr<ComputerUseService> service;
  std::string program;

  explicit DesktopRunFixture(bool helper = true) {
    program = dir.script("agent-desktop", kHelper).string();
    ServiceOptions options;
    options.screen = screen;
    options.executor = io.get_executor();
    options.real_waits = false;
    // With false, `options.helper` stays empty, which is how a test gets a service that has no
    // helper at all.
    if (helper)
      options.helper = DesktopHelper{program, (dir.path() / "data" / "agent-desktop").string()};
    service = std::make_unique<ComputerUseService>(std::move(options));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and can't
    // be used in a constructor.
    EXPECT_TRUE(service->set_enabled(true));
  }
  // Blocks until the request is done. The text must be valid JSON, because `json::parse` throws on
  // anything else; the malformed requests in these tests are well-formed JSON with wrong fields.
  std::expected<AppOutcome, ComputerUseError> run(std::string_view request) {
    return service->run_desktop_command("agent", json::parse(request));
  }
  // Gives one string for either outcome. A request that unexpectedly ran comes back as "ran: ..."
  // with its reply, so the comparison fails and shows it, and no error is read from a result that
  // holds none.
  std::string refused(std::string_view request) {
    auto ran = run(request);
    return ran ? "ran: " + ran->tree : to_string(ran.error());
  }
};

// A batch whose step fails is still a successful call: the failure is inside the reply, as
// `"ok":false` and a note on the step. Only a badly formed batch is refused as a whole.
TEST(DesktopTool, BatchesRunStepByStep) {
  DesktopRunFixture f;
  // `@s9:e1` has the form of a ref, so it gets past the reading of the fields and is refused when
  // its turn comes, after the snapshot has run. The third step is then reported as not started.
  auto stopped = f.run(R"({"command":"batch","steps":[{"command":"snapshot","app":"Calc"},
      {"command":"click","ref":"@s9:e1"},{"command":"status"}]})");
  ASSERT_TRUE(stopped) << to_string(stopped.error());
  EXPECT_EQ(stopped->tree,
            R"({"ok":false,"data":{"steps":[{"command":"snapshot","result":{"ok":true,"data":)"
            R"({"ref":"@s1:e1"}}},{"command":"click","refused":"@s9:e1 isn't from a snapshot )"
            R"(you took, or it has expired. Take a new snapshot and use its refs."},)"
            R"({"command":"status","not_started":true}]}})");
  EXPECT_EQ(stopped->app, "Calc");
  EXPECT_EQ(stopped->action, "batch of 3");

  // Leans on the batch above, whose snapshot handed out `@s1:e1`. The script answers `focus` with
  // NOT_FOUND, and `keep_going` lets the two lists run after that.
  auto kept = f.run(R"({"command":"batch","keep_going":true,"steps":[{"command":"focus",
      "ref":"@s1:e1"},{"command":"list-apps"},{"command":"list-windows"}]})");
  ASSERT_TRUE(kept);
  const auto steps = json::parse(kept->tree).at("data").at("steps").as_array();
  ASSERT_EQ(steps.size(), 3U);
  // The helper's own failure is kept as the step's `result`; `refused` is for steps such as the
  // click above, which the service turned down.
  EXPECT_EQ(json::serialize(steps[0].at("result")), R"({"ok":false,"error":{"code":"NOT_FOUND"}})");
  // Each name once, in the helper's order.
  EXPECT_EQ(json::serialize(steps[1].at("result")),
            R"({"ok":true,"data":{"apps":[{"name":"Calc"},{"name":"Big"}]}})");
  // Two of the three steps went well, yet one failure is enough to make the whole batch false.
  EXPECT_EQ(json::parse(kept->tree).at("ok"), json::value(false));
  EXPECT_EQ(kept->app, "Calc");  // the ref's app; the lists name none

  EXPECT_EQ(f.refused(R"({"command":"batch","steps":[]})"),
            "`batch` needs `steps`, a list of commands");
  EXPECT_EQ(f.refused(R"({"command":"batch","steps":"status"})"),
            "`batch` needs `steps`, a list of commands");
  EXPECT_EQ(f.refused(R"({"command":"batch","steps":[{"command":"status"}],"extra":1})"),
            "`batch` does not take `extra`");
  EXPECT_EQ(f.refused(R"({"command":"batch","keep_going":"yes","steps":[{"command":"status"}]})"),
            R"(`keep_going` is true or false, not "yes")");
  // The refusal reaches the caller as its case, not only as its text.
  auto empty = f.run(R"({"command":"batch","steps":[]})");
  ASSERT_FALSE(empty);
  ASSERT_NE(empty.error().cause_as<CommandError>(), nullptr);
  EXPECT_EQ(empty.error().cause_as<CommandError>()->which, CommandError::Case::BatchNeedsSteps);
}

// The steps build on each other: personal data is turned on first, then copied passwords, and both
// stay on for the rest of the test.
TEST(DesktopTool, RepliesAreCheckedBeforeTheAgentSeesThem) {
  DesktopRunFixture f;
  // The script sends 300000 letters in a wrapper of 21 bytes. 300021 / 1024 is 292.99, shown as
  // 292 KB.
  EXPECT_EQ(f.refused(R"({"command":"snapshot","app":"Big"})"),
            "That result is 292 KB. Map the app with `skeleton: true`, then pass one of its refs "
            "as `root`.");
  EXPECT_EQ(f.refused(R"({"command":"list-notifications"})"),
            "Reading the clipboard and notifications is off. Ask the user to turn on Clipboard and "
            "notifications in Settings → Computer Use; nothing was read or sent.");
  // The same request is refused before this switch and runs after it, so the switch alone makes
  // the difference.
  ASSERT_TRUE(f.service->set_personal_data(true));
  auto notes = f.run(R"({"command":"list-notifications"})");
  ASSERT_TRUE(notes);
  // The script sent two notifications; the one from xterm is dropped from the reply and the one
  // from Mail stays.
  EXPECT_EQ(notes->tree, R"({"ok":true,"data":[{"app_name":"Mail","title":"b"}]})");
  // Personal data is on by now, so this refusal comes from the app named in `expected_app`.
  EXPECT_EQ(f.refused(R"({"command":"dismiss-notification","index":1,"expected_app":"seahorse"})"),
            "seahorse is off limits to Computer Use: it holds the user's passwords. Nothing was "
            "sent. Ask the user to do this step themselves, or switch to another app first.");

  // The personal data switch doesn't cover a concealed clipboard: the read stays refused until the
  // second switch is turned on too.
  f.screen->concealed = true;
  EXPECT_EQ(f.refused(R"({"command":"clipboard-get"})"),
            "The clipboard holds a password. Agents can read it only if the user turns on Copied "
            "passwords in Settings → Computer Use. Ask them to, or to copy something else. Nothing "
            "was read.");
  ASSERT_TRUE(f.service->set_clipboard_secrets(true));
  EXPECT_TRUE(f.run(R"({"command":"clipboard-get"})"));

  auto shot = f.run(R"({"command":"screenshot","app":"Calc"})");
  ASSERT_TRUE(shot) << to_string(shot.error());
  // The image is taken out of the JSON: the script's reply had both `data` and `width`, and the
  // tree keeps the width while the picture arrives in `png`.
  EXPECT_EQ(shot->tree, R"({"ok":true,"data":{"width":1}})");
  ASSERT_TRUE(shot->png);
  EXPECT_EQ(shot->image_width, 1U);
  // For Big the script answers `ok` with a width and no image data, so a successful answer alone
  // isn't enough.
  EXPECT_EQ(f.refused(R"({"command":"screenshot","app":"Big"})"), "the screenshot had no image");

  // A point over a terminal never reaches the helper; a launch needs no running app.
  f.screen->app = AppIdentity{"xterm", "xterm", false, 5};
  EXPECT_TRUE(f.refused(R"({"command":"mouse-click","x":1,"y":2})").starts_with("xterm is off"));
  EXPECT_TRUE(f.run(R"({"command":"launch","app":"Notes"})"));
}

TEST(DesktopTool, RefusalsAndHelperFailuresReachTheCallerAsCases) {
  using Case = DesktopError::Case;
  DesktopRunFixture f;
  struct Row {
    const char* request;
    Kind kind;
    Case which;
    std::string subject;
  };
  // The snapshot hands out @s1:e1; a drag from it to a ref no snapshot gave names that ref.
  ASSERT_TRUE(f.run(R"({"command":"snapshot","app":"Calc"})"));
  const Row rows[] = {
      {R"({"command":"click","ref":"@s9:e1"})", Kind::InvalidRequest, Case::UnknownRef, "@s9:e1"},
      {R"({"command":"drag","from":"@s1:e1","to":"@s7:e2"})", Kind::InvalidRequest,
       Case::UnknownRef, "@s7:e2"},
      {R"({"command":"focus-window","window_id":"77"})", Kind::InvalidRequest, Case::UnknownWindow,
       "77"},
      {R"({"command":"snapshot","app":"Nope"})", Kind::InvalidRequest, Case::NotRunning, "Nope"},
      {R"({"command":"snapshot","app":"Big"})", Kind::InvalidRequest, Case::ReplyTooLarge, ""},
      {R"({"command":"screenshot","app":"Big"})", Kind::Platform, Case::NoImage, ""},
  };
  // ASSERT ends the test at the first row that runs or has no DesktopError behind it, because the
  // checks after it read through the error and the pointer. The EXPECT lines let the remaining
  // rows be checked.
  for (const auto& row : rows) {
    auto ran = f.run(row.request);
    ASSERT_FALSE(ran) << row.request;
    EXPECT_EQ(ran.error().kind, row.kind) << to_string(ran.error());
    const auto* desktop = ran.error().cause_as<DesktopError>();
    ASSERT_NE(desktop, nullptr) << to_string(ran.error());
    EXPECT_EQ(desktop->which, row.which) << to_string(ran.error());
    EXPECT_EQ(desktop->subject, row.subject) << to_string(ran.error());
  }
  // Turning Computer Use off forgets the refs it handed out: after off and on, a ref of the
  // snapshot taken before is unknown.
  ASSERT_TRUE(f.run(R"({"command":"click","ref":"@s1:e1"})"));
  // The same click succeeded on the line before, so the refusal that follows can come only from
  // turning off and on.
  ASSERT_TRUE(f.service->set_enabled(false));
  ASSERT_TRUE(f.service->set_enabled(true));
  auto forgotten = f.run(R"({"command":"click","ref":"@s1:e1"})");
  ASSERT_FALSE(forgotten);
  ASSERT_NE(forgotten.error().cause_as<DesktopError>(), nullptr) << to_string(forgotten.error());
  EXPECT_EQ(forgotten.error().cause_as<DesktopError>()->which, Case::UnknownRef);

  // These failures are built by hand, so the wording can be checked without a helper that really
  // hangs for 45 seconds.
  HelperFailure late;
  late.kind = HelperFailure::Kind::TimedOut;
  late.limit = std::chrono::seconds(45);
  EXPECT_EQ(to_string(DesktopError::helper_failed(late)),
            "agent-desktop did not answer within 45 seconds; the app may be hung");
  // `kind` keeps its starting value here; the text then gives the number of bytes received and the
  // start of the error output.
  HelperFailure silent;
  silent.bytes = 3;
  silent.stderr_start = "boom";
  EXPECT_EQ(to_string(DesktopError::helper_failed(silent)),
            "agent-desktop gave no result (3 bytes): boom");
}

// A helper that was denied a desktop permission answers PERM_DENIED: the caller learns which
// permission is missing (Screen Recording for a screenshot, Accessibility for the rest), and a
// code that is not exactly that one stays the helper's own answer.
TEST(DesktopTool, AHelperDeniedAPermissionNamesIt) {
  using Permission = ComputerUseError::Permission;
  DesktopRunFixture f;
  // The marker file doesn't exist yet, so the script answers with the lower-case code. The call
  // counts as run and the answer stays in the tree.
  auto other = f.run(R"({"command":"permissions"})");
  ASSERT_TRUE(other) << to_string(other.error());
  EXPECT_NE(other->tree.find("perm_denied"), std::string::npos) << other->tree;

  // The unnamed stream is closed at the end of this statement, so the file is there before the
  // next request. The script tests only that it exists, so it can be empty.
  std::ofstream(f.program + ".denied") << "";  // from here the helper is denied its permissions
  struct Row {
    const char* request;
    Permission permission;
    const char* named;
  };
  const Row rows[] = {
      {R"({"command":"permissions"})", Permission::Accessibility,
       "Accessibility permission, so no input"},
      {R"({"command":"screenshot","app":"Calc"})", Permission::ScreenRecording,
       "Screen Recording permission, so nothing was captured"},
  };
  for (const auto& row : rows) {
    auto ran = f.run(row.request);
    // The message is evaluated only when the check fails, which is when `ran` holds a value and
    // `tree` can be read.
    ASSERT_FALSE(ran) << row.request << " ran: " << ran->tree;
    EXPECT_EQ(ran.error().kind, Kind::PermissionMissing) << to_string(ran.error());
    EXPECT_EQ(ran.error().permission, row.permission) << row.request;
    EXPECT_NE(to_string(ran.error()).find(row.named), std::string::npos) << to_string(ran.error());
  }
}

TEST(DesktopTool, WithoutAHelperTheToolIsNotInstalled) {
  // The request in the first check is a valid one, so the missing helper is the only reason left
  // to refuse it.
  DesktopRunFixture f(false);
  EXPECT_EQ(f.refused(R"({"command":"status"})"),
            "agent-desktop isn't installed with this copy of Rovedizi, so the desktop tool can't "
            "run. Windows installs that updated themselves get it from the next installer; "
            "development builds set ROVEDIZI_AGENT_DESKTOP. On macOS and Windows the app tools "
            "(get_app_state and the others) still work.");
  // A malformed request is told first.
  EXPECT_EQ(f.refused(R"({"command":"nope"})"), "`nope` is not a desktop command");
}

// The batch runs on a second thread because `run` blocks. `running` is declared after `f`, so even
// when an ASSERT leaves early, the future's destructor waits for the batch while the fixture still
// exists.
TEST(DesktopTool, TurningOffEndsABatchWithoutAResult) {
  DesktopRunFixture f;
  auto running = std::async(std::launch::async, [&] {
    return f.run(R"({"command":"batch","steps":[{"command":"status"},{"command":"wait",
        "ms":30000},{"command":"status"}]})");
  });
  const auto pid_file = f.program + ".pid";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The shell creates the file before it writes the process id, so a file of size zero doesn't yet
  // count. Once it has content, the helper is inside `wait` and the batch is in its second step.
  while (!std::filesystem::exists(pid_file) || std::filesystem::file_size(pid_file) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the helper never started waiting";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(f.service->set_enabled(false));
  auto ended = running.get();
  ASSERT_FALSE(ended);
  // The first `status` was already done, yet the caller gets the error and no partial list of
  // steps.
  EXPECT_EQ(ended.error().kind, Kind::TurnedOff);
  // This is the data directory named in the fixture's `DesktopHelper`; nothing may be left of it
  // once the service is off.
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "data" / "agent-desktop"));
}

}  // namespace
}  // namespace rovedizi::computer_use

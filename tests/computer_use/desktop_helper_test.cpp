// The desktop helper behind the engine's gates: who may start it, what it may do, and how turning
// computer use off stops a hanging helper with its child.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/computer_use/display_engine.h"

namespace rovedizi {
namespace {

using namespace computer_use_testing;

// Gives the engine an executable script as its helper. program is built from scripts, so their
// order matters; destruction runs in reverse, so the engine stops before the folder with its
// helper is removed. The engine is held by pointer so that the script can be written before it
// starts.
struct HelperEngine {
  TempDir scripts;
  std::filesystem::path program = scripts.path() / "agent-desktop";
  std::unique_ptr<DisplayEngine> f;
  HelperEngine() {
    // The temporary stream closes at the end of the statement, so the script is complete, and no
    // longer open for writing, before the engine can run it.
    std::ofstream(program) << kHelperScript;
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // The first entry replaces DisplayEngine's default, which gives the variable no value. The
    // second is a marker that must not reach the helper; the .env check in the first test depends
    // on it.
    f = std::make_unique<DisplayEngine>(
        false, std::map<std::string, std::optional<std::string>>{
                   {"ROVEDIZI_AGENT_DESKTOP", program.string()},
                   {"AGENT_DESKTOP_TOKEN", "from the engine's environment"}});
  }
  // Reads what the helper left beside its program, such as .log or .child. A file that doesn't
  // exist yet reads as an empty string, which lets a caller poll for it.
  std::string file(const char* suffix) const {
    std::ifstream in(program.string() + suffix);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::expected<json::value, rpc::RpcClientError> desktop(std::string_view request,
                                                          tests::BlockingClient* client = nullptr) {
    return (client ? *client : *f->client)
        .call("ComputerUseDesktop",
              params({{"caller", "agent-a"}, {"request", json::parse(request)}}));
  }
};

// A process that has ended (gone, or a zombie nobody reaped yet).
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The process name stands in parentheses and may itself contain spaces or a ')', so the last one
  // is the anchor: in `12 (a) b) Z 1` the state is the Z two characters after it. A line that is
  // cut short counts as still running.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

TEST(ComputerUseOverRpc, TheDesktopHelperRunsBehindTheEnginesGates) {
  HelperEngine h;
  REQUIRE_DISPLAY(*h.f);
  ASSERT_TRUE(h.f->client->call("SetComputerUseEnabled", params({{"enabled", true}})));

  auto status = h.desktop(R"({"command":"status"})");
  ASSERT_TRUE(status) << text_of(status);
  EXPECT_EQ(status->at("app"), json::value("Desktop"));
  EXPECT_EQ(status->at("action"), json::value("status"));
  EXPECT_EQ(status->at("tree"), json::value(R"({"ok":true,"data":{"version":"test"}})"));
  const auto home = h.f->engine->data_dir() / "agent-desktop";
  // The whole file must be this one line, so the AGENT_DESKTOP_TOKEN in the engine's environment
  // was not passed on.
  EXPECT_EQ(h.file(".env"), "AGENT_DESKTOP_HOME=" + home.string() + "\n");
  EXPECT_EQ(std::filesystem::status(home).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // These run before any snapshot or window list, which is what makes @s1:e2 and w1 unknown; both
  // are accepted further down, once the engine has shown them. Moving the table below those calls
  // would change its answers.
  const std::pair<const char*, std::string> refusals[] = {
      {R"({"command":"click"})", "`click` needs `ref`"},
      {R"({"command":"status","app":"Calc"})", "`status` does not take `app`"},
      {R"({"command":"click","ref":"@s1:e2"})",
       "@s1:e2 isn't from a snapshot you took, or it has expired. Take a new snapshot and use its "
       "refs."},
      {R"({"command":"focus-window","window_id":"w1"})",
       "w1 isn't a window `list-windows` showed you. List windows again."},
      {R"({"command":"press","app":"Calc","key":"cmd+tab"})",
       "cmd+tab is a system shortcut, which leaves the app. Nothing was sent."},
      {R"({"command":"snapshot","app":"Notes"})",
       "Notes isn't running. See `list-apps`, or `launch` it first."},
      {R"({"command":"snapshot","app":"xterm"})",
       "xterm is off limits to Computer Use: a terminal would run commands outside the agent's "
       "sandbox and approvals. Nothing was sent. Ask the user to do this step themselves, or "
       "switch to another app first."},
      {R"({"command":"mouse-click","x":700,"y":10})",
       "xterm is off limits to Computer Use: a terminal would run commands outside the agent's "
       "sandbox and approvals. Nothing was sent. Ask the user to do this step themselves, or "
       "switch to another app first."},
      {R"({"command":"clipboard-get"})",
       "Reading the clipboard and notifications is off. Ask the user to turn on Clipboard and "
       "notifications in Settings → Computer Use; nothing was read or sent."},
  };
  for (const auto& [request, text] : refusals) {
    SCOPED_TRACE(request);
    EXPECT_EQ(error_of(h.desktop(request)), text);
  }
  json::array steps;
  // 33 steps are one too many; after the pop the same batch has 32 and passes, which pins the
  // limit from both sides.
  for (int i = 0; i < 33; ++i) steps.push_back(params({{"command", "status"}}));
  EXPECT_EQ(error_of(h.desktop(json::serialize(params({{"command", "batch"}, {"steps", steps}})))),
            "`batch` takes at most 32 steps");
  steps.pop_back();
  auto batch = h.desktop(json::serialize(params({{"command", "batch"}, {"steps", steps}})));
  ASSERT_TRUE(batch) << text_of(batch);
  EXPECT_EQ(batch->at("action"), json::value("batch of 32"));

  // Refs from a snapshot: a plain one is used, a password field is never typed into.
  auto snapshot = h.desktop(R"({"command":"snapshot","app":"calc"})");
  ASSERT_TRUE(snapshot) << text_of(snapshot);
  // The request said calc in lower case, and the reply carries the name and id of the application
  // it was matched to.
  EXPECT_EQ(snapshot->at("app"), json::value("Calc"));
  EXPECT_EQ(snapshot->at("appId"), json::value("org.calc"));
  EXPECT_EQ(error_of(h.desktop(R"({"command":"type","ref":"@s1:e3","text":"hunter2"})")),
            "@s1:e3 is a password field. Agents never read or fill those: ask the user to enter "
            "it.");
  auto typed = h.desktop(R"({"command":"type","ref":"@s1:e2","text":"hello"})");
  ASSERT_TRUE(typed) << text_of(typed);
  EXPECT_EQ(typed->at("action"), json::value("type in Calc"));
  // The helper's own log shows what got through: the allowed text is there, while the password
  // text, the mouse click and the key press refused earlier are not.
  const auto log = h.file(".log");
  EXPECT_NE(log.find("type @s1:e2 -- hello\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find("mouse-click"), std::string::npos) << log;
  EXPECT_EQ(log.find("press"), std::string::npos) << log;

  // The window list keeps Calc's window and drops the terminal's.
  auto windows = h.desktop(R"({"command":"list-windows"})");
  ASSERT_TRUE(windows) << text_of(windows);
  EXPECT_EQ(windows->at("tree"),
            json::value(R"({"ok":true,"data":[{"id":"w1","pid":100,"bounds":{"x":0,"y":0,)"
                        R"("width":500,"height":500}}]})"));
  // The list has now shown w1, so the request refused at the start succeeds. w2 was filtered out
  // of the list and gets the same answer as an id that was never seen.
  EXPECT_TRUE(h.desktop(R"({"command":"focus-window","window_id":"w1"})"));
  EXPECT_EQ(error_of(h.desktop(R"({"command":"focus-window","window_id":"w2"})")),
            "w2 isn't a window `list-windows` showed you. List windows again.");

  // The preview shows Calc's window as the status frame. Every call adds status records, so
  // the watch never waits long for the next one.
  const std::size_t watch = h.f->client->watch("WatchComputerUse");
  bool framed = false;
  for (int i = 0; i < 200 && !framed; ++i) {
    auto item = h.f->client->next(watch);
    ASSERT_TRUE(item);
    const auto& frame = item->at("frame");
    // frame may be null, so its type is tested before kind is read.
    if (frame.is_object() && frame.at("kind") == json::value("app")) {
      EXPECT_EQ(item->at("app"), json::value("Calc"));
      EXPECT_EQ(frame.at("width"), json::value(1));
      framed = true;
    } else {
      ASSERT_TRUE(h.desktop(R"({"command":"focus-window","window_id":"w1"})"));
    }
  }
  EXPECT_TRUE(framed);
}

// Turning Computer Use off while the helper hangs ends the call at once, with the helper and
// the child it started, and forgets the helper's home folder.
TEST(ComputerUseOverRpc, TurningOffStopsAHangingHelperAndItsChild) {
  HelperEngine h;
  REQUIRE_DISPLAY(*h.f);
  ASSERT_TRUE(h.f->client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  // A BlockingClient waits for its reply, so the hanging call needs a connection of its own; the
  // first one stays free for turning computer use off.
  tests::BlockingClient second(h.f->engine->port(), h.f->engine->token());
  ASSERT_TRUE(second.connected());
  std::expected<json::value, rpc::RpcClientError> hanging;
  std::thread call([&] { hanging = h.desktop(R"({"command":"wait","ms":30000})", &second); });
  const auto read_pid = [&](const char* suffix) {
    int pid = 0;
    std::istringstream(h.file(suffix)) >> pid;
    return pid;
  };
  // The .child file shows that the helper runs and has started its child; switching off earlier
  // could miss the case under test. Until then read_pid gives 0.
  ASSERT_TRUE(
      app::testing::eventually([&] { return read_pid(".child") > 0; }, std::chrono::seconds(30)));
  const int helper = read_pid(".pid");
  const int child = read_pid(".child");
  auto off = h.f->client->call("SetComputerUseEnabled", params({{"enabled", false}}));
  // The thread writes hanging, so it may be read only after the join.
  call.join();
  ASSERT_TRUE(off) << text_of(off);
  EXPECT_EQ(error_of(hanging),
            "Computer Use was turned off during the action; the rest of it was not sent.");
  // There is no polling here: both processes must already have ended when the calls have returned.
  EXPECT_TRUE(process_gone(helper));
  EXPECT_TRUE(process_gone(child)) << "the helper's child " << child << " still runs";
  EXPECT_FALSE(std::filesystem::exists(h.f->engine->data_dir() / "agent-desktop"));
  auto status = h.f->client->call("ComputerUseStatus", nullptr);
  ASSERT_TRUE(status) << text_of(status);
  EXPECT_EQ(status->at("enabled"), json::value(false));
  EXPECT_EQ(status->at("busy"), json::value(false));
  EXPECT_EQ(status->at("owner"), json::value(nullptr));
  EXPECT_EQ(status->at("app"), json::value(nullptr));
}

}  // namespace
}  // namespace rovedizi

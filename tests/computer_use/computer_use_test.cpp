// Computer use over RPC on a real engine whose display is a private Xvfb: the status and its
// watch, settled screenshots, real XTest input into zenity, and the refusals before input.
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

// Starts the engine directly, since DisplayEngine sets a DISPLAY of its own. The status still
// answers with the complete record; it is the setter that fails, and a second status shows that
// the refused call left the switch off.
TEST(ComputerUseOverRpc, WithoutADisplayItIsUnsupported) {
  TempDir dir;
  tests::RunningEngine engine(dir, {{"DISPLAY", std::nullopt}});
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  tests::BlockingClient client(engine.port(), engine.token());
  ASSERT_TRUE(client.connected());
  auto status = client.call("ComputerUseStatus", nullptr);
  ASSERT_TRUE(status) << text_of(status);
  expect_status_keys(*status);
  EXPECT_EQ(status->at("supported"), json::value(false));
  EXPECT_EQ(error_of(client.call("SetComputerUseEnabled", params({{"enabled", true}}))),
            "Computer Use is not available on this platform yet.");
  EXPECT_EQ(client.call("ComputerUseStatus", nullptr)->at("enabled"), json::value(false));
}

// Compares the whole serialized record, so a changed key order or starting value fails as surely
// as a missing key. The gates are then tried while everything is off.
TEST(ComputerUseOverRpc, OffRefusesAndTheStatusHasElevenKeys) {
  DisplayEngine f;
  REQUIRE_DISPLAY(f);
  auto status = f.client->call("ComputerUseStatus", params({{"anything", 1}}));
  ASSERT_TRUE(status) << text_of(status);
  expect_status_keys(*status);
  EXPECT_EQ(json::serialize(*status),
            R"({"supported":true,"enabled":false,"owner":null,"busy":false,"lastAction":null,)"
            R"("lastNote":null,"frame":null,"app":null,"personalData":false,)"
            R"("clipboardSecrets":false,"permissions":[]})");
  const std::string disabled =
      "Computer Use is off. Ask the user to turn it on in Rovedizi (Settings → Computer Use); "
      "nothing was captured or sent.";
  EXPECT_EQ(error_of(f.client->call("ComputerUseScreenshot", params({{"caller", "a"}}))), disabled);
  EXPECT_EQ(error_of(f.client->call("SetComputerUsePersonalData", params({{"enabled", true}}))),
            disabled);
  // The clipboard setting answers with a refusal of its own, even though the main switch is off
  // here too.
  EXPECT_EQ(error_of(f.client->call("SetComputerUseClipboardSecrets", params({{"enabled", true}}))),
            "Reading the clipboard and notifications is off. Ask the user to turn on Clipboard and "
            "notifications in Settings → Computer Use; nothing was read or sent.");
  EXPECT_EQ(f.client->call("ComputerUseStatus", nullptr)->at("personalData"), json::value(false));
  // No helper program is packaged here, so the desktop tool says it is not installed.
  EXPECT_EQ(error_of(f.client->call(
                "ComputerUseDesktop",
                params({{"caller", "a"}, {"request", params({{"command", "status"}})}}))),
            "agent-desktop isn't installed with this copy of Rovedizi, so the desktop tool can't "
            "run. Windows installs that updated themselves get it from the next installer; "
            "development builds set ROVEDIZI_AGENT_DESKTOP. On macOS and Windows the app tools "
            "(get_app_state and the others) still work.");
}

TEST(ComputerUseOverRpc, ScreenshotShowsTheWindowAndTheWatchGetsItsFrame) {
  DisplayEngine f;
  REQUIRE_DISPLAY(f);
  auto& zenity = f.start({"/usr/bin/zenity", "--entry", "--text", "Name"});
  const auto window = f.window_of(zenity.pid());
  ASSERT_TRUE(window) << zenity.err();
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  // The watch starts after the switch is on, because its first item is expected to say enabled
  // already.
  const std::size_t watch = f.client->watch("WatchComputerUse");
  auto first = f.client->next(watch);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("enabled"), json::value(true));

  // Even a wait, which has no coordinates, is refused before the first screenshot.
  auto early = f.client->call("ComputerUseAction", act("agent-a", {{"action", "wait"}}));
  EXPECT_EQ(error_of(early),
            "Take a screenshot first: look at the screen before the first action.");
  auto shot = f.client->call("ComputerUseScreenshot", params({{"caller", "agent-a"}}));
  ASSERT_TRUE(shot) << text_of(shot);
  const auto& frame = shot->at("frame");
  const std::uint64_t id = frame.at("id").to_number<std::uint64_t>();
  // The region is in screen pixels, the image size in image pixels. 1920x1080 shrinks to 1280x720,
  // a factor of 2/3, and that is the 2 / 3 in the coordinate sums of these tests.
  EXPECT_EQ(json::serialize(frame.at("region")), R"({"x":0,"y":0,"width":1920,"height":1080})");
  EXPECT_EQ(frame.at("kind"), json::value("screen"));
  EXPECT_EQ(frame.at("width"), json::value(1280));
  EXPECT_EQ(frame.at("height"), json::value(720));
  // Null and not false: the first screenshot has nothing before it to be compared with.
  EXPECT_TRUE(shot->at("screenChanged").is_null());
  EXPECT_TRUE(shot->at("changedFraction").is_null());
  EXPECT_EQ(shot->at("note"),
            json::value("Screenshot " + std::to_string(id) +
                        " of the primary display, 1280x720 (screen 1920x1080). Coordinates in the "
                        "next action are pixels of this image."));
  auto image = decode_png(shot->at("image").at("data").as_string());
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 1280U);
  // The window is where X says it is; everywhere else the root is black.
  const auto cx = static_cast<std::uint32_t>((window->x + window->width / 2) * 2 / 3);
  // A window at y 400 with height 160 has its centre at 480, which lands on image row 320.
  const auto cy = static_cast<std::uint32_t>((window->y + window->height / 2) * 2 / 3);
  const auto* inside = image->at(cx, cy);
  EXPECT_GT(inside[0] + inside[1] + inside[2], 100);
  // Picks the side away from the window: a left edge past 960, half of 1920, gives column 10,
  // otherwise 1270. Row 710 is near the bottom of the 720 rows.
  const std::uint32_t far_x = window->x > 960 ? 10 : 1270;
  const auto* outside = image->at(far_x, 710);
  EXPECT_EQ(outside[0] + outside[1] + outside[2], 0);

  // The watch carries the frame; the status call never does.
  std::optional<json::value> item;
  // Items without a frame may come first and are skipped. An empty item ends the loop too, and the
  // assertion after it reports that.
  do {
    item = f.client->next(watch);
  } while (item && item->at("frame").is_null());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->at("frame").at("id").to_number<std::uint64_t>(), id);
  EXPECT_EQ(item->at("frame").at("kind"), json::value("screen"));
  EXPECT_TRUE(decode_png(item->at("frame").at("png").as_string()));
  EXPECT_TRUE(f.client->call("ComputerUseStatus", nullptr)->at("frame").is_null());

  EXPECT_EQ(error_of(f.client->call("ComputerUseScreenshot", params({{"caller", "agent-b"}}))),
            "Computer Use is in use by another agent (agent-a). Try again when it is done.");
}

// Goes from looking to typing as an agent would: screenshot, find the entry in the image, click
// it, type, press Enter. The proof lies outside the engine, in zenity's exit code and output.
TEST(ComputerUseOverRpc, RealInputTypesIntoZenity) {
  DisplayEngine f;
  REQUIRE_DISPLAY(f);
  auto& zenity = f.start({"/usr/bin/zenity", "--entry", "--text", "Name"});
  const auto window = f.window_of(zenity.pid());
  ASSERT_TRUE(window) << zenity.err();
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  auto shot = f.client->call("ComputerUseScreenshot", params({{"caller", "a"}}));
  ASSERT_TRUE(shot) << text_of(shot);
  auto image = decode_png(shot->at("image").at("data").as_string());
  ASSERT_TRUE(image);
  const auto entry = entry_centre(*image, *window);
  ASSERT_TRUE(entry);
  const auto [ex, ey] = *entry;

  // Refusals that send nothing: bad params, validation, a stale frame, outside the image.
  EXPECT_TRUE(
      text_of(f.client->call("ComputerUseAction", act("a", {{"action", "click"}, {"colour", 1}})))
          .starts_with("error: bad params: unknown field `colour`"))
      << text_of(
             f.client->call("ComputerUseAction", act("a", {{"action", "click"}, {"colour", 1}})));
  EXPECT_EQ(error_of(f.client->call("ComputerUseAction",
                                    act("a", {{"action", "scroll"}, {"x", 1}, {"y", 1}}))),
            "a `scroll` needs `direction`: up, down, left or right");
  const std::uint64_t id = shot->at("frame").at("id").to_number<std::uint64_t>();
  json::object stale = act("a", {{"action", "move"}, {"x", 1}, {"y", 1}}).as_object();
  // act leaves the frame out, so it is added by hand beside caller and action; id + 7 can't equal
  // the latest id.
  stale["frame"] = id + 7;
  EXPECT_EQ(error_of(f.client->call("ComputerUseAction", stale)),
            "Image " + std::to_string(id + 7) + " is not the latest one (the latest is " +
                std::to_string(id) +
                "). Coordinates must come from the most recent screenshot or zoom.");
  EXPECT_EQ(error_of(f.client->call("ComputerUseAction",
                                    act("a", {{"action", "click"}, {"x", 1280}, {"y", 0}}))),
            "(1280, 0) is outside the latest image, which is 1280x720 pixels. Coordinates are "
            "pixels of the most recent screenshot or zoom.");

  // A request for 4x4 is widened: the region comes back 16 wide and is drawn 128 pixels wide,
  // eight image pixels for each region pixel.
  auto zoom = f.client->call(
      "ComputerUseAction",
      act("a", {{"action", "zoom"}, {"x", ex}, {"y", ey}, {"width", 4}, {"height", 4}}));
  ASSERT_TRUE(zoom) << text_of(zoom);
  EXPECT_EQ(zoom->at("frame").at("kind"), json::value("zoom"));
  EXPECT_EQ(zoom->at("frame").at("width"), json::value(128));
  EXPECT_EQ(zoom->at("frame").at("region").at("width"), json::value(16));
  EXPECT_EQ(decode_png(zoom->at("image").at("data").as_string())->width, 128U);
  // The zoom is now the latest image, and click coordinates are read against the latest image.
  // Without a fresh screenshot, ex and ey would be taken as pixels of the 128-pixel zoom and miss
  // the entry.
  shot = f.client->call("ComputerUseScreenshot", params({{"caller", "a"}}));
  ASSERT_TRUE(shot);

  auto click =
      f.client->call("ComputerUseAction", act("a", {{"action", "click"}, {"x", ex}, {"y", ey}}));
  ASSERT_TRUE(click) << text_of(click);
  // entry_centre floors both values, so the casts to int lose nothing: 640.0 is written as 640.
  EXPECT_EQ(click->at("action"), json::value("click at (" + std::to_string(int(ex)) + ", " +
                                             std::to_string(int(ey)) + ")"));
  // Typing names no target and goes to whatever has the keyboard focus, so the click on the entry
  // must come first.
  auto typed =
      f.client->call("ComputerUseAction", act("a", {{"action", "type"}, {"text", "hello"}}));
  ASSERT_TRUE(typed) << text_of(typed);
  EXPECT_EQ(typed->at("action"), json::value("type 5 characters"));
  auto enter =
      f.client->call("ComputerUseAction", act("a", {{"action", "key"}, {"keys", "enter"}}));
  ASSERT_TRUE(enter) << text_of(enter);
  EXPECT_EQ(enter->at("action"), json::value("press enter"));
  EXPECT_EQ(enter->at("screenChanged"), json::value(true));
  // Enter accepts the dialog, and zenity then prints the entry and exits with 0. Waiting for the
  // exit first means the text has been written before it is compared.
  EXPECT_EQ(zenity.wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_EQ(tests::trimmed(zenity.out()), "hello");
}

// The refusal depends on what lies under the point, so the click is aimed at the centre of the
// xterm window. The test reads the pointer over its own X connection, which checks that nothing
// was sent without relying on the engine's reply.
TEST(ComputerUseOverRpc, AClickOnATerminalIsRefused) {
  DisplayEngine f;
  REQUIRE_DISPLAY(f);
  auto& xterm = f.start({"/usr/bin/xterm", "-geometry", "80x24+600+300"});
  const auto window = f.window_of(xterm.pid());
  ASSERT_TRUE(window) << xterm.err();
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  ASSERT_TRUE(f.client->call("ComputerUseScreenshot", params({{"caller", "a"}})));
  auto x11 = desktop::X11Desktop::open(f.display.name().c_str());
  ASSERT_TRUE(x11);
  const auto pointer_before = x11->pointer();
  const double x = (window->x + window->width / 2.0) * 2 / 3;
  const double y = (window->y + window->height / 2.0) * 2 / 3;
  auto click =
      f.client->call("ComputerUseAction", act("a", {{"action", "click"}, {"x", x}, {"y", y}}));
  EXPECT_EQ(error_of(click),
            "xterm is off limits to Computer Use: a terminal would run commands outside the "
            "agent's sandbox and approvals. Nothing was sent. Ask the user to do this step "
            "themselves, or switch to another app first.");
  // Nothing was sent: not even the pointer moved to the terminal's centre.
  EXPECT_EQ(x11->pointer(), pointer_before);
  // The refusal also ends the action: busy is false again, and its text stays in lastNote.
  const auto status = f.client->call("ComputerUseStatus", nullptr);
  EXPECT_EQ(status->at("busy"), json::value(false));
  EXPECT_TRUE(status->at("lastNote").as_string().starts_with("xterm is off limits"));
}

// xmessage sets no _NET_WM_PID: a window that names no process is judged by its WM_CLASS, so one
// that claims to be a terminal gets nothing, and one that claims nothing listed gets the click.
TEST(ComputerUseOverRpc, AWindowWithoutAProcessIsJudgedByItsClass) {
  DisplayEngine f;
  REQUIRE_DISPLAY(f);
  // -name replaces only the instance part of WM_CLASS and leaves the class Xmessage. That is why
  // the map below finds this window under xterm while the refusal calls it Xmessage. The two
  // windows are 300 wide at x 600 and x 1200, so they don't overlap and each centre belongs to one
  // of them.
  f.start({"/usr/bin/xmessage", "-name", "xterm", "-geometry", "300x200+600+300", "claims"});
  f.start({"/usr/bin/xmessage", "-geometry", "300x200+1200+300", "plain"});
  auto x11 = desktop::X11Desktop::open(f.display.name().c_str());
  ASSERT_TRUE(x11);
  std::map<std::string, desktop::TopLevel> windows;  // by instance name
  // Polls until both windows are listed. Windows that name a process or are narrower than 40 are
  // passed over. With the instance name as key, seeing a window again on the next round overwrites
  // its entry and doesn't count it twice.
  app::testing::eventually(
      [&] {
        for (auto& w : x11->top_levels())
          if (!w.pid && w.width >= 40) windows[w.wm_instance] = w;
        return windows.size() == 2;
      },
      std::chrono::seconds(30));
  ASSERT_EQ(windows.size(), 2u);
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  ASSERT_TRUE(f.client->call("ComputerUseScreenshot", params({{"caller", "a"}})));
  // Screen centre to image pixel: x 600 and width 300 give 750, then 500. Both clicks rely on the
  // one screenshot above.
  const auto click_centre = [&](const desktop::TopLevel& w) {
    const double x = (w.x + w.width / 2.0) * 2 / 3;
    const double y = (w.y + w.height / 2.0) * 2 / 3;
    return f.client->call("ComputerUseAction", act("a", {{"action", "click"}, {"x", x}, {"y", y}}));
  };
  // One reading serves both halves: the refused click must leave the pointer here and the allowed
  // one must move it, which also shows that the comparison can notice a move.
  const auto pointer_before = x11->pointer();
  EXPECT_EQ(error_of(click_centre(windows.at("xterm"))),
            "Xmessage is off limits to Computer Use: a terminal would run commands outside the "
            "agent's sandbox and approvals. Nothing was sent. Ask the user to do this step "
            "themselves, or switch to another app first.");
  EXPECT_EQ(x11->pointer(), pointer_before);
  auto allowed = click_centre(windows.at("xmessage"));
  ASSERT_TRUE(allowed) << text_of(allowed);
  EXPECT_NE(x11->pointer(), pointer_before);
}

}  // namespace
}  // namespace rovedizi

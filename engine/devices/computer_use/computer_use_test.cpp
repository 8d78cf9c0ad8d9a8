// The service's rules on a scripted screen: owners, stale images, repeated clicks, refusals
// before input, and turning off in the middle of an action.
#include "engine/devices/computer_use/computer_use.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "engine/devices/computer_use/testing/scripted_screen.h"

namespace rovedizi::computer_use {
namespace {

using Kind = ComputerUseError::Kind;

struct Fixture {
  boost::asio::io_context io;
  std::shared_ptr<testing::ScriptedScreen> screen = std::make_shared<testing::ScriptedScreen>();
  std::unique_ptr<ComputerUseService> service;

  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();

  explicit Fixture(bool real_waits = false) {
    ServiceOptions options;
    options.now = [this] { return clock; };
    options.screen = screen;
    options.executor = io.get_executor();
    options.real_waits = real_waits;
    service = std::make_unique<ComputerUseService>(std::move(options));
    EXPECT_TRUE(service->set_enabled(true));
  }
  ActionRequest click(double x, double y) {
    ActionRequest r;
    r.action = "click";
    r.x = x;
    r.y = y;
    return r;
  }
};

TEST(ComputerUseService, OffRefusesAndSettingsDependOnEachOther) {
  Fixture f;
  ASSERT_TRUE(f.service->set_enabled(false));
  EXPECT_EQ(f.service->take_screenshot("a").error().kind, Kind::Disabled);
  EXPECT_EQ(f.service->set_personal_data(true).error().kind, Kind::Disabled);
  EXPECT_EQ(f.service->set_clipboard_secrets(true).error().kind, Kind::PersonalDataOff);
  ASSERT_TRUE(f.service->set_enabled(true));
  ASSERT_TRUE(f.service->set_personal_data(true));
  ASSERT_TRUE(f.service->set_clipboard_secrets(true));
  ASSERT_TRUE(f.service->set_personal_data(false));
  EXPECT_FALSE(f.service->status_snapshot().clipboard_secrets);
  ASSERT_TRUE(f.service->set_personal_data(true));
  ASSERT_TRUE(f.service->set_clipboard_secrets(true));
  ASSERT_TRUE(f.service->set_enabled(false));
  const auto status = f.service->status_snapshot();
  EXPECT_FALSE(status.personal_data);
  EXPECT_FALSE(status.clipboard_secrets);
}

TEST(ComputerUseService, OneOwnerAndItsLatestImage) {
  Fixture f;
  EXPECT_EQ(f.service->run_screen_action("a", f.click(1, 1), std::nullopt).error().kind,
            Kind::NoScreenshot);
  auto first = f.service->take_screenshot("a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->image.width, 1280U);
  auto refused = f.service->take_screenshot("b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()),
            "Computer Use is in use by another agent (a). Try again when it is done.");
  auto second = f.service->take_screenshot("a");
  ASSERT_TRUE(second);
  auto stale = f.service->run_screen_action("a", f.click(1, 1), first->image.id);
  ASSERT_FALSE(stale);
  EXPECT_EQ(to_string(stale.error()),
            "Image 1 is not the latest one (the latest is 2). Coordinates must come from the "
            "most recent screenshot or zoom.");
  // The refusal travels whole: the caller tells the case apart without reading the text.
  ActionRequest key;
  key.action = "key";
  key.keys = "ctrl+nope";
  auto bad_key = f.service->run_screen_action("a", key, std::nullopt);
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().kind, Kind::InvalidRequest);
  ASSERT_NE(bad_key.error().cause_as<RequestError>(), nullptr);
  EXPECT_EQ(bad_key.error().cause_as<RequestError>()->which, RequestError::Case::BadKey);
  EXPECT_TRUE(f.screen->posted().empty());
  // Numbers keep counting across turning off and on.
  ASSERT_TRUE(f.service->set_enabled(false));
  ASSERT_TRUE(f.service->set_enabled(true));
  auto third = f.service->take_screenshot("b");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->image.id, 3U);
}

TEST(ComputerUseService, AnotherAgentTakesOverOnlyAfterTheOwnerWasQuietFor120Seconds) {
  Fixture f;
  ASSERT_TRUE(f.service->take_screenshot("a"));
  f.clock += std::chrono::seconds(30);
  EXPECT_EQ(f.service->take_screenshot("b").error().kind, Kind::InUseByOtherAgent);
  f.clock += std::chrono::milliseconds(89999);  // just under 120 s after a's call began
  EXPECT_EQ(f.service->take_screenshot("b").error().kind, Kind::InUseByOtherAgent);
  f.clock += std::chrono::milliseconds(1);
  ActionRequest wait;
  wait.action = "wait";
  // b starts afresh: a's screenshot is not b's.
  EXPECT_EQ(f.service->run_screen_action("b", wait, std::nullopt).error().kind, Kind::NoScreenshot);
  EXPECT_EQ(f.service->status_snapshot().owner, "b");
}

TEST(ComputerUseService, AClickNearOneThatChangedNothingIsRefused) {
  Fixture f;
  ASSERT_TRUE(f.service->take_screenshot("a"));
  auto clicked = f.service->run_screen_action("a", f.click(100, 100), std::nullopt);
  ASSERT_TRUE(clicked);
  EXPECT_TRUE(clicked->compared);
  EXPECT_EQ(clicked->changed_fraction, 0.0F);
  auto again = f.service->run_screen_action("a", f.click(105, 100), std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_TRUE(to_string(again.error()).starts_with("The last click, 10 px from here,"));
  // The same pixel again is allowed, and a changed screen forgets the click.
  EXPECT_TRUE(f.service->run_screen_action("a", f.click(100, 100), std::nullopt));
  f.screen->shade = 200;
  auto changed = f.service->run_screen_action("a", f.click(100, 100), std::nullopt);
  ASSERT_TRUE(changed);
  EXPECT_GE(changed->changed_fraction, kChangedFraction);
  EXPECT_TRUE(f.service->run_screen_action("a", f.click(105, 100), std::nullopt));
}

TEST(ComputerUseService, RefusalsSendNothing) {
  Fixture f;
  ASSERT_TRUE(f.service->take_screenshot("a"));
  f.screen->app = AppIdentity{"xterm", "xterm", false, 42};
  auto off_limits = f.service->run_screen_action("a", f.click(10, 10), std::nullopt);
  ASSERT_FALSE(off_limits);
  EXPECT_EQ(to_string(off_limits.error()),
            "xterm is off limits to Computer Use: a terminal would run commands outside the "
            "agent's sandbox and approvals. Nothing was sent. Ask the user to do this step "
            "themselves, or switch to another app first.");
  // Application switching is sent even while the frontmost application is off limits.
  ActionRequest key;
  key.action = "key";
  key.keys = "cmd+tab";
  EXPECT_TRUE(f.service->run_screen_action("a", key, std::nullopt));
  const auto sent = f.screen->posted().size();
  f.screen->app.reset();
  f.screen->secure = true;
  ActionRequest type;
  type.action = "type";
  type.text = "secret";
  EXPECT_EQ(f.service->run_screen_action("a", type, std::nullopt).error().kind, Kind::SecureInput);
  EXPECT_EQ(f.screen->posted().size(), sent);
  EXPECT_EQ(f.service->status_snapshot().last_note,
            "A password field has secure keyboard input on, so nothing was typed. Ask the user "
            "to enter it themselves.");
}

TEST(ComputerUseService, TurningOffDuringADragReleasesTheButton) {
  Fixture f(true);
  ASSERT_TRUE(f.service->take_screenshot("a"));
  f.screen->on_post = [&](std::size_t index) {
    if (index == 4) (void)f.service->set_enabled(false);
  };
  ActionRequest drag;
  drag.action = "drag";
  drag.x = 10;
  drag.y = 10;
  drag.to_x = 200;
  drag.to_y = 200;
  auto result = f.service->run_screen_action("a", drag, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::TurnedOff);
  const auto posted = f.screen->posted();
  ASSERT_EQ(posted.size(), 6U);  // move, press, three moves, then the release
  const auto* release = std::get_if<ButtonEvent>(&posted.back());
  ASSERT_NE(release, nullptr);
  EXPECT_FALSE(release->down);
  f.screen->on_post = nullptr;
  ASSERT_TRUE(f.service->set_enabled(true));
  EXPECT_EQ(f.service->run_screen_action("a", f.click(1, 1), std::nullopt).error().kind,
            Kind::NoScreenshot);
}

TEST(ComputerUseService, ASecondCallWhileOneRunsIsBusy) {
  Fixture f;
  std::promise<void> capturing, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  f.screen->on_capture = [&] {
    if (first.exchange(false)) {
      capturing.set_value();
      released.wait();
    }
  };
  std::thread running([&] { EXPECT_TRUE(f.service->take_screenshot("a")); });
  capturing.get_future().wait();
  EXPECT_TRUE(f.service->status_snapshot().busy);
  auto second = f.service->take_screenshot("a");
  ASSERT_FALSE(second);
  EXPECT_EQ(to_string(second.error()),
            "Another Computer Use call is still running. Send one action at a time and wait for "
            "its screenshot.");
  release.set_value();
  running.join();
  EXPECT_FALSE(f.service->status_snapshot().busy);
}

TEST(ComputerUseService, ZoomNumbersAndMagnifies) {
  Fixture f;
  ASSERT_TRUE(f.service->take_screenshot("a"));
  ActionRequest zoom;
  zoom.action = "zoom";
  zoom.x = 100;
  zoom.y = 100;
  zoom.width = 4;
  zoom.height = 4;
  auto zoomed = f.service->run_screen_action("a", zoom, std::nullopt);
  ASSERT_TRUE(zoomed);
  EXPECT_EQ(zoomed->image.id, 2U);
  EXPECT_EQ(zoomed->image.width, 128U);
  EXPECT_EQ(zoomed->image.region, (CaptureRegion{196, 196, 16, 16}));
  EXPECT_EQ(zoomed->note,
            "Zoom 2 shows screen pixels 16x16 at (196, 196) magnified to 128x128. Coordinates in "
            "the next action are pixels of this zoom image; after that action you get a full "
            "screenshot again.");
}

}  // namespace
}  // namespace rovedizi::computer_use

// The service's rules on a scripted screen: owners, stale images, repeated clicks, refusals
// before input, and turning off in the middle of an action.
#include "engine/devices/computer_use/computer_use.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "engine/devices/computer_use/testing/scripted_screen.h"

namespace rovedizi::computer_use {
namespace {

using Kind = ComputerUseError::Kind;

// The service keeps a callback that reads `clock` through `this`, so the fixture must stay where
// it was built for as long as the service lives. No test here runs `io`; it only supplies the
// executor the options ask for.
struct Fixture {
  boost::asio::io_context io;
  std::shared_ptr<testing::ScriptedScreen> screen = std::make_shared<testing::ScriptedScreen>();
  std::unique_ptr<ComputerUseService> service;

  // The service's idea of now. It stands still until a test adds to it, so ownership times can be
  // checked to the millisecond without sleeping.
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();

  explicit Fixture(bool real_waits = false) {
    ServiceOptions options;
    options.now = [this] { return clock; };
    options.screen = screen;
    options.executor = io.get_executor();
    options.real_waits = real_waits;
    service = std::make_unique<ComputerUseService>(std::move(options));
    // EXPECT and not ASSERT, because ASSERT expands to a return statement that a constructor can't
    // hold.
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

// The three settings form a chain: clipboard secrets need personal data, and personal data needs
// the service on. Switching one off also clears those that depend on it, and switching it back on
// does not restore them.
TEST(ComputerUseService, OffRefusesAndSettingsDependOnEachOther) {
  Fixture f;
  ASSERT_TRUE(f.service->set_enabled(false));
  EXPECT_EQ(f.service->take_screenshot("a").error().kind, Kind::Disabled);
  EXPECT_EQ(f.service->set_personal_data(true).error().kind, Kind::Disabled);
  // The refusal names the nearest missing link. Personal data is off here, so the answer is
  // PersonalDataOff even though the whole service is off too.
  EXPECT_EQ(f.service->set_clipboard_secrets(true).error().kind, Kind::PersonalDataOff);
  ASSERT_TRUE(f.service->set_enabled(true));
  ASSERT_TRUE(f.service->set_personal_data(true));
  ASSERT_TRUE(f.service->set_clipboard_secrets(true));
  ASSERT_TRUE(f.service->set_personal_data(false));
  EXPECT_FALSE(f.service->status_snapshot().clipboard_secrets);
  ASSERT_TRUE(f.service->set_personal_data(true));
  ASSERT_TRUE(f.service->set_clipboard_secrets(true));
  // Both dependent settings are on at this point, so the two checks below show that one switch-off
  // clears the whole chain.
  ASSERT_TRUE(f.service->set_enabled(false));
  const auto status = f.service->status_snapshot();
  EXPECT_FALSE(status.personal_data);
  EXPECT_FALSE(status.clipboard_secrets);
}

TEST(ComputerUseService, OneOwnerAndItsLatestImage) {
  Fixture f;
  // The coordinates would be valid, but the agent has not seen any image yet, so there is nothing
  // they could refer to.
  EXPECT_EQ(f.service->run_screen_action("a", f.click(1, 1), std::nullopt).error().kind,
            Kind::NoScreenshot);
  auto first = f.service->take_screenshot("a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->image.width, 1280U);
  // The refused call uses up no image number: the next screenshot by a is number 2, as the
  // stale-image text below confirms.
  auto refused = f.service->take_screenshot("b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()),
            "Computer Use is in use by another agent (a). Try again when it is done.");
  auto second = f.service->take_screenshot("a");
  ASSERT_TRUE(second);
  // The click names image 1 after image 2 was taken. Passing an id makes the service compare it
  // with the latest; the other calls in this test pass nullopt and skip that comparison.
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
  // Covers every action so far: the click without a screenshot, the click on a stale image and the
  // unreadable key were all refused before any input reached the screen.
  EXPECT_TRUE(f.screen->posted().empty());
  // Numbers keep counting across turning off and on.
  ASSERT_TRUE(f.service->set_enabled(false));
  ASSERT_TRUE(f.service->set_enabled(true));
  // Turning the service off also ended a's ownership, so b gets in at once with no quiet period to
  // wait out.
  auto third = f.service->take_screenshot("b");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->image.id, 3U);
}

TEST(ComputerUseService, AnotherAgentTakesOverOnlyAfterTheOwnerWasQuietFor120Seconds) {
  Fixture f;
  ASSERT_TRUE(f.service->take_screenshot("a"));
  f.clock += std::chrono::seconds(30);
  // This refused attempt must not count as activity by a. If it did, the takeover further down
  // would come too early, since the 120 seconds would start again here.
  EXPECT_EQ(f.service->take_screenshot("b").error().kind, Kind::InUseByOtherAgent);
  f.clock += std::chrono::milliseconds(89999);  // just under 120 s after a's call began
  EXPECT_EQ(f.service->take_screenshot("b").error().kind, Kind::InUseByOtherAgent);
  // 30 s + 89.999 s + 0.001 s makes exactly 120 s, so the limit itself already counts as quiet
  // enough.
  f.clock += std::chrono::milliseconds(1);
  ActionRequest wait;
  wait.action = "wait";
  // b starts afresh: a's screenshot is not b's.
  EXPECT_EQ(f.service->run_screen_action("b", wait, std::nullopt).error().kind, Kind::NoScreenshot);
  // The takeover happened although b's action was refused: ownership is settled before the check
  // for a screenshot.
  EXPECT_EQ(f.service->status_snapshot().owner, "b");
}

// A click that changed nothing was probably a near miss, so another one close by is refused to
// stop an agent from probing around a target. The service remembers the last click and how much of
// the screen changed after it.
TEST(ComputerUseService, AClickNearOneThatChangedNothingIsRefused) {
  Fixture f;
  ASSERT_TRUE(f.service->take_screenshot("a"));
  // The scripted screen keeps its shade, so the pictures before and after the click are equal and
  // the changed fraction is exactly 0.
  auto clicked = f.service->run_screen_action("a", f.click(100, 100), std::nullopt);
  ASSERT_TRUE(clicked);
  EXPECT_TRUE(clicked->compared);
  EXPECT_EQ(clicked->changed_fraction, 0.0F);
  // The points lie 5 image pixels apart, yet the text says 10 px: the distance is given in screen
  // pixels, and this screen has two for each image pixel.
  auto again = f.service->run_screen_action("a", f.click(105, 100), std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_TRUE(to_string(again.error()).starts_with("The last click, 10 px from here,"));
  // The same pixel again is allowed, and a changed screen forgets the click.
  EXPECT_TRUE(f.service->run_screen_action("a", f.click(100, 100), std::nullopt));
  // The next picture now differs from the last one. The click after it therefore reports a change,
  // and the click at 105 that was refused above goes through.
  f.screen->shade = 200;
  auto changed = f.service->run_screen_action("a", f.click(100, 100), std::nullopt);
  ASSERT_TRUE(changed);
  EXPECT_GE(changed->changed_fraction, kChangedFraction);
  EXPECT_TRUE(f.service->run_screen_action("a", f.click(105, 100), std::nullopt));
}

TEST(ComputerUseService, RefusalsSendNothing) {
  Fixture f;
  ASSERT_TRUE(f.service->take_screenshot("a"));
  // Sets the application in front. The off-limits check looks at it and not at the click's
  // coordinates, so any point would be refused.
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
  // Taken after the shortcut, which really was sent. Comparing with this count, and not with zero,
  // shows that the typing below added nothing.
  const auto sent = f.screen->posted().size();
  // The front application has to be cleared first, or its off-limits refusal would hide the secure
  // input check that this part is about.
  f.screen->app.reset();
  f.screen->secure = true;
  ActionRequest type;
  type.action = "type";
  type.text = "secret";
  EXPECT_EQ(f.service->run_screen_action("a", type, std::nullopt).error().kind, Kind::SecureInput);
  EXPECT_EQ(f.screen->posted().size(), sent);
  // A refusal is recorded as well as returned, so the status shows the user why nothing happened.
  EXPECT_EQ(f.service->status_snapshot().last_note,
            "A password field has secure keyboard input on, so nothing was typed. Ask the user "
            "to enter it themselves.");
}

// Once the button is pressed, the drag must send a release however it ends, or the user's desktop
// would be left with the button held down.
TEST(ComputerUseService, TurningOffDuringADragReleasesTheButton) {
  Fixture f(true);
  ASSERT_TRUE(f.service->take_screenshot("a"));
  // The hook switches the service off from within an action that is still running. `set_enabled`
  // must therefore return without waiting for that action to end, or the two would block each
  // other.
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
  // Cleared before the service is used again, so that later input can't switch it off a second
  // time.
  f.screen->on_post = nullptr;
  ASSERT_TRUE(f.service->set_enabled(true));
  // Turning off also forgets the screenshot. The same agent has to look again, since the screen
  // may have changed while the service was off.
  EXPECT_EQ(f.service->run_screen_action("a", f.click(1, 1), std::nullopt).error().kind,
            Kind::NoScreenshot);
}

// Two promises hold the first call in the middle of its capture: `capturing` tells the test that
// the call is inside, and `release` lets it go on. The overlap is certain and depends on no sleep.
TEST(ComputerUseService, ASecondCallWhileOneRunsIsBusy) {
  Fixture f;
  std::promise<void> capturing, release;
  auto released = release.get_future().share();
  // Only the first capture may block and signal. A later one would set the promise a second time,
  // which throws.
  std::atomic<bool> first{true};
  f.screen->on_capture = [&] {
    if (first.exchange(false)) {
      capturing.set_value();
      released.wait();
    }
  };
  std::thread running([&] { EXPECT_TRUE(f.service->take_screenshot("a")); });
  // Without this wait the second call could run before the first has begun, and would then
  // succeed.
  capturing.get_future().wait();
  EXPECT_TRUE(f.service->status_snapshot().busy);
  // The same agent asks again, so this is about overlap and not ownership. The call has to be
  // refused at once: if it queued behind the first, the test would hang, because the release comes
  // only afterwards.
  auto second = f.service->take_screenshot("a");
  ASSERT_FALSE(second);
  EXPECT_EQ(to_string(second.error()),
            "Another Computer Use call is still running. Send one action at a time and wait for "
            "its screenshot.");
  release.set_value();
  // Joining makes sure the first call has returned, so the busy flag read next is the final one.
  running.join();
  EXPECT_FALSE(f.service->status_snapshot().busy);
}

// A zoom takes a number from the same sequence as screenshots, so it becomes the image that the
// next coordinates refer to.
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
  // The request covers image pixels 100 to 104, which are screen pixels 200 to 208. That is below
  // the smallest region, so it grows around its centre 204 to 16 pixels, from 196 to 212, and is
  // then magnified 8 times to 128.
  EXPECT_EQ(zoomed->image.region, (CaptureRegion{196, 196, 16, 16}));
  EXPECT_EQ(zoomed->note,
            "Zoom 2 shows screen pixels 16x16 at (196, 196) magnified to 128x128. Coordinates in "
            "the next action are pixels of this zoom image; after that action you get a full "
            "screenshot again.");
}

// One application in the background: its window image (or why there is none) and what an
// action on it answers.
class ScriptedApps final : public AppsBackend {
 public:
  AppIdentity identity{"Notes", std::string("org.notes"), false, 7};
  // Holds either a picture or the reason for having none. Each byte of the default picture is 90,
  // four bytes to a pixel, so two captures compare as equal unless a test replaces it.
  std::variant<CapturedImage, BackendError> image =
      CapturedImage{2560, 1600, std::vector<std::uint8_t>(std::size_t(2560) * 1600 * 4, 90)};
  // Goes into the button's label, "Read 1", "Read 2" and so on, which lets a test tell which read
  // a tree came from.
  int reads = 0;

  std::expected<std::vector<RunningApp>, BackendError> list_apps() override {
    return std::vector<RunningApp>{{identity, 1, true}};
  }
  // Ignores the name asked for and opens `identity`, so what a test stores there decides which
  // application the service believes it has.
  std::expected<OpenedApp, BackendError> open_app(const std::string&,
                                                  const LaunchFilter&) override {
    return OpenedApp{identity, 7};
  }
  std::expected<AppTree, BackendError> read_app_state(const OpenedApp&,
                                                      std::optional<std::string>) override {
    ++reads;
    AppTree tree;
    tree.elements = {{"window", "Notes", {}, std::nullopt, 0, true, false, false, false},
                     {"button",
                      "Read " + std::to_string(reads),
                      {},
                      std::nullopt,
                      1,
                      true,
                      false,
                      false,
                      false}};
    // Handles run parallel to the elements: position 0 is the window and 1 the button. Those
    // positions are the numbers an agent uses, so both lists must keep the same length and order.
    tree.handles = {std::make_shared<int>(0), std::make_shared<int>(1)};
    tree.window_image = image;
    return tree;
  }
  // Returns the same stored picture as `read_app_state`, so an action appears to change nothing.
  // With an error stored there is no picture to compare.
  std::optional<CapturedImage> capture_app_window(const std::shared_ptr<void>&) override {
    if (const auto* captured = std::get_if<CapturedImage>(&image)) return *captured;
    return std::nullopt;
  }
  std::expected<std::shared_ptr<void>, BackendError> element_at_point(int,
                                                                      const std::shared_ptr<void>&,
                                                                      double, double) override {
    return std::make_shared<int>(1);
  }
  // Gives the same answer for any command. Its text names "Read 1", which matches the tree only
  // while the state has been read once.
  std::expected<AppActionResult, AppActionError> perform_app_action(const OpenedApp&,
                                                                    const AppCommand&) override {
    return AppActionResult{"Pressed button \"Read 1\"", std::nullopt};
  }
};

// Like `Fixture` but with a scripted apps backend and no clock to move by hand. `apps` keeps its
// concrete type, so a test can change the identity or the picture while the service is using it.
struct AppsFixture {
  boost::asio::io_context io;
  std::shared_ptr<testing::ScriptedScreen> screen = std::make_shared<testing::ScriptedScreen>();
  std::shared_ptr<ScriptedApps> apps = std::make_shared<ScriptedApps>();
  std::unique_ptr<ComputerUseService> service;
  AppsFixture() {
    ServiceOptions options;
    options.screen = screen;
    options.apps = apps;
    options.executor = io.get_executor();
    options.real_waits = false;
    service = std::make_unique<ComputerUseService>(std::move(options));
    EXPECT_TRUE(service->set_enabled(true));
  }
};

TEST(ComputerUseService, AnAppStateIsSentFitToTheBoxAndNamesWhatItLacks) {
  struct Row {
    std::uint32_t width, height;
    // A picture is shrunk to fit and never enlarged. 2560x1600 halves to 1280x800, 640x400 stays
    // as it is, and 3000x400 scales by 1280/3000, where the height of 170.67 is cut to 170.
    std::uint32_t sent_width, sent_height;
  } rows[] = {{2560, 1600, 1280, 800}, {640, 400, 640, 400}, {3000, 400, 1280, 170}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.width);
    AppsFixture f;
    f.apps->image = CapturedImage{
        row.width, row.height, std::vector<std::uint8_t>(std::size_t(row.width) * row.height * 4)};
    auto state = f.service->get_app_state("a", "notes");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->image_width, row.sent_width);
    EXPECT_EQ(state->image_height, row.sent_height);
    EXPECT_EQ(state->note, fmt::format("Notes in the background. Act on an element by its number "
                                       "(preferred) or on a point of this image ({}x{} pixels); "
                                       "your pointer actions do not move the user's pointer. "
                                       "Numbers refer to this state only.",
                                       row.sent_width, row.sent_height));
    const auto reply = app_window_reply(*state);
    EXPECT_EQ(reply.at("imageSize").at("width"), row.sent_width);
    // Both keys are present but null, because reading a state performs no action and so has no
    // earlier window to compare with.
    EXPECT_TRUE(reply.at("windowChanged").is_null());
    EXPECT_TRUE(reply.at("action").is_null());
    const auto status = f.service->status_snapshot();
    EXPECT_EQ(status.app, "Notes");
    EXPECT_EQ(status.last_note, state->note);
  }
  // Without a window image: the reason is named, and the reply has neither image key.
  AppsFixture f;
  // An application without a window picture is still a successful state, since its elements can be
  // used by number.
  f.apps->image = BackendError::of(BackendError::Case::NoWindowState);
  auto state = f.service->get_app_state("a", "notes");
  ASSERT_TRUE(state);
  EXPECT_TRUE(
      state->note.ends_with("(no image); your pointer actions do not move the user's "
                            "pointer. Numbers refer to this state only. No window image: "
                            "this state has no window."))
      << state->note;
  const auto reply = app_window_reply(*state);
  EXPECT_FALSE(reply.contains("image"));
  EXPECT_FALSE(reply.contains("imageSize"));
  EXPECT_EQ(reply.at("appId"), "org.notes");
}

TEST(ComputerUseService, AnAppActionComparesTheWindowAndItsReplyNumbersAreTheValidOnes) {
  AppsFixture f;
  ASSERT_TRUE(f.service->get_app_state("a", "notes"));
  AppActionRequest click;
  click.action = "click";
  click.element_index = boost::json::value(1);
  auto clicked = f.service->run_app_action("a", "notes", click);
  ASSERT_TRUE(clicked);
  EXPECT_EQ(clicked->action, "click element 1 in Notes");
  // The backend hands out the same picture before and after the action. The comparison took place,
  // so the result is false and not an empty optional.
  EXPECT_EQ(clicked->window_changed, false);
  EXPECT_EQ(clicked->note,
            "Pressed button \"Read 1\". The window did not visibly change; check the tree, and if "
            "the step needed the app in front, use the whole-screen tools (screenshot, "
            "computer_action).");
  // The reply's tree is the state the next numbers refer to.
  EXPECT_NE(clicked->tree.find("button \"Read 2\""), std::string::npos) << clicked->tree;
  // The tree holds elements 0 and 1, so 2 is the first number out of range.
  click.element_index = boost::json::value(2);
  auto outside = f.service->run_app_action("a", "notes", click);
  ASSERT_FALSE(outside);
  EXPECT_EQ(to_string(outside.error()),
            "Notes has no element 2 in its latest state (0 to 1). Use a number from the latest "
            "get_app_state or action result.");
  const auto status = f.service->status_snapshot();
  // The refused action never ran, so `last_action` still names the click that did, while
  // `last_note` moves on to the refusal.
  EXPECT_EQ(status.last_action, "click element 1 in Notes");
  EXPECT_EQ(status.last_note, to_string(outside.error()));
}

// The helper's own "Desktop" outcome clears the status's app when it carries a picture and
// leaves it as it was otherwise.
TEST(ComputerUseService, TheDesktopOutcomeClearsTheAppOnlyWithAnImage) {
  AppsFixture f;
  ASSERT_TRUE(f.service->get_app_state("a", "notes"));
  // The name alone marks this outcome; the bundle id is still the one from Notes.
  f.apps->identity.name = "Desktop";
  f.apps->image = BackendError::of(BackendError::Case::NoWindowState);
  // The call succeeds, but without a picture the status goes on naming the application shown
  // before.
  ASSERT_TRUE(f.service->get_app_state("a", "desktop"));
  EXPECT_EQ(f.service->status_snapshot().app, "Notes");
  // The smallest case that counts as having a picture: 4 x 4 pixels of 4 bytes make 64.
  f.apps->image = CapturedImage{4, 4, std::vector<std::uint8_t>(64)};
  ASSERT_TRUE(f.service->get_app_state("a", "desktop"));
  EXPECT_EQ(f.service->status_snapshot().app, std::nullopt);
}

}  // namespace
}  // namespace rovedizi::computer_use

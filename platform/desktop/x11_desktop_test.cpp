// The X display layer on a private Xvfb: which targets the CLIPBOARD owner offers, with a real
// owner that answers TARGETS, one that lists no password hint and one that never answers; the
// refusals of captures the screen cannot give, and regions past the screen's edges.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "app/testing/child.h"
#include "platform/desktop/x11_desktop.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace rovedizi::desktop {
namespace {

using std::chrono::milliseconds;

struct Xvfb {
  std::unique_ptr<app::testing::Child> server;
  std::string name;
  Xvfb() {
    server = std::make_unique<app::testing::Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-br", "-nolisten", "tcp",
                                 "-screen", "0", "640x480x24"},
        app::testing::environment_with({}), std::filesystem::temp_directory_path(), false);
    app::testing::eventually([&] { return server->out().find('\n') != std::string::npos; },
                             std::chrono::seconds(30));
    const std::string out = server->out();
    if (const auto end = out.find('\n'); end != std::string::npos && end > 0)
      name = ":" + out.substr(0, end);
  }
  ~Xvfb() {
    if (server->running()) server->signal(SIGTERM);
  }
};

// Owns CLIPBOARD and answers TARGETS with `targets` (or never, when `answer` is false) until
// it is dropped.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& display, std::vector<std::string> targets, bool answer)
      : d_(XOpenDisplay(display.c_str())) {
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this, targets = std::move(targets), answer] {
      std::vector<long> atoms;
      for (const auto& t : targets) atoms.push_back(long(XInternAtom(d_, t.c_str(), False)));
      while (!done_) {
        while (XPending(d_) > 0) {
          XEvent event;
          XNextEvent(d_, &event);
          if (event.type != SelectionRequest || !answer) continue;
          const auto& request = event.xselectionrequest;
          XChangeProperty(d_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(atoms.data()),
                          static_cast<int>(atoms.size()));
          XEvent reply{};
          reply.xselection.type = SelectionNotify;
          reply.xselection.requestor = request.requestor;
          reply.xselection.selection = request.selection;
          reply.xselection.target = request.target;
          reply.xselection.property = request.property;
          reply.xselection.time = request.time;
          XSendEvent(d_, request.requestor, False, 0, &reply);
          XFlush(d_);
        }
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
  }
  ~ClipboardOwner() {
    done_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }

 private:
  Display* d_;
  Window window_ = 0;
  Atom clipboard_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(X11Clipboard, TheOwnersTargetsTellAConcealedCopy) {
  Xvfb x;
  if (x.name.empty()) GTEST_SKIP() << "Xvfb could not start";
  auto desktop = X11Desktop::open(x.name.c_str());
  ASSERT_TRUE(desktop);
  const char* hint = "x-kde-passwordManagerHint";
  EXPECT_EQ(desktop->clipboard_offers(hint, milliseconds(1000)), false);  // no owner
  {
    ClipboardOwner owner(x.name, {"TARGETS", "UTF8_STRING", hint}, true);
    EXPECT_EQ(desktop->clipboard_offers(hint, milliseconds(5000)), true);
  }
  {
    ClipboardOwner owner(x.name, {"TARGETS", "UTF8_STRING"}, true);
    EXPECT_EQ(desktop->clipboard_offers(hint, milliseconds(5000)), false);
  }
  {
    ClipboardOwner owner(x.name, {}, false);
    EXPECT_FALSE(desktop->clipboard_offers(hint, milliseconds(300)).has_value());
  }
}

// A window the test holds iconified the way a window manager does: unmapped, with WM_STATE
// naming IconicState.
Window iconified_window(Display* d) {
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 64, 64, 0, 0, 0);
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  const long state[2] = {IconicState, 0};
  XChangeProperty(d, window, wm_state, wm_state, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(state), 2);
  XSync(d, False);
  return window;
}

TEST(X11Display, CapturesTheScreenCannotGiveAnswerTheirCase) {
  Xvfb x;
  if (x.name.empty()) GTEST_SKIP() << "Xvfb could not start";
  auto desktop = X11Desktop::open(x.name.c_str());
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(desktop->capture(0, 0, 16, 16));
  Display* other = XOpenDisplay(x.name.c_str());
  ASSERT_NE(other, nullptr);
  const Window unmapped =
      XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 64, 64, 0, 0, 0);
  const Window iconic = iconified_window(other);
  struct Case {
    const char* name;
    std::expected<RgbaImage, DisplayError> got;
    DisplayError want;
    const char* text;
  };
  const Case cases[] = {
      {"empty", desktop->capture(0, 0, 0, 16), DisplayError::EmptyRegion, "empty capture region"},
      {"empty and outside", desktop->capture(700, 0, 16, 0), DisplayError::EmptyRegion,
       "empty capture region"},
      {"no such window", desktop->capture_window(0x7ffffff0), DisplayError::WindowNotShown,
       "the window is not shown"},
      {"unmapped", desktop->capture_window(unmapped), DisplayError::WindowNotShown,
       "the window is not shown"},
      {"iconified", desktop->capture_window(iconic), DisplayError::WindowMinimized,
       "the window is minimized"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error(), c.want) << c.name;
    EXPECT_EQ(to_string(c.got.error()), c.text) << c.name;
  }
  // The iconified window is a top-level only when minimized ones are asked for; the merely
  // unmapped one never is.
  const auto listed = [&](bool with_minimized, Window window) -> std::optional<TopLevel> {
    for (auto& w : desktop->top_levels(with_minimized))
      if (w.window == window) return w;
    return std::nullopt;
  };
  EXPECT_FALSE(listed(false, iconic));
  const auto minimized = listed(true, iconic);
  ASSERT_TRUE(minimized);
  EXPECT_TRUE(minimized->minimized);
  EXPECT_EQ(minimized->width, 64u);
  EXPECT_FALSE(listed(true, unmapped));
  XCloseDisplay(other);
}

// A region past the screen's edges: the part on the screen is read, the rest is opaque black.
TEST(X11Display, WhatARegionHasPastTheScreenIsOpaqueBlack) {
  Xvfb x;
  if (x.name.empty()) GTEST_SKIP() << "Xvfb could not start";
  auto desktop = X11Desktop::open(x.name.c_str());
  ASSERT_TRUE(desktop);
  Display* other = XOpenDisplay(x.name.c_str());
  ASSERT_NE(other, nullptr);
  // A white window in the screen's top-right corner, 20 pixels wide.
  const Window white = XCreateSimpleWindow(other, DefaultRootWindow(other), 620, 0, 20, 16, 0, 0,
                                           WhitePixel(other, DefaultScreen(other)));
  XMapWindow(other, white);
  XSync(other, False);
  const auto is_white = [](const RgbaImage& image, std::uint32_t px, std::uint32_t py) {
    const std::uint8_t* p = image.pixels.data() + (std::size_t(py) * image.width + px) * 4;
    return p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
  };
  const auto is_black = [](const RgbaImage& image, std::uint32_t px, std::uint32_t py) {
    const std::uint8_t* p = image.pixels.data() + (std::size_t(py) * image.width + px) * 4;
    return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255;
  };
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        auto shown = desktop->capture(620, 0, 20, 16);
        return shown && is_white(*shown, 0, 0) && is_white(*shown, 19, 15);
      },
      std::chrono::seconds(10)));
  // 10 columns on the screen, 6 past its right edge; 4 rows above its top.
  auto image = desktop->capture(630, -4, 16, 20);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 16u);
  ASSERT_EQ(image->height, 20u);
  ASSERT_EQ(image->pixels.size(), 16u * 20u * 4u);
  for (std::uint32_t py = 0; py < 20; ++py)
    for (std::uint32_t px = 0; px < 16; ++px) {
      const bool on_window = px < 10 && py >= 4;
      EXPECT_TRUE(on_window ? is_white(*image, px, py) : is_black(*image, px, py))
          << px << "," << py;
    }
  // Wholly past the screen: black throughout.
  auto beyond = desktop->capture(700, 500, 8, 8);
  ASSERT_TRUE(beyond);
  for (std::uint32_t py = 0; py < 8; ++py)
    for (std::uint32_t px = 0; px < 8; ++px) EXPECT_TRUE(is_black(*beyond, px, py));
  XCloseDisplay(other);
}

}  // namespace
}  // namespace rovedizi::desktop

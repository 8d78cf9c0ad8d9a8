// Computer use over RPC on a real engine whose display is a private Xvfb: the status and its
// watch, settled screenshots, real XTest input into zenity, and the refusals before input.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/desktop/x11_desktop.h"
#include "tests/testing/engine_process.h"
#include "tests/testing/x_display.h"
#include "util/base64.h"

namespace rovedizi {
namespace {

namespace json = boost::json;
using app::testing::TempDir;

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (std::size_t(y) * width + x) * 4;
  }
};

std::optional<Rgba> decode_png(std::string_view base64) {
  auto bytes = util::base64_decode(base64);
  if (!bytes) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Rgba out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

std::string text_of(const std::expected<json::value, rpc::RpcClientError>& reply) {
  return reply ? json::serialize(*reply) : "error: " + reply.error().display();
}

std::string error_of(const std::expected<json::value, rpc::RpcClientError>& reply) {
  return reply ? "no error: " + json::serialize(*reply) : reply.error().text();
}

json::value params(std::initializer_list<std::pair<std::string_view, json::value>> fields) {
  json::object out;
  for (const auto& [key, value] : fields) out[key] = value;
  return out;
}

json::value act(std::string caller, json::object action) {
  json::object out;
  out["caller"] = std::move(caller);
  out["action"] = std::move(action);
  return out;
}

// The engine on a private display, Computer Use still off; with `accessibility`, the engine
// and the applications share a private session bus and so the accessibility bus.
struct DisplayEngine {
  TempDir dir;
  tests::XDisplay display;
  std::unique_ptr<tests::PrivateBus> bus;
  std::unique_ptr<tests::RunningEngine> engine;
  std::unique_ptr<tests::BlockingClient> client;

  explicit DisplayEngine(bool accessibility = false,
                         std::map<std::string, std::optional<std::string>> extra_env = {}) {
    if (display.name().empty()) return;
    // Without a bus of its own the engine sees none (not the user's session either).
    std::optional<std::string> address, runtime;
    if (accessibility) {
      bus = std::make_unique<tests::PrivateBus>();
      if (bus->address().empty()) return;
      address = bus->address();
      runtime = bus->runtime_dir().string();
    }
    std::map<std::string, std::optional<std::string>> env = {
        {"DISPLAY", display.name()},           {"HOME", dir.path().string()},
        {"XDG_DATA_HOME", std::nullopt},       {"ROVEDIZI_AGENT_DESKTOP", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", address}, {"XDG_RUNTIME_DIR", runtime}};
    for (auto& [name, value] : extra_env) env[name] = std::move(value);
    engine = std::make_unique<tests::RunningEngine>(dir, std::move(env));
    if (engine->listening())
      client = std::make_unique<tests::BlockingClient>(engine->port(), engine->token());
  }
  bool ready() const { return client && client->connected(); }

  // Waits until a mapped window of `pid` is shown and gives its rectangle.
  std::optional<desktop::TopLevel> window_of(int pid) {
    auto x = desktop::X11Desktop::open(display.name().c_str());
    std::optional<desktop::TopLevel> found;
    app::testing::eventually(
        [&] {
          for (auto& w : x->top_levels())
            if (w.pid == pid && w.width >= 40 && w.height >= 40) found = w;
          return found.has_value();
        },
        std::chrono::seconds(30));
    return found;
  }

  app::testing::Child& start(std::vector<std::string> args) {
    std::map<std::string, std::optional<std::string>> env = {{"GDK_BACKEND", "x11"},
                                                             {"HOME", dir.path().string()}};
    if (bus) {
      env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
      env["XDG_RUNTIME_DIR"] = bus->runtime_dir().string();
    } else {
      env["NO_AT_BRIDGE"] = "1";
    }
    return display.start(std::move(args), std::move(env));
  }
};

#define REQUIRE_DISPLAY(f)                                                                  \
  if ((f).display.name().empty()) GTEST_SKIP() << "Xvfb could not start";                   \
  if ((f).bus && (f).bus->address().empty()) GTEST_SKIP() << "dbus-daemon could not start"; \
  ASSERT_TRUE((f).ready()) << ((f).engine ? (f).engine->child().err() : std::string())

const char* const kStatusKeys[] = {"supported",    "enabled",          "owner",      "busy",
                                   "lastAction",   "lastNote",         "frame",      "app",
                                   "personalData", "clipboardSecrets", "permissions"};

void expect_status_keys(const json::value& status) {
  ASSERT_TRUE(status.is_object()) << json::serialize(status);
  std::vector<std::string> keys;
  for (const auto& entry : status.as_object()) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(kStatusKeys), std::end(kStatusKeys)));
}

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
  const std::size_t watch = f.client->watch("WatchComputerUse");
  auto first = f.client->next(watch);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("enabled"), json::value(true));

  auto early = f.client->call("ComputerUseAction", act("agent-a", {{"action", "wait"}}));
  EXPECT_EQ(error_of(early),
            "Take a screenshot first: look at the screen before the first action.");
  auto shot = f.client->call("ComputerUseScreenshot", params({{"caller", "agent-a"}}));
  ASSERT_TRUE(shot) << text_of(shot);
  const auto& frame = shot->at("frame");
  const std::uint64_t id = frame.at("id").to_number<std::uint64_t>();
  EXPECT_EQ(json::serialize(frame.at("region")), R"({"x":0,"y":0,"width":1920,"height":1080})");
  EXPECT_EQ(frame.at("kind"), json::value("screen"));
  EXPECT_EQ(frame.at("width"), json::value(1280));
  EXPECT_EQ(frame.at("height"), json::value(720));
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
  const auto cy = static_cast<std::uint32_t>((window->y + window->height / 2) * 2 / 3);
  const auto* inside = image->at(cx, cy);
  EXPECT_GT(inside[0] + inside[1] + inside[2], 100);
  const std::uint32_t far_x = window->x > 960 ? 10 : 1270;
  const auto* outside = image->at(far_x, 710);
  EXPECT_EQ(outside[0] + outside[1] + outside[2], 0);

  // The watch carries the frame; the status call never does.
  std::optional<json::value> item;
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

// The centre of the largest run of pure white pixels inside the window: GTK's entry.
std::optional<std::pair<double, double>> entry_centre(const Rgba& image,
                                                      const desktop::TopLevel& w) {
  double sx = 0, sy = 0, n = 0;
  const auto x0 = static_cast<std::uint32_t>(w.x * 2 / 3),
             y0 = static_cast<std::uint32_t>(w.y * 2 / 3);
  const auto x1 = static_cast<std::uint32_t>((w.x + w.width) * 2 / 3);
  const auto y1 = static_cast<std::uint32_t>((w.y + w.height) * 2 / 3);
  for (std::uint32_t y = y0; y < y1 && y < image.height; ++y) {
    for (std::uint32_t x = x0; x < x1 && x < image.width; ++x) {
      const auto* p = image.at(x, y);
      if (p[0] == 255 && p[1] == 255 && p[2] == 255) {
        sx += x;
        sy += y;
        n += 1;
      }
    }
  }
  if (n < 20) return std::nullopt;
  return std::pair{std::floor(sx / n), std::floor(sy / n)};
}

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
  stale["frame"] = id + 7;
  EXPECT_EQ(error_of(f.client->call("ComputerUseAction", stale)),
            "Image " + std::to_string(id + 7) + " is not the latest one (the latest is " +
                std::to_string(id) +
                "). Coordinates must come from the most recent screenshot or zoom.");
  EXPECT_EQ(error_of(f.client->call("ComputerUseAction",
                                    act("a", {{"action", "click"}, {"x", 1280}, {"y", 0}}))),
            "(1280, 0) is outside the latest image, which is 1280x720 pixels. Coordinates are "
            "pixels of the most recent screenshot or zoom.");

  auto zoom = f.client->call(
      "ComputerUseAction",
      act("a", {{"action", "zoom"}, {"x", ex}, {"y", ey}, {"width", 4}, {"height", 4}}));
  ASSERT_TRUE(zoom) << text_of(zoom);
  EXPECT_EQ(zoom->at("frame").at("kind"), json::value("zoom"));
  EXPECT_EQ(zoom->at("frame").at("width"), json::value(128));
  EXPECT_EQ(zoom->at("frame").at("region").at("width"), json::value(16));
  EXPECT_EQ(decode_png(zoom->at("image").at("data").as_string())->width, 128U);
  shot = f.client->call("ComputerUseScreenshot", params({{"caller", "a"}}));
  ASSERT_TRUE(shot);

  auto click =
      f.client->call("ComputerUseAction", act("a", {{"action", "click"}, {"x", ex}, {"y", ey}}));
  ASSERT_TRUE(click) << text_of(click);
  EXPECT_EQ(click->at("action"), json::value("click at (" + std::to_string(int(ex)) + ", " +
                                             std::to_string(int(ey)) + ")"));
  auto typed =
      f.client->call("ComputerUseAction", act("a", {{"action", "type"}, {"text", "hello"}}));
  ASSERT_TRUE(typed) << text_of(typed);
  EXPECT_EQ(typed->at("action"), json::value("type 5 characters"));
  auto enter =
      f.client->call("ComputerUseAction", act("a", {{"action", "key"}, {"keys", "enter"}}));
  ASSERT_TRUE(enter) << text_of(enter);
  EXPECT_EQ(enter->at("action"), json::value("press enter"));
  EXPECT_EQ(enter->at("screenChanged"), json::value(true));
  EXPECT_EQ(zenity.wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_EQ(tests::trimmed(zenity.out()), "hello");
}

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
  const auto status = f.client->call("ComputerUseStatus", nullptr);
  EXPECT_EQ(status->at("busy"), json::value(false));
  EXPECT_TRUE(status->at("lastNote").as_string().starts_with("xterm is off limits"));
}

// xmessage sets no _NET_WM_PID: a window that names no process is judged by its WM_CLASS, so one
// that claims to be a terminal gets nothing, and one that claims nothing listed gets the click.
TEST(ComputerUseOverRpc, AWindowWithoutAProcessIsJudgedByItsClass) {
  DisplayEngine f;
  REQUIRE_DISPLAY(f);
  f.start({"/usr/bin/xmessage", "-name", "xterm", "-geometry", "300x200+600+300", "claims"});
  f.start({"/usr/bin/xmessage", "-geometry", "300x200+1200+300", "plain"});
  auto x11 = desktop::X11Desktop::open(f.display.name().c_str());
  ASSERT_TRUE(x11);
  std::map<std::string, desktop::TopLevel> windows;  // by instance name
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
  const auto click_centre = [&](const desktop::TopLevel& w) {
    const double x = (w.x + w.width / 2.0) * 2 / 3;
    const double y = (w.y + w.height / 2.0) * 2 / 3;
    return f.client->call("ComputerUseAction", act("a", {{"action", "click"}, {"x", x}, {"y", y}}));
  };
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

// The numbered line of the first element whose line contains `text`.
std::optional<int> element_number(const std::string& tree, std::string_view text) {
  std::istringstream lines(tree);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(text) != std::string::npos) return std::stoi(line);
  }
  return std::nullopt;
}

// Waits until the application's tree lists `text` (GTK joins the accessibility bus a little
// after its window shows).
std::expected<json::value, rpc::RpcClientError> state_listing(tests::BlockingClient& client,
                                                              const std::string& app,
                                                              std::string_view text) {
  std::expected<json::value, rpc::RpcClientError> state;
  app::testing::eventually(
      [&] {
        state = client.call("ComputerUseAppState",
                            params({{"caller", "a"}, {"app", json::value(app)}}));
        return state && state->at("tree").as_string().find(text) != std::string::npos;
      },
      std::chrono::seconds(30));
  return state;
}

TEST(ComputerUseOverRpc, ApplicationsAreListedReadAndDrivenInTheBackground) {
  DisplayEngine f(true);
  REQUIRE_DISPLAY(f);
  auto& zenity = f.start({"/usr/bin/zenity", "--entry", "--text", "Name"});
  auto& xterm = f.start({"/usr/bin/xterm", "-geometry", "40x10+1400+700"});
  ASSERT_TRUE(f.window_of(zenity.pid())) << zenity.err();
  ASSERT_TRUE(f.window_of(xterm.pid())) << xterm.err();
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));

  EXPECT_EQ(error_of(f.client->call(
                "ComputerUseAppAction",
                params({{"caller", "a"},
                        {"app", "zenity"},
                        {"action", params({{"action", "click"}, {"element_index", 0}})}}))),
            "Call get_app_state for zenity first: element numbers and image points come from "
            "its latest state.");
  EXPECT_EQ(error_of(f.client->call("ComputerUseAppState",
                                    params({{"caller", "a"}, {"app", "no-such-app"}}))),
            "No running app or installed app is called \"no-such-app\". Use list_apps.");

  auto state = state_listing(*f.client, "zenity", "button \"OK\"");
  ASSERT_TRUE(state) << text_of(state);
  const std::string tree(state->at("tree").as_string());
  EXPECT_NE(tree.find("button \"Cancel\""), std::string::npos) << tree;
  // Containers with nothing to say are left out, their children a level up: every line is at
  // most one level deeper than the one before.
  {
    std::istringstream lines(tree);
    std::string line;
    std::size_t previous = 0;
    bool first = true;
    while (std::getline(lines, line)) {
      const auto space = line.find(' ');
      if (space == std::string::npos || line[0] < '0' || line[0] > '9') continue;
      const auto role_at = line.find_first_not_of(' ', space + 1);
      const std::size_t depth = (role_at - space - 1) / 2;
      EXPECT_TRUE(first ? depth == 0 : depth <= previous + 1) << line << "\n" << tree;
      const std::string rest = line.substr(role_at);
      EXPECT_NE(rest, "filler") << tree;
      EXPECT_NE(rest, "panel") << tree;
      previous = depth;
      first = false;
    }
  }
  EXPECT_TRUE(state->at("note").as_string().starts_with("zenity in the background. "));
  EXPECT_EQ(state->at("app"), json::value("zenity"));
  EXPECT_EQ(state->at("appId"), json::value("zenity"));
  ASSERT_TRUE(state->as_object().contains("image")) << json::serialize(*state);
  EXPECT_TRUE(decode_png(state->at("image").at("data").as_string()));

  auto apps = f.client->call("ComputerUseApps", params({{"caller", "a"}}));
  ASSERT_TRUE(apps) << text_of(apps);
  const std::string listing(apps->at("apps").as_string());
  EXPECT_NE(listing.find("zenity (zenity)"), std::string::npos) << listing;
  EXPECT_NE(listing.find("xterm (xterm) — off limits\n"), std::string::npos) << listing;
  EXPECT_TRUE(listing.ends_with(
      "\n\nOther installed apps can be opened by name with get_app_state; they start in the "
      "background."))
      << listing;
  EXPECT_TRUE(
      error_of(f.client->call("ComputerUseAppState", params({{"caller", "a"}, {"app", "XTerm"}})))
          .starts_with("xterm is off limits to Computer Use: a terminal"));

  const auto entry = element_number(tree, "textField");
  const auto ok = element_number(tree, "button \"OK\"");
  ASSERT_TRUE(entry && ok) << tree;
  auto set = f.client->call("ComputerUseAppAction",
                            params({{"caller", "a"},
                                    {"app", "zenity"},
                                    {"action", params({{"action", "set_value"},
                                                       {"element_index", *entry},
                                                       {"value", "typed by atspi"}})}}));
  ASSERT_TRUE(set) << text_of(set);
  EXPECT_EQ(set->at("action"), json::value("set element " + std::to_string(*entry) + " in zenity"));
  EXPECT_TRUE(set->at("note").as_string().starts_with("Set textField")) << text_of(set);
  EXPECT_NE(set->at("tree").as_string().find("\"typed by atspi\""), std::string::npos);
  const auto ok_now = element_number(std::string(set->at("tree").as_string()), "button \"OK\"");
  ASSERT_TRUE(ok_now);
  // Notes name the element they acted on; a click into a field focuses it, and a middle click
  // has no accessibility equivalent.
  const auto click = [&](std::size_t element, const char* button) {
    return f.client->call(
        "ComputerUseAppAction",
        params({{"caller", "a"},
                {"app", "zenity"},
                {"action",
                 params({{"action", "click"}, {"element_index", element}, {"button", button}})}}));
  };
  auto focused = click(*entry, "left");
  ASSERT_TRUE(focused) << text_of(focused);
  EXPECT_TRUE(focused->at("note").as_string().starts_with("Focused textField")) << text_of(focused);
  EXPECT_EQ(error_of(click(*ok_now, "middle")), "a middle click has no accessibility equivalent");
  EXPECT_EQ(error_of(f.client->call(
                "ComputerUseAppAction",
                params({{"caller", "a"},
                        {"app", "zenity"},
                        {"action", params({{"action", "press_key"}, {"key", "shift"}})}}))),
            "press_key needs a key, not only a modifier");
  auto press = f.client->call(
      "ComputerUseAppAction",
      params({{"caller", "a"},
              {"app", "zenity"},
              {"action", params({{"action", "click"},
                                 {"element_index", json::value(std::to_string(*ok_now))}})}}));
  EXPECT_EQ(zenity.wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_EQ(tests::trimmed(zenity.out()), "typed by atspi");
}

// A GTK 3 menu bar: each menu is one row, a click lists its items below it without opening it
// on screen, an item is chosen in the background, and a shortcut chooses the item that owns it.
TEST(ComputerUseOverRpc, MenusOfAMenuBarAreListedAndChosenInTheBackground) {
  DisplayEngine f(true);
  REQUIRE_DISPLAY(f);
  auto& menus = f.start(
      {"/usr/bin/python3", std::string(ROVEDIZI_SOURCE_DIR) + "/tests/computer_use/menu_app.py"});
  ASSERT_TRUE(f.window_of(menus.pid())) << menus.err();
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  const auto act_on = [&](json::value action) {
    return f.client->call("ComputerUseAppAction",
                          params({{"caller", "a"}, {"app", "menus"}, {"action", action}}));
  };

  auto state = state_listing(*f.client, "menus", "menuBarItem \"Edit\"");
  ASSERT_TRUE(state) << text_of(state);
  std::string tree(state->at("tree").as_string());
  const auto file = element_number(tree, "menuBarItem \"File\"");
  ASSERT_TRUE(file) << tree;
  EXPECT_LT(*file, *element_number(tree, "menuBarItem \"Edit\""));
  // Only the rows of the menus: no menu bar, no item of a menu nobody asked for.
  EXPECT_EQ(tree.find("\"Save\""), std::string::npos) << tree;
  EXPECT_EQ(tree.find("menuBar "), std::string::npos) << tree;
  EXPECT_NE(tree.find("staticText \"A window with menus\""), std::string::npos) << tree;
  // Bidirectional controls in a name or a text are not listed.
  EXPECT_NE(tree.find("staticText \"Marked\" = \"Marked\"\n"), std::string::npos) << tree;

  auto listed = act_on(params({{"action", "click"}, {"element_index", *file}}));
  ASSERT_TRUE(listed) << text_of(listed);
  EXPECT_TRUE(listed->at("note").as_string().starts_with(
      "Listed the File menu's items without opening it on screen; click one to choose it"))
      << json::serialize(*listed);
  tree = std::string(listed->at("tree").as_string());
  const auto file_now = element_number(tree, "menuBarItem \"File\"");
  const auto save = element_number(tree, "  menuItem \"Save\"");
  const auto disabled = element_number(tree, "menuItem \"Disabled\" (disabled)");
  ASSERT_TRUE(file_now && save && disabled) << tree;
  EXPECT_EQ(element_number(tree, "menuItem \"New\""), *file_now + 1) << tree;
  EXPECT_LT(*disabled, *element_number(tree, "menuBarItem \"Edit\"")) << tree;
  EXPECT_EQ(tree.find("\"Copy\""), std::string::npos) << tree;

  auto chosen = act_on(params({{"action", "click"}, {"element_index", *save}}));
  ASSERT_TRUE(chosen) << text_of(chosen);
  EXPECT_TRUE(app::testing::eventually(
      [&] { return menus.out().find("Save\n") != std::string::npos; }, std::chrono::seconds(10)))
      << menus.out();

  auto shortcut = act_on(params({{"action", "press_key"}, {"key", "ctrl+n"}}));
  ASSERT_TRUE(shortcut) << text_of(shortcut);
  EXPECT_TRUE(shortcut->at("note").as_string().starts_with(
      "Chose File › New, the menu item for ctrl+n. Commands that act on a selection can do "
      "nothing while the app is in the background; if so, use set_value or the whole-screen "
      "tools"))
      << json::serialize(*shortcut);
  EXPECT_TRUE(app::testing::eventually(
      [&] { return menus.out().find("New\n") != std::string::npos; }, std::chrono::seconds(10)))
      << menus.out();
  // No item owns ctrl+q: the key would have to go to the app in front.
  EXPECT_TRUE(error_of(act_on(params({{"action", "press_key"}, {"key", "ctrl+q"}})))
                  .starts_with("This step needs the app in front: keys are not sent to "
                               "applications in the background here."));

  // Nothing presses the rows of the list below the menus: a click on a row selects it, and a
  // click on its label, which its container cannot select either, has no equivalent.
  tree = std::string(shortcut->at("tree").as_string());
  const auto beta = element_number(tree, "staticText \"Beta\"");
  ASSERT_TRUE(beta) << tree;
  EXPECT_EQ(error_of(act_on(params({{"action", "click"}, {"element_index", *beta}}))),
            "staticText \"Beta\" has no accessibility action for a click");
  auto selected = act_on(params({{"action", "click"}, {"element_index", *beta - 1}}));
  ASSERT_TRUE(selected) << text_of(selected) << "\n" << tree;
  EXPECT_TRUE(selected->at("note").as_string().starts_with("Selected row"))
      << json::serialize(*selected);
  EXPECT_TRUE(app::testing::eventually(
      [&] { return menus.out().find("selected Beta\n") != std::string::npos; },
      std::chrono::seconds(10)))
      << menus.out();

  // A scroll looks for the area around the element among the element and its nine nearest
  // ancestors: "nine" has it as its ninth ancestor, "ten" as its tenth.
  tree = std::string(selected->at("tree").as_string());
  const auto nine = element_number(tree, "staticText \"nine\"");
  const auto ten = element_number(tree, "staticText \"ten\"");
  ASSERT_TRUE(nine && ten) << tree;
  const auto scroll_down = [&](int element) {
    return act_on(params(
        {{"action", "scroll"}, {"element_index", element}, {"direction", "down"}, {"amount", 1}}));
  };
  EXPECT_EQ(error_of(scroll_down(*ten)), "staticText \"ten\" is not inside a scrollable area");
  auto scrolled = scroll_down(*nine);
  ASSERT_TRUE(scrolled) << text_of(scrolled);
  EXPECT_TRUE(scrolled->at("note").as_string().starts_with("Scrolled down from 0% to "))
      << json::serialize(*scrolled);

  // A check box's value is its state; setting it on checks it.
  tree = std::string(scrolled->at("tree").as_string());
  const auto wrap = element_number(tree, "checkBox \"Wrap\" = \"false\"");
  ASSERT_TRUE(wrap) << tree;
  auto checked =
      act_on(params({{"action", "set_value"}, {"element_index", *wrap}, {"value", "on"}}));
  ASSERT_TRUE(checked) << text_of(checked);
  EXPECT_NE(checked->at("tree").as_string().find("checkBox \"Wrap\" = \"true\""), std::string::npos)
      << json::serialize(*checked);
}

// Scrolling in the background moves the list's scroll bar through the accessibility tree.
TEST(ComputerUseOverRpc, AListScrollsInTheBackground) {
  DisplayEngine f(true);
  REQUIRE_DISPLAY(f);
  std::vector<std::string> args = {"/usr/bin/zenity", "--list", "--column", "Item"};
  for (int i = 1; i <= 100; ++i) args.push_back("row " + std::to_string(i));
  auto& zenity = f.start(args);
  ASSERT_TRUE(f.window_of(zenity.pid())) << zenity.err();
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  auto state = state_listing(*f.client, "zenity", "row 1\"");
  ASSERT_TRUE(state) << text_of(state);
  const std::string tree(state->at("tree").as_string());
  const auto cell = element_number(tree, "row 1\"");
  ASSERT_TRUE(cell) << tree;
  const auto scroll = [&](const char* direction) {
    return f.client->call("ComputerUseAppAction",
                          params({{"caller", "a"},
                                  {"app", "zenity"},
                                  {"action", params({{"action", "scroll"},
                                                     {"element_index", *cell},
                                                     {"direction", direction},
                                                     {"amount", 1}})}}));
  };
  auto down = scroll("down");
  ASSERT_TRUE(down) << text_of(down);
  const std::string note(down->at("note").as_string());
  EXPECT_TRUE(note.starts_with("Scrolled down from 0% to ")) << note;
  EXPECT_FALSE(note.starts_with("Scrolled down from 0% to 0%")) << note;
  // Its rows fit across: the list has no room to scroll sideways, and the refusal names it.
  EXPECT_EQ(error_of(scroll("left")), "the area around scrollArea cannot scroll sideways");
}

// The highest row number a listing of the long list names ("row 12" → 12), 0 for none.
int highest_row(const std::string& tree) {
  int highest = 0;
  for (auto at = tree.find("\"row "); at != std::string::npos; at = tree.find("\"row ", at + 1)) {
    int number = 0;
    for (auto i = at + 5; i < tree.size() && std::isdigit(static_cast<unsigned char>(tree[i])); ++i)
      number = number * 10 + (tree[i] - '0');
    highest = std::max(highest, number);
  }
  return highest;
}

// A long list: only the rows inside the window are listed, and the rows scrolled out of it
// are left out with nothing counted.
TEST(ComputerUseOverRpc, ALongListListsOnlyTheRowsInsideTheWindow) {
  DisplayEngine f(true);
  REQUIRE_DISPLAY(f);
  std::vector<std::string> args = {"/usr/bin/zenity", "--list", "--column", "Item"};
  for (int i = 1; i <= 1500; ++i) args.push_back("row " + std::to_string(i));
  auto& zenity = f.start(args);
  ASSERT_TRUE(f.window_of(zenity.pid())) << zenity.err();
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  // The window shows a few dozen rows at most; a listing that names a row past this one has
  // listed rows outside the window (as the element limit would cut a listing of every row).
  constexpr int kRowsInsideTheWindow = 100;
  constexpr std::string_view kCutOff = "more elements not listed";
  // Until the list has been laid out, the toolkit may call every row showing: the listing is
  // read until it names the first row, no row outside the window, and nothing is cut off.
  std::expected<json::value, rpc::RpcClientError> state;
  const auto inside = [&](const std::string& tree) {
    return tree.find("\"row 1\"") != std::string::npos && highest_row(tree) <= kRowsInsideTheWindow;
  };
  const bool whole = app::testing::eventually(
      [&] {
        state = f.client->call("ComputerUseAppState", params({{"caller", "a"}, {"app", "zenity"}}));
        if (!state) return false;
        const std::string tree(state->at("tree").as_string());
        return inside(tree) && tree.find(kCutOff) == std::string::npos;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(state) << text_of(state);
  const std::string tree(state->at("tree").as_string());
  EXPECT_TRUE(inside(tree)) << tree;
  // A walk stops at its time budget and counts what it reached after it, inside the window or
  // not; on a machine too loaded for any walk of the wait to finish in time, the listing is cut
  // off there, and only what it does list can be checked.
  if (whole) {
    EXPECT_EQ(tree.find(kCutOff), std::string::npos) << tree;
  }
}

// A slider shows its value as a plain decimal number.
TEST(ComputerUseOverRpc, ASlidersValueIsItsNumber) {
  DisplayEngine f(true);
  REQUIRE_DISPLAY(f);
  auto& zenity = f.start({"/usr/bin/zenity", "--scale", "--value", "37"});
  ASSERT_TRUE(f.window_of(zenity.pid())) << zenity.err();
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  auto state = state_listing(*f.client, "zenity", "slider");
  ASSERT_TRUE(state) << text_of(state);
  const std::string tree(state->at("tree").as_string());
  const auto slider = tree.find("slider");
  ASSERT_NE(slider, std::string::npos) << tree;
  const std::string line = tree.substr(slider, tree.find('\n', slider) - slider);
  EXPECT_TRUE(line.ends_with(" = \"37\"")) << line;

  // Setting it takes a number, or on and off as 1 and 0.
  const auto number = element_number(tree, "slider");
  ASSERT_TRUE(number);
  const auto set = [&](const char* value) {
    return f.client->call(
        "ComputerUseAppAction",
        params(
            {{"caller", "a"},
             {"app", "zenity"},
             {"action",
              params({{"action", "set_value"}, {"element_index", *number}, {"value", value}})}}));
  };
  auto on = set("on");
  ASSERT_TRUE(on) << text_of(on);
  const std::string after(on->at("tree").as_string());
  EXPECT_NE(after.find(" = \"1\"\n"), std::string::npos) << after;
  EXPECT_TRUE(on->at("note").as_string().starts_with("Set slider")) << text_of(on);
  for (const char* word : {"plenty", "0x10"})
    EXPECT_TRUE(error_of(set(word)).ends_with(std::string(" takes a number, not \"") + word + "\""))
        << word;
}

TEST(ComputerUseOverRpc, TypingIntoAPasswordFieldIsRefused) {
  DisplayEngine f(true);
  REQUIRE_DISPLAY(f);
  auto& zenity = f.start({"/usr/bin/zenity", "--password"});
  const auto window = f.window_of(zenity.pid());
  ASSERT_TRUE(window) << zenity.err();
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  // The field is listed as a password once GTK has joined the accessibility bus.
  auto state = state_listing(*f.client, "zenity", "(password)");
  ASSERT_TRUE(state) << text_of(state);
  {
    // Its line names it a secure text field.
    const std::string tree(state->at("tree").as_string());
    const auto at = tree.find("(password)");
    const auto start = tree.rfind('\n', at) + 1;
    EXPECT_NE(tree.substr(start, at - start).find(" secureTextField"), std::string::npos) << tree;
  }
  auto shot = f.client->call("ComputerUseScreenshot", params({{"caller", "a"}}));
  ASSERT_TRUE(shot) << text_of(shot);
  auto image = decode_png(shot->at("image").at("data").as_string());
  ASSERT_TRUE(image);
  const auto field = entry_centre(*image, *window);
  ASSERT_TRUE(field);
  auto click =
      f.client->call("ComputerUseAction",
                     act("a", {{"action", "click"}, {"x", field->first}, {"y", field->second}}));
  ASSERT_TRUE(click) << text_of(click);
  auto typed =
      f.client->call("ComputerUseAction", act("a", {{"action", "type"}, {"text", "secret"}}));
  EXPECT_EQ(error_of(typed),
            "A password field has secure keyboard input on, so nothing was typed. Ask the user to "
            "enter it themselves.");
  // OK makes zenity print what the field holds: nothing was typed into it.
  state = state_listing(*f.client, "zenity", "button \"OK\"");
  ASSERT_TRUE(state) << text_of(state);
  const auto ok = element_number(std::string(state->at("tree").as_string()), "button \"OK\"");
  ASSERT_TRUE(ok);
  auto press =
      f.client->call("ComputerUseAppAction",
                     params({{"caller", "a"},
                             {"app", "zenity"},
                             {"action", params({{"action", "click"}, {"element_index", *ok}})}}));
  EXPECT_EQ(zenity.wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_EQ(tests::trimmed(zenity.out()), "");
}

TEST(ComputerUseOverRpc, AnInstalledDesktopEntryOpens) {
  DisplayEngine f(true);
  REQUIRE_DISPLAY(f);
  const auto folder = f.dir.path() / ".local/share/applications";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "hello-dialog.desktop")
      << "[Desktop Entry]\nType=Application\nName=Hello Dialog\n"
         "Exec=/usr/bin/zenity --info --text \"Opened here\" %U\n";
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  auto state = state_listing(*f.client, "hello dialog", "button");
  ASSERT_TRUE(state) << text_of(state);
  EXPECT_EQ(state->at("appId"), json::value("zenity"));
  EXPECT_TRUE(state->as_object().contains("image"));
  // It runs in a session of its own and outlives the engine.
  auto x = desktop::X11Desktop::open(f.display.name().c_str());
  ASSERT_TRUE(x);
  std::optional<int> pid;
  for (const auto& w : x->top_levels())
    if (w.pid) pid = w.pid;
  ASSERT_TRUE(pid);
  f.client.reset();
  // The exit status is not checked: libatspi leaves a few bytes that LeakSanitizer may report.
  f.engine->child().signal(SIGTERM);
  f.engine->child().wait();
  EXPECT_EQ(::kill(*pid, 0), 0);
  EXPECT_EQ(::getsid(*pid), *pid);
  ::kill(*pid, SIGKILL);
}

// An installed entry is judged by its own id and by every program its Exec line names before
// anything starts: a terminal or password manager behind a wrapper is refused and never run.
TEST(ComputerUseOverRpc, AnOffLimitsDesktopEntryIsNeverStarted) {
  DisplayEngine f;
  REQUIRE_DISPLAY(f);
  const auto folder = f.dir.path() / ".local/share/applications";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  const std::string terminal =
      "a terminal would run commands outside the agent's sandbox and "
      "approvals";
  const std::string passwords = "it holds the user's passwords";
  struct Case {
    std::string id;
    std::string name;
    std::string exec;  // {marker} stands for the file a started entry creates
    std::string reason;
  };
  const Case cases[] = {
      {"org.gnome.Ptyxis", "Shell Window", "/usr/bin/touch {marker}", terminal},
      {"launcher", "Launcher", "/usr/bin/env /usr/bin/xterm -e /usr/bin/touch {marker}", terminal},
      {"vault", "Vault", "/bin/sh -c \"/usr/bin/touch {marker}; exec keepassxc\"", passwords},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto marker = f.dir.path() / (c.id + ".started");
    std::string exec = c.exec;
    exec.replace(exec.find("{marker}"), 8, marker.string());
    std::ofstream(folder / (c.id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << c.name << "\nExec=" << exec << "\n";
    auto state = f.client->call("ComputerUseAppState",
                                params({{"caller", "a"}, {"app", json::value(c.name)}}));
    EXPECT_EQ(error_of(state), c.name + " is off limits to Computer Use: " + c.reason +
                                   ". Nothing was sent. Ask the user to do this step themselves, "
                                   "or switch to another app first.");
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// A script playing the desktop helper: it records its arguments and its AGENT_DESKTOP_*
// variables, answers per command, and `wait` hangs with a child of its own.
constexpr const char* kHelperScript = R"(#!/bin/sh
printf '%s\n' "$*" >> "$0.log"
env | grep '^AGENT_DESKTOP_' >> "$0.env"
png='iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=='
case "$1" in
  status) echo '{"ok":true,"data":{"version":"test"}}' ;;
  list-apps) echo '{"ok":true,"data":{"apps":[{"name":"Calc","bundle_id":"org.calc","pid":100},{"name":"xterm","pid":200}]}}' ;;
  list-windows) echo '{"ok":true,"data":[{"id":"w1","pid":100,"bounds":{"x":0,"y":0,"width":500,"height":500}},{"id":"w2","pid":200,"bounds":{"x":600,"y":0,"width":300,"height":300}}]}' ;;
  snapshot) echo '{"ok":true,"data":{"ref":"@s1:e1","children":[{"ref":"@s1:e2"},{"ref":"@s1:e3"}]}}' ;;
  get) if [ "$2" = "@s1:e3" ]; then echo '{"ok":true,"data":{"states":["secure"]}}'; else echo '{"ok":true,"data":{"states":["focused"]}}'; fi ;;
  screenshot) printf '{"ok":true,"data":{"data":"%s"}}\n' "$png" ;;
  wait) echo $$ > "$0.pid"; sleep 300 & echo $! > "$0.child"; wait ;;
  *) printf '{"ok":true,"data":{"ran":"%s"}}\n' "$1" ;;
esac
)";

struct HelperEngine {
  TempDir scripts;
  std::filesystem::path program = scripts.path() / "agent-desktop";
  std::unique_ptr<DisplayEngine> f;
  HelperEngine() {
    std::ofstream(program) << kHelperScript;
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    f = std::make_unique<DisplayEngine>(
        false, std::map<std::string, std::optional<std::string>>{
                   {"ROVEDIZI_AGENT_DESKTOP", program.string()},
                   {"AGENT_DESKTOP_TOKEN", "from the engine's environment"}});
  }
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
  EXPECT_EQ(h.file(".env"), "AGENT_DESKTOP_HOME=" + home.string() + "\n");
  EXPECT_EQ(std::filesystem::status(home).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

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
  EXPECT_EQ(snapshot->at("app"), json::value("Calc"));
  EXPECT_EQ(snapshot->at("appId"), json::value("org.calc"));
  EXPECT_EQ(error_of(h.desktop(R"({"command":"type","ref":"@s1:e3","text":"hunter2"})")),
            "@s1:e3 is a password field. Agents never read or fill those: ask the user to enter "
            "it.");
  auto typed = h.desktop(R"({"command":"type","ref":"@s1:e2","text":"hello"})");
  ASSERT_TRUE(typed) << text_of(typed);
  EXPECT_EQ(typed->at("action"), json::value("type in Calc"));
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
  tests::BlockingClient second(h.f->engine->port(), h.f->engine->token());
  ASSERT_TRUE(second.connected());
  std::expected<json::value, rpc::RpcClientError> hanging;
  std::thread call([&] { hanging = h.desktop(R"({"command":"wait","ms":30000})", &second); });
  const auto read_pid = [&](const char* suffix) {
    int pid = 0;
    std::istringstream(h.file(suffix)) >> pid;
    return pid;
  };
  ASSERT_TRUE(
      app::testing::eventually([&] { return read_pid(".child") > 0; }, std::chrono::seconds(30)));
  const int helper = read_pid(".pid");
  const int child = read_pid(".child");
  auto off = h.f->client->call("SetComputerUseEnabled", params({{"enabled", false}}));
  call.join();
  ASSERT_TRUE(off) << text_of(off);
  EXPECT_EQ(error_of(hanging),
            "Computer Use was turned off during the action; the rest of it was not sent.");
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

/*
 * Starts an engine on a private X display and gives tests a client for it, helpers to build
 * requests and read replies, and a way to check pixels. A test builds a DisplayEngine, runs
 * REQUIRE_DISPLAY before touching the client, starts applications with start and finds their
 * windows with window_of. Requests are built with params and act, and text_of and error_of turn
 * replies into text. Windows are measured in screen pixels and screenshots in image pixels;
 * entry_centre converts between them at the fixed factor 2/3.
 */
#pragma once

// What the computer-use tests share: a real engine on a private Xvfb display (with a private
// session bus for the accessibility tests), the applications it starts there, PNG decoding of
// its screenshots and the status record's keys.

#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/desktop/x11_desktop.h"
#include "tests/testing/engine_process.h"
#include "tests/testing/x_display.h"
#include "util/base64.h"

namespace rovedizi::computer_use_testing {

namespace json = boost::json;
using app::testing::TempDir;

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  // Four bytes a pixel, row after row: with width 1280, (2, 1) starts at byte 5128. x and y must
  // be below width and height.
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (std::size_t(y) * width + x) * 4;
  }
};

inline std::optional<Rgba> decode_png(std::string_view base64) {
  auto bytes = util::base64_decode(base64);
  if (!bytes) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  // PNG_IMAGE_SIZE depends on the format, so RGBA is set first; 1280x720 then needs 3,686,400
  // bytes.
  Rgba out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

inline std::string text_of(const std::expected<json::value, rpc::RpcClientError>& reply) {
  return reply ? json::serialize(*reply) : "error: " + reply.error().display();
}

// A reply that succeeded gets a prefix, so a comparison with an expected refusal fails and shows
// what came back.
inline std::string error_of(const std::expected<json::value, rpc::RpcClientError>& reply) {
  return reply ? "no error: " + json::serialize(*reply) : reply.error().text();
}

inline json::value params(std::initializer_list<std::pair<std::string_view, json::value>> fields) {
  json::object out;
  for (const auto& [key, value] : fields) out[key] = value;
  return out;
}

inline json::value act(std::string caller, json::object action) {
  json::object out;
  out["caller"] = std::move(caller);
  out["action"] = std::move(action);
  return out;
}

// The engine on a private display, Computer Use still off; with `accessibility`, the engine
// and the applications share a private session bus and so the accessibility bus.
struct DisplayEngine {
  // Destroyed in reverse order: client and engine go before the bus, display and folder they use.
  TempDir dir;
  tests::XDisplay display;
  std::unique_ptr<tests::PrivateBus> bus;
  std::unique_ptr<tests::RunningEngine> engine;
  std::unique_ptr<tests::BlockingClient> client;

  explicit DisplayEngine(bool accessibility = false,
                         std::map<std::string, std::optional<std::string>> extra_env = {}) {
    // Leaving early keeps client null, which ready reports as false and REQUIRE_DISPLAY turns into
    // a skip.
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
    // Comes last, so that a caller's entry wins over a default of the same name.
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
          // The size limit passes over tiny windows; if several match, the last one is kept. After
          // 30 seconds without a match the result is empty.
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
      // Keeps GTK applications from looking for an accessibility bus when there is no private one.
      env["NO_AT_BRIDGE"] = "1";
    }
    return display.start(std::move(args), std::move(env));
  }
};

// Use it directly in a test body: the skip and the assertion return from the function they stand
// in. A missing Xvfb or dbus-daemon skips the test, but an engine that can't be reached on a
// working display fails it.
#define REQUIRE_DISPLAY(f)                                                                  \
  if ((f).display.name().empty()) GTEST_SKIP() << "Xvfb could not start";                   \
  if ((f).bus && (f).bus->address().empty()) GTEST_SKIP() << "dbus-daemon could not start"; \
  ASSERT_TRUE((f).ready()) << ((f).engine ? (f).engine->child().err() : std::string())

inline constexpr const char* kStatusKeys[] = {
    "supported",    "enabled",          "owner",      "busy",
    "lastAction",   "lastNote",         "frame",      "app",
    "personalData", "clipboardSecrets", "permissions"};

inline void expect_status_keys(const json::value& status) {
  ASSERT_TRUE(status.is_object()) << json::serialize(status);
  std::vector<std::string> keys;
  // Boost.JSON keeps the order of insertion, so the comparison covers the order of the keys too.
  for (const auto& entry : status.as_object()) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(kStatusKeys), std::end(kStatusKeys)));
}

// The centre of the largest run of pure white pixels inside the window: GTK's entry.
inline std::optional<std::pair<double, double>> entry_centre(const Rgba& image,
                                                             const desktop::TopLevel& w) {
  // Sums the positions of the pure white pixels, whose mean becomes the point; white elsewhere in
  // the window would pull it that way.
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
  // Fewer than 20 white pixels count as no entry, which also rules out a division by zero.
  if (n < 20) return std::nullopt;
  return std::pair{std::floor(sx / n), std::floor(sy / n)};
}

}  // namespace rovedizi::computer_use_testing

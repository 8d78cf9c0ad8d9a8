#pragma once

// How the engine starts the Cursor shim: the program and its arguments (Node and the
// materialized shim script, or the override program alone), and the shim's own text that the
// engine carries.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"
#include "util/env.h"

namespace rovedizi::harness::cursor {

struct ShimCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ShimCommand&) const = default;
};

// The managed install of the SDK beside the shim (the engine's install service provides it).
using ShimInstaller = std::function<boost::asio::awaitable<HarnessResult<ShimCommand>>()>;

inline constexpr std::string_view kSdkPackage = "@cursor/sdk";
inline constexpr std::string_view kSdkVersion = "1.0.32";
inline constexpr std::string_view kShimFileName = "rovedizi-cursor-shim.mjs";

// The shim script, carried in the engine (generated from rovedizi-cursor-shim.mjs at build time).
std::string_view shim_text();

// CURSOR_SDK_SHIM_EXECUTABLE when set and not empty: that program alone, nothing installed.
std::optional<ShimCommand> override_command(const util::EnvLookup& env);

// The command that starts the shim: the override, else the managed install; fails with the
// install's error, or "Cursor SDK install unavailable" when the harness has no installer.
boost::asio::awaitable<HarnessResult<ShimCommand>> install_shim(const util::EnvLookup& env,
                                                                const ShimInstaller& installer);

}  // namespace rovedizi::harness::cursor

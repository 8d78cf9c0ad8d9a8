#pragma once

// The managed install of Cursor's SDK: @cursor/sdk at its pinned version, installed once by npm
// into <adapters>/cursor__sdk/<version>, with the engine's shim script written beside it under
// a content-addressed name (rovedizi-cursor-shim-<sha256>.mjs) so that a changed shim never
// runs against a stale file. The marker `.rovedizi-install-ok` ("1.0.32") makes the install
// count; a half-finished install has none and is done again.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

#include "harness/cursor/shim_command.h"
#include "harness/install/npm_adapter.h"
#include "util/env.h"

namespace rovedizi::harness::install {

// The file <folder>/<stem>-<sha256 of text>.<extension>, written (through a temporary file and
// a rename) unless it already holds exactly `text`. Blocking.
std::expected<std::filesystem::path, std::error_code> materialize_shim(
    const std::filesystem::path& folder, std::string_view stem, std::string_view extension,
    std::string_view text);

// The shim of a finished install, materialized when needed; none without one. Blocking.
std::optional<std::filesystem::path> cursor_shim_marker(std::string_view text,
                                                        const util::EnvLookup& env);

// Node and the shim of the finished install, installing the SDK first when there is none.
boost::asio::awaitable<harness::HarnessResult<cursor::ShimCommand>> install_cursor_sdk(
    NpmInstallSettings settings = {}, util::EnvLookup env = util::process_env());

// The program and arguments that start the shim.
using ShimCommand = cursor::ShimCommand;

// The shim as the Cursor adapter starts it: CURSOR_SDK_SHIM_EXECUTABLE's program alone when it
// is set, else `install_cursor_sdk` with the default settings.
boost::asio::awaitable<harness::HarnessResult<ShimCommand>> cursor_shim_command(
    util::EnvLookup env);

}  // namespace rovedizi::harness::install

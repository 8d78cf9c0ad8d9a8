#pragma once

// The process entry: the first command-line argument chooses the mode; every further argument
// is ignored.
//
//   none, or anything not below   the background engine
//   "--version" or "-V"            prints "rovedizi-engine 0.4.0"
//   "--noop-browser"               succeeds at once (the browser command given to agents, so
//                                  that sign-in links open nothing)
//   "mcp"                          the stdio MCP server

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine_thread.h"
#include "engine/error/boxed_error.h"
#include "util/env.h"

namespace rovedizi::app {

inline constexpr std::string_view kVersionLine = "rovedizi-engine 0.4.0";

enum class Mode { Engine, Version, NoopBrowser, Mcp };

// Exact, case-sensitive match of the first argument (the one after the program name).
Mode select_mode(const std::optional<std::string>& first_argument);

using MainResult = std::expected<void, engine::BoxedError>;

// Runs the chosen mode to its end. `boot` is the engine's root task.
MainResult main(const std::vector<std::string>& args, const util::EnvLookup& env, const Boot& boot);

// "Error: " followed by the error's message and its causes, each after ": ".
std::string error_report(const engine::BoxedError& error);

}  // namespace rovedizi::app

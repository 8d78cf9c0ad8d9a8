#pragma once

// Setting up the process-wide logger, once per process, first thing in both modes: lines go to
// standard error and, for the engine, to its log file in the data directory's `logs` folder
// (see log_file_setup.h). The level filter comes from SPDLOG_LEVEL when that is set and parses
// (see log_filter.h), otherwise from the mode's default.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/log_filter.h"
#include "util/env.h"

namespace rovedizi::app {

struct LoggingError {
  std::string message;  // "failed to set global default subscriber"
};

// `mode` is "engine" or "mcp"; only the engine writes a file. Nothing in the file's set-up
// stops start-up: on any failure the process logs to standard error alone. Gives the path of
// the file the lines also go to, or none.
std::expected<std::optional<std::filesystem::path>, LoggingError> init_logging(
    std::string_view mode, bool engine, const util::EnvLookup& env);

// Whether standard error's lines are coloured: only on a terminal, and not while `NO_COLOR`
// holds a non-empty value. The log file never is.
bool console_colours(bool stderr_is_terminal, const std::optional<std::string>& no_color);

// The filter `init_logging` uses for `mode`.
LogFilter choose_log_filter(bool engine, const util::EnvLookup& env);

}  // namespace rovedizi::app

#pragma once

// The level filter of the process-wide logger. Every log line's target is its component prefix,
// the text before the first ": " ("rpc" in "rpc: connection accepted"); a line without one has
// the empty target. A filter is a default level and per-target levels; the longest target that
// is a prefix of the line's target decides.
//
// Its text form is a comma-separated list of directives, each a level ("info") or a target and
// a level ("rpc=debug"); levels are trace, debug, info, warn, warning, error, err, critical and
// off, in any case. The process reads it from SPDLOG_LEVEL, spdlog's own variable.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>

namespace rovedizi::app {

inline constexpr const char* kLogFilterVariable = "SPDLOG_LEVEL";

struct LogFilter {
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

  // The level a line of `target` must reach to pass.
  spdlog::level::level_enum level_for(std::string_view target) const;
  // The lowest level any line can pass at.
  spdlog::level::level_enum lowest_level() const;
  bool passes(std::string_view target, spdlog::level::level_enum level) const;
};

// Nothing when `text` is empty or any directive does not parse.
std::optional<LogFilter> parse_log_filter(std::string_view text);

// Information and above, the CRDT layer's own lines at warning and above.
LogFilter engine_default_filter();
// Warnings and above.
LogFilter mcp_default_filter();

// The component prefix of a formatted message: the text before the first ": ", when that text
// is a short run of lower-case letters, digits, blanks, "_", "-" and ":"; else empty.
std::string_view log_target(std::string_view message);

}  // namespace rovedizi::app

/*
 * Turns filter text into a default level plus a list of target levels, and answers whether a line
 * passes. Parsing is all or nothing: one bad directive discards the whole text, which lets the
 * caller fall back to a default filter. For each line, the target is cut from the message, its
 * level is looked up by longest prefix, and the line's own level is compared with that. Targets in
 * filters and in messages obey the same character rule.
 */
#include "app/log_filter.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "util/ascii.h"
#include "util/utf8.h"

namespace rovedizi::app {
namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
  const std::string lower = util::ascii_lower(word);
  static constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 9> kWords{{
      {"trace", spdlog::level::trace},
      {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn},
      {"error", spdlog::level::err},
      {"err", spdlog::level::err},
      {"critical", spdlog::level::critical},
      {"off", spdlog::level::off},
  }};
  for (const auto& [name, level] : kWords) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

// Blanks are allowed inside for names such as "docs store"; an upper-case letter makes the text no
// target at all.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return util::is_ascii_lower(c) || util::is_ascii_digit(c) || c == '_' || c == '-' || c == ':' ||
           c == ' ';
  });
}

}  // namespace

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  spdlog::level::level_enum level = default_level;
  std::size_t best = 0;
  for (const auto& [prefix, prefix_level] : targets) {
    // Plain text prefixes, not whole words: "rpc" also covers "rpc client". With `>=`, the later
    // of two equal targets wins.
    if (target.starts_with(prefix) && prefix.size() >= best) {
      best = prefix.size();
      level = prefix_level;
    }
  }
  return level;
}

// Serves as the logger's own threshold, so it must not exceed any target's level, or lines would
// be dropped before the filter sees them. "off" is the highest value and never lowers the result.
spdlog::level::level_enum LogFilter::lowest_level() const {
  auto lowest = default_level;
  for (const auto& [prefix, level] : targets) lowest = std::min(lowest, level);
  return lowest;
}

bool LogFilter::passes(std::string_view target, spdlog::level::level_enum level) const {
  const auto needed = level_for(target);
  // "off" needs its own test, because a line logged at that level would otherwise compare as equal
  // and pass.
  return needed != spdlog::level::off && level >= needed;
}

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter filter;
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    const auto directive = util::trim_ascii(text.substr(0, comma));
    // Blank directives are skipped, so a trailing comma does no harm.
    if (!directive.empty()) {
      const auto equals = directive.find('=');
      if (equals == std::string_view::npos) {
        const auto level = parse_level(directive);
        if (!level) return std::nullopt;
        // A later bare level replaces an earlier one.
        filter.default_level = *level;
      } else {
        const auto target = util::trim_ascii(directive.substr(0, equals));
        // Splits at the first "=", so "rpc==debug" leaves "=debug", which is no level.
        const auto level = parse_level(util::trim_ascii(directive.substr(equals + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        filter.targets.emplace_back(std::string(target), *level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Text of only blanks and commas counts as unparsed.
  if (!any) return std::nullopt;
  return filter;
}

LogFilter engine_default_filter() {
  LogFilter filter;
  filter.default_level = spdlog::level::info;
  filter.targets.emplace_back("crdt", spdlog::level::warn);
  return filter;
}

LogFilter mcp_default_filter() {
  LogFilter filter;
  filter.default_level = spdlog::level::warn;
  return filter;
}

std::string_view log_target(std::string_view message) {
  constexpr std::size_t kMaxTarget = 40;
  const auto colon = message.find(": ");
  // The colon's position is the target's length, so 40 characters still pass and 41 do not. This
  // keeps a sentence that happens to contain a colon from being taken for a target.
  if (colon == std::string_view::npos || colon > kMaxTarget) return {};
  const auto target = message.substr(0, colon);
  return valid_target(target) ? target : std::string_view{};
}

}  // namespace rovedizi::app

/*
 * Checks the filter from its text form to its verdict on single lines, without writing any log.
 * Parsing is tested for what it accepts and what it refuses, then the lookup by target, the
 * cutting of a target from a message, and the choice between the environment's filter and a mode's
 * default. The last uses a lookup function over a map, so the real environment plays no part.
 */
#include "app/log_filter.h"

#include <gtest/gtest.h>

#include <map>

#include "app/logging.h"

namespace rovedizi::app {
namespace {

using spdlog::level::level_enum;

// The expected default is info wherever the text names only targets. Blanks around commas and
// equals signs are dropped, and the order of directives does not matter for the default.
TEST(LogFilter, ParsesDirectiveLists) {
  struct Case {
    std::string text;
    level_enum default_level;
    std::vector<std::pair<std::string, level_enum>> targets;
  };
  const std::vector<Case> cases = {
      {"debug", level_enum::debug, {}},
      {"WARN", level_enum::warn, {}},
      {"warning", level_enum::warn, {}},
      {"info,rpc=trace", level_enum::info, {{"rpc", level_enum::trace}}},
      {" rpc = debug , error ", level_enum::err, {{"rpc", level_enum::debug}}},
      {"docs store=off,", level_enum::info, {{"docs store", level_enum::off}}},
      {"crdt=err,rpc=critical",
       level_enum::info,
       {{"crdt", level_enum::err}, {"rpc", level_enum::critical}}},
  };
  for (const auto& c : cases) {
    const auto filter = parse_log_filter(c.text);
    ASSERT_TRUE(filter.has_value()) << c.text;
    EXPECT_EQ(filter->default_level, c.default_level) << c.text;
    EXPECT_EQ(filter->targets, c.targets) << c.text;
  }
}

// "info,rpc=loud" and "info,bogus" begin with a valid directive and are still refused as a whole.
TEST(LogFilter, RefusesWhatDoesNotParse) {
  for (const std::string text : {"", " ", ",", "loud", "info,rpc=loud", "=debug",
                                 "rpc=", "Rpc=debug", "rpc==debug", "info,bogus"}) {
    EXPECT_FALSE(parse_log_filter(text).has_value()) << text;
  }
}

TEST(LogFilter, LongestMatchingTargetDecides) {
  // "rpc client" matches both targets; its 10 characters beat the 3 of "rpc", so error decides
  // although debug is lower.
  const auto filter = parse_log_filter("warn,rpc=debug,rpc client=error").value();
  EXPECT_TRUE(filter.passes("rpc", level_enum::debug));
  EXPECT_FALSE(filter.passes("rpc", level_enum::trace));
  EXPECT_FALSE(filter.passes("rpc client", level_enum::warn));
  EXPECT_TRUE(filter.passes("rpc client", level_enum::err));
  EXPECT_FALSE(filter.passes("", level_enum::info));
  EXPECT_TRUE(filter.passes("journal", level_enum::warn));
  // The lowest of warn, debug and error, whatever target it belongs to.
  EXPECT_EQ(filter.lowest_level(), level_enum::debug);
  EXPECT_FALSE(parse_log_filter("off").value().passes("", level_enum::critical));
}

// An empty result stands for no target. "Error" fails on its capital letter, and in the long
// sentence the colon comes at position 47, past the limit of 40.
TEST(LogFilter, TargetIsTheComponentPrefix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rpc: connection accepted", "rpc"},
      {"docs store: WAL checkpointed", "docs store"},
      {"background engine starting", ""},
      {"crdt: merge", "crdt"},
      {"Error: x", ""},
      {"no-colon here", ""},
      {"a very long sentence that goes on and on before: any colon", ""},
  };
  for (const auto& [message, target] : cases) EXPECT_EQ(log_target(message), target) << message;
}

TEST(LogFilter, DefaultsPerModeAndFromTheVariable) {
  // The returned lookup holds its own copy of the map, so it stays valid after this call's
  // argument is gone.
  const auto env = [](std::map<std::string, std::string> vars) -> util::EnvLookup {
    return [vars](const std::string& name) -> std::optional<std::string> {
      const auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  // With no variable set, the engine passes info in general but holds "crdt" lines to warn.
  const auto engine = choose_log_filter(true, env({}));
  EXPECT_TRUE(engine.passes("rpc", level_enum::info));
  EXPECT_FALSE(engine.passes("rpc", level_enum::debug));
  EXPECT_FALSE(engine.passes("crdt", level_enum::info));
  EXPECT_TRUE(engine.passes("crdt", level_enum::warn));

  const auto mcp = choose_log_filter(false, env({}));
  EXPECT_FALSE(mcp.passes("", level_enum::info));
  EXPECT_TRUE(mcp.passes("", level_enum::warn));

  // The variable's filter replaces the mode's default entirely: debug passes although the default
  // for this mode begins at warn.
  EXPECT_TRUE(
      choose_log_filter(false, env({{kLogFilterVariable, "debug"}})).passes("", level_enum::debug));
  // Unparsable or empty: the mode's default.
  EXPECT_FALSE(choose_log_filter(true, env({{kLogFilterVariable, "verbose!"}}))
                   .passes("crdt", level_enum::info));
  // Info is refused, as under the mode's default of warn; an empty value does not open the filter.
  EXPECT_FALSE(
      choose_log_filter(false, env({{kLogFilterVariable, ""}})).passes("", level_enum::info));
}

}  // namespace
}  // namespace rovedizi::app

/*
 * Tests the preview port setting twice: the bare parser, then the listener options built on it,
 * where a rejected value also has to leave one warning in the log.
 */
#include "engine/core/assembly/previews.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "util/testing/log_capture.h"

namespace rovedizi::engine {
namespace {

// Port 0 is a valid result and differs from no port. The longest number is too large for any
// built-in integer, so it must be refused and not wrap round into range.
TEST(PreviewPort, OnlyADecimalFromZeroTo65535NamesAPort) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"0", 0},
      {"7331", 7331},
      {"65535", 65535},
      {" 8080\t", 8080},
      {"+80", 80},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {"80a", std::nullopt},
      {"0x50", std::nullopt},
      {"", std::nullopt},
      {"8 0", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_preview_port(c.text), c.port) << c.text;
}

// Answers for the port variable alone; an empty `value` stands for a variable that is not set.
util::EnvLookup preview_port_env(std::optional<std::string> value) {
  return [value](const std::string& name) -> std::optional<std::string> {
    if (name == "ROVEDIZI_PREVIEW_PORT") return value;
    return std::nullopt;
  };
}

// Unset and blank values fall back to 7331 in silence, while "70000" is above 65535 and falls back
// with a warning. "80\n" is trimmed to 80 and accepted.
TEST(PreviewPort, ABadValueIsWarnedAboutOnceAndTheDefaultIsUsed) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
    const char* warning;  // the value as the warning shows it; none when there is none
  };
  const Case cases[] = {
      {std::nullopt, 7331, nullptr}, {"  ", 7331, nullptr},        {"0", 0, nullptr},
      {"9000", 9000, nullptr},       {"abc", 7331, "\"abc\""},     {"70000", 7331, "\"70000\""},
      {"80\n", 80, nullptr},         {"8\"0", 7331, "\"8\\\"0\""},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the counts below cover that case's messages alone.
    util::testing::LogCapture log;
    EXPECT_EQ(preview_listener(preview_port_env(c.value)).port, c.port) << c.value.value_or("-");
    const std::string text = log.text();
    if (c.warning == nullptr) {
      EXPECT_EQ(log.count("ROVEDIZI_PREVIEW_PORT"), 0u) << text;
    } else {
      // The value appears quoted and escaped: the text 8"0 is logged as "8\"0", so odd characters
      // stay visible.
      EXPECT_EQ(log.count("ROVEDIZI_PREVIEW_PORT=" + std::string(c.warning) +
                          " is not a port number (0 to 65535); using 7331"),
                1u)
          << text;
    }
  }
}

}  // namespace
}  // namespace rovedizi::engine

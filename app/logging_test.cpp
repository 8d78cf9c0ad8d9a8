#include "app/logging.h"

#include <gtest/gtest.h>

namespace rovedizi::app {
namespace {

TEST(Logging, ConsoleColoursOnlyOnATerminalWithoutNoColor) {
  struct Case {
    bool terminal;
    std::optional<std::string> no_color;
    bool coloured;
  };
  const Case cases[] = {
      {true, std::nullopt, true},   {true, "", true},   {true, "1", false},  {true, "0", false},
      {false, std::nullopt, false}, {false, "", false}, {false, "1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console_colours(c.terminal, c.no_color), c.coloured)
        << "terminal=" << c.terminal << " NO_COLOR=" << c.no_color.value_or("(unset)");
  }
}

}  // namespace
}  // namespace rovedizi::app

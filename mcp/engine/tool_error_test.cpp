#include "mcp/engine/tool_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "rpc/rpc_error.h"
#include "util/json_error.h"
#include "util/kept_error.h"

namespace rovedizi::mcp::engine {
namespace {

// A lower part's own error, with the one text its type writes.
enum class Shelf : std::uint8_t { Empty, Full };

std::string to_string(Shelf shelf) {
  return shelf == Shelf::Empty ? "the shelf is empty" : "the shelf is full";
}

// What the agent reads of each failure: the message or the kept error's text, then each cause,
// every lower error shown by its own type.
TEST(ToolError, ShowsEachKeptErrorByItsOwnType) {
  struct Case {
    ToolError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ToolError("text is empty"), "text is empty"},
      {ToolError(util::KeptError(Shelf::Full)), "the shelf is full"},
      {ToolError("invalid arguments", util::KeptError(Shelf::Empty)),
       "invalid arguments: the shelf is empty"},
      {ToolError(util::JsonError{"invalid type, expected struct State"}),
       "invalid type, expected struct State"},
      {ToolError("show_html's arguments are invalid", util::missing_field("title")),
       "show_html's arguments are invalid: missing field `title`"},
      {ToolError("asset 'a': can't read /x", std::error_code(ENOENT, std::system_category())),
       "asset 'a': can't read /x: No such file or directory"},
      {ToolError("asset 'a': can't read /x", "read failed"),
       "asset 'a': can't read /x: read failed"},
      {ToolError("device d1", util::KeptError(ToolError("no harness is available"))),
       "device d1: no harness is available"},
      {ToolError("harness catalog on device d1",
                 EngineLinkError::of_call("ListHarnesses", rpc::parse_error_text("bad params: x"))),
       "harness catalog on device d1: ListHarnesses: bad params: x"},
      {ToolError(EngineLinkError::of_call("DesignOpen", rpc::parse_error_text("bad params: x")),
                 LinkWording::Pane),
       "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(to_string(c.error), c.text);
  }
}

// A kept error is still its value: a caller asks for it by type, never by its text.
TEST(ToolError, KeepsTheLowerErrorAsItsValue) {
  const ToolError whole(util::KeptError(Shelf::Full));
  const auto* kept = whole.kept_if<util::KeptError>();
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(kept->get_if<Shelf>(), nullptr);
  EXPECT_EQ(*kept->get_if<Shelf>(), Shelf::Full);
}

}  // namespace
}  // namespace rovedizi::mcp::engine

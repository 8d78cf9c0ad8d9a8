/*
 * Feeds JSON text to the computer use params readers and checks either the record that comes back
 * or the exact failure text. read_ok hands over the parsed record, while read_message gives "ok"
 * on success and the error message otherwise, so accepted and refused inputs can share one table.
 * The expected messages list field names, counts and number types in full, so a change to a
 * record's shape shows up here.
 */
#include "engine/wire/rpc_types/computer_use_params.h"

#include <gtest/gtest.h>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types {
namespace {

using testing::read_message;
using testing::read_ok;
using testing::ReadCase;

// The argument is pasted inside the inner action object, so it must be empty or start with a
// comma: `,"clicks":3` gives {"caller":"a","action":{"action":"click","clicks":3}}.
std::string act(std::string_view action_fields) {
  return std::string(R"({"caller":"a","action":{"action":"click")") + std::string(action_fields) +
         "}}";
}

TEST(ComputerUseParamsRead, OuterRecords) {
  for (auto params : {"null", "{}", R"({"caller":null})", "[]", R"({"other":1})"}) {
    EXPECT_FALSE(read_ok<LookParams>(params).caller) << params;
  }
  // The reported length is the position where reading had to stop: caller may be left out at index
  // 0, so an empty array fails at index 1. ActParams may also leave out frame, hence its length 2.
  const ReadCase cases[] = {
      {"[]", "invalid length 1, expected struct AppParams with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message<AppParams>(c.params), c.message);
  EXPECT_EQ(read_message<AppActParams>("[]"),
            "invalid length 1, expected struct AppActParams with 3 elements");
  EXPECT_EQ(read_message<DesktopParams>("[]"),
            "invalid length 1, expected struct DesktopParams with 2 elements");
  EXPECT_EQ(read_message<ActParams>("[]"),
            "invalid length 2, expected struct ActParams with 3 elements");
  EXPECT_EQ(read_message<DesktopParams>(R"({"caller":"a"})"), "missing field `request`");
  // The key has to be present, but its value may be any JSON null included, so this differs from
  // the missing request above.
  EXPECT_TRUE(read_ok<DesktopParams>(R"({"request":null})").request.is_null());
  EXPECT_EQ(read_message<SetEnabledParams>("{}"), "missing field `enabled`");
  EXPECT_EQ(read_message<SetEnabledParams>(R"({"enabled":"yes"})"),
            "invalid type: string \"yes\", expected a boolean");
}

TEST(ComputerUseParamsRead, ActionRequests) {
  // params owns its text because act returns a temporary; a view of it would dangle once the table
  // is built.
  struct OwnedCase {
    std::string params;
    std::string_view message;
  };
  // 256 is one past the u8 maximum and 4294967296 one past the u32 maximum, while zero passes the
  // reader for both fields. An unknown key is refused inside the action but ignored beside it. The
  // array form needs all 14 action elements, so "move",1,2 is followed by eleven nulls.
  const OwnedCase cases[] = {
      {act(R"(,"clicks":256)"), "invalid value: integer `256`, expected u8"},
      {act(R"(,"clicks":-1)"), "invalid value: integer `-1`, expected u8"},
      {act(R"(,"clicks":0)"), "ok"},
      {act(R"(,"clicks":3)"), "ok"},
      {act(R"(,"amount":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {act(R"(,"amount":0)"), "ok"},
      {act(R"(,"x":1.5,"y":2)"), "ok"},
      {act(R"(,"x":"1")"), "invalid type: string \"1\", expected f64"},
      {act(R"(,"zoom":1)"),
       "unknown field `zoom`, expected one of `action`, `x`, `y`, `to_x`, `to_y`, `button`, "
       "`clicks`, `direction`, `amount`, `text`, `keys`, `seconds`, `width`, `height`"},
      {R"({"action":{"action":"click"},"zoom":1})", "ok"},
      {R"({"frame":1.5,"action":{"action":"click"}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"frame":null,"action":{"action":"click"}})", "ok"},
      {R"(["a",null,["move",1,2,null,null,null,null,null,null,null,null,null,null,null]])", "ok"},
      {R"(["a",null,["move",1,2]])",
       "invalid length 3, expected struct ActionRequest with 14 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message<ActParams>(c.params), c.message) << c.params;
  auto read = read_ok<ActParams>(act(R"(,"to_x":3.25)"));
  EXPECT_EQ(read.caller, "a");
  EXPECT_EQ(*read.action.to_x, 3.25);
  EXPECT_FALSE(read.frame);
}

TEST(ComputerUseParamsRead, AppActions) {
  // element_index keeps the JSON kind the caller wrote, so code that uses it has to handle both
  // the text "3" and the integer 3.
  auto as_text =
      read_ok<AppActParams>(R"({"app":"Notes","action":{"action":"click","element_index":"3"}})");
  EXPECT_EQ(as_text.action.element_index->as_string(), "3");
  auto as_number =
      read_ok<AppActParams>(R"({"app":"Notes","action":{"action":"click","element_index":3}})");
  EXPECT_EQ(as_number.action.element_index->as_int64(), 3);
  // keys belongs to the desktop action; the app action has key instead and refuses the other name.
  EXPECT_EQ(read_message<AppActParams>(R"({"app":"N","action":{"action":"x","keys":"a"}})"),
            "unknown field `keys`, expected one of `action`, `element_index`, `x`, `y`, `button`, "
            "`clicks`, `secondary_action`, `value`, `text`, `key`, `direction`, `amount`");
}

}  // namespace
}  // namespace rovedizi::rpc_types

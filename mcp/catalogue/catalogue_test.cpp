/*
 * Pins the assembled catalogue: tool names and their order, selected text sizes, selected schemas,
 * and how many tools each visibility shows. The first two tests build a fresh catalogue, while the
 * visibility test goes through the shared one and its filter. Many expectations are exact numbers
 * or strings, so adding, removing or rewording a tool can require a matching edit here.
 */
#include "mcp/catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "util/json_write.h"

namespace rovedizi::mcp::catalogue {
namespace {

// Reduces the entries to their names, so that one comparison checks count, spelling and order
// together.
std::vector<std::string> names(const std::vector<ToolEntry>& tools) {
  std::vector<std::string> out;
  for (const auto& tool : tools) out.push_back(tool.name);
  return out;
}

// Returns a reference into `tools`, so the vector must outlive its use; the tests keep it in a
// local. A missing name throws, which fails the test with that name in the message instead of
// reading a wrong entry.
const ToolEntry& entry(const std::vector<ToolEntry>& tools, std::string_view name) {
  for (const auto& tool : tools) {
    if (tool.name == name) return tool;
  }
  throw std::runtime_error("no tool " + std::string(name));
}

// A new tool needs its name at the right place in `expected`, and the counts in the visibility
// test move with it.
TEST(Catalogue, HoldsTheFiftyOneToolsInOrderWithTheirFixedTexts) {
  const auto tools = build_tool_catalogue();
  // The sequence follows the append() calls in build_tool_catalogue(): chat tools first,
  // pull-request tools last. Moving a group there, or an entry within its group, breaks the
  // comparison.
  const std::vector<std::string> expected = {"whoami",
                                             "list_devices",
                                             "list_projects",
                                             "list_harnesses",
                                             "list_models",
                                             "list_chats",
                                             "get_chat",
                                             "create_chat",
                                             "read_chat",
                                             "send_message",
                                             "wait_for_turn",
                                             "interrupt_chat",
                                             "respond_to_input",
                                             "archive_chat",
                                             "create_chats",
                                             "send_messages",
                                             "show_visual",
                                             "screenshot",
                                             "computer_action",
                                             "list_apps",
                                             "get_app_state",
                                             "click",
                                             "perform_secondary_action",
                                             "set_value",
                                             "type_text",
                                             "press_key",
                                             "scroll",
                                             "desktop",
                                             "design_open",
                                             "design_screenshot",
                                             "design_console",
                                             "design_selection",
                                             "show_html",
                                             "html_preview",
                                             "simulator_list",
                                             "simulator_open",
                                             "simulator_screenshot",
                                             "simulator_close",
                                             "list_automations",
                                             "get_automation",
                                             "list_automation_runs",
                                             "run_automation",
                                             "create_automation",
                                             "update_automation",
                                             "update_automation_memory",
                                             "report_result",
                                             "reschedule_automation",
                                             "mesh",
                                             "link_pull_request",
                                             "unlink_pull_request",
                                             "list_pull_requests"};
  EXPECT_EQ(names(tools), expected);
  // size() counts bytes, not characters, so a character outside ASCII adds more than one to the
  // total.
  EXPECT_EQ(entry(tools, "list_harnesses").description.size(), 282u);  // the ellipsis is 3 bytes
  EXPECT_EQ(entry(tools, "desktop").description.size(), 3552u);
  EXPECT_TRUE(entry(tools, "whoami").description.starts_with("Which chat and device"));
  // Sums the compact JSON of the single entries, without the commas and brackets that an array
  // around them would add.
  std::size_t bytes = 0;
  for (const auto& json : tool_entry(tools)) bytes += util::json_compact(json).size();
  // A strict lower bound, not an exact size: small rewordings pass, while a large loss of text
  // fails.
  EXPECT_GT(bytes, 55000u);
}

// Comparing serialised text also checks member order, which equality between Boost.JSON objects
// ignores. The whole-schema comparisons for the batch tools below use that equality, so they check
// content but not order.
TEST(Catalogue, SchemasFollowTheirMemberOrders) {
  const auto tools = build_tool_catalogue();
  // These tools take no arguments, yet their schema still carries an empty `properties` object.
  // Streaming the name into the expectation shows which of the four failed.
  for (const auto* name : {"whoami", "list_devices", "mesh", "screenshot"})
    EXPECT_EQ(util::json_compact(entry(tools, name).input_schema),
              R"({"type":"object","properties":{}})")
        << name;
  // This schema has an explicit empty `required` list, unlike the four above, and the text
  // comparison keeps the two forms apart.
  EXPECT_EQ(util::json_compact(entry(tools, "list_apps").input_schema),
            R"({"type":"object","properties":{},"required":[]})");
  EXPECT_EQ(
      util::json_compact(entry(tools, "list_chats").input_schema.at("properties").at("limit")),
      R"({"type":"integer","minimum":1,"maximum":500,"default":50})");
  // The two adjacent raw literals join into one expected string, with `description` after
  // `default`.
  EXPECT_EQ(util::json_compact(entry(tools, "read_chat").input_schema.at("properties").at("limit")),
            R"({"type":"integer","minimum":1,"maximum":500,"default":40,)"
            R"("description":"How many messages, counted from the newest."})");
  // The batch tools take the whole single-request schema as their items.
  EXPECT_EQ(entry(tools, "create_chats").input_schema.at("properties").at("requests").at("items"),
            boost::json::value(entry(tools, "create_chat").input_schema));
  // The object is wrapped in a value because at() yields a value, so both sides have the same
  // type. A change to send_message's schema must be repeated in the items of send_messages.
  EXPECT_EQ(entry(tools, "send_messages").input_schema.at("properties").at("requests").at("items"),
            boost::json::value(entry(tools, "send_message").input_schema));
  // The text comes from the `clicks` property in screen_tool_entries(); rewording its description
  // there fails this check.
  EXPECT_EQ(util::json_compact(
                entry(tools, "computer_action").input_schema.at("properties").at("clicks")),
            R"({"type":"integer","enum":[1,2],"description":"click: 2 for a double-click."})");
  // Counts the direct properties alone; members nested inside them do not add to the 66.
  EXPECT_EQ(entry(tools, "desktop").input_schema.at("properties").as_object().size(), 66u);
  EXPECT_EQ(entry(tools, "desktop")
                .input_schema.at("properties")
                .at("command")
                .at("enum")
                .as_array()
                .size(),
            52u);
}

// Of 51 tools, six need a chat (show_visual, two HTML tools, three pull-request tools) and two
// need an automation run inside a chat. That gives 51 - 6 - 2 = 43 without a chat, 51 - 2 = 49 in
// a chat, and all 51 in a run.
TEST(Catalogue, VisibilityDependsOnTheChatAndTheAutomationRun) {
  struct Case {
    Visibility visibility;
    std::size_t count;
  };
  // {false, true} expects the same 43 as {false, false}, since the run flag has no effect without
  // a chat.
  for (const auto& c : {Case{{false, false}, 43}, Case{{false, true}, 43}, Case{{true, false}, 49},
                        Case{{true, true}, 51}}) {
    const auto tools = list_visible_tools(c.visibility);
    EXPECT_EQ(tools.size(), c.count);
    EXPECT_EQ(tools.front().name, "whoami");
  }
  // Here the filter itself refuses the name, before the catalogue is searched.
  EXPECT_FALSE(is_visible_tool({false, false}, "show_visual"));
  EXPECT_FALSE(is_visible_tool({true, false}, "report_result"));
  EXPECT_TRUE(is_visible_tool({true, true}, "reschedule_automation"));
  // This name passes the filter, as it is not a gated one, and is then refused because no entry
  // matches it with a capital W.
  EXPECT_FALSE(is_visible_tool({true, true}, "Whoami"));
}

}  // namespace
}  // namespace rovedizi::mcp::catalogue

#pragma once

// The fixed list of built-in tools the MCP server offers: names, descriptions and input
// schemas, in catalogue order, and the filter that picks the tools one process shows.
//
// Pure functions over fixed data (parsed once, on first use); safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace rovedizi::mcp::catalogue {

// One entry as its texts are held: the schema is compact JSON whose members keep their order.
struct ToolText {
  std::string_view name;
  std::string_view description;
  std::string_view schema;
};

struct ToolEntry {
  std::string name;
  std::string description;
  boost::json::object input_schema;
};

// All 51 entries in catalogue order, built anew on every call.
std::vector<ToolEntry> build_tool_catalogue();

// Who the process serves: an agent in a chat (a chat id) and, in a chat, an automation run.
struct Visibility {
  bool in_chat = false;
  bool automation_run = false;
};

// The entries `visibility` shows, in catalogue order: without a chat neither show_visual, the
// HTML page tools nor the pull-request tools; outside an automation run neither report_result
// nor reschedule_automation.
std::vector<ToolEntry> list_visible_tools(Visibility visibility);
bool is_visible_tool(Visibility visibility, std::string_view name);

// The tools/list form: one {name, description, inputSchema} object per entry, in order.
boost::json::array tool_entry(const std::vector<ToolEntry>& tools);
// The tools/list form of the entries `visibility` shows, made once per visibility.
const boost::json::array& visible_tool_list(Visibility visibility);

bool is_html_tool(std::string_view name);
bool is_pull_request_tool(std::string_view name);

// The groups the catalogue is assembled from, each in its own order.
// The chat, device, project, harness and model tools and the two batch tools, in catalogue order.
std::vector<ToolText> chat_tool_entries();
// The inline visual tool.
std::vector<ToolText> visual_tool_entries();
// The two whole-display computer-use tools.
std::vector<ToolText> screen_tool_entries();
// The eight background app tools.
std::vector<ToolText> app_tool_entries();
// The desktop helper tool.
std::vector<ToolText> desktop_tool_entries();
// The four Design pane tools.
std::vector<ToolText> design_tool_entries();
// The two HTML page tools.
std::vector<ToolText> html_tool_entries();
// The four simulator tools.
std::vector<ToolText> simulator_tool_entries();
// The nine automation tools.
std::vector<ToolText> automation_tool_entries();
// The mesh tool.
std::vector<ToolText> mesh_tool_entries();
// The three pull-request tools of a chat.
std::vector<ToolText> pull_request_tool_entries();

}  // namespace rovedizi::mcp::catalogue

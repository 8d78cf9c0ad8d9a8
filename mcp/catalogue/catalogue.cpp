/*
 * Joins the eleven tool groups into one ordered list, parses their schemas, and decides which
 * entries a process may see. The list is built on first use and then shared read-only; the filter
 * runs over it, and the JSON form for tools/list is prepared from the filtered result. Listing and
 * the single-name check go through the same visible() rule, so a tool that is left out of the list
 * is also refused by name.
 */
#include "mcp/catalogue/catalogue.h"

#include <boost/json/parse.hpp>

namespace rovedizi::mcp::catalogue {
namespace {

// Turns the views into owned strings and a parsed object, so the resulting entries no longer
// depend on the group vector. The parse throws on malformed JSON, and the schema must be an object
// at its top level.
void append(std::vector<ToolEntry>& out, const std::vector<ToolText>& group) {
  for (const auto& text : group) {
    // The texts are fixed and well formed; a parse failure would be a fault of this file.
    out.push_back({std::string(text.name), std::string(text.description),
                   boost::json::parse(text.schema).as_object()});
  }
}

}  // namespace

// The order of these calls is the catalogue order, which the test compares name by name.
std::vector<ToolEntry> build_tool_catalogue() {
  std::vector<ToolEntry> out;
  // A capacity hint that saves regrowth; it does not limit or check the count.
  out.reserve(51);
  append(out, chat_tool_entries());
  append(out, visual_tool_entries());
  append(out, screen_tool_entries());
  append(out, app_tool_entries());
  append(out, desktop_tool_entries());
  append(out, design_tool_entries());
  append(out, html_tool_entries());
  append(out, simulator_tool_entries());
  append(out, automation_tool_entries());
  append(out, mesh_tool_entries());
  append(out, pull_request_tool_entries());
  return out;
}

bool is_html_tool(std::string_view name) {
  return name == "show_html" || name == "html_preview";
}

// visible() relies on these exact names, so they must match those in pull_request_tool_entries().
bool is_pull_request_tool(std::string_view name) {
  return name == "link_pull_request" || name == "list_pull_requests" ||
         name == "unlink_pull_request";
}

namespace {

// Names outside the two gated sets pass, including names that no tool has, so a true result does
// not prove that the tool exists.
bool visible(Visibility visibility, std::string_view name) {
  if (!visibility.in_chat &&
      (name == "show_visual" || is_pull_request_tool(name) || is_html_tool(name)))
    return false;
  // Both flags are needed: {in_chat false, automation_run true} hides these two just as {false,
  // false} does.
  if (!(visibility.in_chat && visibility.automation_run) &&
      (name == "reschedule_automation" || name == "report_result"))
    return false;
  return true;
}

// The catalogue, parsed once: every tools/list and tools/call reads it.
const std::vector<ToolEntry>& catalogue() {
  // Initialisation of a local static is thread-safe and runs once; if building throws, the next
  // call tries again.
  static const std::vector<ToolEntry> entries = build_tool_catalogue();
  return entries;
}

}  // namespace

// Returns copies, so a caller may change its list without touching the shared catalogue.
std::vector<ToolEntry> list_visible_tools(Visibility visibility) {
  std::vector<ToolEntry> out;
  for (const auto& entry : catalogue()) {
    if (visible(visibility, entry.name)) out.push_back(entry);
  }
  return out;
}

// The search after the filter turns away unknown names. The comparison is exact and
// case-sensitive.
bool is_visible_tool(Visibility visibility, std::string_view name) {
  if (!visible(visibility, name)) return false;
  for (const auto& entry : catalogue()) {
    if (entry.name == name) return true;
  }
  return false;
}

// The returned reference stays valid after the call, because the four lists are static. They are
// made together on the first call, whichever visibility is asked for.
const boost::json::array& visible_tool_list(Visibility visibility) {
  // One prepared list per visibility, made on first use.
  static const boost::json::array lists[4] = {
      tool_entry(list_visible_tools({false, false})), tool_entry(list_visible_tools({false, true})),
      tool_entry(list_visible_tools({true, false})), tool_entry(list_visible_tools({true, true}))};
  // The index must follow the order of the initialisers above: in a chat without a run gives 2 + 0
  // = 2, the {true, false} list.
  return lists[(visibility.in_chat ? 2 : 0) + (visibility.automation_run ? 1 : 0)];
}

// The struct's input_schema becomes the key inputSchema on the wire. Strings and schemas are
// copied, as the source is const; the finished object is moved into the array.
boost::json::array tool_entry(const std::vector<ToolEntry>& tools) {
  boost::json::array out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    boost::json::object entry;
    entry["name"] = tool.name;
    entry["description"] = tool.description;
    entry["inputSchema"] = tool.input_schema;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace rovedizi::mcp::catalogue

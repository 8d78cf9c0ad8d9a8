/*
 * Runs the design tools: each call becomes one engine method, and the JSON that comes back becomes
 * text, an image or plain members for the agent. call_design_tool_by_name checks the arguments,
 * builds params that start from the chat id and sends them through call_design_tool. The two
 * format functions are pure and tolerate a result of the wrong shape by falling back to defaults.
 * Text for the agent travels in "_mcpText", an image in "_mcpImage".
 */
#include "mcp/tools/design.h"

#include <boost/json/array.hpp>

#include "mcp/engine/lookups.h"
#include "mcp/tools/tool_steps.h"
#include "util/utf8.h"

namespace rovedizi::mcp::tools {
namespace json = boost::json;
using engine::text_of;
using engine::ToolError;

namespace {

// Limits the stack lines put into the text only; the returned entries keep the whole stack.
constexpr std::size_t kStackLines = 8;

// A missing key, an explicit null and arguments that are no object all give nullptr, so callers
// treat them alike as "not given". The pointer points into arguments and is good only as long as
// they live.
const json::value* argument(const json::value& arguments, std::string_view key) {
  const auto* found = arguments.is_object() ? arguments.as_object().if_contains(key) : nullptr;
  return found && !found->is_null() ? found : nullptr;
}

// Copies the members present and not null, in the order given.
void copy_members(json::object& params, const json::value& arguments,
                  std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (const auto* found = argument(arguments, key)) params[key] = *found;
  }
}

// Anything but a non-negative integer reads as 0: a missing key, -3, 1.5 or "12". A caller that
// must tell a real 0 from a missing one has to look at the member itself. Both integer kinds are
// checked because Boost.JSON parses 12 as int64 and uses uint64 only for numbers beyond its range.
std::uint64_t count_of(const json::value& result, std::string_view key) {
  const auto* found = result.is_object() ? result.as_object().if_contains(key) : nullptr;
  if (found && found->is_uint64()) return found->as_uint64();
  if (found && found->is_int64() && found->as_int64() >= 0)
    return static_cast<std::uint64_t>(found->as_int64());
  return 0;
}

}  // namespace

// The parameters are taken by value because a coroutine may outlive its caller's temporaries; the
// shared context keeps the link alive across the await.
engine::Lookup<json::value> call_design_tool(std::shared_ptr<McpContext> context,
                                             std::string method, json::object params) {
  json::value value = std::move(params);
  auto reply = co_await context->link->call(method, value);
  if (!reply)
    co_return std::unexpected(ToolError(std::move(reply.error()), engine::LinkWording::Pane));
  co_return std::move(*reply);
}

// For designs/home.html at 1280 by 720 the text reads "Screenshot of designs/home.html, 1280×720
// px."; without a path it names "the open design".
json::object format_design_screenshot(const json::value& result,
                                      const std::optional<std::string>& path) {
  const auto width = count_of(result, "width");
  const auto height = count_of(result, "height");
  const auto* object = result.if_object();
  const auto mime = object ? text_of(*object, "mime") : std::nullopt;
  const auto data = object ? text_of(*object, "base64") : std::nullopt;
  json::object out;
  out["_mcpText"] = "Screenshot of " + path.value_or("the open design") + ", " +
                    std::to_string(width) + "×" + std::to_string(height) + " px.";
  out["_mcpImage"] =
      json::object{{"mimeType", mime.value_or("image/png")}, {"data", data.value_or("")}};
  // The key is present even when no path was asked for, then with null.
  out["path"] = path ? json::value(json::string(*path)) : json::value();
  out["width"] = width;
  out["height"] = height;
  return out;
}

json::object format_design_console(const json::value& result) {
  const auto* object = result.if_object();
  json::array entries;
  if (object) {
    // The result is const, so the list is copied; a missing or non-array member leaves it empty,
    // which reads as no messages.
    if (const auto* found = object->if_contains("entries"); found && found->is_array())
      entries = found->as_array();
  }
  std::optional<std::string> page;
  if (object) {
    if (const auto* found = object->if_contains("page"); found && found->is_object())
      page = text_of(found->as_object(), "path");
  }
  std::string text =
      page ? "Console of " + *page + " since it loaded" : "Console since the design loaded";
  if (entries.empty()) {
    text += ": no messages or errors.";
  } else {
    text += " (" + std::to_string(entries.size()) + " entries):";
    for (const auto& value : entries) {
      // An entry that is no object still gets its line, so the count in the heading matches what
      // follows.
      if (!value.is_object()) {
        text += "\n[log] ";
        continue;
      }
      const auto& entry = value.as_object();
      const auto* uncaught = entry.if_contains("uncaught");
      // Only a boolean true in "uncaught" overrides the level.
      const std::string level = uncaught && uncaught->is_bool() && uncaught->as_bool()
                                    ? "uncaught error"
                                    : text_of(entry, "level").value_or("log");
      text += "\n[" + level + "] " + text_of(entry, "message").value_or("");
      const auto source = text_of(entry, "source");
      const auto line = count_of(value, "line");
      const auto* line_value = entry.if_contains("line");
      const bool has_line = line_value && (line_value->is_uint64() ||
                                           (line_value->is_int64() && line_value->as_int64() >= 0));
      if (source && has_line) {
        text += " (" + *source + ":" + std::to_string(line) + ")";
      } else if (source) {
        text += " (" + *source + ")";
      } else if (has_line) {
        text += " (line " + std::to_string(line) + ")";
      }
      if (const auto stack = text_of(entry, "stack")) {
        std::size_t start = 0;
        // For "a\nb" the first pass adds "a" and moves start to 2; the second finds no newline,
        // adds "b" and stops. There end is npos, and end - start is still larger than what is
        // left, so substr takes the rest.
        for (std::size_t piece = 0; piece < kStackLines; ++piece) {
          const auto end = stack->find('\n', start);
          text += "\n    " + std::string(util::trim(stack->substr(start, end - start)));
          if (end == std::string::npos) break;
          start = end + 1;
        }
      }
    }
  }
  json::object out;
  out["_mcpText"] = std::move(text);
  out["entries"] = std::move(entries);
  return out;
}

ToolReply call_design_tool_by_name(std::shared_ptr<McpContext> context, std::string name,
                                   json::value arguments) {
  // Comes before the name is looked at, and the params below rely on it by dereferencing chat_id.
  if (!context->chat_id)
    co_return std::unexpected(ToolError(
        "The design tools work only for an agent Rovedizi launched in a chat (ROVEDIZI_CHAT_ID "
        "is not set)"));
  json::object params{{"chatId", *context->chat_id}};
  if (name == "design_open") {
    const auto* canvas = argument(arguments, "canvas");
    // Only a boolean true opens the canvas; false or the string "true" falls through to the path
    // check.
    if (canvas && canvas->is_bool() && canvas->as_bool()) {
      params["canvas"] = true;
      copy_members(params, arguments, {"path", "viewport"});
      TRY_STEP(opened, call_design_tool(context, "DesignOpen", std::move(params)));
      co_return json::object{
          {"_mcpText",
           "Opened the project canvas in the Design pane. It shows every design under designs/, "
           "arranged by designs/canvas.json, and follows changes to both."}};
    }
    const auto* path = argument(arguments, "path");
    if (!path || !path->is_string() || util::trim(path->as_string()).empty())
      co_return std::unexpected(
          ToolError("design_open needs a path, e.g. designs/home.html (or canvas: true)"));
    // An own copy, since params are moved into the call and the reply names the file afterwards.
    // The path goes out untrimmed; trimming serves only the blank check.
    const std::string file(path->as_string());
    params["path"] = file;
    copy_members(params, arguments, {"viewport"});
    TRY_STEP(opened, call_design_tool(context, "DesignOpen", std::move(params)));
    co_return json::object{{"_mcpText", "Opened " + file +
                                            " in the Design pane. It reloads when the file "
                                            "changes; check it with design_screenshot and "
                                            "design_console."},
                           {"path", file}};
  }
  if (name == "design_console") {
    copy_members(params, arguments, {"clear"});
    TRY_STEP(result, call_design_tool(context, "DesignConsole", std::move(params)));
    co_return format_design_console(*result);
  }
  if (name == "design_selection") {
    TRY_STEP(result, call_design_tool(context, "DesignSelection", std::move(params)));
    const auto* selection =
        result->is_object() ? result->as_object().if_contains("selection") : nullptr;
    // The selection is copied out of result, which it points into. A null or missing one gets a
    // sentence instead.
    if (selection && !selection->is_null()) co_return json::object{{"selection", *selection}};
    co_return json::object{
        {"_mcpText", "The user has not picked an element in this chat's design yet."}};
  }
  if (name == "design_screenshot") {
    copy_members(params, arguments, {"path", "viewport", "fullPage"});
    TRY_STEP(result, call_design_tool(context, "DesignScreenshot", std::move(params)));
    // The reply names the path that was asked for, not one from the result. A non-string path is
    // still passed on to the engine, but the text then says "the open design".
    const auto* path = argument(arguments, "path");
    const auto requested =
        path && path->is_string() ? std::optional<std::string>(path->as_string()) : std::nullopt;
    co_return format_design_screenshot(*result, requested);
  }
  co_return std::unexpected(ToolError("unknown design tool: " + name));
}

}  // namespace rovedizi::mcp::tools

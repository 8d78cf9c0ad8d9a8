#include "mcp/tools/computer.h"

#include <algorithm>
#include <array>

#include <boost/json/object.hpp>

#include "mcp/engine/lookups.h"
#include "mcp/tools/tool_steps.h"
#include "util/utf8.h"

namespace rovedizi::mcp::tools {
namespace json = boost::json;
using engine::text_of;
using engine::ToolError;

namespace {

constexpr std::array<std::string_view, 8> kAppTools = {
    "list_apps", "get_app_state", "click",     "perform_secondary_action",
    "set_value", "type_text",     "press_key", "scroll"};
constexpr std::array<std::string_view, 3> kScreenTools = {"screenshot", "computer_action",
                                                          "desktop"};

engine::Lookup<json::value> engine_call(std::shared_ptr<McpContext> context, std::string method,
                                        json::object params) {
  json::value value = std::move(params);
  TRY_STEP(reply, context->link->call(method, value));
  co_return std::move(*reply);
}

}  // namespace

bool is_app_tool(std::string_view name) {
  return std::ranges::find(kAppTools, name) != kAppTools.end();
}

bool is_computer_tool(std::string_view name) {
  return is_app_tool(name) || std::ranges::find(kScreenTools, name) != kScreenTools.end();
}

json::value move_image_to_content(json::value result) {
  if (!result.is_object()) return result;
  auto& object = result.as_object();
  if (auto* image = object.if_contains("image")) {
    json::value moved = std::move(*image);
    object.erase("image");
    object["_mcpImage"] = std::move(moved);
  }
  return result;
}

json::value format_app_state(json::value result) {
  if (!result.is_object()) return result;
  result = move_image_to_content(std::move(result));
  auto& object = result.as_object();
  std::string tree;
  if (auto* found = object.if_contains("tree")) {
    if (found->is_string()) tree = std::string(found->as_string());
    object.erase("tree");
  }
  std::string header;
  const std::pair<std::string_view, std::string_view> lines[] = {
      {"app", "App: "}, {"window", "Window: "}, {"action", "Action: "}, {"note", ""}};
  for (const auto& [key, label] : lines) {
    if (auto text = text_of(object, key)) {
      if (!header.empty()) header += "\n";
      header += std::string(label) + *text;
    }
  }
  object["_mcpText"] = header + "\n\n" + tree;
  return result;
}

ToolReply call_computer_tool(std::shared_ptr<McpContext> context, std::string name,
                             json::value arguments) {
  const json::value caller = context->chat_id ? json::value(json::string(*context->chat_id))
                                              : json::value("an external agent");
  if (name == "desktop") {
    json::object params{{"caller", caller}, {"request", arguments}};
    TRY_STEP(reply, engine_call(context, "ComputerUseDesktop", std::move(params)));
    co_return format_app_state(std::move(*reply));
  }
  if (name == "list_apps") {
    json::object params{{"caller", caller}};
    TRY_STEP(reply, engine_call(context, "ComputerUseApps", std::move(params)));
    const auto apps = reply->is_object() ? text_of(reply->as_object(), "apps") : std::nullopt;
    co_return json::object{{"_mcpText", apps.value_or("")}};
  }
  if (is_app_tool(name)) {
    if (!arguments.is_object())
      co_return std::unexpected(ToolError(name + " takes an object of arguments"));
    auto rest = arguments.as_object();
    const auto* app = rest.if_contains("app");
    if (!app || !app->is_string() || util::trim(app->as_string()).empty())
      co_return std::unexpected(ToolError(name + " needs `app`: the app's name"));
    const std::string app_name(app->as_string());
    rest.erase("app");
    json::object params{{"caller", caller}, {"app", app_name}};
    std::string method = "ComputerUseAppState";
    if (name != "get_app_state") {
      // The agent's own `action` (a secondary action's name) moves aside for the tool's name.
      if (auto* action = rest.if_contains("action")) {
        json::value secondary = std::move(*action);
        rest.erase("action");
        rest["secondary_action"] = std::move(secondary);
      }
      rest["action"] = name;
      params["action"] = std::move(rest);
      method = "ComputerUseAppAction";
    }
    TRY_STEP(reply, engine_call(context, method, std::move(params)));
    co_return format_app_state(std::move(*reply));
  }
  if (name == "screenshot") {
    json::object params{{"caller", caller}};
    TRY_STEP(reply, engine_call(context, "ComputerUseScreenshot", std::move(params)));
    co_return move_image_to_content(std::move(*reply));
  }
  json::value frame;
  json::value action = arguments;
  if (action.is_object()) {
    if (auto* found = action.as_object().if_contains("frame")) {
      frame = std::move(*found);
      action.as_object().erase("frame");
    }
  }
  json::object params{{"caller", caller}, {"frame", frame}, {"action", action}};
  TRY_STEP(reply, engine_call(context, "ComputerUseAction", std::move(params)));
  co_return move_image_to_content(std::move(*reply));
}

}  // namespace rovedizi::mcp::tools

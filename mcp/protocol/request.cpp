#include "mcp/protocol/request.h"

#include <array>
#include <span>

#include <boost/json/object.hpp>

#include "mcp/catalogue/catalogue.h"
#include "mcp/protocol/instructions.h"
#include "mcp/tools/call_tool.h"
#include "util/json_write.h"

namespace rovedizi::mcp::protocol {
namespace asio = boost::asio;
namespace json = boost::json;

json::value write_result(json::value id, json::value result) {
  json::object frame;
  frame["jsonrpc"] = "2.0";
  frame["id"] = std::move(id);
  frame["result"] = std::move(result);
  return frame;
}

json::value write_error(json::value id, int code, std::string message) {
  json::object error;
  error["code"] = code;
  error["message"] = std::move(message);
  json::object frame;
  frame["jsonrpc"] = "2.0";
  frame["id"] = std::move(id);
  frame["error"] = std::move(error);
  return frame;
}

json::value initialize_result(const json::value& params) {
  constexpr std::array<std::string_view, 3> kSupported = {kDefaultProtocolVersion, "2025-03-26",
                                                          "2024-11-05"};
  std::string_view answered = kDefaultProtocolVersion;
  if (params.is_object()) {
    if (const auto* asked = params.as_object().if_contains("protocolVersion");
        asked && asked->is_string()) {
      for (auto version : kSupported) {
        if (asked->as_string() == version) answered = version;
      }
    }
  }
  json::object result;
  result["protocolVersion"] = answered;
  result["capabilities"] = json::object{{"tools", json::object{{"listChanged", false}}}};
  result["serverInfo"] = json::object{{"name", "rovedizi"}, {"version", "0.4.0"}};
  result["instructions"] = kInstructions;
  return result;
}

json::value tool_result(std::expected<json::value, engine::ToolError> outcome) {
  json::object result;
  if (!outcome) {
    result["content"] =
        json::array{json::object{{"type", "text"}, {"text", outcome.error().text()}}};
    result["isError"] = true;
    return result;
  }
  json::value value = std::move(*outcome);
  std::optional<json::object> image;
  std::optional<std::string> text;
  if (value.is_object()) {
    auto& object = value.as_object();
    if (auto* marker = object.if_contains("_mcpImage")) {
      json::value taken = std::move(*marker);
      object.erase("_mcpImage");
      if (taken.is_object() && taken.as_object().contains("data") &&
          taken.as_object().at("data").is_string()) {
        const auto& from = taken.as_object();
        const auto* mime = from.if_contains("mimeType");
        image = json::object{{"type", "image"},
                             {"data", from.at("data")},
                             {"mimeType", mime && mime->is_string() ? mime->as_string()
                                                                    : json::string("image/png")}};
      }
    }
    if (auto* marker = object.if_contains("_mcpText")) {
      json::value taken = std::move(*marker);
      object.erase("_mcpText");
      if (taken.is_string()) text = std::string(taken.as_string());
    }
  }
  if (!text) text = value.is_string() ? std::string(value.as_string()) : util::json_pretty(value);
  json::array content{json::object{{"type", "text"}, {"text", *text}}};
  if (image) content.push_back(std::move(*image));
  result["content"] = std::move(content);
  result["structuredContent"] = value.is_object()
                                    ? std::move(value)
                                    : json::value(json::object{{"result", std::move(value)}});
  result["isError"] = false;
  return result;
}

namespace {

catalogue::Visibility visibility_of(const tools::McpContext& context) {
  const bool in_chat = context.chat_id.has_value();
  return {in_chat, in_chat && tools::is_automation_run(context.env)};
}

asio::awaitable<json::value> tools_call(std::shared_ptr<tools::McpContext> context, json::value id,
                                        json::value params, std::vector<std::string> repeated) {
  // The name was checked by reply_without_engine.
  std::string tool(params.as_object().at("name").as_string());
  json::value arguments = json::object();
  if (const auto* given = params.as_object().if_contains("arguments")) arguments = *given;
  if (!catalogue::is_visible_tool(visibility_of(*context), tool)) {
    // A tool of the automation run's own servers, relayed.
    if (auto children = context->child_tools) {
      auto relayed = co_await children->call(tool, std::move(arguments));
      if (relayed) co_return write_result(std::move(id), std::move(*relayed));
    }
    co_return write_error(std::move(id), -32602, "unknown tool: " + tool);
  }
  auto outcome =
      co_await tools::call_tool(context, tool, std::move(arguments), std::move(repeated));
  co_return write_result(std::move(id), tool_result(std::move(outcome)));
}

// A tools/call answered without running the tool: no name, a name that is neither visible nor
// relayed, or arguments the tool's record refuses.
std::optional<json::value> refused_call(const tools::McpContext& context, const json::value& id,
                                        const json::value& params,
                                        std::span<const std::string> repeated) {
  const json::value* name = params.is_object() ? params.as_object().if_contains("name") : nullptr;
  if (!name || !name->is_string())
    return write_error(id, -32602, "tools/call needs a tool name");
  const std::string_view tool = name->as_string();
  if (!catalogue::is_visible_tool(visibility_of(context), tool)) {
    if (context.child_tools) return std::nullopt;  // perhaps relayed
    return write_error(id, -32602, "unknown tool: " + std::string(tool));
  }
  static const json::value kNoArguments = json::object();
  const auto* given = params.as_object().if_contains("arguments");
  auto refused = tools::refused_arguments(tool, given ? *given : kNoArguments, repeated);
  if (!refused) return std::nullopt;
  return write_result(id, tool_result(std::unexpected(std::move(*refused))));
}

}  // namespace

std::optional<json::value> reply_without_engine(const tools::McpContext& context,
                                                const json::value& id, std::string_view method,
                                                const json::value& params,
                                                std::span<const std::string> repeated_keys) {
  if (method == "initialize") return write_result(id, initialize_result(params));
  if (method == "tools/list") {
    if (context.child_tools) return std::nullopt;
    return write_result(id, json::object{{"tools", catalogue::visible_tool_list(
                                                       visibility_of(context))}});
  }
  if (method == "tools/call") return refused_call(context, id, params, repeated_keys);
  if (method == "ping") return write_result(id, json::object());
  if (method == "prompts/list") return write_result(id, json::object{{"prompts", json::array()}});
  if (method == "resources/list")
    return write_result(id, json::object{{"resources", json::array()}});
  return write_error(id, -32601, "unknown method: " + std::string(method));
}

std::optional<std::string> reply_line_without_engine(const tools::McpContext& context,
                                                     const json::value& id,
                                                     std::string_view method,
                                                     const json::value& params,
                                                     std::span<const std::string> repeated_keys) {
  if (method == "tools/list" && !context.child_tools) {
    const auto visibility = visibility_of(context);
    // The catalogue's text per visibility, as write_result would frame it.
    static const std::string lists[4] = {
        util::json_compact(catalogue::visible_tool_list({false, false})),
        util::json_compact(catalogue::visible_tool_list({false, true})),
        util::json_compact(catalogue::visible_tool_list({true, false})),
        util::json_compact(catalogue::visible_tool_list({true, true}))};
    const std::string& tools =
        lists[(visibility.in_chat ? 2 : 0) + (visibility.automation_run ? 1 : 0)];
    // Sized once: the list is most of the line, and growing into it would copy it twice.
    constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
    constexpr std::string_view kResult = R"(,"result":{"tools":)";
    constexpr std::string_view kEnd = "}}";
    const std::string id_text = util::json_compact(id);
    std::string line;
    line.reserve(kHead.size() + id_text.size() + kResult.size() + tools.size() + kEnd.size());
    line.append(kHead).append(id_text).append(kResult).append(tools).append(kEnd);
    return line;
  }
  auto reply = reply_without_engine(context, id, method, params, repeated_keys);
  if (!reply) return std::nullopt;
  return util::json_compact(*reply);
}

asio::awaitable<json::value> handle_request(std::shared_ptr<tools::McpContext> context,
                                            json::value id, std::string method,
                                            json::value params,
                                            std::vector<std::string> repeated_keys) {
  if (auto reply = reply_without_engine(*context, id, method, params, repeated_keys))
    co_return std::move(*reply);
  if (method == "tools/list") {
    json::array tools = catalogue::visible_tool_list(visibility_of(*context));
    if (auto children = context->child_tools) {
      auto relayed = co_await children->list();
      for (auto& entry : relayed) tools.push_back(std::move(entry));
    }
    co_return write_result(std::move(id), json::object{{"tools", std::move(tools)}});
  }
  co_return co_await tools_call(std::move(context), std::move(id), std::move(params),
                                std::move(repeated_keys));
}

}  // namespace rovedizi::mcp::protocol

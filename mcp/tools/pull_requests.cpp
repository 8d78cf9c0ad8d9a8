#include "mcp/tools/pull_requests.h"

#include <array>

#include <boost/json/object.hpp>

#include "mcp/engine/lookups.h"
#include "mcp/tools/tool_steps.h"

namespace rovedizi::mcp::tools {
namespace json = boost::json;
using engine::text_of;
using engine::ToolError;

namespace {

constexpr std::array<std::string_view, 4> kSources = {"manual", "created", "agent", "dismissed"};

std::string missing(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

std::expected<json::object, std::string> read_link(const json::value& value) {
  if (!value.is_object())
    return std::unexpected(std::string("invalid type, expected struct SessionPullRequest"));
  const auto& link = value.as_object();
  for (const auto* field : {"sessionId", "url", "source"}) {
    const auto* found = link.if_contains(field);
    if (!found) return std::unexpected(missing(field));
    if (!found->is_string())
      return std::unexpected("invalid type for `" + std::string(field) + "`, expected a string");
  }
  const auto source = text_of(link, "source").value_or("");
  if (std::ranges::find(kSources, source) == kSources.end())
    return std::unexpected("unknown variant `" + source +
                           "`, expected one of `manual`, `created`, `agent`, `dismissed`");
  const auto* linked = link.if_contains("linkedAtMs");
  if (!linked) return std::unexpected(missing("linkedAtMs"));
  if (!linked->is_int64() && !linked->is_uint64())
    return std::unexpected(std::string("invalid type for `linkedAtMs`, expected i64"));
  json::value state;
  json::value title;
  if (const auto* summary = link.if_contains("summary"); summary && !summary->is_null()) {
    if (!summary->is_object())
      return std::unexpected(std::string("invalid type, expected struct ChangeRequestSummary"));
    const auto word = text_of(summary->as_object(), "state");
    if (!word || (*word != "open" && *word != "closed" && *word != "merged"))
      return std::unexpected(std::string("unknown or missing `state` of a pull request summary"));
    state = json::string(*word);
    if (auto text = text_of(summary->as_object(), "title")) title = json::string(*text);
  }
  json::object out;
  out["url"] = text_of(link, "url").value_or("");
  out["source"] = source;
  out["state"] = std::move(state);
  out["title"] = std::move(title);
  out["sessionId"] = text_of(link, "sessionId").value_or("");
  return out;
}

}  // namespace

std::expected<json::array, std::string> collect_pull_requests(const json::value& state,
                                                              std::string_view chat_id) {
  if (!state.is_object())
    return std::unexpected(std::string("invalid type, expected struct SidebarPreferencesState"));
  const auto& object = state.as_object();
  for (const auto* field : {"synced", "initialized"}) {
    const auto* found = object.if_contains(field);
    if (!found) return std::unexpected(missing(field));
    if (!found->is_bool())
      return std::unexpected("invalid type for `" + std::string(field) + "`, expected a boolean");
  }
  json::array out;
  const auto* links = object.if_contains("pullRequests");
  if (!links || links->is_null()) return out;
  if (!links->is_array())
    return std::unexpected(std::string("invalid type for `pullRequests`, expected a sequence"));
  for (const auto& value : links->as_array()) {
    auto link = read_link(value);
    if (!link) return std::unexpected(link.error());
    if (link->at("sessionId").as_string() != chat_id || link->at("source") == "dismissed") continue;
    link->erase("sessionId");
    out.push_back(std::move(*link));
  }
  return out;
}

ToolReply list_pull_requests_tool(std::shared_ptr<McpContext> context) {
  if (!context->chat_id)
    co_return std::unexpected(
        ToolError("this tool works only for an agent Rovedizi launched in a chat"));
  std::string method = "WatchSidebarPreferences";
  json::value params = json::object();
  TRY_STEP(state, engine::await_first_snapshot(*context->link, method, params));
  auto links = collect_pull_requests(*state, *context->chat_id);
  if (!links) co_return std::unexpected(ToolError(links.error()));
  co_return json::object{{"pullRequests", std::move(*links)}};
}

ToolReply change_pull_request_tool(std::shared_ptr<McpContext> context, json::value arguments,
                                   bool link) {
  if (!context->chat_id)
    co_return std::unexpected(
        ToolError("this tool works only for an agent Rovedizi launched in a chat"));
  const auto* url = arguments.is_object() ? arguments.as_object().if_contains("url") : nullptr;
  if (!url || !url->is_string()) co_return std::unexpected(ToolError("url is required"));
  const std::string given(url->as_string());
  json::object params;
  params["op"] = link ? "linkChatPullRequest" : "unlinkChatPullRequest";
  params["chatId"] = *context->chat_id;
  params["url"] = given;
  if (link) params["byAgent"] = true;
  std::string method = "Mutate";
  json::value value = std::move(params);
  TRY_STEP(done, context->link->call(method, value));
  co_return json::object{{"url", given}};
}

}  // namespace rovedizi::mcp::tools

/*
 * Reads a chat's pull request links out of the sidebar preferences and links or unlinks one
 * through the engine link. The listing tool takes one snapshot of the preferences and hands it to
 * the collector, which checks the links of other chats too but keeps only those of this chat. The
 * readers answer with a JsonError for the first fault they meet, and the listing tool wraps it in
 * a ToolError for the agent. Both tools take the chat from the context and refuse to run when it
 * has none.
 */
#include "mcp/tools/pull_requests.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include <boost/json/object.hpp>

#include "mcp/engine/lookups.h"
#include "mcp/tools/tool_steps.h"
#include "util/json_fields.h"

namespace rovedizi::mcp::tools {
namespace json = boost::json;
using engine::text_of;
using engine::ToolError;

namespace {

namespace fields = util::json_fields;
using util::JsonError;
using Check = std::optional<JsonError>;

// A dismissed link is valid input, so the word belongs here; collect_pull_requests drops such
// links later.
constexpr std::array<std::string_view, 4> kSources = {"manual", "created", "agent", "dismissed"};
constexpr std::array<std::string_view, 3> kSummaryStates = {"open", "closed", "merged"};

// An optional array member (empty when absent), each element an object checked by `each`.
template <class Each>
Check records(const json::object& object, std::string_view key, std::string_view record,
              Each each) {
  // An absent key passes, but a null one is not an array and fails as an invalid type. Elements
  // are checked in order, and the first bad one ends the walk.
  const auto* found = object.if_contains(key);
  if (!found) return std::nullopt;
  if (!found->is_array()) return util::invalid_type(*found, "a sequence");
  for (const auto& element : found->as_array()) {
    auto item = fields::as_object(element, record);
    if (!item) return item.error();
    if (auto error = each(**item)) return error;
  }
  return std::nullopt;
}

// The list is built before the call, so each check in it has already run; the order decides only
// which error is reported. With a bad name and a bad collapsed in one section, the name's error
// wins.
Check first_of(std::initializer_list<Check> checks) {
  for (const auto& check : checks) {
    if (check) return check;
  }
  return std::nullopt;
}

// Drops the value that was read and keeps only the error, so readers with different result types
// can stand in one first_of list.
template <class T>
Check fails(const std::expected<T, JsonError>& read) {
  return read ? Check() : Check(read.error());
}

// A value as_u64 cannot read is a type error, one above `most` a value error. With UINT32_MAX as
// the limit, 4294967295 passes and 4294967296 is refused; for revision the limit is the type's own
// maximum, so only the type can fail.
Check unsigned_or(const json::object& object, std::string_view key, std::uint64_t most,
                  std::string_view expected) {
  const auto* found = object.if_contains(key);
  if (!found) return std::nullopt;
  const auto value = fields::as_u64(*found);
  if (!value) return util::invalid_type(*found, expected);
  if (*value > most) return util::invalid_value(*found, expected);
  return std::nullopt;
}

// The members a chat's links do not need must still be well formed for the state to count.
Check check_other_members(const json::object& state) {
  auto section = [](const json::object& item) {
    return first_of({fails(fields::req_string_view(item, "id")),
                     fails(fields::req_string_view(item, "name")),
                     fails(fields::bool_or(item, "collapsed", false)),
                     fails(fields::string_list(item, "session_ids", false))});
  };
  auto snooze = [](const json::object& item) {
    return first_of({fails(fields::req_string_view(item, "sessionId")),
                     fails(fields::req_i64(item, "untilMs"))});
  };
  auto settle_session = [](const json::object& item) {
    return first_of({fails(fields::req_string_view(item, "sessionId")),
                     fails(fields::req_bool(item, "onMerge"))});
  };
  auto resume_session = [](const json::object& item) {
    return first_of(
        {fails(fields::req_string_view(item, "sessionId")), fails(fields::req_bool(item, "on"))});
  };
  if (auto error = first_of({unsigned_or(state, "revision", UINT64_MAX, "u64"),
                             fails(fields::string_list(state, "pinnedSessionIds", false)),
                             records(state, "sections", "struct SidebarSection", section),
                             records(state, "snoozes", "struct SidebarSnooze", snooze)}))
    return error;
  if (const auto* settle = state.if_contains("settle")) {
    auto object = fields::as_object(*settle, "struct SettlePreferences");
    if (!object) return object.error();
    if (auto error =
            first_of({fails(fields::bool_or(**object, "onMerge", true)),
                      unsigned_or(**object, "idleDays", UINT32_MAX, "u32"),
                      records(**object, "sessions", "struct SessionSettle", settle_session)}))
      return error;
  }
  if (const auto* resume = state.if_contains("limitResume")) {
    auto object = fields::as_object(*resume, "struct LimitResumePreferences");
    if (!object) return object.error();
    if (auto error =
            first_of({fails(fields::bool_or(**object, "on", true)),
                      records(**object, "sessions", "struct SessionLimitResume", resume_session)}))
      return error;
  }
  return std::nullopt;
}

// Checks one link and flattens it: the summary's state and title move up beside url and source.
// sessionId stays in the result because the caller still has to filter by it.
std::expected<json::object, JsonError> read_link(const json::value& value) {
  if (!value.is_object())
    return std::unexpected(util::invalid_type(value, "struct SessionPullRequest"));
  const auto& link = value.as_object();
  for (const auto* field : {"sessionId", "url", "source"}) {
    const auto* found = link.if_contains(field);
    if (!found) return std::unexpected(util::missing_field(field));
    if (!found->is_string()) return std::unexpected(util::invalid_type(*found, "a string"));
  }
  const auto source = text_of(link, "source").value_or("");
  if (std::ranges::find(kSources, source) == kSources.end())
    return std::unexpected(util::unknown_variant(source, kSources));
  const auto* linked = link.if_contains("linkedAtMs");
  if (!linked) return std::unexpected(util::missing_field("linkedAtMs"));
  if (!fields::as_i64(*linked)) return std::unexpected(util::invalid_type(*linked, "i64"));
  // Both start as JSON null and stay so when the link has no summary or a null one, so the output
  // has the two keys either way.
  json::value state;
  json::value title;
  if (const auto* summary = link.if_contains("summary"); summary && !summary->is_null()) {
    if (!summary->is_object())
      return std::unexpected(util::invalid_type(*summary, "struct ChangeRequestSummary"));
    // Once a summary is there, its state is mandatory and must be a known word, while a title that
    // text_of does not find just stays null.
    const auto* given = summary->as_object().if_contains("state");
    if (!given) return std::unexpected(util::missing_field("state"));
    if (!given->is_string()) return std::unexpected(util::invalid_type(*given, "string or map"));
    const auto word = text_of(summary->as_object(), "state");
    if (std::ranges::find(kSummaryStates, *word) == kSummaryStates.end())
      return std::unexpected(util::unknown_variant(*word, kSummaryStates));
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

// One malformed link fails the whole call, even when it belongs to another chat, because each link
// is read before it is filtered. A state without pullRequests gives an empty array, once the other
// members have passed.
std::expected<json::array, JsonError> collect_pull_requests(const json::value& state,
                                                            std::string_view chat_id) {
  if (!state.is_object())
    return std::unexpected(util::invalid_type(state, "struct SidebarPreferencesState"));
  const auto& object = state.as_object();
  for (const auto* field : {"synced", "initialized"}) {
    const auto* found = object.if_contains(field);
    if (!found) return std::unexpected(util::missing_field(field));
    if (!found->is_bool()) return std::unexpected(util::invalid_type(*found, "a boolean"));
  }
  if (auto error = check_other_members(object)) return std::unexpected(std::move(*error));
  json::array out;
  const auto* links = object.if_contains("pullRequests");
  if (!links) return out;
  if (!links->is_array()) return std::unexpected(util::invalid_type(*links, "a sequence"));
  for (const auto& value : links->as_array()) {
    auto link = read_link(value);
    if (!link) return std::unexpected(link.error());
    if (link->at("sessionId").as_string() != chat_id || link->at("source") == "dismissed") continue;
    // The id has served the filter and is equal in all links that remain, so it is taken out
    // before the link is handed on.
    link->erase("sessionId");
    out.push_back(std::move(*link));
  }
  return out;
}

// A coroutine: the shared pointer is taken by value, so its frame keeps the context alive over any
// suspension.
ToolReply list_pull_requests_tool(std::shared_ptr<McpContext> context) {
  if (!context->chat_id)
    co_return std::unexpected(
        ToolError("this tool works only for an agent Rovedizi launched in a chat"));
  std::string method = "WatchSidebarPreferences";
  json::value params = json::object();
  TRY_STEP(state, engine::await_first_snapshot(*context->link, method, params));
  auto links = collect_pull_requests(*state, *context->chat_id);
  if (!links) co_return std::unexpected(ToolError(std::move(links.error())));
  co_return json::object{{"pullRequests", std::move(*links)}};
}

// Both directions share this body and differ in the op name and the byAgent mark. The chat id
// comes from the context, so the arguments choose only the url.
ToolReply change_pull_request_tool(std::shared_ptr<McpContext> context, json::value arguments,
                                   bool link) {
  if (!context->chat_id)
    co_return std::unexpected(
        ToolError("this tool works only for an agent Rovedizi launched in a chat"));
  // Arguments that are no object, a missing url and a url of another type all end in the same
  // message. An empty string passes this check.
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

/*
 * Turns an agent's automation tools into engine calls and shapes the replies. call_automation_tool
 * picks a branch by tool name. Where an automation has to be named, the branch fetches the
 * listing, lets resolve_automation find the entry and sends on that entry's full id.
 * automation_call is the common way to the engine and, unless told otherwise, directs the call to
 * the device named in the arguments. Creating and updating only propose a change, which then waits
 * for approval.
 */
#include "mcp/tools/automations.h"

#include <algorithm>

#include <boost/json/array.hpp>

#include "mcp/engine/lookups.h"
#include "mcp/tools/tool_steps.h"
#include "util/ascii.h"
#include "util/json_fields.h"
#include "util/utf8.h"

namespace rovedizi::mcp::tools {
namespace json = boost::json;
using engine::quote_text;
using engine::text_of;
using engine::ToolError;
using Reply = std::expected<json::value, ToolError>;

namespace {

using util::json_fields::member;
using util::json_fields::member_or_null;
using util::json_fields::string_if_present;

// A listing entry keeps the automation's definition under "automation", beside its run state. A
// missing definition, a missing key and a value that is not a string all read as empty text.
std::string definition_text(const json::object& entry, std::string_view key) {
  const auto definition = member_or_null(entry, "automation");
  const auto value = member_or_null(definition, key);
  return value.is_string() ? std::string(value.as_string()) : std::string();
}

// The params with "targetDeviceId" last when the `device` argument names another device.
engine::Lookup<json::object> with_target_device(std::shared_ptr<McpContext> context,
                                                json::object params, json::value arguments) {
  auto device = string_if_present(arguments, "device");
  // Without a `device` argument the params go out untouched and neither device lookup is made.
  if (!device) co_return params;
  TRY_STEP(id, engine::resolve_device(*context->link, device));
  TRY_STEP(local, engine::fetch_local_device_id(*context->link));
  // Naming the local device gives the same params as naming none.
  if (*id != *local) params["targetDeviceId"] = *id;
  co_return params;
}

// One automation method call, to the device the arguments name when `forward` is set.
engine::Lookup<json::value> automation_call(std::shared_ptr<McpContext> context, std::string method,
                                            json::object params, json::value arguments,
                                            bool forward = true) {
  // With `forward` off, a `device` argument is not looked at and the params go out as they came.
  if (forward) {
    TRY_STEP(targeted, with_target_device(context, std::move(params), arguments));
    params = std::move(*targeted);
  }
  json::value value = std::move(params);
  TRY_STEP(reply, context->link->call(method, value));
  co_return std::move(*reply);
}

// The listing, then the entry the `automation` argument names.
engine::Lookup<json::object> listed_automation(std::shared_ptr<McpContext> context,
                                               json::value arguments) {
  // The listing comes from the device the arguments name, so a name or id prefix is matched among
  // that device's automations. Callers pass the same arguments to their next call, which then
  // reaches the same device.
  TRY_STEP(listing, automation_call(context, "ListAutomations", json::object(), arguments));
  const auto query = string_if_present(arguments, "automation");
  // Checked after the fetch, so when the engine call fails too, its error is the one reported.
  if (!query) co_return std::unexpected(ToolError("automation is required"));
  auto entry = resolve_automation(*listing, *query);
  if (!entry) co_return std::unexpected(ToolError(util::KeptError(std::move(entry.error()))));
  co_return std::move(*entry);
}

// Nothing has changed in the automation at this point. The status is a fixed text and not read
// from the reply; an id or proposal missing from the reply becomes null.
json::value proposal_reply(const json::value& reply) {
  json::object out;
  out["pendingChangeId"] = member_or_null(reply, "id");
  out["status"] = "waiting for the user's approval in Rovedizi";
  out["automation"] = member_or_null(reply, "proposed");
  return out;
}

}  // namespace

std::string to_string(const AutomationMatchError& error) {
  switch (error.which) {
    case AutomationMatchError::Case::SeveralMatch:
      return quote_text(error.query) + " matches several automations; use an id";
    case AutomationMatchError::Case::NoMatch:
      break;
  }
  return "no automation matches " + quote_text(error.query) + " (see list_automations)";
}

// Looks for an exact id first, then for id prefixes and whole names. With the ids "ab" and "abc",
// the query "ab" finds the first at once, where prefixes alone would find two. With "abc" and
// "abd" it matches both and fails as ambiguous. Names ignore ASCII case, ids do not.
std::expected<json::object, AutomationMatchError> resolve_automation(const json::value& listing,
                                                                     std::string_view query) {
  const std::string wanted(util::trim(query));
  const auto entries = member_or_null(listing, "automations");
  std::vector<const json::object*> matches;
  if (entries.is_array()) {
    // `entries` is a copy that serves the type check. The pointers collected below lead into the
    // listing itself, which the caller keeps alive during the call.
    const auto& list = listing.as_object().at("automations").as_array();
    for (const auto& value : list) {
      if (value.is_object() && definition_text(value.as_object(), "id") == wanted)
        return value.as_object();
    }
    for (const auto& value : list) {
      if (!value.is_object()) continue;
      const auto& entry = value.as_object();
      const auto name = member_or_null(member_or_null(entry, "automation"), "name");
      // One condition for both tests, so an entry that matches by id and by name is counted once
      // and does not become ambiguous with itself.
      if (definition_text(entry, "id").starts_with(wanted) ||
          (name.is_string() && util::ascii_iequals(name.as_string(), wanted)))
        matches.push_back(&entry);
    }
  }
  // Returns a copy, so the result does not depend on the listing.
  if (matches.size() == 1) return *matches.front();
  if (matches.size() > 1)
    return std::unexpected(AutomationMatchError{AutomationMatchError::Case::SeveralMatch, wanted});
  return std::unexpected(AutomationMatchError{AutomationMatchError::Case::NoMatch, wanted});
}

// Gathers values from two levels, the definition and the run state around it. Each key is written
// even when its source is missing, as null, so every summary has the same keys.
json::object summarize_automation(const json::object& entry) {
  const auto definition = member_or_null(entry, "automation");
  json::object out;
  out["id"] = member_or_null(definition, "id");
  out["name"] = member_or_null(definition, "name");
  out["enabled"] = member_or_null(definition, "enabled");
  out["projectId"] = member_or_null(definition, "projectId");
  out["project"] = member_or_null(entry, "projectName");
  out["triggers"] = member_or_null(definition, "triggers");
  out["harness"] = member_or_null(member_or_null(definition, "action"), "harness");
  out["nextRunAt"] = member_or_null(entry, "nextRunAt");
  const auto last = member_or_null(entry, "lastRun");
  // A last run that is missing or not an object becomes a single null, not an object full of
  // nulls.
  if (last.is_object()) {
    json::object run;
    for (const auto* key : {"status", "outcome", "summary", "skipReason", "createdAt"})
      run[key] = member_or_null(last, key);
    out["lastRun"] = std::move(run);
  } else {
    out["lastRun"] = nullptr;
  }
  out["error"] = member_or_null(entry, "error");
  out["running"] = member_or_null(entry, "running");
  out["queued"] = member_or_null(entry, "queued");
  return out;
}

// The parameters are taken by value so that the coroutine's frame owns them across its
// suspensions.
ToolReply call_automation_tool(std::shared_ptr<McpContext> context, std::string name,
                               json::value arguments) {
  // Null outside a chat. Proposals go out with that null, while the tools for reporting a result
  // and rescheduling refuse to run without a chat.
  const json::value chat =
      context->chat_id ? json::value(json::string(*context->chat_id)) : json::value();
  if (name == "list_automations") {
    TRY_STEP(listing, automation_call(context, "ListAutomations", json::object(), arguments));
    json::array summaries;
    const auto entries = member_or_null(*listing, "automations");
    if (entries.is_array()) {
      // One summary per entry, in listing order: an entry that is not an object sums up to nulls.
      static const json::object kNoEntry;
      for (const auto& entry : entries.as_array())
        summaries.push_back(summarize_automation(entry.is_object() ? entry.as_object() : kNoEntry));
    }
    const auto pending = member_or_null(*listing, "pending");
    json::object out;
    out["automations"] = std::move(summaries);
    // Only the number of pending changes is given, 0 when the engine sends no array.
    out["pendingApproval"] = pending.is_array() ? pending.as_array().size() : 0;
    co_return out;
  }
  if (name == "get_automation") {
    TRY_STEP(entry, listed_automation(context, arguments));
    json::value memory;
    // Compares with the JSON boolean, so a missing flag, 1 or "true" all leave the memory unread
    // and null.
    if (member_or_null(member_or_null(*entry, "automation"), "memory") == json::value(true)) {
      json::object params{{"id", definition_text(*entry, "id")}};
      // A device that cannot be resolved ends the tool here, unlike a failed read of the memory
      // below.
      TRY_STEP(targeted, with_target_device(context, std::move(params), arguments));
      std::string method = "GetAutomationMemory";
      json::value value = std::move(*targeted);
      // Memory that cannot be read (switched off, say) reads as none.
      auto read = co_await context->link->call(method, value);
      if (read) memory = member_or_null(*read, "content");
    }
    json::object out;
    out["automation"] = member_or_null(*entry, "automation");
    out["state"] = summarize_automation(*entry);
    out["memory"] = std::move(memory);
    co_return out;
  }
  if (name == "list_automation_runs") {
    TRY_STEP(entry, listed_automation(context, arguments));
    std::uint64_t limit = 20;
    // The limit is 20 by default and at most 100: 500 goes out as 100, 0 as 0. A value such as -1,
    // 2.5 or "5" is not an error and leaves the default in place. Two checks are needed because
    // JSON integers are held as signed or unsigned.
    if (const auto* given = member(arguments, "limit")) {
      if (given->is_uint64()) limit = std::min<std::uint64_t>(given->as_uint64(), 100);
      if (given->is_int64() && given->as_int64() >= 0)
        limit = std::min<std::uint64_t>(static_cast<std::uint64_t>(given->as_int64()), 100);
    }
    json::object params{{"id", definition_text(*entry, "id")}, {"limit", limit}};
    // Passed on as given, whatever its type; without the argument the key stays out of the params.
    if (const auto* status = member(arguments, "status")) params["status"] = *status;
    co_return co_await automation_call(context, "ListAutomationRuns", std::move(params), arguments);
  }
  if (name == "run_automation") {
    TRY_STEP(entry, listed_automation(context, arguments));
    // `source` is a fixed label, so the arguments cannot change it; a missing `text` goes out as
    // null.
    json::object params{{"id", definition_text(*entry, "id")},
                        {"text", member_or_null(arguments, "text")},
                        {"source", "an agent"}};
    co_return co_await automation_call(context, "RunAutomation", std::move(params), arguments);
  }
  if (name == "create_automation" || name == "update_automation") {
    json::object params{{"chatId", chat}, {"note", member_or_null(arguments, "note")}};
    if (name == "create_automation") {
      const auto* automation = member(arguments, "automation");
      if (!automation) co_return std::unexpected(ToolError("automation is required"));
      if (!automation->is_object())
        co_return std::unexpected(ToolError("automation must be an object"));
      params["automation"] = *automation;
    } else {
      TRY_STEP(entry, listed_automation(context, arguments));
      // Replaces what the agent typed, perhaps a name or part of an id, with the full id.
      params["automationId"] = definition_text(*entry, "id");
      const auto* patch = member(arguments, "patch");
      if (!patch) co_return std::unexpected(ToolError("patch is required"));
      params["patch"] = *patch;
    }
    // Both tools end in this one engine method. The keys tell them apart: `automation` for a new
    // one, `automationId` with `patch` for a change.
    TRY_STEP(reply,
             automation_call(context, "ProposeAutomationChange", std::move(params), arguments));
    co_return proposal_reply(*reply);
  }
  if (name == "update_automation_memory") {
    const auto content = string_if_present(arguments, "content");
    if (!content) co_return std::unexpected(ToolError("content is required"));
    json::object params{{"content", *content}};
    // A named automation comes before the chat. Without a name the chat's id goes out instead, and
    // with neither the call is refused.
    if (string_if_present(arguments, "automation")) {
      TRY_STEP(listing, automation_call(context, "ListAutomations", json::object(), arguments));
      auto entry = resolve_automation(*listing, *string_if_present(arguments, "automation"));
      if (!entry) co_return std::unexpected(ToolError(util::KeptError(std::move(entry.error()))));
      params["id"] = definition_text(*entry, "id");
    } else if (context->chat_id) {
      params["chatId"] = *context->chat_id;
    } else {
      co_return std::unexpected(ToolError("name the automation"));
    }
    TRY_STEP(saved,
             automation_call(context, "SetAutomationMemory", std::move(params), arguments, false));
    co_return json::object{{"saved", true}};
  }
  if (name == "report_result") {
    // Checked before anything is sent, so outside a chat the engine is not called at all.
    if (!context->chat_id)
      co_return std::unexpected(ToolError("report_result is only for automation runs"));
    const auto summary = string_if_present(arguments, "summary");
    // A missing summary goes out as empty text, a missing status as null.
    json::object params{{"chatId", chat},
                        {"status", member_or_null(arguments, "status")},
                        {"summary", summary.value_or("")}};
    TRY_STEP(reply, automation_call(context, "ReportAutomationResult", std::move(params), arguments,
                                    false));
    co_return json::object{{"recorded", true}, {"outcome", member_or_null(*reply, "outcome")}};
  }
  if (name == "reschedule_automation") {
    if (!context->chat_id)
      co_return std::unexpected(ToolError("only an automation run can reschedule its automation"));
    const auto at = string_if_present(arguments, "at");
    if (!at) co_return std::unexpected(ToolError("at is required"));
    // The time is passed on as text and not parsed here.
    json::object params{{"chatId", chat}, {"at", *at}};
    TRY_STEP(reply,
             automation_call(context, "RescheduleAutomation", std::move(params), arguments, false));
    co_return json::object{{"rescheduled", true}, {"notes", member_or_null(*reply, "notes")}};
  }
  // Each branch above ends in a co_return, so only a name that matched none of them gets here.
  co_return std::unexpected(ToolError("unknown tool " + name));
}

}  // namespace rovedizi::mcp::tools

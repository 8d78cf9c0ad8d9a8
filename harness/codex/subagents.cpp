#include "harness/codex/subagents.h"

#include <array>

#include <spdlog/spdlog.h>

#include "harness/codex/items.h"
#include "harness/codex/read.h"
#include "proto/status.h"
#include "util/utf8.h"

namespace rovedizi::harness::codex {

namespace json = boost::json;

AgentEvent subagent_event(std::string parent_tool_use_id, AgentEvent inner) {
  return AgentEvent{event::Subagent{std::move(parent_tool_use_id),
                                    std::make_shared<const AgentEvent>(std::move(inner))}};
}

std::optional<std::string> notification_thread_id(std::string_view method,
                                                  const json::value& params) {
  const auto& p = object_of(params);
  std::string id = method == "thread/started" ? text(object_of(field(p, "thread")), "id")
                                              : text(p, {"threadId", "thread_id"});
  if (id.empty()) return std::nullopt;
  return id;
}

Route route_notification(std::string_view method) {
  static constexpr std::array<std::string_view, 12> kChild = {"error",
                                                              "turn/started",
                                                              "turn/completed",
                                                              "turn/failed",
                                                              "turn/aborted",
                                                              "item/started",
                                                              "item/completed",
                                                              "item/agentMessage/delta",
                                                              "item/reasoning/textDelta",
                                                              "item/reasoning/summaryTextDelta",
                                                              "item/reasoning/summaryPartAdded",
                                                              "thread/closed"};
  static constexpr std::array<std::string_view, 15> kDropped = {"thread/started",
                                                                "thread/status/changed",
                                                                "thread/name/updated",
                                                                "thread/settings/updated",
                                                                "thread/archived",
                                                                "thread/unarchived",
                                                                "thread/compacted",
                                                                "thread/tokenUsage/updated",
                                                                "turn/plan/updated",
                                                                "turn/diff/updated",
                                                                "item/plan/delta",
                                                                "item/commandExecution/outputDelta",
                                                                "item/fileChange/outputDelta",
                                                                "item/fileChange/patchUpdated",
                                                                "rawResponseItem/completed"};
  for (auto m : kChild) {
    if (m == method) return Route::ChildEvents;
  }
  for (auto m : kDropped) {
    if (m == method) return Route::Dropped;
  }
  return Route::Own;
}

namespace {

bool is_user_message(std::string_view type) {
  return type == "userMessage" || type == "user_message";
}
bool is_agent_message(std::string_view type) {
  return type == "agentMessage" || type == "agent_message";
}

std::string user_text(const json::object& item) {
  auto direct = text(item, "text");
  if (!util::is_blank(direct)) return direct;
  std::string joined;
  bool first = true;
  for (const auto& part : array_of(field(item, "content"))) {
    const auto* s = field(object_of(part), "text").if_string();
    if (!s) continue;
    if (!first) joined += "\n\n";
    joined += *s;
    first = false;
  }
  if (util::is_blank(joined)) return {};
  return joined;
}

}  // namespace

std::vector<AgentEvent> SubagentTracker::finish(Child& child, const std::string& id,
                                                std::string_view method,
                                                const json::value& params) {
  child.finished = true;
  child.streamed.clear();
  auto last = std::move(child.last_error);
  child.last_error.reset();
  auto stored = last;
  auto failure = turn_failure(params, stored, json::value{});
  std::vector<AgentEvent> out;
  if (failure) {
    out.push_back(done_event(DoneStatus::Errored, failure, id));
    return out;
  }
  if (method == "turn/failed") {
    out.push_back(done_event(DoneStatus::Errored, last, id));
    return out;
  }
  const auto& status = at_pointer(params, "/turn/status");
  bool interrupted =
      method == "turn/aborted" || (status.is_string() && status.get_string() == "interrupted");
  if (last) out.push_back(error_event(*last));
  out.push_back(
      done_event(interrupted ? DoneStatus::Interrupted : DoneStatus::Completed, std::nullopt, id));
  return out;
}

std::vector<AgentEvent> SubagentTracker::child_events(Child& child, const std::string& id,
                                                      std::string_view method,
                                                      const json::value& params) {
  const auto& p = object_of(params);
  if (method == "turn/started") {
    auto turn = turn_id_of(params);
    if (child.finished && (turn.empty() || !child.finished_turns.contains(turn))) {
      child.finished = false;
      return {AgentEvent{event::Steered{}}};
    }
    return {};
  }
  if (method == "item/started" || method == "item/completed") {
    bool completed = method == "item/completed";
    const auto& item = field(p, "item");
    const auto& o = object_of(item);
    auto item_id = text(o, "id");
    if (completed && !item_id.empty() && !child.completed_items.remember(item_id)) return {};
    auto type = text(o, "type");
    if (is_user_message(type)) {
      if (!completed) return {};
      auto message = user_text(o);
      if (message.empty()) return {};
      child.finished = false;
      return {AgentEvent{event::UserMessage{std::move(message)}}};
    }
    if (child.finished) return {};
    if (is_agent_message(type)) {
      if (!completed) return {};
      std::vector<AgentEvent> out;
      auto message = text(o, "text");
      if (!child.streamed.contains(item_id) && !message.empty()) {
        out.push_back(text_event(std::move(message)));
      }
      out.push_back(text_event("\n\n"));
      return out;
    }
    return item_to_tool_call(completed, item);
  }
  if (child.finished) return {};
  if (method == "item/agentMessage/delta")
    return text_delta_events(child, text(p, {"itemId", "item_id"}), delta_text(params));
  if (is_reasoning_notification(method)) return reasoning_deltas(child.reasoning, method, params);
  if (method == "error") {
    auto notice = error_notification(params, json::value{});
    if (notice.will_retry) {
      spdlog::debug("codex: subagent retrying: {}", notice.message);
    } else {
      child.last_error = std::move(notice.message);
    }
    return {};
  }
  if (method == "turn/completed" || method == "turn/failed" || method == "turn/aborted") {
    if (!child.finished_turns.remember(turn_id_of(params))) return {};
    return finish(child, id, method, params);
  }
  if (method == "thread/closed") return finish(child, id, method, params);
  return {};
}

std::vector<AgentEvent> SubagentTracker::deliver(const std::string& child,
                                                 std::vector<AgentEvent> events) {
  if (child == thread_id_ || events.empty()) return {};
  if (auto bound = bindings_.find(child); bound != bindings_.end()) {
    std::vector<AgentEvent> out;
    for (auto& e : events) out.push_back(subagent_event(bound->second, std::move(e)));
    return out;
  }
  auto& backlog = backlog_[child];
  for (auto& e : events) {
    std::size_t size = e.to_json().size();
    if (backlog_total_ + size <= kBacklogBudget) {
      backlog.events.push_back(std::move(e));
      backlog.bytes += size;
      backlog_total_ += size;
    } else if (!backlog_warned_) {
      backlog_warned_ = true;
      spdlog::warn("codex: Codex unbound child backlog full; dropping excess events");
    }
  }
  return {};
}

std::vector<AgentEvent> SubagentTracker::text_delta_events(Child& child, const std::string& item_id,
                                                           std::optional<std::string> delta) {
  if (child.finished) return {};
  if (!item_id.empty() && child.completed_items.contains(item_id)) return {};
  child.streamed.insert(item_id);
  if (delta) return {text_event(std::move(*delta))};
  return {};
}

std::vector<AgentEvent> SubagentTracker::child_text_delta(const std::string& child,
                                                          const std::string& item_id,
                                                          std::optional<std::string> delta) {
  auto& state = children_[child];
  return deliver(child, text_delta_events(state, item_id, std::move(delta)));
}

std::vector<AgentEvent> SubagentTracker::normalize_notification(const std::string& child,
                                                                std::string_view method,
                                                                const json::value& params) {
  auto& state = children_[child];
  return deliver(child, child_events(state, child, method, params));
}

std::vector<AgentEvent> SubagentTracker::track_subagent(bool completed, const json::value& item) {
  const auto& o = object_of(item);
  auto type = text(o, "type");
  std::string child;
  if (is_subagent_activity(type)) {
    auto path = text(o, "agentPath");
    if (path == "/root" || path == "/") return {};
    auto kind = text(o, "kind");
    if (kind != "started" && kind != "spawned") return {};
    child = text(o, "agentThreadId");
  } else if (is_spawn_agent(item)) {
    auto status = text(o, "status");
    const auto& receivers = array_of(field(o, {"receiverThreadIds", "receiver_thread_ids"}));
    if (status != "errored" && status != "failed" && receivers.size() == 1 &&
        receivers[0].is_string()) {
      child = std::string(receivers[0].get_string());
    }
  }
  if (!child.empty() && child == thread_id_) return {};

  std::vector<AgentEvent> out;
  auto item_id = text(o, "id");
  json::value mapped_item = item;
  if (!child.empty() && !item_id.empty()) {
    auto [bound, inserted] = bindings_.emplace(child, item_id);
    (void)inserted;
    if (auto pending = backlog_.find(child); pending != backlog_.end()) {
      backlog_total_ -= pending->second.bytes;
      for (auto& e : pending->second.events)
        out.push_back(subagent_event(bound->second, std::move(e)));
      backlog_.erase(pending);
    }
  }
  if (!child.empty()) {
    if (auto bound = bindings_.find(child); bound != bindings_.end() && mapped_item.is_object()) {
      mapped_item.as_object()["id"] = bound->second;
    }
  }
  for (auto& e : item_to_tool_call(completed, mapped_item)) {
    if (const auto* call = std::get_if<event::ToolCall>(&e.value)) {
      const auto& c = call->call.value;
      auto kind = text(c, "kind");
      auto name = kind == "mcp" ? text(c, "tool") : kind == "unknown" ? text(c, "name") : "";
      if (!name.empty() && proto::is_agent_tool_name(name)) {
        if (!agent_calls_.insert(call->id).second) continue;
      }
    } else if (const auto* result = std::get_if<event::ToolResult>(&e.value)) {
      if (agent_calls_.contains(result->id) && !agent_results_.insert(result->id).second) continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace rovedizi::harness::codex

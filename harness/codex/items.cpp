/*
 * Turns one codex item into the events the engine shows, keyed by the item's id. item_to_tool_call
 * reads id, status and type once and picks a branch by type; the tool branches make a call object
 * with a "kind" and wrap it through the small event functions at the top. Commands and MCP calls
 * send the call at the start and just the result at completion, while the other tool types repeat
 * the call together with the result. Type names are accepted in camelCase and snake_case. Types
 * with no branch give no events.
 */
#include "harness/codex/items.h"

#include "harness/codex/read.h"
#include "harness/output_tail.h"
#include "util/file_name.h"
#include "util/utf8.h"

namespace rovedizi::harness::codex {

namespace json = boost::json;

AgentEvent tool_call_event(std::string id, json::object call) {
  return AgentEvent{event::ToolCall{std::move(id), ToolCallJson{std::move(call)}}};
}

AgentEvent tool_result_event(std::string id, bool is_error, std::optional<std::string> output) {
  return AgentEvent{event::ToolResult{std::move(id), is_error, std::move(output), std::nullopt}};
}

AgentEvent text_event(std::string text) {
  return AgentEvent{event::TextDelta{std::move(text)}};
}

AgentEvent error_event(std::string message) {
  return AgentEvent{event::Error{std::move(message)}};
}

// The result slot is left empty; status, error and session come from the caller.
AgentEvent done_event(DoneStatus status, std::optional<std::string> error,
                      std::optional<std::string> session_id) {
  return AgentEvent{event::Done{status, std::nullopt, std::move(error), std::move(session_id)}};
}

// On completion the call is sent again with the same id ahead of its result, so a completion whose
// start was not seen still has a call to belong to.
std::vector<AgentEvent> tool_events(bool completed, const std::string& id, json::object call,
                                    bool is_error) {
  std::vector<AgentEvent> out;
  out.push_back(tool_call_event(id, std::move(call)));
  if (completed) out.push_back(tool_result_event(id, is_error));
  return out;
}

bool is_collab_call(std::string_view type) {
  return type == "collabAgentToolCall" || type == "collab_agent_tool_call";
}

bool is_subagent_activity(std::string_view type) {
  return type == "subAgentActivity" || type == "sub_agent_activity";
}

bool is_spawn_agent(const json::value& item) {
  const auto& o = object_of(item);
  if (!is_collab_call(text(o, "type"))) return false;
  auto tool = text(o, "tool");
  return tool == "spawnAgent" || tool == "spawn_agent";
}

std::string agent_display_name(std::string_view agent_path) {
  std::string_view last;
  std::size_t start = 0;
  // `<=` lets a last round run with start at the end of the path, and end + 1 then stops the loop.
  // "/root/reviewer/" yields "", "root", "reviewer" and "", and the empty segments do not replace
  // `last`.
  while (start <= agent_path.size()) {
    auto end = agent_path.find('/', start);
    if (end == std::string_view::npos) end = agent_path.size();
    auto segment = agent_path.substr(start, end - start);
    if (!segment.empty()) last = segment;
    start = end + 1;
  }
  if (last.empty()) return "Agent";
  return "Agent: " + std::string(last);
}

std::string change_kind(const json::value& kind) {
  std::string word;
  if (const auto* s = kind.if_string()) {
    word = std::string(*s);
  } else {
    word = text(object_of(kind), "type");
  }
  // An unknown or missing word counts as an update: "zap" gives "update".
  if (word == "add" || word == "delete" || word == "update") return word;
  return "update";
}

namespace {

json::object call_of(std::string_view kind) {
  json::object call;
  call["kind"] = kind;
  return call;
}

// A null pointer and a JSON null both leave the "input" key out.
json::object unknown_call(std::string_view name, const json::value* input) {
  auto call = call_of("unknown");
  call["name"] = name;
  if (input && !input->is_null()) call["input"] = *input;
  return call;
}

// A missing or non-integer code is not a failure here; command_events then relies on the status
// word.
bool nonzero_exit(const json::value& code) {
  if (const auto* i = code.if_int64()) return *i != 0;
  if (const auto* u = code.if_uint64()) return *u != 0;
  return false;
}

// The start event already carried the command line, so completion adds just a result under the
// same id. Empty output is left absent instead of sent as "".
std::vector<AgentEvent> command_events(bool completed, const std::string& id,
                                       const json::object& item, const std::string& status) {
  if (!completed) {
    auto call = call_of("exec");
    call["command"] = text(item, "command");
    return {tool_call_event(id, std::move(call))};
  }
  // A declined or interrupted command did not succeed, whatever its (absent) exit code says.
  bool is_error = nonzero_exit(field(item, {"exitCode", "exit_code"})) || status == "failed" ||
                  status == "declined" || status == "interrupted";
  auto output = text(item, {"aggregatedOutput", "aggregated_output"});
  std::optional<std::string> kept;
  if (!output.empty()) kept = output_tail(std::move(output));
  return {tool_result_event(id, is_error, std::move(kept))};
}

std::vector<AgentEvent> file_change_events(bool completed, const std::string& id,
                                           const json::object& item, const std::string& status) {
  std::vector<std::pair<std::string, std::string>> changes;
  for (const auto& change : array_of(field(item, "changes"))) {
    const auto& c = object_of(change);
    changes.emplace_back(text(c, "path"), change_kind(field(c, "kind")));
  }
  json::object call;
  // One change can name its path; none or several cannot, and become an applyPatch without one. A
  // single delete is also an applyPatch, but keeps its path.
  if (changes.size() == 1) {
    const auto& [path, kind] = changes.front();
    call = call_of(kind == "add" ? "writeFile" : kind == "delete" ? "applyPatch" : "editFile");
    call["path"] = path;
  } else {
    call = call_of("applyPatch");
  }
  bool is_error = status == "failed" || status == "declined" || status == "interrupted";
  return tool_events(completed, id, std::move(call), is_error);
}

std::vector<AgentEvent> image_events(bool completed, const std::string& id,
                                     const json::object& item, const std::string& status) {
  auto call = unknown_call("Generate image", nullptr);
  if (!completed) return {tool_call_event(id, std::move(call))};
  std::optional<std::string> failure;
  const auto& failed = field(item, "failure");
  auto saved = text(item, {"savedPath", "saved_path"});
  // A failure object decides first, then the status word, then a blank saved path, so a completion
  // that names no file is an error even with status "completed".
  if (!failed.is_null()) {
    auto type = text(object_of(failed), "type");
    failure = (type == "usage_limit_exceeded" || type == "usageLimitExceeded")
                  ? "Image generation usage limit exceeded"
                  : "Image generation failed";
  } else if (status == "cancelled" || status == "canceled" || status == "failed") {
    failure = "Image generation failed";
  } else if (util::is_blank(saved)) {
    failure = "Image generation completed without a saved file";
  }
  std::vector<AgentEvent> out;
  out.push_back(tool_call_event(id, std::move(call)));
  out.push_back(tool_result_event(id, failure.has_value()));
  if (failure) {
    out.push_back(error_event(*failure));
  } else {
    auto name = std::string(util::last_named_component(saved));
    // A path such as "/x/.." has no usable last name, and a name that is not valid UTF-8 cannot go
    // into JSON text. Both get a fixed name, while the path stays as received.
    if (name.empty() || !util::is_valid_utf8(name)) name = "generated.png";
    // The suffix keeps the image's id apart from the tool call's: "i" gives "i:image".
    out.push_back(AgentEvent{event::GeneratedImage{id + ":image", saved, name, ""}});
  }
  return out;
}

std::string collab_name(const json::value& item) {
  if (is_spawn_agent(item)) return "Agent";
  auto tool = text(object_of(item), "tool");
  if (tool == "wait") return "Wait for agents";
  if (tool == "sendInput" || tool == "send_input") return "Send agent message";
  if (tool == "closeAgent" || tool == "close_agent") return "Close agent";
  if (tool == "resumeAgent" || tool == "resume_agent") return "Resume agent";
  // An unlisted tool shows its own word, as in "Agent control: pause".
  return "Agent control: " + tool;
}

}  // namespace

std::vector<AgentEvent> item_to_tool_call(bool completed, const json::value& item) {
  const auto& o = object_of(item);
  auto id = text(o, "id");
  auto status = text(o, "status");
  auto type = text(o, "type");

  if (type == "commandExecution" || type == "command_execution") {
    return command_events(completed, id, o, status);
  }
  if (type == "mcpToolCall" || type == "mcp_tool_call") {
    if (completed) return {tool_result_event(id, status == "failed")};
    auto call = call_of("mcp");
    call["server"] = text(o, "server");
    call["tool"] = text(o, "tool");
    const auto& input = field(o, "arguments");
    if (!input.is_null()) call["input"] = input;
    return {tool_call_event(id, std::move(call))};
  }
  if (type == "fileChange" || type == "file_change") {
    return file_change_events(completed, id, o, status);
  }
  if (type == "webSearch" || type == "web_search") {
    auto call = call_of("webSearch");
    call["query"] = text(o, "query");
    return tool_events(completed, id, std::move(call), false);
  }
  if (type == "todoList" || type == "todo_list") {
    json::array items;
    for (const auto& entry : array_of(field(o, "items"))) {
      const auto& e = object_of(entry);
      json::object todo;
      todo["text"] = text(e, "text");
      // "completed" wins whenever the key is present, even when it holds false and "done" is true.
      const auto& done = e.contains("completed") ? field(e, "completed") : field(e, "done");
      todo["done"] = is_true(done);
      items.push_back(std::move(todo));
    }
    auto call = call_of("todo");
    call["items"] = std::move(items);
    return tool_events(completed, id, std::move(call), false);
  }
  if (type == "imageGeneration" || type == "image_generation") {
    return image_events(completed, id, o, status);
  }
  if (is_collab_call(type)) {
    bool is_error = status == "errored" || status == "failed";
    // The whole item goes along as input, so details that the display name leaves out stay
    // available.
    return tool_events(completed, id, unknown_call(collab_name(item), &item), is_error);
  }
  if (is_subagent_activity(type)) {
    auto kind = text(o, "kind");
    // Activity of another kind, or of none, gives no events, whether started or completed.
    if (kind != "started" && kind != "spawned") return {};
    auto name = agent_display_name(text(o, "agentPath"));
    return tool_events(completed, id, unknown_call(name, &item), false);
  }
  if (type == "error") return {error_event(text(o, "message"))};
  return {};
}

}  // namespace rovedizi::harness::codex

#include "harness/pi/normalize.h"

#include <boost/json.hpp>

namespace rovedizi::harness::pi {

namespace json = boost::json;

namespace {

std::string as_text(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : std::string();
}

std::uint64_t as_count(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return 0;
}

std::optional<std::uint64_t> as_unsigned(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

void set_optional_text(json::object& o, std::string_view key, const json::value& v) {
  if (v.is_string()) o[key] = v.get_string();
}

// The replaced and replacing texts of an "edit": its own oldText and newText, or, as Pi writes
// them now, those of its "edits" list joined by line feeds.
std::pair<std::optional<std::string>, std::optional<std::string>> edit_texts(
    const json::value& args) {
  std::optional<std::string> old_text, new_text;
  if (const auto& v = member_or_null(args, "oldText"); v.is_string())
    old_text = std::string(v.get_string());
  if (const auto& v = member_or_null(args, "newText"); v.is_string())
    new_text = std::string(v.get_string());
  const auto* edits = member_or_null(args, "edits").if_array();
  if (old_text || new_text || !edits || edits->empty()) return {old_text, new_text};
  std::string olds, news;
  for (const auto& e : *edits) {
    if (&e != &edits->front()) {
      olds += '\n';
      news += '\n';
    }
    olds += as_text(member_or_null(e, "oldText"));
    news += as_text(member_or_null(e, "newText"));
  }
  return {olds, news};
}

}  // namespace

void NormalizerState::reset_turn() {
  provider_error.reset();
  aborted = false;
  streamed_text.clear();
  streamed_thinking.clear();
}

std::string truncate_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\n… [truncated]";
  return out;
}

ToolCallJson tool_call_for(std::string_view name, const json::value& args) {
  json::object o;
  if (name == "bash") {
    o["kind"] = "exec";
    o["command"] = as_text(member_or_null(args, "command"));
  } else if (name == "read") {
    o["kind"] = "readFile";
    o["path"] = as_text(member_or_null(args, "path"));
  } else if (name == "write") {
    o["kind"] = "writeFile";
    o["path"] = as_text(member_or_null(args, "path"));
    set_optional_text(o, "content", member_or_null(args, "content"));
  } else if (name == "edit") {
    o["kind"] = "editFile";
    o["path"] = as_text(member_or_null(args, "path"));
    auto [old_text, new_text] = edit_texts(args);
    if (old_text) o["old_string"] = *old_text;
    if (new_text) o["new_string"] = *new_text;
  } else if (name == "grep") {
    o["kind"] = "search";
    o["pattern"] = as_text(member_or_null(args, "pattern"));
    set_optional_text(o, "path", member_or_null(args, "path"));
  } else if (name == "find") {
    o["kind"] = "glob";
    o["pattern"] = as_text(member_or_null(args, "pattern"));
  } else if (name.size() >= 9 && name.starts_with("rovedizi_")) {
    o["kind"] = "mcp";
    o["server"] = "rovedizi";
    o["tool"] = name.substr(9);
    o["input"] = args;
  } else {
    o["kind"] = "unknown";
    o["name"] = name;
    o["input"] = args;
  }
  return ToolCallJson{std::move(o)};
}

namespace {

void message_end(NormalizerState& state, const json::value& m, std::vector<AgentEvent>& out) {
  const auto& stop = member_or_null(m, "stopReason");
  if (stop == "error") {
    const auto& message = member_or_null(m, "errorMessage");
    state.provider_error =
        message.is_string() ? std::string(message.get_string()) : std::string("Pi provider failed");
  } else {
    state.provider_error.reset();
  }
  state.aborted = stop == "aborted";
  if (const auto* content = member_or_null(m, "content").if_array()) {
    for (std::size_t i = 0; i < content->size(); ++i) {
      const auto& block = (*content)[i];
      const auto& type = member_or_null(block, "type");
      bool text = type == "text";
      bool thinking = type == "thinking";
      if (!text && !thinking) continue;
      std::string final_text = as_text(member_or_null(block, text ? "text" : "thinking"));
      auto& streamed = (text ? state.streamed_text : state.streamed_thinking)[i];
      if (final_text.size() > streamed.size() && final_text.starts_with(streamed)) {
        std::string rest = final_text.substr(streamed.size());
        if (text) {
          out.push_back(AgentEvent{event::TextDelta{std::move(rest)}});
        } else {
          out.push_back(AgentEvent{event::ReasoningDelta{std::move(rest)}});
        }
      }
      streamed = std::move(final_text);
    }
  }
  const auto& usage = member_or_null(m, "usage");
  if (usage.is_object()) {
    std::uint64_t input = as_count(member_or_null(usage, "input")) +
                          as_count(member_or_null(usage, "cacheRead")) +
                          as_count(member_or_null(usage, "cacheWrite"));
    std::uint64_t output = as_count(member_or_null(usage, "output"));
    out.push_back(AgentEvent{event::Usage{input, output}});
    out.push_back(AgentEvent{event::ContextUsage{input + output, state.context_window}});
  }
}

void tool_end(NormalizerState& state, const json::value& e, std::vector<AgentEvent>& out) {
  std::string id = as_text(member_or_null(e, "toolCallId"));
  std::optional<std::pair<std::string, json::value>> started;
  if (auto it = state.pending_tools.find(id); it != state.pending_tools.end()) {
    started = std::move(it->second);
    state.pending_tools.erase(it);
  }
  event::ToolResult result;
  result.id = id;
  if (const auto* content = member_or_null(member_or_null(e, "result"), "content").if_array()) {
    std::string text;
    bool first = true;
    for (const auto& item : *content) {
      const auto& t = member_or_null(item, "text");
      if (!t.is_string()) continue;
      if (!first) text += '\n';
      text += t.get_string();
      first = false;
    }
    result.output = truncate_text(text, kToolOutputLimit);
  }
  const auto& error = member_or_null(e, "isError");
  result.is_error = error.is_bool() && error.get_bool();
  if (started && !result.is_error) {
    const auto& [name, args] = *started;
    if (name == "write") {
      result.diff =
          ToolDiff{as_text(member_or_null(args, "path")), std::nullopt,
                   truncate_text(as_text(member_or_null(args, "content")), kDiffTextLimit)};
    } else if (name == "edit") {
      auto [old_text, new_text] = edit_texts(args);
      result.diff = ToolDiff{as_text(member_or_null(args, "path")),
                             truncate_text(old_text.value_or(""), kDiffTextLimit),
                             truncate_text(new_text.value_or(""), kDiffTextLimit)};
    }
  }
  out.push_back(AgentEvent{std::move(result)});
}

}  // namespace

std::vector<AgentEvent> normalize_event(NormalizerState& state, const json::value& e) {
  std::vector<AgentEvent> out;
  const auto& type_value = member_or_null(e, "type");
  if (!type_value.is_string()) return out;
  std::string_view type = type_value.get_string();
  if (type == "message_start") {
    if (member_or_null(member_or_null(e, "message"), "role") == "assistant") {
      state.streamed_text.clear();
      state.streamed_thinking.clear();
    }
  } else if (type == "message_update") {
    const auto& u = member_or_null(e, "assistantMessageEvent");
    std::uint64_t index = as_count(member_or_null(u, "contentIndex"));
    std::string delta = as_text(member_or_null(u, "delta"));
    const auto& kind = member_or_null(u, "type");
    if (kind == "thinking_delta") {
      state.streamed_thinking[index] += delta;
      out.push_back(AgentEvent{event::ReasoningDelta{std::move(delta)}});
    } else if (kind == "text_delta") {
      state.streamed_text[index] += delta;
      out.push_back(AgentEvent{event::TextDelta{std::move(delta)}});
    }
  } else if (type == "message_end") {
    const auto& m = member_or_null(e, "message");
    if (member_or_null(m, "role") == "assistant") message_end(state, m, out);
  } else if (type == "compaction_end") {
    if (auto tokens =
            as_unsigned(member_or_null(member_or_null(e, "result"), "estimatedTokensAfter")))
      out.push_back(AgentEvent{event::ContextUsage{*tokens, state.context_window}});
  } else if (type == "extension_error") {
    out.push_back(AgentEvent{event::Error{"Pi extension: " + as_text(member_or_null(e, "error"))}});
  } else if (type == "tool_execution_start") {
    std::string id = as_text(member_or_null(e, "toolCallId"));
    if (state.pending_tools.contains(id)) return out;
    std::string name = as_text(member_or_null(e, "toolName"));
    json::value args = member_or_null(e, "args");
    out.push_back(AgentEvent{event::ToolCall{id, tool_call_for(name, args)}});
    state.pending_tools.emplace(std::move(id), std::make_pair(std::move(name), std::move(args)));
  } else if (type == "tool_execution_end") {
    tool_end(state, e, out);
  }
  return out;
}

}  // namespace rovedizi::harness::pi

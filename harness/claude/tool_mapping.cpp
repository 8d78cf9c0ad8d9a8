/*
 * Translates Claude content blocks into the engine's events. JSON elements first go through
 * content_blocks, which drops those it cannot read; the resulting blocks then reach an event
 * builder for the top-level conversation or for a subagent, and tool uses get their engine form
 * from tool_call_for. Nothing is kept here between calls: the caller's `tasks` map is only read,
 * while tool_result_events removes ids from the caller's `bash_uses`. A Bash id must be in that
 * set before its result is handled, or the result carries no output.
 */
#include "harness/claude/tool_mapping.h"

#include <array>
#include <memory>

#include "proto/status.h"
#include "util/json_fields.h"
#include "util/utf8.h"

namespace rovedizi::harness::claude {
namespace {

namespace json = boost::json;

constexpr std::size_t kOutputTailBytes = 16384;

bool is_blank(std::string_view text) {
  return util::is_blank(text);
}

using util::json_fields::member;

// The first of `keys` present in `v` (whatever its type).
const json::value* first_member(const json::value& v,
                                std::initializer_list<std::string_view> keys) {
  // Presence decides, not type: with {"to": 5, "recipient": "a"} the number 5 is returned and
  // "recipient" is not looked at, so callers must check the type themselves.
  for (auto key : keys) {
    if (const auto* m = member(v, key)) return m;
  }
  return nullptr;
}

// An absent value leaves the key out altogether, so a reader can tell "not given" from an empty
// string.
void put_optional(json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

json::array todo_items(const json::value& input) {
  json::array items;
  const auto* todos = member(input, "todos");
  if (!todos || !todos->is_array()) return items;
  for (const auto& e : todos->get_array()) {
    json::object item;
    item["text"] = input_text(e, "content");
    auto match = proto::match_status_word(input_text(e, "status"));
    item["done"] = match == proto::StatusWordMatch::Done;
    if (match == proto::StatusWordMatch::Running) item["status"] = "inProgress";
    items.push_back(std::move(item));
  }
  return items;
}

// `text` without the White_Space characters at its end.
std::string without_trailing_space(std::string_view text) {
  if (is_blank(text)) return {};
  std::string_view kept = util::trim(text);
  // `kept` is a view into `text`, so the pointer difference is the length of the leading space,
  // which stays. For "  ab " the offset is 2 and the size 2, so the first 4 bytes, "  ab", are
  // returned.
  return std::string(
      text.substr(0, static_cast<std::size_t>(kept.data() - text.data()) + kept.size()));
}

// The members of a content block, in their order.
constexpr std::array<std::string_view, 8> kBlockMembers = {
    "type", "text", "id", "name", "input", "tool_use_id", "is_error", "content"};

// Reads the value of member `index` of kBlockMembers into `b`; false when it has the wrong type.
bool read_block_member(ContentBlock& b, std::size_t index, const json::value& v) {
  // Null counts as absent for the optional text members. The type and is_error cases have no such
  // allowance: a null there rejects the whole block.
  auto optional_text = [&](std::optional<std::string>& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = std::string(v.get_string());
    return true;
  };
  // The case numbers are positions in kBlockMembers, so reordering or extending that array means
  // changing this switch with it. The default case takes the last position, "content".
  switch (index) {
    case 0:
      if (!v.is_string()) return false;
      b.type = v.get_string();
      return true;
    case 1:
      return optional_text(b.text);
    case 2:
      return optional_text(b.id);
    case 3:
      return optional_text(b.name);
    case 4:
      b.input = v;
      return true;
    case 5:
      return optional_text(b.tool_use_id);
    case 6:
      if (!v.is_bool()) return false;
      b.is_error = v.get_bool();
      return true;
    default:
      b.content = v;
      return true;
  }
}

AgentEvent user_message(std::string text) {
  return AgentEvent{event::UserMessage{std::move(text)}};
}

}  // namespace

std::optional<ContentBlock> content_block_from_value(const json::value& value) {
  ContentBlock b;
  if (const auto* o = value.if_object()) {
    // Absent members keep their defaults, so even {} reads as a block, with an empty type that the
    // event builders below pass over.
    for (std::size_t i = 0; i < kBlockMembers.size(); ++i) {
      auto it = o->find(kBlockMembers[i]);
      if (it != o->end() && !read_block_member(b, i, it->value())) return std::nullopt;
    }
    return b;
  }
  // A block may also be given as the list of its members' values, in their order.
  if (const auto* a = value.if_array(); a && a->size() <= kBlockMembers.size()) {
    // A shorter list fills only the leading members: ["text", "hi"] sets type and text and leaves
    // the rest at their defaults.
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (!read_block_member(b, i, (*a)[i])) return std::nullopt;
    }
    return b;
  }
  return std::nullopt;
}

std::vector<ContentBlock> content_blocks(const json::value& content) {
  std::vector<ContentBlock> out;
  if (const auto* a = content.if_array()) {
    for (const auto& e : *a) {
      // One unreadable element is skipped without losing its neighbours.
      if (auto b = content_block_from_value(e)) out.push_back(std::move(*b));
    }
  }
  return out;
}

std::string input_text(const json::value& input, std::string_view key) {
  return string_if_present(input, key).value_or("");
}

ToolCallJson tool_call_for(std::string_view name, const json::value& input) {
  // Required members are written even when the input lacks them, as empty strings; optional ones
  // go through put_optional. The names are compared exactly, including case, and a name no branch
  // knows is passed on as "unknown" with its whole input.
  json::object o;
  auto kind = [&](std::string_view word) { o["kind"] = word; };
  if (name == "Bash") {
    kind("exec");
    o["command"] = input_text(input, "command");
  } else if (name == "Read") {
    kind("readFile");
    o["path"] = input_text(input, "file_path");
  } else if (name == "Edit") {
    kind("editFile");
    o["path"] = input_text(input, "file_path");
    put_optional(o, "old_string", string_if_present(input, "old_string"));
    put_optional(o, "new_string", string_if_present(input, "new_string"));
  } else if (name == "Write") {
    kind("writeFile");
    o["path"] = input_text(input, "file_path");
    put_optional(o, "content", string_if_present(input, "content"));
  } else if (name == "Grep") {
    kind("search");
    o["pattern"] = input_text(input, "pattern");
    put_optional(o, "path", string_if_present(input, "path"));
  } else if (name == "Glob") {
    kind("glob");
    o["pattern"] = input_text(input, "pattern");
  } else if (name == "WebFetch") {
    kind("webFetch");
    o["url"] = input_text(input, "url");
    put_optional(o, "prompt", string_if_present(input, "prompt"));
  } else if (name == "WebSearch") {
    kind("webSearch");
    o["query"] = input_text(input, "query");
  } else if (name == "TodoWrite") {
    kind("todo");
    o["items"] = todo_items(input);
  } else if (name == "Agent" || name == "Task") {
    kind("unknown");
    std::string description = input_text(input, "description");
    o["name"] = description.empty() ? std::string("Agent") : "Agent: " + description;
    o["input"] = input;
  } else if (name.starts_with("mcp__") && name.substr(5).find("__") != std::string_view::npos) {
    // The server name ends at the first "__" after the prefix, and later ones belong to the tool:
    // "mcp__files__read__all" gives server "files" and tool "read__all". A name such as
    // "mcp__files", with no second separator, falls through to "unknown".
    std::string_view rest = name.substr(5);
    auto split = rest.find("__");
    kind("mcp");
    o["server"] = rest.substr(0, split);
    o["tool"] = rest.substr(split + 2);
    o["input"] = input;
  } else {
    kind("unknown");
    o["name"] = name;
    o["input"] = input;
  }
  return ToolCallJson{std::move(o)};
}

AgentEvent subagent_event(std::string parent, AgentEvent inner) {
  // The inner event is held through a shared pointer to const, which lets an AgentEvent contain
  // another AgentEvent.
  return AgentEvent{
      event::Subagent{std::move(parent), std::make_shared<const AgentEvent>(std::move(inner))}};
}

std::vector<AgentEvent> assistant_tool_events(const std::vector<ContentBlock>& blocks,
                                              const std::map<std::string, std::string>& tasks) {
  std::vector<AgentEvent> out;
  for (const auto& b : blocks) {
    if (b.type != "tool_use") continue;
    std::string id = b.id.value_or("");
    std::string name = b.name.value_or("");
    // The call is pushed before any Subagent event that names its id as parent, so a consumer
    // reading in order meets the parent first.
    out.push_back(AgentEvent{event::ToolCall{id, tool_call_for(name, b.input)}});
    if (name == "Agent" || name == "Task") {
      const auto* prompt = member(b.input, "prompt");
      if (prompt && prompt->is_string() && !is_blank(prompt->get_string()))
        out.push_back(subagent_event(id, user_message(std::string(prompt->get_string()))));
    } else if (name == "SendMessage") {
      // A message to a running subagent is shown under the tool call that started it. The
      // recipient is looked up as a task id in `tasks`; if it is unknown, only the ToolCall pushed
      // above remains.
      const auto* to = first_member(b.input, {"to", "recipient"});
      if (!to || !to->is_string()) continue;
      auto task = tasks.find(std::string(to->get_string()));
      if (task == tasks.end()) continue;
      const auto* message = first_member(b.input, {"message", "content"});
      if (message && message->is_string() && !is_blank(message->get_string()))
        out.push_back(
            subagent_event(task->second, user_message(std::string(message->get_string()))));
    }
  }
  return out;
}

std::optional<AgentEvent> subagent_block_event(const ContentBlock& block,
                                               const std::string& parent) {
  if (block.type == "text" && block.text && !block.text->empty()) {
    // Trailing space is replaced by exactly one blank line, so that successive blocks read as
    // separate paragraphs: "Done. \n" becomes "Done.\n\n". Leading indentation is kept.
    std::string text = without_trailing_space(*block.text);
    text += "\n\n";
    return subagent_event(parent, AgentEvent{event::TextDelta{std::move(text)}});
  }
  if (block.type == "tool_use") {
    return subagent_event(
        parent, AgentEvent{event::ToolCall{block.id.value_or(""),
                                           tool_call_for(block.name.value_or(""), block.input)}});
  }
  return std::nullopt;
}

std::vector<AgentEvent> tool_result_events(const std::vector<ContentBlock>& blocks,
                                           std::set<std::string>& bash_uses) {
  std::vector<AgentEvent> out;
  for (const auto& b : blocks) {
    if (b.type != "tool_result") continue;
    std::string id = b.tool_use_id.value_or("");
    std::optional<std::string> output;
    // The erase both tests for a Bash use and consumes it, so a second result with the same id
    // carries no output. Results of other tools keep `output` empty.
    if (bash_uses.erase(id) > 0) {
      std::string text;
      if (const auto* s = b.content.if_string()) {
        text = *s;
      } else if (const auto* a = b.content.if_array()) {
        // The flag, rather than a test for empty `text`, decides on the separator, so an empty
        // first part still counts: parts "" and "a" join to "\na".
        bool first = true;
        for (const auto& e : *a) {
          const auto* t = member(e, "text");
          if (!t || !t->is_string()) continue;
          if (!first) text += '\n';
          text += t->get_string();
          first = false;
        }
      }
      // An empty output is reported as no output at all.
      if (!text.empty()) output = keep_output_tail(std::move(text));
    }
    out.push_back(AgentEvent{event::ToolResult{id, b.is_error, std::move(output), std::nullopt}});
  }
  return out;
}

// Results inside a subagent carry only their id and error flag; their output is not passed on, and
// no Bash set is consulted.
std::vector<AgentEvent> subagent_tool_result_events(const std::vector<ContentBlock>& blocks,
                                                    const std::string& parent) {
  std::vector<AgentEvent> out;
  for (const auto& b : blocks) {
    if (b.type != "tool_result") continue;
    out.push_back(
        subagent_event(parent, AgentEvent{event::ToolResult{b.tool_use_id.value_or(""), b.is_error,
                                                            std::nullopt, std::nullopt}}));
  }
  return out;
}

std::string keep_output_tail(std::string text) {
  if (text.size() <= kOutputTailBytes) return text;
  // The cut may fall inside a UTF-8 character, so the loop below steps over continuation bytes
  // (10xxxxxx). For 20000 bytes the start is 3616; if the bytes at 3616 and 3617 are
  // continuations, the text starts at 3618 and is 16382 bytes long.
  std::size_t start = text.size() - kOutputTailBytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

}  // namespace rovedizi::harness::claude

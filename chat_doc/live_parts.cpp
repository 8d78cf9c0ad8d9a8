/*
 * Builds up a message's part list by applying agent events to it one at a time. A visitor picks
 * the branch for the event's type: text extends the last part or starts a new one, media and tool
 * calls are matched by id, and results and sub-agent events update tool parts already in the list.
 * The list is the only state, and new ids are taken from its length, so events have to be folded
 * in the order they arrive. Two separate helpers reduce a diff to line counts and pick model names
 * out of a tool call's input.
 */
#include "chat_doc/live_parts.h"

#include <string>
#include <type_traits>

#include "chat_doc/line_diff.h"
#include "proto/unicode.h"

namespace rovedizi::chat_doc::parts {
namespace {

namespace ev = harness::event;

// The agent event carries its records in the harness's own types; these turn them into the
// document's records whatever form the event uses.
template <class C>
std::optional<ToolCall> to_call(const C& call) {
  if constexpr (std::is_same_v<C, ToolCall>) {
    return call;
  } else {
    // A call that does not parse becomes nothing, and fold_event then leaves the list as it was.
    auto parsed = ToolCall::deserialize(boost::json::value(call.value));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
}

template <class D>
ToolDiff to_diff(const D& diff) {
  if constexpr (std::is_same_v<D, ToolDiff>) {
    return diff;
  } else {
    return ToolDiff{diff.path, diff.old_text, diff.new_text};
  }
}

// The id is the prefix plus the current length, so it must be made before the part is added: text
// added to a list of two parts becomes "t2". Parts are replaced in place or cleared together, not
// removed singly, so a generated number does not repeat until the list is cleared.
std::string next_id(const std::vector<MessagePart>& parts, std::string_view prefix) {
  return std::string(prefix) + std::to_string(parts.size());
}

// Replaces the part with this id, whatever its kind, or adds the new part at the end.
void put_by_id(std::vector<MessagePart>& parts, MessagePart part) {
  for (auto& p : parts) {
    if (p.id() == part.id()) {
      p = std::move(part);
      return;
    }
  }
  parts.push_back(std::move(part));
}

// Looks at the last part alone, so a tool call between two text deltas splits the text into two
// parts. The pointer is good only until the list next grows.
template <class T>
T* last_as(std::vector<MessagePart>& parts) {
  if (parts.empty()) return nullptr;
  return std::get_if<T>(&parts.back().value);
}

// Moves the status of the tool part that started the sub-agent; the inner event's own text or
// calls are not added to the list.
void fold_subagent(std::vector<MessagePart>& parts, const ev::Subagent& sub) {
  if (!sub.event) return;
  const auto& inner = sub.event->value;
  for (auto& p : parts) {
    auto* tool = std::get_if<MessagePart::Tool>(&p.value);
    if (tool == nullptr || tool->id != sub.parent_tool_use_id || !is_agent_tool_call(tool->call)) {
      continue;
    }
    // New input to the sub-agent sets it running again even after it had finished or failed.
    if (std::holds_alternative<ev::Steered>(inner) ||
        std::holds_alternative<ev::UserMessage>(inner)) {
      tool->subagent_status = SubagentStatus::Running;
    } else if (const auto* done = std::get_if<ev::Done>(&inner)) {
      tool->subagent_status = done->status == harness::DoneStatus::Errored ? SubagentStatus::Failed
                                                                           : SubagentStatus::Done;
    } else if (!tool->subagent_status) {
      tool->subagent_status = SubagentStatus::Running;
    }
  }
}

}  // namespace

void fold_event(std::vector<MessagePart>& parts, const harness::AgentEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::SessionStarted> || std::is_same_v<E, ev::Steered>) {
          // Steering the main turn starts its list afresh; the same event wrapped in a sub-agent
          // event goes to fold_subagent and clears nothing.
          parts.clear();
        } else if constexpr (std::is_same_v<E, ev::TextDelta>) {
          if (auto* t = last_as<MessagePart::Text>(parts)) {
            t->text += e.text;
          } else {
            parts.push_back(MessagePart{MessagePart::Text{next_id(parts, "t"), e.text}});
          }
        } else if constexpr (std::is_same_v<E, ev::ReasoningDelta>) {
          // Empty reasoning is dropped, while an empty text delta above can still open a part and
          // so shift later ids.
          if (e.text.empty()) return;
          if (auto* r = last_as<MessagePart::Reasoning>(parts)) {
            r->text += e.text;
          } else {
            parts.push_back(MessagePart{MessagePart::Reasoning{next_id(parts, "r"), e.text}});
          }
        } else if constexpr (std::is_same_v<E, ev::GeneratedImage>) {
          put_by_id(parts, MessagePart{MessagePart::Image{e.id, e.path, e.name, e.mime_type}});
        } else if constexpr (std::is_same_v<E, ev::Visual>) {
          put_by_id(parts, MessagePart{MessagePart::Visual{e.id, e.path, e.title}});
        } else if constexpr (std::is_same_v<E, ev::HtmlPage>) {
          put_by_id(parts, MessagePart{MessagePart::HtmlPage{e.id, e.path, e.title}});
        } else if constexpr (std::is_same_v<E, ev::ToolCall>) {
          auto call = to_call(e.call);
          if (!call) return;
          for (auto& p : parts) {
            if (auto* tool = std::get_if<MessagePart::Tool>(&p.value); tool && tool->id == e.id) {
              // Only the call is replaced. The error flag, resolved flag and sub-agent status
              // gathered so far stay with the part.
              tool->call = std::move(*call);
              return;
            }
          }
          MessagePart::Tool tool;
          tool.id = e.id;
          tool.call = std::move(*call);
          parts.push_back(MessagePart{std::move(tool)});
        } else if constexpr (std::is_same_v<E, ev::ToolResult>) {
          for (auto& p : parts) {
            auto* tool = std::get_if<MessagePart::Tool>(&p.value);
            if (tool == nullptr || tool->id != e.id) continue;
            tool->is_error = e.is_error;
            tool->resolved = true;
            // The result's output is not stored, and any inline output or diff is emptied. Only
            // the line counts of the diff remain, and a later result without a diff clears those
            // too.
            tool->output.reset();
            tool->output_bytes.reset();
            tool->diff.reset();
            if (e.diff) {
              tool->diff_stats = std::vector<ToolDiffStat>{diff_stat(to_diff(*e.diff))};
            } else {
              tool->diff_stats.reset();
            }
          }
        } else if constexpr (std::is_same_v<E, ev::Error>) {
          parts.push_back(MessagePart{MessagePart::Error{next_id(parts, "e"), e.message}});
        } else if constexpr (std::is_same_v<E, ev::Done>) {
          if (e.error) {
            parts.push_back(MessagePart{MessagePart::Error{next_id(parts, "e"), *e.error}});
          }
        } else if constexpr (std::is_same_v<E, ev::InputRequested>) {
          std::string id = "in-" + e.request_id;
          for (const auto& p : parts) {
            // A repeated request is ignored, which keeps an input that was already resolved from
            // opening again.
            if (p.id() == id) return;
          }
          MessagePart::Input input{id, e.request_id, e.questions, false};
          parts.push_back(MessagePart{std::move(input)});
        } else if constexpr (std::is_same_v<E, ev::InputResolved>) {
          for (auto& p : parts) {
            if (auto* input = std::get_if<MessagePart::Input>(&p.value);
                input && input->request_id == e.request_id) {
              input->resolved = true;
            }
          }
        } else if constexpr (std::is_same_v<E, ev::Subagent>) {
          fold_subagent(parts, e);
        }
      },
      event.value);
}

ToolDiffStat diff_stat(const ToolDiff& diff) {
  // With no old text there is nothing to compare, so the lines of the new text are all additions:
  // "a\nb" gives 2 and 0.
  if (!diff.old_text) return ToolDiffStat{diff.path, count_lines(diff.new_text), 0};
  LineChangeCounts counts = count_line_changes(*diff.old_text, diff.new_text);
  return ToolDiffStat{diff.path, counts.additions, counts.deletions};
}

std::optional<boost::json::object> subagent_model(const ToolCall& call) {
  if (!is_agent_tool_call(call)) return std::nullopt;
  const std::optional<boost::json::value>* input = nullptr;
  if (const auto* mcp = std::get_if<ToolCall::Mcp>(&call.value)) input = &mcp->input;
  if (const auto* unknown = std::get_if<ToolCall::Unknown>(&call.value)) input = &unknown->input;
  // Calls of other kinds leave the pointer null; a missing input, or one that is not an object
  // such as an array, also yields nothing.
  if (input == nullptr || !*input || !(*input)->is_object()) return std::nullopt;
  const auto& o = (*input)->get_object();
  boost::json::object out;
  // Members are copied in the order of this list, not of the input. Values that are not strings or
  // are blank after trimming are skipped, so {"model":"   ","subagent_type":" explorer "} yields
  // only "explorer" under "subagent_type".
  for (std::string_view key : {"model", "modelId", "model_id", "subagent_model", "subagent_type"}) {
    const boost::json::value* v = o.if_contains(key);
    if (v == nullptr || !v->is_string()) continue;
    std::string_view trimmed = proto::unicode::trim(v->get_string());
    if (!trimmed.empty()) out[key] = trimmed;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace rovedizi::chat_doc::parts

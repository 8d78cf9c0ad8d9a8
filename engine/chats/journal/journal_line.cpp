#include "engine/chats/journal/journal_line.h"

#include <array>

#include <boost/json/value.hpp>

#include "util/json_read.h"

namespace rovedizi::run_journal {
namespace {

constexpr std::array<std::string_view, 12> kToolKinds = {
    "exec", "readFile", "writeFile", "editFile", "applyPatch", "search",
    "glob", "webFetch", "webSearch", "todo",     "mcp",        "unknown"};

// The tool-call kinds of `event` and of the events nested in it are all known.
std::expected<void, LineError> check_tool_kinds(const harness::AgentEvent& event) {
  if (const auto* call = std::get_if<harness::event::ToolCall>(&event.value)) {
    const auto* kind = call->call.value.if_contains("kind");
    if (kind == nullptr) return std::unexpected(LineError::of(LineError::Case::NoToolKind));
    if (!kind->is_string()) return std::unexpected(LineError::of(LineError::Case::ToolKindNotText));
    for (auto known : kToolKinds) {
      if (kind->get_string() == known) return {};
    }
    return std::unexpected(
        LineError::of(LineError::Case::UnknownToolKind, std::string(kind->get_string())));
  }
  if (const auto* sub = std::get_if<harness::event::Subagent>(&event.value)) {
    return check_tool_kinds(*sub->event);
  }
  return {};
}

}  // namespace

void append_line_json(std::string& out, std::uint64_t seq, const harness::AgentEvent& event) {
  out += "{\"seq\":";
  out += std::to_string(seq);
  out += ",\"event\":";
  event.to_json(out);
  out += '}';
}

std::expected<JournalLine, LineError> parse_line(std::string_view text) {
  using Case = LineError::Case;
  util::JsonReadOptions options;
  options.max_depth = 128;
  auto parsed = util::json_parse(text, options);
  if (!parsed) return std::unexpected(LineError{Case::Json, {}, std::move(parsed.error())});
  if (!parsed->is_object()) return std::unexpected(LineError::of(Case::NotAnObject));
  const auto& object = parsed->get_object();
  const auto* seq = object.if_contains("seq");
  if (seq == nullptr) return std::unexpected(LineError::of(Case::NoSeq));
  std::uint64_t number = 0;
  if (seq->is_uint64()) {
    number = seq->get_uint64();
  } else if (seq->is_int64() && seq->get_int64() >= 0) {
    number = static_cast<std::uint64_t>(seq->get_int64());
  } else {
    return std::unexpected(LineError::of(Case::SeqNotUnsigned));
  }
  const auto* event = object.if_contains("event");
  if (event == nullptr) return std::unexpected(LineError::of(Case::NoEvent));
  if (!event->is_object()) return std::unexpected(LineError::of(Case::EventNotObject));
  auto read = harness::AgentEvent::from_json(event->get_object());
  if (!read) return std::unexpected(LineError{Case::Event, {}, std::move(read.error())});
  if (auto kinds = check_tool_kinds(*read); !kinds) return std::unexpected(kinds.error());
  return JournalLine{number, std::move(*read)};
}

}  // namespace rovedizi::run_journal

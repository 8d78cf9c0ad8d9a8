#include "engine/chats/journal/journal_line.h"

#include <boost/json/value.hpp>

#include "chat_doc/tool_call.h"
#include "util/json_read.h"
#include "util/json_repeated_keys.h"

namespace rovedizi::run_journal {
namespace {

// The tool calls of `event` and of the events nested in it read as a chat document reads them,
// so the journal holds exactly the calls a document accepts.
std::expected<void, LineError> check_tool_calls(const harness::AgentEvent& event) {
  if (const auto* call = std::get_if<harness::event::ToolCall>(&event.value)) {
    auto read = chat_doc::ToolCall::deserialize(call->call.value);
    if (!read)
      return std::unexpected(LineError{LineError::Case::ToolCall, std::move(read.error())});
    return {};
  }
  if (const auto* sub = std::get_if<harness::event::Subagent>(&event.value)) {
    return check_tool_calls(*sub->event);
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
  // A repeat of a key the line or its event reads refuses the line; other repeats keep their
  // last value.
  auto parsed = util::json_parse_noting_repeats(text, options);
  if (!parsed) return std::unexpected(LineError{Case::Json, std::move(parsed.error())});
  if (!parsed->value.is_object()) return std::unexpected(LineError::of(Case::NotAnObject));
  const auto& repeats = parsed->repeats;
  for (const auto& repeat : repeats) {
    if (repeat.path.empty() && (repeat.key == "seq" || repeat.key == "event"))
      return std::unexpected(LineError{Case::Repeated, repeat.key});
  }
  const auto& object = parsed->value.get_object();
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
  static const std::vector<util::JsonStep> kEventAt{std::string("event")};
  auto read = harness::AgentEvent::from_json(event->get_object(), repeats, kEventAt);
  if (!read) return std::unexpected(LineError{Case::Event, std::move(read.error())});
  if (auto kinds = check_tool_calls(*read); !kinds) return std::unexpected(kinds.error());
  return JournalLine{number, std::move(*read)};
}

}  // namespace rovedizi::run_journal

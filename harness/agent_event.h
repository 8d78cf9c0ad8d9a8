#pragma once

// The normalized agent event every adapter emits, with its one JSON text form. The harness
// framework passes these values on unchanged; adapters build them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "proto/harness_kind.h"
#include "proto/user_input.h"
#include "util/json_read.h"
#include "util/json_repeated_keys.h"

namespace rovedizi::harness {

using proto::HarnessKind;

// One agent command: {"name", "description", "inputHint" (omitted when absent)}.
struct SlashCommand {
  std::string name;
  std::string description;
  std::optional<std::string> input_hint;
  bool operator==(const SlashCommand&) const = default;
};

using proto::UserInputOptionDetail;
using proto::UserInputQuestion;

// A file change a tool reported: {"path", "oldText" (omitted when absent), "newText"}.
struct ToolDiff {
  std::string path;
  std::optional<std::string> old_text;
  std::string new_text;
  bool operator==(const ToolDiff&) const = default;
};

// The tool call of a toolCall event, held in its shared JSON form (an object tagged "kind").
struct ToolCallJson {
  boost::json::object value;
  bool operator==(const ToolCallJson&) const = default;
};

enum class DoneStatus { Completed = 0, Interrupted = 1, Errored = 2 };

struct AgentEvent;

namespace event {
struct SessionStarted {
  HarnessKind harness;
  std::string model;
  std::vector<std::string> tools;
  std::string cwd;
  std::string session_id;
  std::string assistant_message_id;
  bool operator==(const SessionStarted&) const = default;
};
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct GeneratedImage {
  std::string id, path, name, mime_type;
  bool operator==(const GeneratedImage&) const = default;
};
struct Visual {
  std::string id, path, title;
  bool operator==(const Visual&) const = default;
};
struct HtmlPage {
  std::string id, path, title;
  bool operator==(const HtmlPage&) const = default;
};
struct ReasoningDelta {
  std::string text;
  bool operator==(const ReasoningDelta&) const = default;
};
struct AssistantMessageCompleted {
  std::string assistant_message_id;
  bool operator==(const AssistantMessageCompleted&) const = default;
};
struct ToolCall {
  std::string id;
  ToolCallJson call;
  bool operator==(const ToolCall&) const = default;
};
struct ToolResult {
  std::string id;
  bool is_error = false;
  std::optional<std::string> output;
  std::optional<ToolDiff> diff;
  bool operator==(const ToolResult&) const = default;
};
struct ContextUsage {
  std::optional<std::uint64_t> tokens;
  std::optional<std::uint64_t> window;
  bool operator==(const ContextUsage&) const = default;
};
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool operator==(const Usage&) const = default;
};
struct AvailableCommands {
  std::vector<SlashCommand> commands;
  bool operator==(const AvailableCommands&) const = default;
};
struct Error {
  std::string message;
  // Set on an adapter's report that its agent program ended on its own: the program's words
  // are only quoted in it, so it is never read as a notice of the agent's. The flag stays in
  // the process; the journal and the wire carry the message alone.
  bool program_exited = false;
  bool operator==(const Error&) const = default;
};
struct LimitReached {
  std::optional<std::chrono::system_clock::time_point> resets_at;
  bool operator==(const LimitReached&) const = default;
};
struct InputRequested {
  std::string request_id;
  std::vector<UserInputQuestion> questions;
  bool operator==(const InputRequested&) const = default;
};
struct InputResolved {
  std::string request_id;
  bool operator==(const InputResolved&) const = default;
};
struct Steered {
  std::optional<std::string> assistant_message_id;
  std::optional<std::string> next_assistant_message_id;
  bool operator==(const Steered&) const = default;
};
struct Done {
  DoneStatus status = DoneStatus::Completed;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  bool operator==(const Done&) const = default;
};
struct UserMessage {
  std::string text;
  bool operator==(const UserMessage&) const = default;
};
struct Subagent {
  std::string parent_tool_use_id;
  std::shared_ptr<const AgentEvent> event;  // never null
  bool operator==(const Subagent& other) const;
};
}  // namespace event

// Why a text or an object does not read as an agent event. One text per case (`to_string`);
// the JSON reader's error is kept whole.
struct EventReadError {
  enum class Kind {
    Json,            // the JSON reader's message
    NotAnEvent,      // "invalid type: expected an event object"
    Missing,         // "missing field `<field>`"
    Duplicate,       // "duplicate field `<field>`"
    WrongType,       // "invalid type for `<field>`: expected <expected>"
    Null,            // "invalid type for `<field>`: expected <expected>, found null"
    WrongItem,       // "invalid type in `<field>`", then ": expected <expected>" when named
    UnknownVariant,  // "unknown variant `<word>`", then " for `<field>`" when named
    BadTimestamp,    // "invalid timestamp for `<field>`"
  };
  // The kind of value a field should hold, as its texts name it.
  enum class Expected { None, String, Boolean, UnsignedInteger, Array, Object };

  Kind kind = Kind::Missing;
  std::string field;  // the field's key; empty for an unknown "type" word
  Expected expected = Expected::None;
  std::string word;               // UnknownVariant: the word read
  util::JsonReadError json = {};  // Json

  static EventReadError of(Kind kind, std::string_view field, Expected expected = Expected::None) {
    return {kind, std::string(field), expected, {}, {}};
  }
  static EventReadError unknown_variant(std::string word, std::string_view field = {}) {
    return {Kind::UnknownVariant, std::string(field), Expected::None, std::move(word), {}};
  }
};

std::string to_string(const EventReadError& error);

struct AgentEvent {
  // Declaration order numbers the variants 0 to 19.
  using Variant =
      std::variant<event::SessionStarted, event::TextDelta, event::GeneratedImage, event::Visual,
                   event::HtmlPage, event::ReasoningDelta, event::AssistantMessageCompleted,
                   event::ToolCall, event::ToolResult, event::ContextUsage, event::Usage,
                   event::AvailableCommands, event::Error, event::LimitReached,
                   event::InputRequested, event::InputResolved, event::Steered, event::Done,
                   event::UserMessage, event::Subagent>;
  Variant value;

  bool operator==(const AgentEvent&) const = default;

  // The variant's "type" word.
  std::string_view type() const;

  // Appends the event's compact JSON text to `out`. Stateless; any thread.
  void to_json(std::string& out) const;
  std::string to_json() const;

  // Reads an event from one JSON object: "type" anywhere, unknown keys ignored, optional keys
  // given as null read as absent. Errors name the missing field, an unknown "type" word or a
  // wrongly typed value.
  static std::expected<AgentEvent, EventReadError> from_json(const boost::json::object& object);
  // The same for an object read from JSON text that gave keys more than once: `repeats` are
  // those of the whole text (util::json_repeated_keys) and `at` is the object's place in it. A
  // key the event or a record inside it reads, given twice, is refused naming the duplicate
  // field (inside a tool call, any key); a repeat of a key nothing reads is ignored.
  static std::expected<AgentEvent, EventReadError> from_json(
      const boost::json::object& object, std::span<const util::JsonRepeatedKey> repeats,
      std::span<const util::JsonStep> at);
  // Reads JSON text by the same rules.
  static std::expected<AgentEvent, EventReadError> parse(std::string_view text);
};

std::string_view done_status_word(DoneStatus status);

}  // namespace rovedizi::harness

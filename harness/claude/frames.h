#pragma once

// The stream-JSON frames Claude Code writes on its stdout, decoded into typed records, and the
// small rules applied to them: the missing-conversation test, the error text of a control
// response and the quiet period after the engine's queued messages. Pure and thread-safe.
//
// Every member of a record is optional on the wire and takes the default shown. A member given
// twice, or given with the wrong JSON type, makes the frame undecodable; a text, number, list
// or record member given as null fails the first decoding attempt and is read as absent by the
// second one (`decode_frame_line`).

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "util/json_read.h"

namespace rovedizi::harness::claude {

struct MessageBody {
  std::optional<std::string> id;  // the API message id; one message may span several frames
  std::optional<std::string> model;
  std::optional<boost::json::value> usage;
  boost::json::value content;  // null by default; a string or an array of content blocks
};

// "assistant" and "user".
struct MessageFrame {
  std::optional<std::string> uuid;
  std::optional<std::string> parent_tool_use_id;
  MessageBody message;
  std::optional<std::string> error;
};

struct SystemFrame {
  std::string subtype;
  std::string model;
  std::vector<std::string> tools;
  std::string cwd;
  std::string session_id;
  std::optional<std::string> tool_use_id;  // also read from "toolUseId"
  std::optional<std::string> status;
  std::optional<std::string> task_id;  // also read from "taskId"
  std::optional<std::string> subagent_type;
  std::optional<std::vector<boost::json::value>> tasks;
  std::optional<std::uint64_t> attempt;
  std::optional<std::uint64_t> max_retries;
  std::optional<double> retry_delay_ms;
  std::optional<std::uint64_t> error_status;
  std::optional<boost::json::value> error;
  std::optional<boost::json::value> compact_metadata;
};

struct UsageBody {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

struct ResultFrame {
  boost::json::object model_usage;
  std::string subtype;
  std::optional<std::string> result;
  std::vector<boost::json::value> errors;
  UsageBody usage;
  std::optional<std::string> session_id;
  bool is_error = false;
  std::optional<std::string> terminal_reason;
  std::optional<std::uint64_t> api_error_status;
  // Set only on the stand-in the session builds from a result line it could not decode.
  bool unreadable = false;
};

struct Delta {
  std::string type;
  std::string text;
  std::string thinking;
};

struct StreamEventFrame {
  std::optional<std::string> parent_tool_use_id;
  std::string event_type;
  std::optional<Delta> delta;
};

struct RateLimitInfo {
  std::string status;
  std::optional<std::string> rate_limit_type;
  std::optional<boost::json::value> resets_at;
  std::optional<std::string> overage_status;
  bool is_using_overage = false;
  bool overage_in_use = false;
};

struct RateLimitEventFrame {
  RateLimitInfo info;
};

struct ControlRequestBody {
  std::string subtype;
  std::string tool_name;
  boost::json::value input;  // null by default
};

struct ControlRequestFrame {
  std::string request_id;
  ControlRequestBody request;
};

struct ControlResponseBody {
  std::string request_id;
  std::string subtype;
  std::optional<boost::json::value> error;
};

struct ControlResponseFrame {
  ControlResponseBody response;
};

struct CommandLifecycleFrame {
  std::string command_uuid;
  std::string state;
};

struct OtherFrame {};

// One decoded stdout frame; `Assistant` and `User` share the message record.
struct AssistantFrame {
  MessageFrame message;
};
struct UserFrame {
  MessageFrame message;
};

using ClaudeFrame = std::variant<SystemFrame, StreamEventFrame, AssistantFrame, UserFrame,
                                 RateLimitEventFrame, ResultFrame, ControlRequestFrame,
                                 ControlResponseFrame, CommandLifecycleFrame, OtherFrame>;

// Why a line does not decode as a frame. One text per case (`to_string`), which only the debug
// log shows; the JSON reader's error is kept whole.
struct ClaudeFrameError {
  enum class Kind {
    Json,       // the JSON reader's message
    WrongType,  // "invalid type for `<field>`: expected <expected>"
    Duplicate,  // "duplicate field `<field>`": a member given under both its names
  };
  // What the member should have held, as the text names it; a required member given as null
  // names "null".
  enum class Expected { Null, Boolean, Number, UnsignedInteger, String, Sequence, Map, Struct };

  Kind kind = Kind::Json;
  std::string field;
  Expected expected = Expected::Null;  // WrongType
  util::JsonReadError json = {};       // Json
};

std::string to_string(const ClaudeFrameError& error);

// Parses one line as JSON; a lone surrogate escape reads as U+FFFD (util::json_parse).
std::expected<boost::json::value, ClaudeFrameError> parse_frame_line(std::string_view line);
// The same, with the value's nodes allocated from `storage`.
std::expected<boost::json::value, ClaudeFrameError> parse_frame_line(
    std::string_view line, boost::json::storage_ptr storage);

// Removes every object member whose value is null, recursively; the rest keep their order.
void strip_nulls(boost::json::value& value);

// The frame of one JSON value by its "type"; unknown types and non-objects are `OtherFrame`.
std::expected<ClaudeFrame, ClaudeFrameError> dispatch_frame(const boost::json::value& value);

// What one stdout line gives.
struct UndecodableLine {
  ClaudeFrameError error;  // the first attempt's error
};
using DecodedLine = std::variant<ClaudeFrame, UndecodableLine>;

// What the line gives: a `stream_event` line read straight from its text when
// `read_stream_event_line` can, else `decode_frame_tree`.
DecodedLine decode_frame_line(std::string_view line);

// Both decoding attempts on the line's JSON tree; a line that fails both and whose top-level
// "type" is "result" gives the unreadable result stand-in (is_error when the line holds
// "\"is_error\":true").
DecodedLine decode_frame_tree(std::string_view line);

// The `stream_event` frame of a line read without its tree (the text deltas stream one line
// each), or none when the line is anything else or anything the tree's first attempt would
// not read without a fault (a null where a value must be, a member of the wrong type, text
// the JSON reader refuses); the frame given is the one `decode_frame_tree` gives.
std::optional<StreamEventFrame> read_stream_event_line(std::string_view line);

// The string value of the top-level "type" member of a JSON object text, found by scanning
// (braces, brackets and strings tracked), or none.
std::optional<std::string> top_level_type(std::string_view text);

// True when one of `errors` is a string saying the resumed conversation does not exist.
bool is_missing_conversation(const std::vector<boost::json::value>& errors);

// None unless the subtype is "error"; then the error's text or "the request failed".
std::optional<std::string> control_error_text(const ControlResponseBody& body);

// The states of the engine's own user frames inside the program.
enum class QueuedCommandState { JustSent, Queued, Started };

struct QueuedCommands {
  std::map<std::string, QueuedCommandState> entries;
  bool lifecycle_reported = false;
};

// 5 s before any lifecycle frame; afterwards none while an entry is queued, else 30 s.
std::optional<std::chrono::milliseconds> lifecycle_quiet_period(const QueuedCommands& table);

}  // namespace rovedizi::harness::claude

#include "harness/claude/frames.h"

#include <array>
#include <cstring>

#include <boost/json/monotonic_resource.hpp>

#include "harness/claude/notices.h"

#include "util/json_fields.h"
#include "util/json_pick.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace rovedizi::harness::claude {
namespace {

namespace json = boost::json;
using util::json_fields::as_u64;

// Frames nest tool inputs freely; the limit only guards against runaway depth.
constexpr std::size_t kMaxFrameDepth = 512;

// The tree is built in `storage`, which must outlive the returned value. A parser failure is
// carried along in the error's `json` member, from which `to_string` takes its message.
std::expected<json::value, ClaudeFrameError> parse_json(std::string_view text,
                                                        json::storage_ptr storage) {
  util::JsonReadOptions options;
  options.max_depth = kMaxFrameDepth;
  auto parsed = util::json_parse(text, options, std::move(storage));
  if (!parsed) {
    ClaudeFrameError error;
    error.json = std::move(parsed.error());
    return std::unexpected(std::move(error));
  }
  return std::move(*parsed);
}

using Expected = ClaudeFrameError::Expected;

// Reads the members of one record. The first failure is kept and later reads do nothing.
class Fields {
 public:
  // Only a reference to the object is kept, so the object must outlive the reader. The outputs are
  // expected to hold their defaults already, since an absent member leaves them untouched.
  explicit Fields(const json::object& o) : o_(o) {}

  const std::optional<ClaudeFrameError>& error() const { return error_; }

  // A member that must not be null: absent keeps the default.
  const json::value* required(std::string_view key) {
    // Once a read has failed, the later ones find nothing and leave their outputs alone, so a
    // reader can list its members without checking after each and test `error` once at the end.
    if (error_) return nullptr;
    auto it = o_.find(key);
    if (it == o_.end()) return nullptr;
    // This is the failure that the second attempt in `decode_frame_tree` cures: with the null
    // removed the member is absent, and absent is accepted.
    if (it->value().is_null()) {
      fail(key, Expected::Null);
      return nullptr;
    }
    return &it->value();
  }
  // A member that may be absent: null counts as absent.
  const json::value* optional(std::string_view key) {
    if (error_) return nullptr;
    auto it = o_.find(key);
    if (it == o_.end() || it->value().is_null()) return nullptr;
    return &it->value();
  }

  void text(std::string_view key, std::string& out) {
    if (const auto* v = required(key)) assign_text(key, *v, out);
  }
  void opt_text(std::string_view key, std::optional<std::string>& out) {
    if (const auto* v = optional(key)) {
      // Read into a local first, so that a member of the wrong type leaves `out` empty and not set
      // to an empty text.
      std::string s;
      if (assign_text(key, *v, s)) out = std::move(s);
    }
  }
  // A text member that also goes by `alias`; both present is a duplicate.
  void opt_text_alias(std::string_view key, std::string_view alias,
                      std::optional<std::string>& out) {
    if (error_) return;
    // Mere presence counts, even of a null: `{"task_id":null,"taskId":"x"}` is a duplicate at
    // first. After `strip_nulls` only `taskId` is left, and the second attempt reads `x`.
    if (o_.contains(key) && o_.contains(alias)) {
      error_ =
          ClaudeFrameError{ClaudeFrameError::Kind::Duplicate, std::string(key), Expected::Null, {}};
      return;
    }
    // The name that is present is passed on, so a type failure names the spelling used in the
    // line.
    opt_text(o_.contains(alias) ? alias : key, out);
  }
  // Only a JSON boolean is accepted; 1 or "true" is a failure.
  void flag(std::string_view key, bool& out) {
    if (const auto* v = required(key)) {
      if (v->is_bool())
        out = v->get_bool();
      else
        fail(key, Expected::Boolean);
    }
  }
  void count(std::string_view key, std::uint64_t& out) {
    if (const auto* v = required(key)) assign_u64(key, *v, out);
  }
  void opt_count(std::string_view key, std::optional<std::uint64_t>& out) {
    if (const auto* v = optional(key)) {
      std::uint64_t n = 0;
      if (assign_u64(key, *v, n)) out = n;
    }
  }
  // Boost.JSON keeps a parsed number in one of three kinds, and all are accepted: 500 arrives as a
  // signed integer, 500.5 as a double, and an integer too large for the signed kind as an unsigned
  // one.
  void opt_number(std::string_view key, std::optional<double>& out) {
    if (const auto* v = optional(key)) {
      if (v->is_int64())
        out = static_cast<double>(v->get_int64());
      else if (v->is_uint64())
        out = static_cast<double>(v->get_uint64());
      else if (v->is_double())
        out = v->get_double();
      else
        fail(key, Expected::Number);
    }
  }
  // Values are copied into the default storage: the frame may have been read into an arena
  // that ends with the line.
  void any(std::string_view key, json::value& out) {
    if (auto it = o_.find(key); it != o_.end() && !error_)
      out = json::value(it->value(), json::storage_ptr());
  }
  // Unlike `any`, which stores a null as a value, this one treats null as absent and leaves `out`
  // empty.
  void opt_any(std::string_view key, std::optional<json::value>& out) {
    if (const auto* v = optional(key)) out.emplace(*v, json::storage_ptr());
  }
  // Elements are appended, and a bad one leaves those before it in `out`. That does no harm
  // because the caller gives up the whole frame on an error.
  void text_list(std::string_view key, std::vector<std::string>& out) {
    if (const auto* v = required(key)) {
      if (!v->is_array()) return fail(key, Expected::Sequence);
      for (const auto& e : v->get_array()) {
        if (!e.is_string()) return fail(key, Expected::String);
        out.emplace_back(e.get_string());
      }
    }
  }
  // The list replaces what `out` held, and each element is copied out of the frame's storage.
  // Elements may be of any kind, null included.
  void any_list(std::string_view key, std::vector<json::value>& out) {
    if (const auto* v = required(key)) {
      if (!v->is_array()) return fail(key, Expected::Sequence);
      out.clear();
      out.reserve(v->get_array().size());
      for (const auto& e : v->get_array()) out.emplace_back(e, json::storage_ptr());
    }
  }
  // An empty array gives a list that is present and empty, which stays distinct from an absent or
  // null member.
  void opt_any_list(std::string_view key, std::optional<std::vector<json::value>>& out) {
    if (const auto* v = optional(key)) {
      if (!v->is_array()) return fail(key, Expected::Sequence);
      auto& list = out.emplace();
      list.reserve(v->get_array().size());
      for (const auto& e : v->get_array()) list.emplace_back(e, json::storage_ptr());
    }
  }
  void any_map(std::string_view key, json::object& out) {
    if (const auto* v = required(key)) {
      if (!v->is_object()) return fail(key, Expected::Map);
      out = json::object(v->get_object(), json::storage_ptr());
    }
  }
  // A nested record: the member's object, or none when absent (a non-object fails).
  const json::object* record(std::string_view key, bool nullable) {
    // With `nullable` a null member means no record; without it null is a failure. Either way a
    // returned object still belongs to the parsed tree.
    const json::value* v = nullable ? optional(key) : required(key);
    if (!v) return nullptr;
    if (!v->is_object()) {
      fail(key, Expected::Struct);
      return nullptr;
    }
    return &v->get_object();
  }
  // A nested record has its own `Fields`, whose failure stays there until it is handed up here.
  // Call this after the last nested read, or a bad member goes unnoticed. A failure the outer
  // record already has is kept.
  void take(const std::optional<ClaudeFrameError>& nested_error) {
    if (!error_ && nested_error) error_ = nested_error;
  }

 private:
  // The result tells the caller whether `out` was assigned, so that optional members are set only
  // on success.
  bool assign_text(std::string_view key, const json::value& v, std::string& out) {
    if (!v.is_string()) {
      fail(key, Expected::String);
      return false;
    }
    out = v.get_string();
    return true;
  }
  bool assign_u64(std::string_view key, const json::value& v, std::uint64_t& out) {
    auto n = as_u64(v);
    if (!n) {
      fail(key, Expected::UnsignedInteger);
      return false;
    }
    out = *n;
    return true;
  }
  // Keeps the first failure, so the error names the earliest bad member in the order the reader
  // asks, which need not be the order in the line.
  void fail(std::string_view key, Expected expected) {
    if (!error_)
      error_ = ClaudeFrameError{ClaudeFrameError::Kind::WrongType, std::string(key), expected, {}};
  }

  const json::object& o_;
  std::optional<ClaudeFrameError> error_;
};

template <class T>
using Decoded = std::expected<T, ClaudeFrameError>;

// Serves both assistant and user lines, which share one layout; `dispatch_frame` wraps the result
// to tell them apart.
Decoded<MessageFrame> read_message(const json::object& o) {
  MessageFrame f;
  Fields r(o);
  r.opt_text("uuid", f.uuid);
  r.opt_text("parent_tool_use_id", f.parent_tool_use_id);
  if (const auto* body = r.record("message", false)) {
    Fields m(*body);
    // The API message id only groups the frames of one message: it is read when it is a
    // text and otherwise ignored, like any member the record does not name.
    if (auto id = body->find("id"); id != body->end() && id->value().is_string())
      f.message.id = std::string(id->value().get_string());
    m.opt_text("model", f.message.model);
    m.opt_any("usage", f.message.usage);
    // The content is taken as it stands, whatever its kind, so its shape is not checked here.
    m.any("content", f.message.content);
    r.take(m.error());
  }
  r.opt_text("error", f.error);
  if (r.error()) return std::unexpected(*r.error());
  return f;
}

// One record covers every system subtype. Nothing is checked against the subtype, so members that
// a subtype lacks just keep their defaults.
Decoded<SystemFrame> read_system(const json::object& o) {
  SystemFrame f;
  Fields r(o);
  r.text("subtype", f.subtype);
  r.text("model", f.model);
  r.text_list("tools", f.tools);
  r.text("cwd", f.cwd);
  r.text("session_id", f.session_id);
  // Both spellings of this name and of the task id are accepted, but not in the same line.
  r.opt_text_alias("tool_use_id", "toolUseId", f.tool_use_id);
  r.opt_text("status", f.status);
  r.opt_text_alias("task_id", "taskId", f.task_id);
  r.opt_text("subagent_type", f.subagent_type);
  r.opt_any_list("tasks", f.tasks);
  r.opt_count("attempt", f.attempt);
  r.opt_count("max_retries", f.max_retries);
  r.opt_number("retry_delay_ms", f.retry_delay_ms);
  r.opt_count("error_status", f.error_status);
  r.opt_any("error", f.error);
  r.opt_any("compact_metadata", f.compact_metadata);
  if (r.error()) return std::unexpected(*r.error());
  return f;
}

Decoded<ResultFrame> read_result(const json::object& o) {
  ResultFrame f;
  Fields r(o);
  r.any_map("modelUsage", f.model_usage);
  r.text("subtype", f.subtype);
  r.opt_text("result", f.result);
  r.any_list("errors", f.errors);
  if (const auto* usage = r.record("usage", false)) {
    Fields u(*usage);
    u.count("input_tokens", f.usage.input_tokens);
    u.count("output_tokens", f.usage.output_tokens);
    r.take(u.error());
  }
  r.opt_text("session_id", f.session_id);
  r.flag("is_error", f.is_error);
  r.opt_text("terminal_reason", f.terminal_reason);
  r.opt_count("api_error_status", f.api_error_status);
  if (r.error()) return std::unexpected(*r.error());
  return f;
}

// `read_stream_event_into` reads the same members by a faster route and must agree with this one
// on absent, null and wrongly typed members. Change the two together.
Decoded<StreamEventFrame> read_stream_event(const json::object& o) {
  StreamEventFrame f;
  Fields r(o);
  r.opt_text("parent_tool_use_id", f.parent_tool_use_id);
  if (const auto* event = r.record("event", false)) {
    Fields e(*event);
    e.text("type", f.event_type);
    // A null delta means no delta, while a null event above is a failure.
    if (const auto* delta = e.record("delta", true)) {
      Fields d(*delta);
      Delta out;
      d.text("type", out.type);
      d.text("text", out.text);
      d.text("thinking", out.thinking);
      e.take(d.error());
      // Any delta object, even an empty one, makes `delta` present, with the missing texts left at
      // their defaults.
      f.delta = std::move(out);
    }
    // Failures climb one level at a time, from the delta to the event to the frame, so this must
    // come after the delta's own `take`.
    r.take(e.error());
  }
  if (r.error()) return std::unexpected(*r.error());
  return f;
}

Decoded<RateLimitEventFrame> read_rate_limit(const json::object& o) {
  RateLimitEventFrame f;
  Fields r(o);
  if (const auto* info = r.record("rate_limit_info", false)) {
    Fields i(*info);
    i.text("status", f.info.status);
    i.opt_text("rateLimitType", f.info.rate_limit_type);
    // Kept as raw JSON, so no particular kind of value is demanded here.
    i.opt_any("resetsAt", f.info.resets_at);
    i.opt_text("overageStatus", f.info.overage_status);
    i.flag("isUsingOverage", f.info.is_using_overage);
    i.flag("overageInUse", f.info.overage_in_use);
    r.take(i.error());
  }
  if (r.error()) return std::unexpected(*r.error());
  return f;
}

Decoded<ControlRequestFrame> read_control_request(const json::object& o) {
  ControlRequestFrame f;
  Fields r(o);
  r.text("request_id", f.request_id);
  if (const auto* body = r.record("request", false)) {
    Fields b(*body);
    b.text("subtype", f.request.subtype);
    b.text("tool_name", f.request.tool_name);
    // The tool's input is copied whole and unchecked, into storage that outlasts the line.
    b.any("input", f.request.input);
    r.take(b.error());
  }
  if (r.error()) return std::unexpected(*r.error());
  return f;
}

Decoded<ControlResponseFrame> read_control_response(const json::object& o) {
  ControlResponseFrame f;
  Fields r(o);
  if (const auto* body = r.record("response", false)) {
    Fields b(*body);
    b.text("request_id", f.response.request_id);
    b.text("subtype", f.response.subtype);
    // Kept raw because it may be a text or an object; `control_error_text` sorts that out.
    b.opt_any("error", f.response.error);
    r.take(b.error());
  }
  if (r.error()) return std::unexpected(*r.error());
  return f;
}

Decoded<CommandLifecycleFrame> read_lifecycle(const json::object& o) {
  CommandLifecycleFrame f;
  Fields r(o);
  r.text("command_uuid", f.command_uuid);
  r.text("state", f.state);
  if (r.error()) return std::unexpected(*r.error());
  return f;
}

// Lifts a reader's result into the frame variant and passes failures through. `Wrap` is given when
// two line types share a record: AssistantFrame and UserFrame both hold a MessageFrame, and the
// wrapper alone says which it was.
template <class T, class Wrap = T>
Decoded<ClaudeFrame> wrap(Decoded<T> decoded) {
  if (!decoded) return std::unexpected(decoded.error());
  if constexpr (std::is_same_v<T, Wrap>) {
    return ClaudeFrame{std::move(*decoded)};
  } else {
    return ClaudeFrame{Wrap{std::move(*decoded)}};
  }
}

}  // namespace

// Gives the parser's own message for JSON failures and otherwise names the member, as in "invalid
// type for `cwd`: expected a string".
std::string to_string(const ClaudeFrameError& error) {
  auto expected_words = [&]() -> std::string_view {
    switch (error.expected) {
      case Expected::Null:
        return "null";
      case Expected::Boolean:
        return "a boolean";
      case Expected::Number:
        return "a number";
      case Expected::UnsignedInteger:
        return "an unsigned integer";
      case Expected::String:
        return "a string";
      case Expected::Sequence:
        return "a sequence";
      case Expected::Map:
        return "a map";
      case Expected::Struct:
        return "a struct";
    }
    return "a value";
  };
  switch (error.kind) {
    case ClaudeFrameError::Kind::Json:
      return error.json.message;
    case ClaudeFrameError::Kind::WrongType:
      return "invalid type for `" + error.field + "`: expected " + std::string(expected_words());
    case ClaudeFrameError::Kind::Duplicate:
      return "duplicate field `" + error.field + "`";
  }
  return "invalid frame";
}

// The empty storage pointer stands for Boost.JSON's default storage, so this value does not depend
// on an arena and may be kept.
std::expected<json::value, ClaudeFrameError> parse_frame_line(std::string_view line) {
  return parse_frame_line(line, {});
}

std::expected<json::value, ClaudeFrameError> parse_frame_line(std::string_view line,
                                                              json::storage_ptr storage) {
  return parse_json(line, std::move(storage));
}

// Removes null members from objects at every depth. Nulls inside arrays stay, since dropping them
// would shift the other elements: `{"a":null,"b":[null,{"c":null}]}` becomes `{"b":[null,{}]}`.
// The recursion goes as deep as the tree, which `parse_json` limits to `kMaxFrameDepth`.
void strip_nulls(json::value& value) {
  if (auto* o = value.if_object()) {
    for (auto it = o->begin(); it != o->end();) {
      if (it->value().is_null()) {
        it = o->erase(it);  // Boost.JSON's erase keeps the order of the rest
      } else {
        strip_nulls(it->value());
        ++it;
      }
    }
  } else if (auto* a = value.if_array()) {
    for (auto& e : *a) strip_nulls(e);
  }
}

// A value that is not an object, has no text `type` or has an unlisted one becomes OtherFrame and
// not an error. Errors come only from a known type with an unreadable member, so new line types
// pass through quietly.
std::expected<ClaudeFrame, ClaudeFrameError> dispatch_frame(const json::value& value) {
  const auto* o = value.if_object();
  if (!o) return ClaudeFrame{OtherFrame{}};
  auto it = o->find("type");
  if (it == o->end() || !it->value().is_string()) return ClaudeFrame{OtherFrame{}};
  std::string_view type = it->value().get_string();
  if (type == "system") return wrap(read_system(*o));
  if (type == "stream_event") return wrap(read_stream_event(*o));
  if (type == "assistant") return wrap<MessageFrame, AssistantFrame>(read_message(*o));
  if (type == "user") return wrap<MessageFrame, UserFrame>(read_message(*o));
  if (type == "rate_limit_event") return wrap(read_rate_limit(*o));
  if (type == "result") return wrap(read_result(*o));
  if (type == "control_request") return wrap(read_control_request(*o));
  if (type == "control_response") return wrap(read_control_response(*o));
  if (type == "command_lifecycle") return wrap(read_lifecycle(*o));
  return ClaudeFrame{OtherFrame{}};
}

// Finds the `type` of the outermost object by scanning characters, so it also works on a line the
// parser rejects. For `{"a":{"type":"x"},"type":"result",` the inner `type` sits at depth 2 and is
// passed over, and the outer one at depth 1 gives "result" although the object never closes.
std::optional<std::string> top_level_type(std::string_view text) {
  int depth = 0;
  std::size_t i = 0;
  // Reads the string starting at the quote at `i`, leaving `i` after its closing quote.
  auto read_string = [&]() {
    std::string out;
    ++i;
    while (i < text.size() && text[i] != '"') {
      // The character after a backslash is taken as it is, so an escaped quote does not end the
      // string. Escapes are not decoded: `\n` yields the letter n.
      if (text[i] == '\\' && i + 1 < text.size()) {
        out.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      out.push_back(text[i++]);
    }
    // An unclosed string leaves `i` one past the end of the text, which is why the loops compare
    // with `<` and not for equality.
    ++i;
    return out;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      // Depth 1 holds keys and also plain values, so this is only a first sieve; the colon looked
      // for below tells them apart.
      bool is_key_position = depth == 1;
      std::string s = read_string();
      if (!is_key_position || s != "type") continue;
      std::size_t j = i;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      // In `{"kind":"type","type":"result"}` the first "type" is followed by a comma, so it is a
      // value and the scan goes on.
      if (j >= text.size() || text[j] != ':') continue;
      ++j;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      // The outermost `type` is found but is not a text, so the search ends here without a result.
      if (j >= text.size() || text[j] != '"') return std::nullopt;
      i = j;
      return read_string();
    }
    // Brackets inside strings never get here, because `read_string` has already stepped over them.
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    ++i;
  }
  return std::nullopt;
}

namespace {

// `read_stream_event_line` into `f`, which starts as a default frame; false leaves it partly
// filled.
bool read_stream_event_into(std::string_view line, StreamEventFrame& f) {
  // The members `read_stream_event` reads, and the ones above them, whose kind decides
  // whether the tree's first attempt reads the frame without a fault.
  enum Pick { kType, kParent, kEvent, kEventType, kDelta, kDeltaType, kText, kThinking };
  // `picked` is indexed by the enumerators of `Pick`, so the entries must stay in the same order
  // as the enum.
  static const util::JsonPickShape shape(
      {
          {{"type"}, "stream_event"},
          {{"parent_tool_use_id"}, std::nullopt},
          {{"event"}, std::nullopt},
          {{"event", "type"}, std::nullopt},
          {{"event", "delta"}, std::nullopt},
          {{"event", "delta", "type"}, std::nullopt},
          {{"event", "delta", "text"}, std::nullopt},
          {{"event", "delta", "thinking"}, std::nullopt},
      },
      kMaxFrameDepth);
  // Sized from the last enumerator, so `kThinking` has to stay last. The array is kept per thread
  // and reused from line to line, and the texts wanted are moved out of it.
  thread_local std::array<util::JsonPicked, kThinking + 1> picked;
  // Failure here is not an error: the line goes to the tree, which reads every type and reports
  // faults properly.
  if (!util::json_pick(line, shape, picked)) return false;
  using util::JsonKind;
  // A text member that must not be null: absent reads as empty.
  auto text = [](util::JsonPicked& p, std::string& out) {
    // A null makes this false, which sends the line to the tree, where the null is stripped and
    // the rest can still be read.
    if (p.kind == JsonKind::string) out = std::move(p.text);
    return p.kind == JsonKind::string || p.kind == JsonKind::absent;
  };
  switch (picked[kParent].kind) {
    case JsonKind::absent:
    case JsonKind::null:
      break;
    case JsonKind::string:
      f.parent_tool_use_id = std::move(picked[kParent].text);
      break;
    default:
      return false;
  }
  // No event is still a readable frame, just as in `read_stream_event`, and leaves the event's
  // members at their defaults.
  if (picked[kEvent].kind == JsonKind::absent) return true;
  if (picked[kEvent].kind != JsonKind::object) return false;
  if (!text(picked[kEventType], f.event_type)) return false;
  if (picked[kDelta].kind == JsonKind::absent || picked[kDelta].kind == JsonKind::null) return true;
  if (picked[kDelta].kind != JsonKind::object) return false;
  // Made present before its texts are read, so an empty delta object counts as a delta here too.
  Delta& d = f.delta.emplace();
  return text(picked[kDeltaType], d.type) && text(picked[kText], d.text) &&
         text(picked[kThinking], d.thinking);
}

}  // namespace

// Gives nothing both for lines of other types and for stream events that need the tree, so an
// empty result does not mean that the line is bad.
std::optional<StreamEventFrame> read_stream_event_line(std::string_view line) {
  std::optional<StreamEventFrame> f(std::in_place);
  if (!read_stream_event_into(line, *f)) return std::nullopt;
  return f;
}

DecodedLine decode_frame_line(std::string_view line) {
  // Built where it is returned: the frame is large, and most lines are stream events.
  DecodedLine decoded(std::in_place_type<ClaudeFrame>, std::in_place_type<StreamEventFrame>);
  // A failed attempt may have filled part of the frame; the assignment replaces it whole, so
  // nothing of it leaks into the result.
  if (!read_stream_event_into(line, std::get<StreamEventFrame>(std::get<ClaudeFrame>(decoded))))
    decoded = decode_frame_tree(line);
  return decoded;
}

DecodedLine decode_frame_tree(std::string_view line) {
  // The line's tree lives only for this call: it is read into an arena on the stack (a
  // stream line is rarely longer), which grows from the heap for longer ones and is freed as
  // a whole, and the frame copies out what it keeps.
  alignas(16) unsigned char initial[8192];
  // Declared before `parsed`, so the tree is destroyed while its memory still exists.
  json::monotonic_resource arena(initial, sizeof initial);
  ClaudeFrameError first_error;
  auto parsed = parse_frame_line(line, &arena);
  if (parsed) {
    auto frame = dispatch_frame(*parsed);
    if (frame) return std::move(*frame);
    // The failure of the first attempt is the one reported. It describes the line as it came, not
    // the tree with its nulls removed.
    first_error = std::move(frame.error());
    // Strict reading comes first and nulls are dropped only after it fails, so raw values in a
    // frame that reads at once keep their nulls.
    strip_nulls(*parsed);
    auto second = dispatch_frame(*parsed);
    if (second) return std::move(*second);
  } else {
    first_error = std::move(parsed.error());
  }
  // A line that can still be recognised as a result is passed on as a frame marked `unreadable`,
  // so the reader learns that a result came even when its contents are lost.
  if (top_level_type(line) == "result") {
    ResultFrame stand_in;
    stand_in.unreadable = true;
    // Searched as text because the line may have no tree at all. It matches the compact spelling,
    // without a space after the colon.
    stand_in.is_error = line.find("\"is_error\":true") != std::string_view::npos;
    return ClaudeFrame{std::move(stand_in)};
  }
  return UndecodableLine{std::move(first_error)};
}

// One matching text is enough. Entries that are not texts are skipped, and an empty list gives
// false.
bool is_missing_conversation(const std::vector<json::value>& errors) {
  for (const auto& e : errors) {
    if (const auto* s = e.if_string(); s && names_missing_conversation(*s)) return true;
  }
  return false;
}

// Nothing means the response is not an error. For an error there is always a result, with a fixed
// phrase when the body gives no usable text.
std::optional<std::string> control_error_text(const ControlResponseBody& body) {
  if (body.subtype != "error") return std::nullopt;
  static constexpr std::string_view kFailed = "the request failed";
  if (!body.error) return std::string(kFailed);
  const json::value& e = *body.error;
  if (const auto* s = e.if_string()) {
    std::string_view text = util::trim(*s);
    // A text of blanks only would tell the user nothing, so it counts as missing.
    if (text.empty()) return std::string(kFailed);
    return std::string(text);
  }
  if (const auto* o = e.if_object()) {
    if (auto it = o->find("message"); it != o->end() && it->value().is_string())
      return std::string(it->value().get_string());
    // An object without a text `message` is shown whole as compact JSON, so its details are not
    // lost.
    return util::json_compact(e);
  }
  return std::string(kFailed);
}

// Three cases: 5 s when no lifecycle has been reported, no period at all while any command is
// still queued, and 30 s otherwise. An empty table with lifecycles reported also gives 30 s. The
// first test comes before the loop, so without reports the entries' states are not consulted.
std::optional<std::chrono::milliseconds> lifecycle_quiet_period(const QueuedCommands& table) {
  using namespace std::chrono_literals;
  if (!table.lifecycle_reported) return 5000ms;
  for (const auto& [uuid, state] : table.entries) {
    if (state == QueuedCommandState::Queued) return std::nullopt;
  }
  return 30000ms;
}

}  // namespace rovedizi::harness::claude

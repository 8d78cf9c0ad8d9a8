#include "harness/agent_event.h"

#include <algorithm>
#include <array>
#include <span>

#include <boost/json/value.hpp>

#include "util/json_read.h"
#include "util/json_write.h"
#include "util/overloaded.h"
#include "util/time.h"

namespace rovedizi::harness {
namespace {

using boost::json::object;
using boost::json::value;

constexpr std::array<std::string_view, 20> kTypes = {"sessionStarted",
                                                     "textDelta",
                                                     "generatedImage",
                                                     "visual",
                                                     "htmlPage",
                                                     "reasoningDelta",
                                                     "assistantMessageCompleted",
                                                     "toolCall",
                                                     "toolResult",
                                                     "contextUsage",
                                                     "usage",
                                                     "availableCommands",
                                                     "error",
                                                     "limitReached",
                                                     "inputRequested",
                                                     "inputResolved",
                                                     "steered",
                                                     "done",
                                                     "userMessage",
                                                     "subagent"};

constexpr std::array<std::string_view, 3> kDoneWords = {"completed", "interrupted", "errored"};

// Writes `,"key":` and leaves the value to the caller.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    util::json_append_string(out_, key);
    out_ += ':';
  }
  void str(std::string_view key, std::string_view text) {
    this->key(key);
    util::json_append_string(out_, text);
  }
  void opt_str_null(std::string_view key, const std::optional<std::string>& text) {
    this->key(key);
    if (text) {
      util::json_append_string(out_, *text);
    } else {
      out_ += "null";
    }
  }
  void opt_str_omit(std::string_view key, const std::optional<std::string>& text) {
    if (text) str(key, *text);
  }
  void boolean(std::string_view key, bool flag) {
    this->key(key);
    out_ += flag ? "true" : "false";
  }
  void count(std::string_view key, std::uint64_t n) {
    this->key(key);
    out_ += std::to_string(n);
  }
  void opt_count(std::string_view key, std::optional<std::uint64_t> n) {
    this->key(key);
    out_ += n ? std::to_string(*n) : "null";
  }
  void strings(std::string_view key, const std::vector<std::string>& list) {
    this->key(key);
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ',';
      util::json_append_string(out_, list[i]);
    }
    out_ += ']';
  }
  template <class T, class F>
  void objects(std::string_view key, const std::vector<T>& list, F write_one) {
    this->key(key);
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ',';
      write_one(out_, list[i]);
    }
    out_ += ']';
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_command(std::string& out, const SlashCommand& c) {
  out += '{';
  Writer w(out);
  w.str("name", c.name);
  w.str("description", c.description);
  w.opt_str_omit("inputHint", c.input_hint);
  out += '}';
}

void write_detail(std::string& out, const UserInputOptionDetail& d) {
  out += '{';
  Writer w(out);
  w.opt_str_omit("description", d.description);
  w.opt_str_omit("preview", d.preview);
  out += '}';
}

void write_question(std::string& out, const UserInputQuestion& q) {
  out += '{';
  Writer w(out);
  w.str("id", q.id);
  w.str("header", q.header);
  w.str("question", q.question);
  w.strings("options", q.options);
  w.boolean("multiSelect", q.multi_select);
  w.opt_str_omit("prefill", q.prefill);
  w.boolean("multiline", q.multiline);
  if (!q.option_details.empty()) w.objects("optionDetails", q.option_details, write_detail);
  out += '}';
}

void write_diff(std::string& out, const ToolDiff& d) {
  out += '{';
  Writer w(out);
  w.str("path", d.path);
  w.opt_str_omit("oldText", d.old_text);
  w.str("newText", d.new_text);
  out += '}';
}

using util::Overloaded;

void write_fields(Writer& w, const AgentEvent& e) {
  std::visit(Overloaded{
                 [&](const event::SessionStarted& v) {
                   w.str("harness", v.harness.wire_name());
                   w.str("model", v.model);
                   w.strings("tools", v.tools);
                   w.str("cwd", v.cwd);
                   w.str("sessionId", v.session_id);
                   w.str("assistantMessageId", v.assistant_message_id);
                 },
                 [&](const event::TextDelta& v) { w.str("text", v.text); },
                 [&](const event::GeneratedImage& v) {
                   w.str("id", v.id);
                   w.str("path", v.path);
                   w.str("name", v.name);
                   w.str("mimeType", v.mime_type);
                 },
                 [&](const event::Visual& v) {
                   w.str("id", v.id);
                   w.str("path", v.path);
                   w.str("title", v.title);
                 },
                 [&](const event::HtmlPage& v) {
                   w.str("id", v.id);
                   w.str("path", v.path);
                   w.str("title", v.title);
                 },
                 [&](const event::ReasoningDelta& v) { w.str("text", v.text); },
                 [&](const event::AssistantMessageCompleted& v) {
                   w.str("assistantMessageId", v.assistant_message_id);
                 },
                 [&](const event::ToolCall& v) {
                   w.str("id", v.id);
                   w.key("call");
                   util::json_append(w.out(), v.call.value);
                 },
                 [&](const event::ToolResult& v) {
                   w.str("id", v.id);
                   w.boolean("isError", v.is_error);
                   w.opt_str_omit("output", v.output);
                   if (v.diff) {
                     w.key("diff");
                     write_diff(w.out(), *v.diff);
                   }
                 },
                 [&](const event::ContextUsage& v) {
                   w.opt_count("tokens", v.tokens);
                   w.opt_count("window", v.window);
                 },
                 [&](const event::Usage& v) {
                   w.count("inputTokens", v.input_tokens);
                   w.count("outputTokens", v.output_tokens);
                 },
                 [&](const event::AvailableCommands& v) {
                   w.objects("commands", v.commands, write_command);
                 },
                 [&](const event::Error& v) { w.str("message", v.message); },
                 [&](const event::LimitReached& v) {
                   if (v.resets_at)
                     w.str("resetsAt",
                           util::format_rfc3339_utc(*v.resets_at, util::FractionDigits::InThrees));
                 },
                 [&](const event::InputRequested& v) {
                   w.str("requestId", v.request_id);
                   w.objects("questions", v.questions, write_question);
                 },
                 [&](const event::InputResolved& v) { w.str("requestId", v.request_id); },
                 [&](const event::Steered& v) {
                   w.opt_str_null("assistantMessageId", v.assistant_message_id);
                   w.opt_str_null("nextAssistantMessageId", v.next_assistant_message_id);
                 },
                 [&](const event::Done& v) {
                   w.str("status", done_status_word(v.status));
                   w.opt_str_null("result", v.result);
                   w.opt_str_null("error", v.error);
                   w.opt_str_null("sessionId", v.session_id);
                 },
                 [&](const event::UserMessage& v) { w.str("text", v.text); },
                 [&](const event::Subagent& v) {
                   w.str("parentToolUseId", v.parent_tool_use_id);
                   w.key("event");
                   v.event->to_json(w.out());
                 },
             },
             e.value);
}

// ---- reading ----

using Kind = EventReadError::Kind;
using Expected = EventReadError::Expected;

std::unexpected<EventReadError> fail(Kind kind, std::string_view field,
                                     Expected expected = Expected::None) {
  return std::unexpected(EventReadError::of(kind, field, expected));
}
std::unexpected<EventReadError> missing(std::string_view field) {
  return fail(Kind::Missing, field);
}
std::unexpected<EventReadError> wrong_type(std::string_view field, Expected expected) {
  return fail(Kind::WrongType, field, expected);
}

class Reader {
 public:
  explicit Reader(const object& o) : o_(o) {}

  // Absent or null reads as nothing.
  const value* find(std::string_view key) const {
    auto it = o_.find(key);
    if (it == o_.end() || it->value().is_null()) return nullptr;
    return &it->value();
  }

  std::expected<std::string, EventReadError> str(std::string_view key) const {
    const value* v = find(key);
    if (v == nullptr) return missing(key);
    if (!v->is_string()) return wrong_type(key, Expected::String);
    return std::string(v->get_string());
  }
  std::expected<std::optional<std::string>, EventReadError> opt_str(std::string_view key) const {
    if (find(key) == nullptr) return std::optional<std::string>{};
    auto s = str(key);
    if (!s) return std::unexpected(std::move(s.error()));
    return std::optional<std::string>(std::move(*s));
  }
  std::expected<bool, EventReadError> boolean(std::string_view key) const {
    const value* v = find(key);
    if (v == nullptr) return missing(key);
    if (!v->is_bool()) return wrong_type(key, Expected::Boolean);
    return v->get_bool();
  }
  std::expected<std::optional<std::uint64_t>, EventReadError> opt_count(
      std::string_view key) const {
    const value* v = find(key);
    if (v == nullptr) return std::optional<std::uint64_t>{};
    if (v->is_uint64()) return std::optional<std::uint64_t>(v->get_uint64());
    if (v->is_int64() && v->get_int64() >= 0) {
      return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v->get_int64()));
    }
    return wrong_type(key, Expected::UnsignedInteger);
  }
  std::expected<std::uint64_t, EventReadError> count(std::string_view key) const {
    auto n = opt_count(key);
    if (!n) return std::unexpected(std::move(n.error()));
    if (!*n) return missing(key);
    return **n;
  }
  // A key that may be missing and then takes its default; null is a wrong type for it.
  std::expected<bool, EventReadError> defaulted_present(std::string_view key,
                                                        Expected expected) const {
    auto it = o_.find(key);
    if (it == o_.end()) return false;
    if (it->value().is_null()) return fail(Kind::Null, key, expected);
    return true;
  }
  std::expected<bool, EventReadError> boolean_or(std::string_view key, bool fallback) const {
    auto present = defaulted_present(key, Expected::Boolean);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return fallback;
    return boolean(key);
  }
  std::expected<std::string, EventReadError> str_or_empty(std::string_view key) const {
    auto present = defaulted_present(key, Expected::String);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return std::string();
    return str(key);
  }
  // A list that may be missing (reads as empty, null refused) unless `required`.
  std::expected<const boost::json::array*, EventReadError> array(std::string_view key,
                                                                 bool required) const {
    if (!required) {
      auto present = defaulted_present(key, Expected::Array);
      if (!present) return std::unexpected(std::move(present.error()));
    }
    const value* v = find(key);
    if (v == nullptr) {
      if (required) return missing(key);
      return nullptr;
    }
    if (!v->is_array()) return wrong_type(key, Expected::Array);
    return &v->get_array();
  }
  std::expected<const object*, EventReadError> obj(std::string_view key) const {
    const value* v = find(key);
    if (v == nullptr) return missing(key);
    if (!v->is_object()) return wrong_type(key, Expected::Object);
    return &v->get_object();
  }

 private:
  const object& o_;
};

#define TRY(var, expr)                                              \
  auto var##_r = (expr);                                            \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

std::expected<std::vector<std::string>, EventReadError> read_strings(const Reader& r,
                                                                     std::string_view key,
                                                                     bool required) {
  TRY(list, r.array(key, required));
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (const auto& item : *list) {
    if (!item.is_string()) return fail(Kind::WrongItem, key);
    out.emplace_back(item.get_string());
  }
  return out;
}

std::expected<SlashCommand, EventReadError> read_command(const value& v) {
  if (!v.is_object()) return fail(Kind::WrongItem, "commands", Expected::Object);
  Reader r(v.get_object());
  TRY(name, r.str("name"));
  TRY(description, r.str_or_empty("description"));
  TRY(hint, r.opt_str("inputHint"));
  return SlashCommand{std::move(name), std::move(description), std::move(hint)};
}

std::expected<UserInputQuestion, EventReadError> read_question(const value& v) {
  if (!v.is_object()) return fail(Kind::WrongItem, "questions", Expected::Object);
  Reader r(v.get_object());
  UserInputQuestion q;
  TRY(id, r.str("id"));
  TRY(header, r.str("header"));
  TRY(question, r.str("question"));
  TRY(options, read_strings(r, "options", true));
  TRY(multi, r.boolean_or("multiSelect", false));
  TRY(prefill, r.opt_str("prefill"));
  TRY(multiline, r.boolean_or("multiline", false));
  TRY(details, r.array("optionDetails", false));
  q.id = std::move(id);
  q.header = std::move(header);
  q.question = std::move(question);
  q.options = std::move(options);
  q.multi_select = multi;
  q.prefill = std::move(prefill);
  q.multiline = multiline;
  if (details != nullptr) {
    for (const auto& d : *details) {
      if (!d.is_object()) return fail(Kind::WrongItem, "optionDetails", Expected::Object);
      Reader dr(d.get_object());
      TRY(description, dr.opt_str("description"));
      TRY(preview, dr.opt_str("preview"));
      q.option_details.push_back({std::move(description), std::move(preview)});
    }
  }
  return q;
}

std::expected<AgentEvent::Variant, EventReadError> read_variant(std::size_t index,
                                                                const Reader& r) {
  switch (index) {
    case 0: {
      TRY(harness, r.str("harness"));
      auto kind = HarnessKind::from_wire_name(harness);
      if (!kind) return std::unexpected(EventReadError::unknown_variant(harness, "harness"));
      TRY(model, r.str("model"));
      TRY(tools, read_strings(r, "tools", false));
      TRY(cwd, r.str("cwd"));
      TRY(session, r.str("sessionId"));
      TRY(message, r.str("assistantMessageId"));
      return event::SessionStarted{*kind,          std::move(model),   std::move(tools),
                                   std::move(cwd), std::move(session), std::move(message)};
    }
    case 1: {
      TRY(text, r.str("text"));
      return event::TextDelta{std::move(text)};
    }
    case 2: {
      TRY(id, r.str("id"));
      TRY(path, r.str("path"));
      TRY(name, r.str("name"));
      TRY(mime, r.str("mimeType"));
      return event::GeneratedImage{std::move(id), std::move(path), std::move(name),
                                   std::move(mime)};
    }
    case 3:
    case 4: {
      TRY(id, r.str("id"));
      TRY(path, r.str("path"));
      TRY(title, r.str("title"));
      if (index == 3) return event::Visual{std::move(id), std::move(path), std::move(title)};
      return event::HtmlPage{std::move(id), std::move(path), std::move(title)};
    }
    case 5: {
      TRY(text, r.str("text"));
      return event::ReasoningDelta{std::move(text)};
    }
    case 6: {
      TRY(id, r.str("assistantMessageId"));
      return event::AssistantMessageCompleted{std::move(id)};
    }
    case 7: {
      TRY(id, r.str("id"));
      TRY(call, r.obj("call"));
      return event::ToolCall{std::move(id), ToolCallJson{*call}};
    }
    case 8: {
      TRY(id, r.str("id"));
      TRY(is_error, r.boolean("isError"));
      TRY(output, r.opt_str("output"));
      event::ToolResult result{std::move(id), is_error, std::move(output), std::nullopt};
      if (r.find("diff") != nullptr) {
        TRY(diff, r.obj("diff"));
        Reader dr(*diff);
        TRY(path, dr.str("path"));
        TRY(old_text, dr.opt_str("oldText"));
        TRY(new_text, dr.str("newText"));
        result.diff = ToolDiff{std::move(path), std::move(old_text), std::move(new_text)};
      }
      return result;
    }
    case 9: {
      TRY(tokens, r.opt_count("tokens"));
      TRY(window, r.opt_count("window"));
      return event::ContextUsage{tokens, window};
    }
    case 10: {
      TRY(input, r.count("inputTokens"));
      TRY(output, r.count("outputTokens"));
      return event::Usage{input, output};
    }
    case 11: {
      TRY(list, r.array("commands", true));
      event::AvailableCommands out;
      for (const auto& item : *list) {
        TRY(command, read_command(item));
        out.commands.push_back(std::move(command));
      }
      return out;
    }
    case 12: {
      TRY(message, r.str("message"));
      return event::Error{std::move(message)};
    }
    case 13: {
      TRY(text, r.opt_str("resetsAt"));
      event::LimitReached out;
      if (text) {
        out.resets_at = util::parse_rfc3339(*text);
        if (!out.resets_at) return fail(Kind::BadTimestamp, "resetsAt");
      }
      return out;
    }
    case 14: {
      TRY(id, r.str("requestId"));
      TRY(list, r.array("questions", true));
      event::InputRequested out{std::move(id), {}};
      for (const auto& item : *list) {
        TRY(question, read_question(item));
        out.questions.push_back(std::move(question));
      }
      return out;
    }
    case 15: {
      TRY(id, r.str("requestId"));
      return event::InputResolved{std::move(id)};
    }
    case 16: {
      TRY(a, r.opt_str("assistantMessageId"));
      TRY(b, r.opt_str("nextAssistantMessageId"));
      return event::Steered{std::move(a), std::move(b)};
    }
    case 17: {
      TRY(status, r.str("status"));
      event::Done out;
      std::size_t i = 0;
      while (i < kDoneWords.size() && kDoneWords[i] != status) ++i;
      if (i == kDoneWords.size())
        return std::unexpected(EventReadError::unknown_variant(status, "status"));
      out.status = static_cast<DoneStatus>(i);
      TRY(result, r.opt_str("result"));
      TRY(error, r.opt_str("error"));
      TRY(session, r.opt_str("sessionId"));
      out.result = std::move(result);
      out.error = std::move(error);
      out.session_id = std::move(session);
      return out;
    }
    case 18: {
      TRY(text, r.str("text"));
      return event::UserMessage{std::move(text)};
    }
    default: {
      TRY(parent, r.str("parentToolUseId"));
      TRY(inner, r.obj("event"));
      auto nested = AgentEvent::from_json(*inner);
      if (!nested) return std::unexpected(std::move(nested.error()));
      return event::Subagent{std::move(parent),
                             std::make_shared<const AgentEvent>(std::move(*nested))};
    }
  }
}

#undef TRY

// The keys each variant reads besides "type".
std::span<const std::string_view> variant_fields(std::size_t index) {
  static constexpr std::string_view kSessionStarted[] = {
      "harness", "model", "tools", "cwd", "sessionId", "assistantMessageId"};
  static constexpr std::string_view kText[] = {"text"};
  static constexpr std::string_view kImage[] = {"id", "path", "name", "mimeType"};
  static constexpr std::string_view kPage[] = {"id", "path", "title"};
  static constexpr std::string_view kCompleted[] = {"assistantMessageId"};
  static constexpr std::string_view kToolCall[] = {"id", "call"};
  static constexpr std::string_view kToolResult[] = {"id", "isError", "output", "diff"};
  static constexpr std::string_view kContext[] = {"tokens", "window"};
  static constexpr std::string_view kUsage[] = {"inputTokens", "outputTokens"};
  static constexpr std::string_view kCommands[] = {"commands"};
  static constexpr std::string_view kError[] = {"message"};
  static constexpr std::string_view kLimit[] = {"resetsAt"};
  static constexpr std::string_view kInputRequested[] = {"requestId", "questions"};
  static constexpr std::string_view kInputResolved[] = {"requestId"};
  static constexpr std::string_view kSteered[] = {"assistantMessageId", "nextAssistantMessageId"};
  static constexpr std::string_view kDone[] = {"status", "result", "error", "sessionId"};
  static constexpr std::string_view kSubagent[] = {"parentToolUseId", "event"};
  switch (index) {
    case 0:
      return kSessionStarted;
    case 1:
    case 5:
    case 18:
      return kText;
    case 2:
      return kImage;
    case 3:
    case 4:
      return kPage;
    case 6:
      return kCompleted;
    case 7:
      return kToolCall;
    case 8:
      return kToolResult;
    case 9:
      return kContext;
    case 10:
      return kUsage;
    case 11:
      return kCommands;
    case 12:
      return kError;
    case 13:
      return kLimit;
    case 14:
      return kInputRequested;
    case 15:
      return kInputResolved;
    case 16:
      return kSteered;
    case 17:
      return kDone;
    default:
      return kSubagent;
  }
}

bool among(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Whether the event object `event` reads `key` in the object at `rel` below it: the event's own
// keys, a result's diff, a command, a question and its option details, any key of a tool call
// (whose reader refuses every repeat), and those of a nested event. Each call goes one step
// down `rel`, so the depth is the text's.
bool event_reads(const object& event, std::span<const util::JsonStep> rel, std::string_view key) {
  if (rel.empty() && key == "type") return true;
  const value* type = event.if_contains("type");
  if (type == nullptr || !type->is_string()) return false;
  const auto found = std::find(kTypes.begin(), kTypes.end(), std::string_view(type->get_string()));
  if (found == kTypes.end()) return false;
  const auto index = static_cast<std::size_t>(found - kTypes.begin());
  if (rel.empty()) return among(variant_fields(index), key);
  const auto* member = std::get_if<std::string>(&rel[0]);
  if (member == nullptr) return false;
  auto element_of = [&](std::size_t at) {
    return rel.size() > at && std::holds_alternative<std::size_t>(rel[at]);
  };
  auto named = [&](std::size_t at, std::string_view name) {
    const auto* step = rel.size() > at ? std::get_if<std::string>(&rel[at]) : nullptr;
    return step != nullptr && *step == name;
  };
  static constexpr std::string_view kDiff[] = {"path", "oldText", "newText"};
  static constexpr std::string_view kCommand[] = {"name", "description", "inputHint"};
  static constexpr std::string_view kQuestion[] = {"id",        "header",       "question",
                                                   "options",   "multiSelect",  "prefill",
                                                   "multiline", "optionDetails"};
  static constexpr std::string_view kOptionDetail[] = {"description", "preview"};
  switch (index) {
    case 7:
      return *member == "call";
    case 8:
      return *member == "diff" && rel.size() == 1 && among(kDiff, key);
    case 11:
      return *member == "commands" && rel.size() == 2 && element_of(1) && among(kCommand, key);
    case 14:
      if (*member != "questions" || !element_of(1)) return false;
      if (rel.size() == 2) return among(kQuestion, key);
      return rel.size() == 4 && named(2, "optionDetails") && element_of(3) &&
             among(kOptionDetail, key);
    case 19: {
      if (*member != "event") return false;
      const value* inner = event.if_contains("event");
      return inner != nullptr && inner->is_object() &&
             event_reads(inner->get_object(), rel.subspan(1), key);
    }
    default:
      return false;
  }
}

}  // namespace

bool event::Subagent::operator==(const Subagent& other) const {
  if (parent_tool_use_id != other.parent_tool_use_id) return false;
  if (!event || !other.event) return event == other.event;
  return *event == *other.event;
}

std::string_view done_status_word(DoneStatus status) {
  return kDoneWords[static_cast<std::size_t>(status)];
}

std::string_view AgentEvent::type() const {
  return kTypes[value.index()];
}

void AgentEvent::to_json(std::string& out) const {
  out += '{';
  Writer w(out);
  w.str("type", type());
  write_fields(w, *this);
  out += '}';
}

std::string AgentEvent::to_json() const {
  std::string out;
  to_json(out);
  return out;
}

std::expected<AgentEvent, EventReadError> AgentEvent::from_json(const boost::json::object& object) {
  auto it = object.find("type");
  if (it == object.end()) return missing("type");
  if (!it->value().is_string()) return wrong_type("type", Expected::String);
  std::string_view type = it->value().get_string();
  std::size_t index = 0;
  while (index < kTypes.size() && kTypes[index] != type) ++index;
  if (index == kTypes.size())
    return std::unexpected(EventReadError::unknown_variant(std::string(type)));
  auto variant = read_variant(index, Reader(object));
  if (!variant) return std::unexpected(std::move(variant.error()));
  return AgentEvent{std::move(*variant)};
}

std::expected<AgentEvent, EventReadError> AgentEvent::from_json(
    const boost::json::object& object, std::span<const util::JsonRepeatedKey> repeats,
    std::span<const util::JsonStep> at) {
  for (const auto& repeat : repeats) {
    if (repeat.path.size() < at.size() || !std::equal(at.begin(), at.end(), repeat.path.begin()))
      continue;
    const auto rel = std::span<const util::JsonStep>(repeat.path).subspan(at.size());
    if (event_reads(object, rel, repeat.key)) return fail(Kind::Duplicate, repeat.key);
  }
  return from_json(object);
}

std::string to_string(const EventReadError& error) {
  auto expected_word = [&]() -> std::string_view {
    switch (error.expected) {
      case Expected::None:
        return "";
      case Expected::String:
        return "string";
      case Expected::Boolean:
        return "boolean";
      case Expected::UnsignedInteger:
        return "unsigned integer";
      case Expected::Array:
        return "array";
      case Expected::Object:
        return "object";
    }
    return "";
  };
  const std::string field = "`" + error.field + "`";
  switch (error.kind) {
    case Kind::Json:
      return error.json.message;
    case Kind::NotAnEvent:
      return "invalid type: expected an event object";
    case Kind::Missing:
      return "missing field " + field;
    case Kind::Duplicate:
      return "duplicate field " + field;
    case Kind::WrongType:
      return "invalid type for " + field + ": expected " + std::string(expected_word());
    case Kind::Null:
      return "invalid type for " + field + ": expected " + std::string(expected_word()) +
             ", found null";
    case Kind::WrongItem:
      if (error.expected == Expected::None) return "invalid type in " + field;
      return "invalid type in " + field + ": expected " + std::string(expected_word());
    case Kind::UnknownVariant:
      if (error.field.empty()) return "unknown variant `" + error.word + "`";
      return "unknown variant `" + error.word + "` for " + field;
    case Kind::BadTimestamp:
      return "invalid timestamp for " + field;
  }
  return "invalid agent event";
}

std::expected<AgentEvent, EventReadError> AgentEvent::parse(std::string_view text) {
  auto parsed = util::json_parse_noting_repeats(text, {});
  if (!parsed) {
    EventReadError error = EventReadError::of(Kind::Json, {});
    error.json = std::move(parsed.error());
    return std::unexpected(std::move(error));
  }
  if (!parsed->value.is_object()) return fail(Kind::NotAnEvent, {});
  return from_json(parsed->value.get_object(), parsed->repeats, {});
}

}  // namespace rovedizi::harness

/*
 * Checks a tool call's JSON arguments against a table of members and returns a normalized JSON
 * object, or an ArgError that to_string turns into one line of text. read_record is the way in: it
 * refuses repeated keys, then reads the arguments by key or, when they are an array, by position.
 * Both routes read a member through read_member and read_value, which calls read_record again for
 * the elements of an answers list. repeated_argument_keys works on the raw line and yields keys in
 * the form read_record takes, since a parsed object holds a key only once.
 */
#include "mcp/tools/records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>

#include "mcp/engine/lookups.h"
#include "util/json_repeated_keys.h"
#include "util/json_write.h"

namespace rovedizi::mcp::tools {

namespace json = boost::json;

namespace {

// A float as the agent reads it in an error: shortest digits, never an exponent, and always a
// decimal point.
std::string float_text(double value) {
  // Infinity and NaN have no digits to print. Otherwise 3.0 prints as 3 and gets its .0 back
  // below, and 1e6 comes out as 1000000.0.
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : value > 0 ? "inf" : "-inf";
  // Fixed notation can be long: the largest double has 309 digits before the point and the
  // smallest has its digit 324 places after it, so 400 characters hold both.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text = ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// The value found, as the reader's messages name it.
std::string found(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return std::string("boolean `") + (value.get_bool() ? "true" : "false") + "`";
    case json::kind::int64:
      return "integer `" + std::to_string(value.get_int64()) + "`";
    case json::kind::uint64:
      return "integer `" + std::to_string(value.get_uint64()) + "`";
    case json::kind::double_:
      return "floating point `" + float_text(value.get_double()) + "`";
    case json::kind::string:
      return "string " + engine::quote_text(value.get_string());
    case json::kind::array:
      return "sequence";
    case json::kind::object:
      return "map";
  }
  return "value";
}

// The value as a member tool's reader names it.
std::string described(const json::value& value) {
  // NotAMap and WrongMember use this wording; the other type errors use found. Here 5 and 5.0 are
  // both a number, where found tells integer from floating point.
  switch (value.kind()) {
    case json::kind::string:
      return "string " + util::json_compact(value);
    case json::kind::bool_:
      return std::string("boolean `") + (value.as_bool() ? "true" : "false") + "`";
    case json::kind::array:
      return "a sequence";
    case json::kind::object:
      return "a map";
    case json::kind::null:
      return "null";
    default:
      return "number " + util::json_compact(value);
  }
}

// What an error keeps of a value: a scalar whole, an array or object only as its kind.
json::value shape_of(const json::value& value) {
  // Neither found nor described prints more than the kind of a container, so dropping the contents
  // loses nothing and keeps a large argument out of the error.
  if (value.is_array()) return json::array();
  if (value.is_object()) return json::object();
  return value;
}

std::unexpected<ArgError> wrong_type(const json::value& value, std::string expected) {
  return std::unexpected(ArgError::wrong_type(value, std::move(expected)));
}

std::unexpected<ArgError> wrong_length(std::size_t length, std::string expected) {
  return std::unexpected(ArgError::wrong_length(length, std::move(expected)));
}

std::string struct_text(const Record& record) {
  const std::size_t n = record.members.size();
  return "struct " + std::string(record.name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

// What a Default member gets when it is left out. The types match what read_value returns, so a
// count left out is an unsigned 0, like a count that was given.
json::value empty_value(MemberType type) {
  switch (type) {
    case MemberType::Flag:
      return false;
    case MemberType::Count:
    case MemberType::Size:
      return std::uint64_t{0};
    case MemberType::Texts:
    case MemberType::Answers:
    case MemberType::Values:
      return json::array();
    case MemberType::TextMap:
      return json::object();
    case MemberType::Text:
    case MemberType::ChatKind:
      return json::string();
  }
  return nullptr;
}

// Boost parses a non-negative integer that fits as int64, so 5 arrives signed and leaves unsigned,
// and the result holds one integer kind. -1 is an invalid value, 5.0 a wrong type. `name` changes
// only the message: Count and Size accept the same range.
std::expected<json::value, ArgError> read_count(const json::value& value, std::string_view name) {
  if (value.is_uint64()) return value;
  if (value.is_int64()) {
    if (value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
    return std::unexpected(ArgError::invalid_value(value, std::string(name)));
  }
  return wrong_type(value, std::string(name));
}

std::expected<json::value, ArgError> read_kind(const json::value& value) {
  auto word = [](std::string_view text) -> std::expected<json::value, ArgError> {
    if (text == "chat" || text == "side") return json::string(text);
    return std::unexpected(ArgError::unknown_variant(std::string(text)));
  };
  if (value.is_string()) return word(value.get_string());
  // The enum's map form: {"chat": null}.
  if (value.is_object() && value.get_object().size() == 1) {
    // The key is judged before its value: {"foo": 1} is an unknown variant, {"chat": 1} a wrong
    // type. An empty object or one with two keys does not get here and ends in the last error.
    const auto& [key, inner] = *value.get_object().begin();
    auto read = word(key);
    if (read && !inner.is_null()) return wrong_type(inner, "unit variant");
    return read;
  }
  return wrong_type(value, "string or map");
}

std::expected<json::value, ArgError> read_value(MemberType type, const json::value& value) {
  switch (type) {
    case MemberType::Text:
      if (value.is_string()) return value;
      return wrong_type(value, "a string");
    case MemberType::Count:
      return read_count(value, "u64");
    case MemberType::Size:
      return read_count(value, "usize");
    case MemberType::Flag:
      if (value.is_bool()) return value;
      return wrong_type(value, "a boolean");
    // Only the outer array is checked; the elements go on as they came.
    case MemberType::Values:
      if (value.is_array()) return value;
      return wrong_type(value, "a sequence");
    case MemberType::Texts:
    case MemberType::Answers: {
      if (!value.is_array()) return wrong_type(value, "a sequence");
      // The array is rebuilt because an answer may come as an array and leaves as an object:
      // ["q1", ["a"]] becomes {"question_id": "q1", "labels": ["a"]}. The first bad element ends
      // the read.
      json::array out;
      for (const auto& element : value.get_array()) {
        auto read = type == MemberType::Texts ? read_value(MemberType::Text, element)
                                              : read_record(records::kAnswerArg, element);
        if (!read) return std::unexpected(std::move(read.error()));
        out.push_back(std::move(*read));
      }
      return out;
    }
    case MemberType::TextMap: {
      if (!value.is_object()) return wrong_type(value, "a map");
      for (const auto& entry : value.get_object())
        if (!entry.value().is_string()) return wrong_type(entry.value(), "a string");
      return value;
    }
    case MemberType::ChatKind:
      return read_kind(value);
  }
  return wrong_type(value, "a value");
}

// One member's value: nothing when an optional member is null.
std::expected<std::optional<json::value>, ArgError> read_member(const Member& member,
                                                                const json::value& value) {
  // Only an Optional member may be null, and it then counts as left out. A null for a Default
  // member still goes to read_value, so a null wait fails with "invalid type: null, expected a
  // boolean".
  if (value.is_null() && member.presence == Presence::Optional) return std::nullopt;
  auto read = read_value(member.type, value);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(*read);
}

// Values are read in the order the object holds them, and missing members are looked for only
// afterwards. For ReadChatArgs, {"limit": "x"} therefore complains about limit, not about the
// absent chat.
std::expected<json::value, ArgError> read_object(const Record& record, const json::object& given) {
  json::object out;
  std::vector<bool> met(record.members.size(), false);
  for (const auto& entry : given) {
    std::size_t at = 0;
    while (at < record.members.size() && record.members[at].name != entry.key()) ++at;
    if (at == record.members.size()) continue;  // not a member: skipped with its value
    auto read = read_member(record.members[at], entry.value());
    if (!read) return std::unexpected(std::move(read.error()));
    met[at] = true;
    if (*read) out[record.members[at].name] = std::move(**read);
  }
  for (std::size_t i = 0; i < record.members.size(); ++i) {
    if (met[i]) continue;
    const Member& member = record.members[i];
    // An absent Optional member passes both tests and gets no key, so the tool can tell it from a
    // given value.
    if (member.presence == Presence::Required)
      return std::unexpected(ArgError::missing_field(std::string(member.name)));
    if (member.presence == Presence::Default) out[member.name] = empty_value(member.type);
  }
  return out;
}

// Elements map to members by their place in the table. Only Default members may be missing at the
// end: ["s", "t"] is enough for ShowVisualArgs and gets empty assets, while ["c1"] for
// ReadChatArgs fails with length 1, since limit is Optional and needs at least a null.
std::expected<json::value, ArgError> read_array(const Record& record, const json::array& given) {
  json::object out;
  for (std::size_t i = 0; i < record.members.size(); ++i) {
    const Member& member = record.members[i];
    if (i >= given.size()) {
      if (member.presence != Presence::Default)
        return wrong_length(given.size(), struct_text(record));
      out[member.name] = empty_value(member.type);
      continue;
    }
    auto read = read_member(member, given[i]);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read) out[member.name] = std::move(**read);
  }
  // Checked last, so a bad element among the known ones is reported before the surplus.
  if (given.size() > record.members.size())
    return wrong_length(given.size(), "fewer elements in array");
  return out;
}

using enum MemberType;
using enum Presence;

// The order in these tables matters: read_array assigns by position, so a new member in the middle
// shifts those after it, and the first missing Required member in this order is the one reported.
constexpr Member kDevice[] = {{"device", Text, Optional}};
constexpr Member kListModels[] = {{"harness", Text, Required}, {"device", Text, Optional}};
constexpr Member kListChats[] = {{"project", Text, Optional},
                                 {"device", Text, Optional},
                                 {"include_archived", Flag, Default},
                                 {"parent", Text, Optional},
                                 {"limit", Size, Optional}};
constexpr Member kChat[] = {{"chat", Text, Required}};
// An absent include_reasoning becomes false, while an absent include_tools stays absent, so the
// result shows that it was not given.
constexpr Member kReadChat[] = {{"chat", Text, Required},
                                {"limit", Size, Optional},
                                {"offset", Size, Default},
                                {"include_reasoning", Flag, Default},
                                {"include_tools", Flag, Optional}};
constexpr Member kSend[] = {{"chat", Text, Required},
                            {"text", Text, Required},
                            {"mode", Text, Optional},
                            {"wait", Flag, Default},
                            {"timeout_secs", Count, Optional}};
constexpr Member kWait[] = {{"chat", Text, Required}, {"timeout_secs", Count, Optional}};
constexpr Member kRespond[] = {
    {"chat", Text, Required}, {"request_id", Text, Optional}, {"answers", Answers, Default}};
constexpr Member kAnswer[] = {{"question_id", Text, Required}, {"labels", Texts, Required}};
constexpr Member kArchive[] = {{"chat", Text, Required}, {"archived", Flag, Optional}};
constexpr Member kBatch[] = {{"requests", Values, Required}};
// cloud and wait are the members sure to be in an object read by this table; each other one
// appears only when given and not null.
constexpr Member kCreateChat[] = {
    {"kind", ChatKind, Optional},  {"project", Text, Optional}, {"device", Text, Optional},
    {"parent", Text, Optional},    {"harness", Text, Optional}, {"model", Text, Optional},
    {"reasoning", Text, Optional}, {"sandbox", Text, Optional}, {"title", Text, Optional},
    {"branch", Text, Optional},    {"cwd", Text, Optional},     {"cloud", Flag, Default},
    {"prompt", Text, Optional},    {"wait", Flag, Default},     {"timeout_secs", Count, Optional}};
constexpr Member kShowVisual[] = {
    {"script", Text, Required}, {"title", Text, Required}, {"assets", TextMap, Default}};

}  // namespace

// The factories fill the fields by position: case, found value, member name, wanted text, length.
// Reordering the fields of ArgError would break them.
ArgError ArgError::wrong_type(const json::value& found, std::string wanted) {
  return {Case::WrongType, shape_of(found), {}, std::move(wanted)};
}

ArgError ArgError::invalid_value(const json::value& found, std::string wanted) {
  return {Case::InvalidValue, shape_of(found), {}, std::move(wanted)};
}

ArgError ArgError::unknown_variant(std::string word) {
  return {Case::UnknownVariant, nullptr, std::move(word), {}};
}

ArgError ArgError::missing_field(std::string name) {
  return {Case::MissingField, nullptr, std::move(name), {}};
}

ArgError ArgError::duplicate_field(std::string name) {
  return {Case::DuplicateField, nullptr, std::move(name), {}};
}

ArgError ArgError::wrong_length(std::size_t length, std::string wanted) {
  return {Case::WrongLength, nullptr, {}, std::move(wanted), length};
}

// Differs from wrong_type in its case, which makes to_string use described: an array gives
// "invalid type: a sequence, expected a map".
ArgError ArgError::not_a_map(const json::value& found) {
  return {Case::NotAMap, shape_of(found), {}, "a map"};
}

ArgError ArgError::wrong_member(std::string name, const json::value& found, std::string wanted) {
  return {Case::WrongMember, shape_of(found), std::move(name), std::move(wanted)};
}

std::string to_string(const ArgError& error) {
  switch (error.which) {
    case ArgError::Case::WrongType:
      return "invalid type: " + found(error.found) + ", expected " + error.wanted;
    case ArgError::Case::InvalidValue:
      return "invalid value: " + found(error.found) + ", expected " + error.wanted;
    case ArgError::Case::UnknownVariant:
      // The two words are written out here, so they must change together with the test in
      // read_kind.
      return "unknown variant `" + error.member + "`, expected `chat` or `side`";
    case ArgError::Case::MissingField:
      return "missing field `" + error.member + "`";
    case ArgError::Case::DuplicateField:
      return "duplicate field `" + error.member + "`";
    case ArgError::Case::WrongLength:
      return "invalid length " + std::to_string(error.length) + ", expected " + error.wanted;
    case ArgError::Case::NotAMap:
      return "invalid type: " + described(error.found) + ", expected " + error.wanted;
    case ArgError::Case::WrongMember:
      return "invalid type: " + described(error.found) + ", expected " + error.wanted + " for `" +
             error.member + "`";
  }
  return {};
}

std::expected<json::value, ArgError> read_record(const Record& record, const json::value& arguments,
                                                 std::span<const std::string> repeated) {
  // Runs before any value is read, so a repeated member outranks the other errors. Repeats of
  // unknown keys are let through, as read_object skips such keys anyway.
  for (const auto& key : repeated) {
    if (std::ranges::any_of(record.members, [&](const Member& m) { return m.name == key; }))
      return std::unexpected(ArgError::duplicate_field(key));
  }
  if (arguments.is_object()) return read_object(record, arguments.get_object());
  if (arguments.is_array()) return read_array(record, arguments.get_array());
  return wrong_type(arguments, "struct " + std::string(record.name));
}

// Only repeats directly inside params.arguments count. In {"params": {"arguments": {"chat": "a",
// "chat": "b"}}} chat is returned; a key repeated inside one answer has a longer path and is left
// out.
std::vector<std::string> repeated_argument_keys(std::string_view line) {
  // The line is read with Boost's own depth limit (util::boost_json_parse).
  const std::vector<util::JsonStep> arguments{std::string("params"), std::string("arguments")};
  std::vector<std::string> repeated;
  for (auto& repeat : util::json_repeated_keys(line, boost::json::parse_options{}.max_depth)) {
    if (repeat.path == arguments) repeated.push_back(std::move(repeat.key));
  }
  return repeated;
}

namespace records {
// The names appear in error texts, as in "expected struct DeviceArgs", so renaming one changes
// what the agent reads.
const Record kDeviceArgs{"DeviceArgs", kDevice};
const Record kListModelsArgs{"ListModelsArgs", kListModels};
const Record kListChatsArgs{"ListChatsArgs", kListChats};
const Record kChatArgs{"ChatArgs", kChat};
const Record kReadChatArgs{"ReadChatArgs", kReadChat};
const Record kSendArgs{"SendArgs", kSend};
const Record kWaitArgs{"WaitArgs", kWait};
const Record kRespondArgs{"RespondArgs", kRespond};
const Record kAnswerArg{"AnswerArg", kAnswer};
const Record kArchiveArgs{"ArchiveArgs", kArchive};
const Record kBatchArgs{"BatchArgs", kBatch};
const Record kCreateChatArgs{"CreateChatArgs", kCreateChat};
const Record kShowVisualArgs{"ShowVisualArgs", kShowVisual};
}  // namespace records

}  // namespace rovedizi::mcp::tools

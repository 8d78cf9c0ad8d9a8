#pragma once

// The argument records of the tools. A call's "arguments" value is read into the record of its
// tool before the tool runs: as an object by member name (unknown keys skipped) or as an array by
// member position. The reader checks every member's type and presence and answers the record as
// an object holding exactly the members given, with defaults filled in, so the tool reads plain
// values afterwards. Its failures are `ArgError`s; the agent reads their text after "invalid
// arguments: ".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace rovedizi::mcp::tools {

enum class MemberType {
  Text,      // a JSON string
  Count,     // a whole JSON number from 0 up, named "u64" in errors
  Size,      // the same, named "usize" in errors (limits and offsets)
  Flag,      // true or false
  Texts,     // an array of strings
  Answers,   // an array of answer records
  Values,    // an array of any JSON values, kept raw
  TextMap,   // an object whose values are strings
  ChatKind,  // "chat" or "side"
};

enum class Presence {
  Required,
  Optional,  // absent or null: not given
  Default,   // absent: the type's empty value (false, 0, an empty array or object); null refused
};

// Why a tool's arguments do not read: the case, what was found there (its scalars kept, an
// array or object only as its kind), the member it was found in and what the reader wanted.
struct ArgError {
  enum class Case : std::uint8_t {
    WrongType,       // a value of another type than `wanted`
    InvalidValue,    // a value of the type, out of its range
    UnknownVariant,  // a word that is no chat kind, in `member`
    MissingField,    // a required `member` is absent
    DuplicateField,  // `member` occurred twice in the arguments as sent
    WrongLength,     // an array form of `length` elements where `wanted` was expected
    NotAMap,         // the arguments value is no object (a tool reading members by name)
    WrongMember,     // `member` holds a value of another type than `wanted`
  };
  Case which;
  boost::json::value found;
  std::string member;
  std::string wanted;
  std::size_t length = 0;

  static ArgError wrong_type(const boost::json::value& found, std::string wanted);
  static ArgError invalid_value(const boost::json::value& found, std::string wanted);
  static ArgError unknown_variant(std::string word);
  static ArgError missing_field(std::string name);
  static ArgError duplicate_field(std::string name);
  static ArgError wrong_length(std::size_t length, std::string wanted);
  static ArgError not_a_map(const boost::json::value& found);
  static ArgError wrong_member(std::string name, const boost::json::value& found,
                               std::string wanted);
};

// "invalid type: integer `5`, expected a string", "missing field `chat`", "invalid length 2,
// expected fewer elements in array", "invalid type: string \"x\", expected a boolean for
// `wait`", ...
std::string to_string(const ArgError& error);

struct Member {
  std::string_view name;
  MemberType type;
  Presence presence;
};

struct Record {
  std::string_view name;
  std::span<const Member> members;
};

// The record read from `arguments`, or why it does not read. `repeated` are the keys that
// occurred more than once in the arguments object as sent (a parsed object keeps only one of
// them); one that names a member fails the read.
std::expected<boost::json::value, ArgError> read_record(const Record& record,
                                                        const boost::json::value& arguments,
                                                        std::span<const std::string> repeated = {});

// The keys that occur more than once in "params"."arguments" of one JSON-RPC request line, in
// the order of their second occurrence; none when the line holds no such object or is not JSON.
std::vector<std::string> repeated_argument_keys(std::string_view line);

namespace records {
extern const Record kDeviceArgs;
extern const Record kListModelsArgs;
extern const Record kListChatsArgs;
extern const Record kChatArgs;
extern const Record kReadChatArgs;
extern const Record kSendArgs;
extern const Record kWaitArgs;
extern const Record kRespondArgs;
extern const Record kAnswerArg;
extern const Record kArchiveArgs;
extern const Record kBatchArgs;
extern const Record kCreateChatArgs;
extern const Record kShowVisualArgs;
}  // namespace records

}  // namespace rovedizi::mcp::tools

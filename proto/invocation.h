#pragma once

// Slash-command and skill invocations carried in prompts as markdown links
// "[/name](rovedizi-invoke:<hex of compact JSON>)" or "[$name](rovedizi-invoke:...)".
// The engine never writes these links into prompts; it rebuilds the canonical text only to
// accept links that are exactly in that form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "proto/byte_range.h"
#include "proto/harness_kind.h"

namespace rovedizi::proto {

// A skill that can be started by a command of one particular harness.
struct SkillCommand {
  std::string name;
  HarnessKind harness = HarnessKind::ClaudeCode;
  friend bool operator==(const SkillCommand&, const SkillCommand&) = default;
};

// Tagged union; in JSON the tag is "kind" ("command" or "skill").
struct Invocation {
  struct Command {
    std::string name;  // without the leading "/"
    friend bool operator==(const Command&, const Command&) = default;
  };
  struct Skill {
    std::string name;
    std::string path;  // a file path, or a native pseudo path ("opencode-skill:...", ...)
    std::optional<SkillCommand> command;
    friend bool operator==(const Skill&, const Skill&) = default;
  };
  std::variant<Command, Skill> value;
  friend bool operator==(const Invocation&, const Invocation&) = default;
};

namespace invocation {

inline constexpr std::string_view kScheme = "rovedizi-invoke:";

// Why a JSON value is not an invocation.
struct InvocationReadError {
  std::string message;
};

// The JSON value, keys in the fixed order: {"kind","name"} or {"kind","name","path"[,
// "command":{"name","harness"}]}; an absent command is left out.
boost::json::value to_value(const Invocation& invocation);
// The compact JSON text of `to_value`.
std::string to_json(const Invocation& invocation);
// Reads a JSON value; unknown keys are ignored, a null command counts as absent.
std::expected<Invocation, InvocationReadError> from_value(const boost::json::value& value);

// Non-empty, no whitespace and no control character.
bool is_valid_name(std::string_view name);
// Non-empty, no control character.
bool is_valid_path(std::string_view path);
// Non-empty; letters, digits, "-", ".", ":" and "_" only.
bool is_valid_command_name(std::string_view name);
// The field rules above applied to the whole invocation.
bool is_valid(const Invocation& invocation);

// "[" + sigil + escaped name + "](rovedizi-invoke:" + lower-case hex of `to_json` + ")".
std::string canonical_link(const Invocation& invocation);

// One byte from two hexadecimal characters (either case), or none.
std::optional<std::uint8_t> decode_hex_pair(char high, char low);

struct InvocationLink {
  ByteRange range;  // the whole link, "[" through ")"
  Invocation invocation;
  friend bool operator==(const InvocationLink&, const InvocationLink&) = default;
};

// Every canonical invocation link of `prompt`, in text order. A prompt without the scheme
// costs one substring search.
std::vector<InvocationLink> find_invocation_links(std::string_view prompt);

}  // namespace invocation
}  // namespace rovedizi::proto

#pragma once

// HarnessKind: the agent family that runs a chat. The wire name ("claude-code", "codex", ...)
// is the only form written to files, documents and messages; the member name ("ClaudeCode",
// "Opencode", ...) is used in human-readable messages.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace rovedizi::proto {

// Why a JSON value or a text is not a harness kind. `message` is the reader's full text, for
// example "unknown variant `Pi`, expected one of `claude-code`, ...".
struct HarnessKindError {
  enum class Code : std::uint8_t { UnknownVariant, InvalidValue, InvalidType };
  Code code;
  std::string message;
};

class HarnessKind {
 public:
  // Index order is the byte value and must never change.
  enum Value : std::uint8_t {
    ClaudeCode,
    Codex,
    Cursor,
    Devin,
    Grok,
    Hermes,
    Pi,
    Opencode,
    Antigravity,
    Mock,
  };
  static constexpr std::size_t kCount = 10;

  constexpr HarnessKind(Value value) : value_(value) {}  // NOLINT: implicit by design

  constexpr Value value() const { return value_; }
  constexpr std::uint8_t index() const { return value_; }
  friend constexpr bool operator==(HarnessKind, HarnessKind) = default;

  // All members in index order.
  static const std::array<HarnessKind, kCount>& all();

  std::string_view wire_name() const;
  std::string_view member_name() const;

  // Exact, case-sensitive match of a wire name; nothing is trimmed.
  static std::expected<HarnessKind, HarnessKindError> parse(std::string_view text);
  static std::optional<HarnessKind> from_wire_name(std::string_view text);

  // The wire name as JSON text (a quoted string) and as a JSON value.
  std::string serialize() const;
  boost::json::value to_value() const;

  // Reads a field value: a string, or an object with exactly one key whose value is null.
  static std::expected<HarnessKind, HarnessKindError> deserialize(const boost::json::value& v);
  // Reads a field of a record that was first buffered as a generic value (a member of a
  // tagged union): as `deserialize`, and also an index 0..9 or {"<name>": {}}.
  static std::expected<HarnessKind, HarnessKindError> read_field(const boost::json::value& v);

 private:
  Value value_;
};

}  // namespace rovedizi::proto

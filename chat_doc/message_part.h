#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "chat_doc/tool_call.h"
#include "chat_doc/tool_diff.h"
#include "chat_doc/user_input.h"
#include "util/json_error.h"

namespace rovedizi::chat_doc {

enum class EntryRole { User, Assistant, System };
enum class EntryStatus { Streaming, Complete, Aborted };
enum class SubagentStatus { Running, Done, Failed };

std::string_view entry_role_word(EntryRole role);
std::string_view entry_status_word(EntryStatus status);
std::string_view subagent_status_word(SubagentStatus status);
std::optional<EntryRole> entry_role_from(std::string_view word);
std::optional<EntryStatus> entry_status_from(std::string_view word);
std::optional<SubagentStatus> subagent_status_from(std::string_view word);

// One part of a transcript entry, in its typed form. JSON: tagged by "kind".
struct MessagePart {
  struct Text {
    std::string id;
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    std::string id;
    std::string path;
    std::string name;
    std::string mime_type;
    bool operator==(const Image&) const = default;
  };
  struct Visual {
    std::string id;
    std::string path;
    std::string title;
    bool operator==(const Visual&) const = default;
  };
  struct HtmlPage {
    std::string id;
    std::string path;
    std::string title;
    bool operator==(const HtmlPage&) const = default;
  };
  struct Reasoning {
    std::string id;
    std::string text;
    bool operator==(const Reasoning&) const = default;
  };
  struct Tool {
    std::string id;
    ToolCall call;
    bool is_error = false;
    bool resolved = false;
    std::optional<std::string> output;
    std::optional<ToolDiff> diff;
    std::optional<std::string> output_ref;
    std::optional<std::uint64_t> output_bytes;
    std::optional<std::string> diff_ref;
    std::optional<std::vector<ToolDiffStat>> diff_stats;
    std::optional<std::string> subagent_ref;
    std::optional<SubagentStatus> subagent_status;
    std::optional<std::string> subagent_tail;
    bool operator==(const Tool&) const = default;
  };
  struct Input {
    std::string id;
    std::string request_id;
    std::vector<UserInputQuestion> questions;
    bool resolved = false;
    // Whether the request asks for an approval, which only the user gives; stored so that a
    // device following the chat can tell. Unknown in parts an older host wrote.
    std::optional<bool> approval{};
    bool operator==(const Input&) const = default;
  };
  struct Error {
    std::string id;
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct Fork {
    std::string id;
    std::string source_chat_id;
    std::string source_title;
    bool operator==(const Fork&) const = default;
  };
  struct Switch {
    std::string id;
    std::string from;
    std::string to;
    std::optional<std::string> from_harness;
    std::optional<std::string> to_harness;
    bool operator==(const Switch&) const = default;
  };

  using Variant =
      std::variant<Text, Image, Visual, HtmlPage, Reasoning, Tool, Input, Error, Fork, Switch>;
  Variant value;

  bool operator==(const MessagePart&) const = default;

  const std::string& id() const;
  // The typed "kind" word ("htmlPage" for a page).
  std::string_view kind() const;
  // The text of a text or reasoning part, else nullptr.
  const std::string* text() const;

  static boost::json::value serialize(const MessagePart& part);
  static std::expected<MessagePart, util::JsonError> deserialize(const boost::json::value& v);
};

// One transcript entry in its typed form.
struct SessionMessageEntry {
  std::string id;
  EntryRole role = EntryRole::Assistant;
  std::vector<MessagePart> parts;
  std::int64_t created_at = 0;
  std::string device_id;
  std::optional<EntryStatus> status;
  std::optional<std::string> continuation_of;
  std::optional<std::int64_t> duration_ms;

  bool operator==(const SessionMessageEntry&) const = default;

  static boost::json::value serialize(const SessionMessageEntry& entry);
  // Requires id, role, parts, createdAt and deviceId.
  static std::expected<SessionMessageEntry, util::JsonError> deserialize(
      const boost::json::value& v);
};

// An entry checked exactly as SessionMessageEntry::deserialize checks it (it is read if and only
// if deserialize reads it, and fails with the same error) without building it: what a reader of
// a part of a transcript needs of every entry, so that only the entries it shows are built.
// The views point into the value read, which must outlive the outline and stay where it is.
struct EntryOutline {
  std::string_view id;
  EntryRole role = EntryRole::Assistant;
  std::int64_t created_at = 0;
  std::string_view device_id;
  std::optional<EntryStatus> status;
  std::optional<std::string_view> continuation_of;
  std::optional<std::int64_t> duration_ms;
  bool open_question = false;                  // an input part not yet resolved
  const boost::json::value* stored = nullptr;  // the entry read

  static std::expected<EntryOutline, util::JsonError> read(const boost::json::value& v);
  // The entry itself, as deserialize gives it.
  std::expected<SessionMessageEntry, util::JsonError> build() const;
};

}  // namespace rovedizi::chat_doc

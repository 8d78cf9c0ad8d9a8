#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "util/json_error.h"

namespace rovedizi::chat_doc {

enum class TodoStatus { Pending, InProgress, Completed };

std::string_view todo_status_word(TodoStatus status);

// One entry of the todo list a todo tool call publishes. `done` and `status` are independent.
struct TodoItem {
  std::string text;
  bool done = false;
  std::optional<TodoStatus> status;

  bool operator==(const TodoItem&) const = default;
};

// One tool use of an agent. JSON form: an object tagged by "kind" with the variant's keys after it.
struct ToolCall {
  struct Exec {
    std::string command;
    bool operator==(const Exec&) const = default;
  };
  struct ReadFile {
    std::string path;
    bool operator==(const ReadFile&) const = default;
  };
  struct WriteFile {
    std::string path;
    std::optional<std::string> content;
    bool operator==(const WriteFile&) const = default;
  };
  struct EditFile {
    std::string path;
    std::optional<std::string> old_string;
    std::optional<std::string> new_string;
    bool operator==(const EditFile&) const = default;
  };
  struct ApplyPatch {
    std::optional<std::string> path;
    bool operator==(const ApplyPatch&) const = default;
  };
  struct Search {
    std::string pattern;
    std::optional<std::string> path;
    bool operator==(const Search&) const = default;
  };
  struct Glob {
    std::string pattern;
    bool operator==(const Glob&) const = default;
  };
  struct WebFetch {
    std::string url;
    std::optional<std::string> prompt;
    bool operator==(const WebFetch&) const = default;
  };
  struct WebSearch {
    std::string query;
    bool operator==(const WebSearch&) const = default;
  };
  struct Todo {
    std::vector<TodoItem> items;
    bool operator==(const Todo&) const = default;
  };
  struct Mcp {
    std::string server;
    std::string tool;
    std::optional<boost::json::value> input;
    bool operator==(const Mcp&) const = default;
  };
  struct Unknown {
    std::string name;
    std::optional<boost::json::value> input;
    bool operator==(const Unknown&) const = default;
  };

  using Variant = std::variant<Exec, ReadFile, WriteFile, EditFile, ApplyPatch, Search, Glob,
                               WebFetch, WebSearch, Todo, Mcp, Unknown>;
  Variant value;

  bool operator==(const ToolCall&) const = default;

  // The "kind" word of the variant.
  std::string_view kind() const;

  // The JSON object form. Never fails.
  static boost::json::value serialize(const ToolCall& call);
  // Appends the compact JSON text of the same object to `out`.
  static void write_json(const ToolCall& call, std::string& out);
  // Reads the JSON object form; any violation fails the whole call.
  static std::expected<ToolCall, util::JsonError> deserialize(const boost::json::value& v);
  // Reads JSON text; a key repeated within one object fails with the duplicate-field error.
  static std::expected<ToolCall, util::JsonError> read_json(std::string_view text);
};

}  // namespace rovedizi::chat_doc

namespace rovedizi::chat_doc {

// True exactly for the sub-agent tool call: an mcp call whose tool is "Agent" or begins with
// "Agent: ", or an unknown call whose name is "Agent" or begins with "Agent: ".
bool is_agent_tool_call(const ToolCall& call);

}  // namespace rovedizi::chat_doc

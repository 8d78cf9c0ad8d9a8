/*
 * Converts tool calls between a typed variant and a JSON object whose "kind" member names the
 * alternative. Reading looks the word up in a table and switches on its index; writing turns the
 * variant's index back into the word and visits the alternative for the remaining members. Both
 * directions therefore rest on one order shared by the table, the switch and the variant. The text
 * forms are thin layers over the JSON value forms. A separate test picks out sub-agent calls by
 * their tool name.
 */
#include "chat_doc/tool_call.h"

#include <array>

#include <boost/json/object.hpp>

#include "proto/status.h"
#include "util/json_fields.h"
#include "util/json_write.h"

namespace rovedizi::chat_doc {
namespace {

namespace jf = util::json_fields;

// Position carries the meaning: word i names alternative i of ToolCall::Variant and case i of
// read_variant. "search" is at 5, as is ToolCall::Search, so a word inserted here alone would
// shift every later kind.
constexpr std::array<std::string_view, 12> kToolKinds = {
    "exec", "readFile", "writeFile", "editFile", "applyPatch", "search",
    "glob", "webFetch", "webSearch", "todo",     "mcp",        "unknown"};

constexpr std::array<std::string_view, 3> kTodoWords = {"pending", "inProgress", "completed"};

// An unset value leaves the key out instead of writing null; an empty string counts as set and is
// written.
void put_if_set(boost::json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

boost::json::value todo_value(const TodoItem& item) {
  boost::json::object o;
  o["text"] = item.text;
  o["done"] = item.done;
  if (item.status) o["status"] = todo_status_word(*item.status);
  return o;
}

// The match is exact and case-sensitive: "inProgress" is found at index 1 and becomes InProgress,
// while "in_progress" and "Pending" find nothing.
std::optional<TodoStatus> todo_word(std::string_view word) {
  for (std::size_t i = 0; i < kTodoWords.size(); ++i) {
    if (kTodoWords[i] == word) return static_cast<TodoStatus>(i);
  }
  return std::nullopt;
}

// A status that does not read gives no status rather than failing the item.
std::optional<TodoStatus> lenient_status(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_string()) return todo_word(v->get_string());
  // A status may also come as an object whose only key is the word and whose value is null:
  // {"completed":null} reads as Completed. A second key or a non-null value gives no status.
  if (v->is_object() && v->get_object().size() == 1) {
    const auto& member = *v->get_object().begin();
    if (member.value().is_null()) return todo_word(member.key());
  }
  return std::nullopt;
}

std::expected<TodoItem, util::JsonError> read_todo(const boost::json::value& v) {
  auto o = jf::as_object(v, "struct TodoItem");
  if (!o) return std::unexpected(o.error());
  TodoItem item;
  auto text = jf::req_string(**o, "text");
  if (!text) return std::unexpected(text.error());
  item.text = std::move(*text);
  auto done = jf::req_bool(**o, "done");
  if (!done) return std::unexpected(done.error());
  item.done = *done;
  item.status = lenient_status((*o)->if_contains("status"));
  return item;
}

// A JSON null input reads as absent, so a call built with an explicit null does not equal itself
// after a write and a read.
std::optional<boost::json::value> opt_input(const boost::json::object& o) {
  const boost::json::value* v = jf::find(o, "input");
  if (v == nullptr) return std::nullopt;
  return *v;
}

// Expects kind to be an index into kToolKinds and does not check it. Members are read in turn and
// the first error returns, so a call with two bad members reports the earlier one.
std::expected<ToolCall, util::JsonError> read_variant(std::size_t kind,
                                                      const boost::json::object& o) {
  using E = std::expected<ToolCall, util::JsonError>;
  // s fails on a missing key; os gives an empty optional for a missing or null one, but still
  // fails on a wrong type.
  auto s = [&](std::string_view key) { return jf::req_string(o, key); };
  auto os = [&](std::string_view key) { return jf::opt_string(o, key); };
  switch (kind) {
    case 0: {
      auto c = s("command");
      if (!c) return std::unexpected(c.error());
      return E{ToolCall{ToolCall::Exec{*c}}};
    }
    case 1: {
      auto p = s("path");
      if (!p) return std::unexpected(p.error());
      return E{ToolCall{ToolCall::ReadFile{*p}}};
    }
    case 2: {
      auto p = s("path");
      if (!p) return std::unexpected(p.error());
      auto c = os("content");
      if (!c) return std::unexpected(c.error());
      return E{ToolCall{ToolCall::WriteFile{*p, *c}}};
    }
    case 3: {
      auto p = s("path");
      if (!p) return std::unexpected(p.error());
      auto a = os("old_string");
      if (!a) return std::unexpected(a.error());
      auto b = os("new_string");
      if (!b) return std::unexpected(b.error());
      return E{ToolCall{ToolCall::EditFile{*p, *a, *b}}};
    }
    case 4: {
      // No member is required here, so {"kind":"applyPatch"} alone is a complete call.
      auto p = os("path");
      if (!p) return std::unexpected(p.error());
      return E{ToolCall{ToolCall::ApplyPatch{*p}}};
    }
    case 5: {
      auto pat = s("pattern");
      if (!pat) return std::unexpected(pat.error());
      auto p = os("path");
      if (!p) return std::unexpected(p.error());
      return E{ToolCall{ToolCall::Search{*pat, *p}}};
    }
    case 6: {
      auto pat = s("pattern");
      if (!pat) return std::unexpected(pat.error());
      return E{ToolCall{ToolCall::Glob{*pat}}};
    }
    case 7: {
      auto u = s("url");
      if (!u) return std::unexpected(u.error());
      auto p = os("prompt");
      if (!p) return std::unexpected(p.error());
      return E{ToolCall{ToolCall::WebFetch{*u, *p}}};
    }
    case 8: {
      auto q = s("query");
      if (!q) return std::unexpected(q.error());
      return E{ToolCall{ToolCall::WebSearch{*q}}};
    }
    case 9: {
      ToolCall::Todo todo;
      // if_contains also returns a member that is JSON null, which then fails the array check.
      // Leaving "items" out gives an empty list, while "items":null is an error.
      if (const boost::json::value* items = o.if_contains("items")) {
        if (!items->is_array()) return std::unexpected(util::invalid_type(*items, "a sequence"));
        for (const auto& e : items->get_array()) {
          auto item = read_todo(e);
          if (!item) return std::unexpected(item.error());
          todo.items.push_back(std::move(*item));
        }
      }
      return E{ToolCall{std::move(todo)}};
    }
    case 10: {
      auto server = s("server");
      if (!server) return std::unexpected(server.error());
      auto tool = s("tool");
      if (!tool) return std::unexpected(tool.error());
      return E{ToolCall{ToolCall::Mcp{*server, *tool, opt_input(o)}}};
    }
    // Takes index 11, "unknown", the one table word without a case of its own. Words outside the
    // table do not get here, as deserialize rejects them first.
    default: {
      auto name = s("name");
      if (!name) return std::unexpected(name.error());
      return E{ToolCall{ToolCall::Unknown{*name, opt_input(o)}}};
    }
  }
}

// Adds the active alternative's members to the caller's object, which it holds by reference.
// Boost.JSON objects keep insertion order, so the order of assignments here is the key order of
// the written text. An alternative added to the variant needs an overload here, or std::visit does
// not compile.
struct Serializer {
  boost::json::object& o;
  void operator()(const ToolCall::Exec& c) { o["command"] = c.command; }
  void operator()(const ToolCall::ReadFile& c) { o["path"] = c.path; }
  void operator()(const ToolCall::WriteFile& c) {
    o["path"] = c.path;
    put_if_set(o, "content", c.content);
  }
  void operator()(const ToolCall::EditFile& c) {
    o["path"] = c.path;
    put_if_set(o, "old_string", c.old_string);
    put_if_set(o, "new_string", c.new_string);
  }
  void operator()(const ToolCall::ApplyPatch& c) { put_if_set(o, "path", c.path); }
  void operator()(const ToolCall::Search& c) {
    o["pattern"] = c.pattern;
    put_if_set(o, "path", c.path);
  }
  void operator()(const ToolCall::Glob& c) { o["pattern"] = c.pattern; }
  void operator()(const ToolCall::WebFetch& c) {
    o["url"] = c.url;
    put_if_set(o, "prompt", c.prompt);
  }
  void operator()(const ToolCall::WebSearch& c) { o["query"] = c.query; }
  void operator()(const ToolCall::Todo& c) {
    boost::json::array items;
    for (const auto& item : c.items) items.push_back(todo_value(item));
    o["items"] = std::move(items);
  }
  void operator()(const ToolCall::Mcp& c) {
    o["server"] = c.server;
    o["tool"] = c.tool;
    // Tests whether the optional is set, not what it holds: a stored JSON null is written as
    // "input":null.
    if (c.input) o["input"] = *c.input;
  }
  void operator()(const ToolCall::Unknown& c) {
    o["name"] = c.name;
    if (c.input) o["input"] = *c.input;
  }
};

}  // namespace

std::string_view todo_status_word(TodoStatus status) {
  return kTodoWords[static_cast<std::size_t>(status)];
}

std::string_view ToolCall::kind() const {
  return kToolKinds[value.index()];
}

boost::json::value ToolCall::serialize(const ToolCall& call) {
  boost::json::object o;
  // Set before the visit so that "kind" leads the written object.
  o["kind"] = call.kind();
  std::visit(Serializer{o}, call.value);
  return o;
}

void ToolCall::write_json(const ToolCall& call, std::string& out) {
  util::json_append(out, serialize(call));
}

std::expected<ToolCall, util::JsonError> ToolCall::deserialize(const boost::json::value& v) {
  auto o = jf::as_object(v, "internally tagged enum ToolCall");
  if (!o) return std::unexpected(o.error());
  const boost::json::value* kind = (*o)->if_contains("kind");
  if (kind == nullptr) return std::unexpected(util::missing_field("kind"));
  // Bounds the index that read_variant relies on. "unknown" is a kind of its own, not a fallback:
  // a word such as "shell" fails here.
  auto index = jf::read_word(*kind, kToolKinds);
  if (!index) return std::unexpected(index.error());
  return read_variant(*index, **o);
}

// Repeated keys have to be caught while parsing, since a finished JSON object holds each key once
// and deserialize could not notice them.
std::expected<ToolCall, util::JsonError> ToolCall::read_json(std::string_view text) {
  auto v = jf::parse_text(text);
  if (!v) return std::unexpected(v.error());
  return deserialize(*v);
}

}  // namespace rovedizi::chat_doc

namespace rovedizi::chat_doc {

// Only these two alternatives carry a free tool name. The server of an mcp call plays no part in
// the answer.
bool is_agent_tool_call(const ToolCall& call) {
  if (const auto* mcp = std::get_if<ToolCall::Mcp>(&call.value)) {
    return proto::is_agent_tool_name(mcp->tool);
  }
  if (const auto* unknown = std::get_if<ToolCall::Unknown>(&call.value)) {
    return proto::is_agent_tool_name(unknown->name);
  }
  return false;
}

}  // namespace rovedizi::chat_doc

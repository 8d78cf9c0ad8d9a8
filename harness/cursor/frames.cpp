/*
 * Translates between the shim's JSON lines and the engine's types, in both directions. Incoming
 * frames become events in content_events, with map_tool reshaping tool arguments, while
 * streamed_text_event is a shortcut that reads text and thinking lines without building a JSON
 * tree. Both build text events through text_event and nest them through wrap, so the two paths
 * give the same event. Outgoing, fill_option_defaults completes the options, and run_line and
 * steer_line write the commands. No state is shared between calls except the shortcut's per-thread
 * buffers.
 */
#include "harness/cursor/frames.h"

#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>

#include <array>

#include "util/json_fields.h"
#include "util/json_pick.h"
#include "util/utf8.h"

namespace rovedizi::harness::cursor {

namespace json = boost::json;
using util::json_fields::object_of;

namespace {

// The first of `keys` whose value is a string.
std::optional<std::string> first_text(const json::value& args,
                                      std::initializer_list<std::string_view> keys) {
  const auto& o = object_of(args);
  // The order of the keys is their preference. A value of another type is passed over, so {"path":
  // 5, "filePath": "a.c"} gives "a.c", but an empty string counts as found.
  for (auto key : keys) {
    const auto* v = o.if_contains(key);
    if (v && v->is_string()) return std::string(v->get_string());
  }
  return std::nullopt;
}

std::string path_of(const json::value& args) {
  return first_text(args, {"path", "filePath", "file_path"}).value_or("");
}

void put_input(json::object& call, const json::value& args) {
  // Null arguments leave "input" out altogether, unlike the mcp case in map_tool, which always
  // writes it.
  if (!args.is_null()) call["input"] = args;
}

bool is_blank(std::string_view text) {
  return util::trim(text).empty();
}

enum class TodoState { Pending, Running, Done };

// A true "completed" settles it at once, but a false one does not: {"completed": false, "status":
// "done"} is still Done. A missing or unfamiliar status counts as Pending.
TodoState todo_state(const json::object& item) {
  if (const auto* completed = item.if_contains("completed");
      completed && completed->is_bool() && completed->get_bool())
    return TodoState::Done;
  std::string status;
  if (const auto* s = item.if_contains("status"); s && s->is_string()) status = s->get_string();
  if (status == "done" || status == "complete" || status == "completed") return TodoState::Done;
  if (status == "active" || status == "in_progress" || status == "inProgress" ||
      status == "in-progress")
    return TodoState::Running;
  return TodoState::Pending;
}

json::array todo_items(const json::value& args) {
  json::array items;
  const auto& o = object_of(args);
  const json::value* list = o.if_contains("todos");
  if (!list) list = o.if_contains("items");
  if (!list || !list->is_array()) return items;
  for (const auto& element : list->get_array()) {
    const auto& entry = object_of(element);
    // An element without usable text still becomes an item, with empty text, so the list keeps its
    // length and order.
    const json::value* text =
        entry.contains("content") ? entry.if_contains("content") : entry.if_contains("text");
    json::object item;
    item["text"] = text && text->is_string() ? std::string(text->get_string()) : std::string();
    auto state = todo_state(entry);
    item["done"] = state == TodoState::Done;
    // Only a running item carries a status; a pending one is told apart by "done" being false and
    // no status.
    if (state == TodoState::Running) item["status"] = "inProgress";
    items.push_back(std::move(item));
  }
  return items;
}

// Nests an event under the tool call that owns it. Without a parent the event passes through
// unchanged and belongs to the main conversation.
AgentEvent wrap(const std::optional<std::string>& parent, AgentEvent inner) {
  if (!parent) return inner;
  return AgentEvent{event::Subagent{*parent, std::make_shared<const AgentEvent>(std::move(inner))}};
}

// A "text" or "thinking" frame's event.
AgentEvent text_event(std::string_view ev, const std::optional<std::string>& parent,
                      std::string text) {
  if (ev == "text") return wrap(parent, AgentEvent{event::TextDelta{std::move(text)}});
  return wrap(parent, AgentEvent{event::ReasoningDelta{std::move(text)}});
}

std::uint64_t count_of(const json::object& frame, std::string_view key) {
  const auto* v = frame.if_contains(key);
  if (!v) return 0;
  // The parser stores a whole number as signed when it fits and as unsigned only above that range,
  // so both kinds are checked. Negative numbers, fractions and other types count as 0.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

}  // namespace

// The view points into `frame`, so it must not outlive it. A missing member, one of another type
// and an empty string all look the same to the caller.
std::string_view text_member(const json::object& frame, std::string_view key) {
  const auto* v = frame.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Names are matched exactly, case included. A name without a branch of its own falls through to
// "unknown" with its arguments attached, so a new tool still shows up.
ToolCallJson map_tool(std::string_view name, const json::value& args) {
  json::object o;
  auto kind = [&](std::string_view word) { o["kind"] = word; };
  if (name == "read") {
    kind("readFile");
    o["path"] = path_of(args);
  } else if (name == "write") {
    kind("writeFile");
    o["path"] = path_of(args);
  } else if (name == "edit") {
    kind("editFile");
    o["path"] = path_of(args);
  } else if (name == "delete") {
    kind("unknown");
    // The kind is "unknown", so the path goes into the name to be visible, as in "Delete: a.txt",
    // and the raw arguments are kept as input.
    o["name"] = "Delete: " + path_of(args);
    put_input(o, args);
  } else if (name == "shell") {
    kind("exec");
    o["command"] = first_text(args, {"command"}).value_or("");
  } else if (name == "grep") {
    kind("search");
    o["pattern"] = first_text(args, {"pattern", "query"}).value_or("");
    if (auto path = first_text(args, {"path", "directory"})) o["path"] = *path;
  } else if (name == "glob") {
    kind("glob");
    o["pattern"] = first_text(args, {"pattern", "globPattern"}).value_or("");
  } else if (name == "task") {
    kind("unknown");
    auto what = first_text(args, {"description", "prompt"}).value_or("");
    o["name"] = what.empty() ? std::string("Agent") : "Agent: " + what;
    put_input(o, args);
  } else if (name == "mcp") {
    kind("mcp");
    o["server"] = first_text(args, {"server", "serverName"}).value_or("");
    o["tool"] = first_text(args, {"tool", "toolName"}).value_or("");
    const auto& a = object_of(args);
    // "args" wins over "input", even when it is null. With neither present, "input" is written as
    // null, so the member is always there.
    if (const auto* v = a.if_contains("args"))
      o["input"] = *v;
    else if (const auto* w = a.if_contains("input"))
      o["input"] = *w;
    else
      o["input"] = nullptr;
  } else if (name == "webFetch") {
    kind("webFetch");
    o["url"] = first_text(args, {"url"}).value_or("");
  } else if (name == "webSearch") {
    kind("webSearch");
    o["query"] = first_text(args, {"query", "search"}).value_or("");
  } else if (name == "updateTodos") {
    kind("todo");
    o["items"] = todo_items(args);
  } else {
    kind("unknown");
    o["name"] = name;
    put_input(o, args);
  }
  return ToolCallJson{std::move(o)};
}

// Appends to `out` and leaves what is already there. A frame or a tool phase of another kind adds
// nothing.
void content_events(const json::object& frame, std::vector<AgentEvent>& out) {
  std::string_view ev = text_member(frame, "ev");
  std::optional<std::string> parent;
  if (const auto* p = frame.if_contains("parent"); p && p->is_string())
    parent = std::string(p->get_string());
  if (ev == "text" || ev == "thinking") {
    out.push_back(text_event(ev, parent, std::string(text_member(frame, "text"))));
  } else if (ev == "usage") {
    out.push_back(AgentEvent{event::Usage{count_of(frame, "input"), count_of(frame, "output")}});
  } else if (ev == "tool") {
    std::string_view phase = text_member(frame, "phase");
    std::string id(text_member(frame, "id"));
    std::string name = "tool";
    if (const auto* n = frame.if_contains("name"); n && n->is_string()) name = n->get_string();
    json::value args = nullptr;
    if (const auto* a = frame.if_contains("args")) args = *a;
    // Only a task in the main conversation opens a nested one, whose events are wrapped with the
    // task's call id. A task with a parent is shown as a plain tool call under that parent.
    bool task = name == "task" && !parent;
    if (phase == "start") {
      out.push_back(wrap(parent, AgentEvent{event::ToolCall{id, map_tool(name, args)}}));
      if (task) {
        const auto& a = object_of(args);
        // The nested conversation opens with the full prompt, and the description stands in only
        // when there is no prompt. The label in map_tool prefers them the other way round.
        const json::value* asked =
            a.contains("prompt") ? a.if_contains("prompt") : a.if_contains("description");
        if (asked && asked->is_string() && !is_blank(asked->get_string()))
          out.push_back(wrap(id, AgentEvent{event::UserMessage{std::string(asked->get_string())}}));
      }
    } else if (phase == "end") {
      bool error = false;
      if (const auto* e = frame.if_contains("error"); e && e->is_bool()) error = e->get_bool();
      // The call is sent again with the end frame's arguments, so the result follows a matching
      // call even if no start frame came. For a failed task "t1" the order is the call, its result
      // with is_error set, then an Errored Done inside "t1".
      out.push_back(wrap(parent, AgentEvent{event::ToolCall{id, map_tool(name, args)}}));
      event::ToolResult result;
      result.id = id;
      result.is_error = error;
      out.push_back(wrap(parent, AgentEvent{std::move(result)}));
      if (task) {
        event::Done done;
        done.status = error ? DoneStatus::Errored : DoneStatus::Completed;
        out.push_back(wrap(id, AgentEvent{std::move(done)}));
      }
    }
  }
}

std::optional<AgentEvent> streamed_text_event(std::string_view line) {
  // These values index `picked`, so their order must match the order of the members in shape_of.
  enum Pick { kEv, kText, kParent, kStatus };
  // One shape per frame kind: the picker gives up on another kind as soon as it has read "ev"
  // (the shim writes it first), so a tool frame's arguments are not read here before the tree
  // reader reads them. The tree reader's depth limit, so that no text is read here that it
  // would refuse.
  auto shape_of = [](const char* ev) {
    return util::JsonPickShape({{{"ev"}, std::string(ev)},
                                {{"text"}, std::nullopt},
                                {{"parent"}, std::nullopt},
                                {{"status"}, std::nullopt}},
                               json::parse_options{}.max_depth);
  };
  static const util::JsonPickShape text_shape = shape_of("text");
  static const util::JsonPickShape thinking_shape = shape_of("thinking");
  // Kept per thread so that the buffers are reused from line to line and concurrent runs on
  // different threads do not share them.
  thread_local std::array<util::JsonPicked, kStatus + 1> picked;
  // No match for either shape means the line is not for this shortcut, and the empty result leaves
  // it to the tree reader.
  if (!util::json_pick(line, text_shape, picked) && !util::json_pick(line, thinking_shape, picked))
    return std::nullopt;
  using util::JsonKind;
  auto is = [](const util::JsonPicked& p, std::string_view text) {
    return p.kind == JsonKind::string && p.text == text;
  };
  // A line with an error status is also left to the tree reader, even if its "ev" fits.
  if (is(picked[kStatus], "error")) return std::nullopt;
  std::optional<std::string> parent;
  // Only a string counts as a parent, the same rule as in content_events.
  if (picked[kParent].kind == JsonKind::string) parent = std::move(picked[kParent].text);
  std::string text;
  if (picked[kText].kind == JsonKind::string) text = std::move(picked[kText].text);
  return text_event(picked[kEv].text, parent, std::move(text));
}

void fill_option_defaults(const std::vector<Model>& catalog,
                          const std::optional<std::string>& model, json::object& options) {
  if (!model) return;
  auto found =
      std::find_if(catalog.begin(), catalog.end(), [&](const Model& m) { return m.id == *model; });
  // A model the catalog does not list gets no defaults, which includes the Max Mode models that
  // catalog_for_run removes.
  if (found == catalog.end()) return;
  for (const auto& entry : found->options) {
    const auto& option = object_of(entry);
    std::string_view id = text_member(option, "id");
    if (id.empty()) continue;
    // The same option can be set under its camel-case name, which the plain check below would
    // miss.
    if (id == "optimize_for" && options.contains("optimizeFor")) continue;
    // A choice already made stays: with a default of "high", options holding "low" for that id
    // keep "low", and only an absent id gets "high".
    if (options.contains(id)) continue;
    std::string_view choice = text_member(option, "defaultChoice");
    if (!choice.empty()) options[id] = choice;
  }
}

namespace {

json::value optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return json::value(*value);
}

json::value mcp_entry(const std::optional<McpServerEntry>& server) {
  if (!server) return nullptr;
  json::array args;
  for (const auto& a : server->args) args.push_back(json::value(a));
  json::object env;
  for (const auto& [k, v] : server->env) env[k] = v;
  return json::object{{"name", server->name},
                      {"command", server->command},
                      {"args", std::move(args)},
                      {"env", std::move(env)}};
}

}  // namespace

// Optional values are written as null, so each key is present in every run command. Serializing
// escapes newlines inside the prompt, which keeps the command on one line; the line ending is not
// added here.
std::string run_line(const RunConfig& config, const json::object& options, const RunLine& extra) {
  json::object o;
  o["op"] = "run";
  o["prompt"] = config.prompt;
  o["cwd"] = config.cwd;
  o["model"] = optional_text(config.model);
  o["modelOptions"] = options;
  o["resume"] = optional_text(config.resume_session);
  o["mcp"] = mcp_entry(config.mcp_server);
  o["storeDir"] = extra.store_dir ? json::value(*extra.store_dir) : json::value(nullptr);
  o["images"] = extra.images;
  o["imageBudget"] = kImageBudget;
  o["silenceTimeoutMs"] = extra.silence_ms;
  return json::serialize(o);
}

// Unlike run_line, this leaves out what does not change: images only when there are some, and the
// model and options only with a reconfigure. Without one, `options` is ignored.
std::string steer_line(const std::string& text, const json::array& images,
                       const std::optional<RunConfig>& reconfigure, const json::object& options) {
  json::object o;
  o["op"] = "steer";
  o["prompt"] = text;
  if (!images.empty()) o["images"] = images;
  if (reconfigure) {
    o["reconfigure"] = true;
    // During a reconfigure an unset model is sent as null, not left out.
    o["model"] = optional_text(reconfigure->model);
    o["modelOptions"] = options;
  }
  return json::serialize(o);
}

}  // namespace rovedizi::harness::cursor

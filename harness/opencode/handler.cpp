/*
 * Turns the JSON events of an opencode server into AgentEvents for one main session and the child
 * sessions its task tools start. EventHandler::handle picks the event body, finds the session it
 * is about and passes it to a handler per type; these feed map_part, whose results go out through
 * hooks_.emit. Per-session state remembers message roles and how much of each part was already
 * sent, so snapshots and deltas of the same text don't repeat each other. TurnState, owned by the
 * caller, carries the idle, stall and retry tracking. A false result from emit ends the work with
 * Flow::Closed.
 */
#include "harness/opencode/handler.h"

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "util/json_fields.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::harness::opencode {

namespace asio = boost::asio;
namespace json = boost::json;
using util::json_fields::as_u64;
using util::json_fields::object_of;

namespace {

const json::value kNull;

const json::value& at(const json::value& v, std::string_view key) {
  if (const auto* o = v.if_object()) {
    if (const auto* f = o->if_contains(key)) return *f;
  }
  return kNull;
}
const json::value& at(const json::object& o, std::string_view key) {
  if (const auto* f = o.if_contains(key)) return *f;
  return kNull;
}
std::optional<std::string> str(const json::value& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string(v.get_string());
}

// The inner event sits behind a shared pointer because an AgentEvent can't hold another AgentEvent
// by value. The parent is the id of the tool call that started the child session.
AgentEvent wrap(const std::string& parent, AgentEvent inner) {
  return AgentEvent{event::Subagent{parent, std::make_shared<const AgentEvent>(std::move(inner))}};
}

// The first present key decides; its value counts when it is a non-empty string.
std::optional<std::string> first_present(const json::value& input,
                                         std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const auto* o = input.if_object();
    if (!o || !o->contains(key)) continue;
    auto v = str(o->at(key));
    // An empty or non-string value ends the search: {"filePath": "", "path": "a"} gives nullopt,
    // not "a".
    if (v && !v->empty()) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

json::array todo_items(const json::value& todos) {
  json::array items;
  const auto* list = todos.if_array();
  if (!list) return items;
  for (const auto& entry : *list) {
    // An entry without string content still yields an item with empty text, so the list keeps its
    // length and order.
    json::object item{{"text", str(at(entry, "content")).value_or("")}};
    auto status = str(at(entry, "status")).value_or("");
    if (status == "completed" || status == "complete" || status == "done") {
      item["done"] = true;
    } else {
      item["done"] = false;
      // Status is written only for work in progress. Any other unfinished state, such as
      // "pending", shows up as done = false alone.
      if (status == "in_progress" || status == "inProgress" || status == "in-progress" ||
          status == "active") {
        item["status"] = "inProgress";
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

bool is_task(std::string_view tool) {
  return tool == "task" || tool == "subagent";
}

// Without a newline, find returns npos and substr takes the whole text.
std::string first_line(std::string_view text) {
  auto nl = text.find('\n');
  return std::string(util::trim(text.substr(0, nl)));
}

}  // namespace

// The stall deadline is set only when a limit is given. It counts from this call until
// mark_progress clears it.
TurnState new_turn_state(std::optional<std::chrono::milliseconds> stall, bool prompt_in_flight) {
  TurnState turn;
  turn.prompt_in_flight = prompt_in_flight;
  if (stall) turn.stall_deadline = Clock::now() + *stall;
  return turn;
}

// Maps a tool name and its input to the JSON form of a tool call. Required fields are written as
// "" when the input lacks them, so a reader finds the key either way; optional ones are left out.
ToolCallJson tool_call_json(std::string_view tool, const json::value& input) {
  json::object o;
  auto put = [&](std::string_view key, std::optional<std::string> value, bool required) {
    if (value) {
      o[key] = *value;
    } else if (required) {
      o[key] = "";
    }
  };
  auto text = [&](std::string_view key) { return first_present(input, {key}); };
  auto path = first_present(input, {"filePath", "file_path", "path"});
  if (tool == "bash") {
    o["kind"] = "exec";
    put("command", text("command"), true);
  } else if (tool == "read") {
    o["kind"] = "readFile";
    put("path", path, true);
  } else if (tool == "write") {
    o["kind"] = "writeFile";
    put("path", path, true);
    put("content", text("content"), false);
  } else if (tool == "edit") {
    o["kind"] = "editFile";
    put("path", path, true);
    put("old_string", first_present(input, {"oldString", "old_string"}), false);
    put("new_string", first_present(input, {"newString", "new_string"}), false);
  } else if (tool == "patch") {
    o["kind"] = "applyPatch";
    put("path", path, false);
  } else if (tool == "grep") {
    o["kind"] = "search";
    put("pattern", text("pattern"), true);
    // "include" is used only when the "path" key is absent; an empty "path" hides it, as
    // first_present stops at the first key it finds.
    put("path", first_present(input, {"path", "include"}), false);
  } else if (tool == "glob") {
    o["kind"] = "glob";
    put("pattern", text("pattern"), true);
  } else if (tool == "webfetch") {
    o["kind"] = "webFetch";
    put("url", text("url"), true);
  } else if (tool == "websearch") {
    o["kind"] = "webSearch";
    put("query", text("query"), true);
  } else if (tool == "todowrite") {
    o["kind"] = "todo";
    o["items"] = todo_items(at(input, "todos"));
  } else {
    o["kind"] = "unknown";
    if (is_task(tool)) {
      auto description = text("description");
      o["name"] = description ? "Agent: " + *description : std::string("Agent");
    } else {
      o["name"] = tool;
    }
    // Tools without a mapping of their own, tasks among them, carry their raw input along, so no
    // argument is lost.
    if (!input.is_null()) o["input"] = input;
  }
  return ToolCallJson{std::move(o)};
}

std::string truncate_output(std::string_view text) {
  if (text.size() <= 4096) return std::string(text);
  // text[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte, the cut
  // would split a character, so it moves back. With a three-byte character starting at 4095, byte
  // 4096 is a continuation byte and the cut ends at 4095, dropping the character whole. The
  // ellipsis comes on top of the limit.
  std::size_t cut = 4096;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

// Builds the context reading from a message's token counts and the window size known for its
// model. Either half may be missing, but with neither there is nothing to report. Windows are
// looked up as "provider/model", and a size of 0 counts as unknown.
std::optional<event::ContextUsage> read_usage(const json::object& info,
                                              const std::map<std::string, std::uint64_t>& windows) {
  const auto* tokens_value = info.if_contains("tokens");
  if (!tokens_value) return std::nullopt;
  const auto& tokens = *tokens_value;
  std::optional<std::uint64_t> count;
  auto total = as_u64(at(tokens, "total"));
  // A total of 0 is treated like a missing one, so the separate counters get a chance to give a
  // better figure.
  if (total && *total != 0) {
    count = total;
  } else {
    bool any = false;
    std::uint64_t sum = 0;
    for (const json::value* v :
         {&at(tokens, "input"), &at(tokens, "output"), &at(at(tokens, "cache"), "read"),
          &at(at(tokens, "cache"), "write")}) {
      if (auto n = as_u64(*v)) {
        any = true;
        // Unsigned addition wraps on overflow, which shows as a result smaller than sum; the value
        // then sticks at the maximum. Input 100, output 20, cache read 3000 and cache write 0 give
        // 3120.
        sum = sum + *n < sum ? UINT64_MAX : sum + *n;
      }
    }
    if (any) {
      // All-zero counters on a message with no completion time say nothing yet, so the whole
      // reading is skipped, window included. Once the message is completed, zero is reported as a
      // real count.
      if (sum == 0 && at(at(info, "time"), "completed").is_null()) return std::nullopt;
      count = sum;
    }
  }
  std::optional<std::uint64_t> window;
  auto provider = str(at(info, "providerID"));
  auto model = str(at(info, "modelID"));
  if (provider && model) {
    if (auto it = windows.find(*provider + "/" + *model); it != windows.end() && it->second != 0) {
      window = it->second;
    }
  }
  if (!count && !window) return std::nullopt;
  return event::ContextUsage{count, window};
}

std::vector<FormQuestion> question_list(const json::object& properties) {
  std::vector<FormQuestion> out;
  const auto* entries = at(properties, "questions").if_array();
  if (!entries) return out;
  std::size_t position = 0;
  for (const auto& entry : *entries) {
    // Taken before any check, so skipped entries still use up a number. If entry 0 is malformed,
    // entry 1 without a key is named "q1", matching its place in the request.
    std::size_t index = position++;
    const auto* e = entry.if_object();
    if (!e) continue;
    auto question = str(at(*e, "question"));
    if (!question) continue;
    FormQuestion form;
    auto key = str(at(*e, "key"));
    form.key = key && !key->empty() ? *key : "q" + std::to_string(index);
    auto& q = form.question;
    q.id = util::new_uuid();
    q.header = str(at(*e, "header")).value_or("Question");
    q.question = *question;
    const auto* options = at(*e, "options").if_array();
    // Details are kept only if every option has a label. option_details runs parallel to options,
    // and one skipped label would shift the descriptions onto the wrong choices. The labels that
    // are present are still offered.
    bool details = options != nullptr;
    if (options) {
      for (const auto& option : *options) {
        auto label = str(at(option, "label"));
        if (label) {
          q.options.push_back(*label);
        } else {
          details = false;
        }
      }
      if (details) {
        for (const auto& option : *options) {
          q.option_details.push_back(
              UserInputOptionDetail{str(at(option, "description")), str(at(option, "preview"))});
        }
      }
    }
    if (const auto& multiple = at(*e, "multiple"); multiple.is_bool())
      q.multi_select = multiple.get_bool();
    out.push_back(std::move(form));
  }
  return out;
}

EventHandler::EventHandler(std::string session_id, Hooks hooks,
                           std::map<std::string, std::uint64_t> windows)
    : session_id_(std::move(session_id)), hooks_(std::move(hooks)), windows_(std::move(windows)) {}

// Sends in order and stops at the first refusal; the events after it are dropped.
asio::awaitable<bool> EventHandler::emit_all(std::vector<AgentEvent> events) {
  for (auto& e : events) {
    bool sent = co_await hooks_.emit(std::move(e));
    if (!sent) co_return false;
  }
  co_return true;
}

// Updates the turn from the main session's own events: a call opens an id, its result closes it.
// Run it before the events are moved into emit_all. Wrapped subagent events match none of the
// cases, so a child's output does not count as output of the turn.
void EventHandler::note(TurnState& turn, const std::vector<AgentEvent>& events) {
  bool output = false;
  for (const auto& e : events) {
    if (const auto* call = std::get_if<event::ToolCall>(&e.value)) {
      turn.open_tool_calls.insert(call->id);
      output = true;
    } else if (const auto* result = std::get_if<event::ToolResult>(&e.value)) {
      turn.open_tool_calls.erase(result->id);
    } else if (std::holds_alternative<event::TextDelta>(e.value) ||
               std::holds_alternative<event::ReasoningDelta>(e.value)) {
      output = true;
    }
  }
  if (output && turn.running) turn.output_seen = true;
}

// Includes finished children and sessions that no task call has been matched to yet.
std::vector<std::string> EventHandler::child_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, child] : subagents_.children) ids.push_back(id);
  for (const auto& [id, title] : subagents_.unclaimed) ids.push_back(id);
  return ids;
}

// Ends each child that is still open with a Done of the given status.
asio::awaitable<bool> EventHandler::close_subagents(DoneStatus status) {
  for (auto& [id, child] : subagents_.children) {
    if (child.finished) continue;
    // Set before the await, so a child whose Done is being sent already counts as finished and
    // can't get a second one from finish_task_subagent.
    child.finished = true;
    event::Done done;
    done.status = status;
    auto op = hooks_.emit(wrap(child.parent_tool, AgentEvent{done}));
    bool sent = co_await std::move(op);
    if (!sent) co_return false;
  }
  co_return true;
}

// Decides whether a question or permission request belongs to this handler. Sessions in unclaimed
// count too, since a child may ask before its task call has been linked to it; finished children
// do not.
std::optional<std::string> EventHandler::owning_session(const std::string& session) const {
  if (session == session_id_) return session;
  if (auto it = subagents_.children.find(session);
      it != subagents_.children.end() && !it->second.finished) {
    return session;
  }
  if (subagents_.unclaimed.contains(session)) return session;
  return std::nullopt;
}

// Links a task call to its child session. The tool part and the session.created event can come in
// either order, so whichever is first leaves a note: this method in pending, claim_pending in
// unclaimed. Candidates are tried from surest to weakest: the session id in the metadata, a title
// that starts with the description, then a sole unclaimed session.
void EventHandler::register_subagent(const json::object& part, const std::string& tool_id,
                                     const json::value& input) {
  for (const auto& p : subagents_.pending) {
    if (p.tool_id == tool_id) return;
  }
  for (const auto& [id, child] : subagents_.children) {
    if (child.parent_tool == tool_id) return;
  }
  const auto& metadata = at(at(part, "state"), "metadata");
  auto child = str(at(metadata, "sessionId"));
  if (!child || child->empty()) child = str(at(metadata, "sessionID"));
  if (child && !child->empty() && !subagents_.children.contains(*child)) {
    subagents_.unclaimed.erase(*child);
    subagents_.children[*child] = ChildSession{tool_id, {}, false};
    return;
  }
  std::string description = str(at(input, "description")).value_or("");
  if (!description.empty()) {
    for (auto it = subagents_.unclaimed.begin(); it != subagents_.unclaimed.end(); ++it) {
      if (it->second.starts_with(description)) {
        // The key is copied into children before the erase, which invalidates the iterator.
        subagents_.children[it->first] = ChildSession{tool_id, {}, false};
        subagents_.unclaimed.erase(it);
        return;
      }
    }
  }
  // With exactly one session waiting, it is taken even if the title doesn't match. With two or
  // more that would be a guess, so the call goes to pending.
  if (subagents_.unclaimed.size() == 1) {
    auto it = subagents_.unclaimed.begin();
    subagents_.children[it->first] = ChildSession{tool_id, {}, false};
    subagents_.unclaimed.erase(it);
    return;
  }
  subagents_.pending.push_back(PendingSubagent{tool_id, description});
}

// The counterpart of register_subagent, run when a child session is created. A title such as "Fix
// tests (agent)" matches a pending description "Fix tests". Empty descriptions are skipped because
// every title starts with an empty string.
void EventHandler::claim_pending(const json::object& info) {
  auto id = str(at(info, "id"));
  if (!id || subagents_.children.contains(*id)) return;
  std::string title = str(at(info, "title")).value_or("");
  for (auto it = subagents_.pending.begin(); it != subagents_.pending.end(); ++it) {
    if (!it->description.empty() && title.starts_with(it->description)) {
      subagents_.children[*id] = ChildSession{it->tool_id, {}, false};
      subagents_.pending.erase(it);
      return;
    }
  }
  subagents_.unclaimed[*id] = title;
}

// Turns one part snapshot into the events not sent for it so far, and records them in state as
// sent. The caller must therefore emit what it gets back, as a second call with the same part
// yields nothing new. own marks the main session; with_subagents allows task calls to be linked to
// children.
std::vector<AgentEvent> EventHandler::map_part(SessionPartState& state, const json::object& part,
                                               bool own, bool with_subagents) {
  std::vector<AgentEvent> out;
  auto id = str(at(part, "id"));
  if (!id) return out;
  std::string message = str(at(part, "messageID")).value_or("");
  std::string type = str(at(part, "type")).value_or("");
  auto role = state.assistant.find(message);
  // Holds a part until the role of its message is known, once per part id. flush replays it after
  // on_message_updated has stored the role.
  auto buffer = [&] {
    for (const auto& b : state.buffered) {
      if (str(at(b, "id")) == id) return;
    }
    state.buffered.push_back(part);
  };
  auto catch_up = [&] {
    std::string text = str(at(part, "text")).value_or("");
    // An existing entry keeps its type and offset. The entry is created even for empty text, which
    // is how on_part_delta later learns that a part is reasoning.
    auto [entry, added] = state.parts.try_emplace(*id, PartProgress{type});
    auto& progress = entry->second;
    // emitted is a byte offset into the full text. After deltas totalling "Hel" it is 3, so a
    // snapshot "Hello" sends just "lo". If the offset falls inside a UTF-8 character, nothing is
    // sent, as the tail would start with broken text.
    if (progress.emitted < text.size() &&
        (static_cast<unsigned char>(text[progress.emitted]) & 0xC0) != 0x80) {
      std::string rest = text.substr(progress.emitted);
      progress.emitted = text.size();
      if (progress.type == "reasoning") {
        out.push_back(AgentEvent{event::ReasoningDelta{std::move(rest)}});
      } else {
        out.push_back(AgentEvent{event::TextDelta{std::move(rest)}});
      }
    }
  };
  if (type == "text") {
    if (role == state.assistant.end()) {
      buffer();
    } else if (role->second) {
      // User text in the main session falls through to the return below without an event. In a
      // child session it is shown once, as the prompt the child was given.
      catch_up();
    } else if (!own) {
      auto [entry, added] = state.parts.try_emplace(*id, PartProgress{"text"});
      std::string text = str(at(part, "text")).value_or("");
      // A non-zero offset doubles as the mark that this message was shown. Blank text leaves it at
      // 0, so a later snapshot with content still gets through.
      if (entry->second.emitted == 0 && !util::trim(text).empty()) {
        entry->second.emitted = text.size();
        out.push_back(AgentEvent{event::UserMessage{text}});
      }
    }
    return out;
  }
  if (type == "reasoning") {
    if (role != state.assistant.end() && role->second) {
      catch_up();
    } else {
      buffer();
    }
    return out;
  }
  if (type != "tool") return out;
  std::string tool = str(at(part, "tool")).value_or("");
  std::string tool_id = *id;
  // Task calls of the main session keep the part id instead of the callID. It becomes the child's
  // parent_tool, and finish_task_subagent compares that with the part id.
  if (!(own && is_task(tool))) {
    auto call = str(at(part, "callID"));
    if (call && !call->empty()) tool_id = *call;
  }
  auto [entry, added] = state.parts.try_emplace(*id, PartProgress{"tool"});
  auto& progress = entry->second;
  const auto& state_value = at(part, "state");
  std::string status = str(at(state_value, "status")).value_or("");
  const auto& input = at(state_value, "input");
  if (!progress.call_emitted) {
    bool has_input = input.is_object() && !input.get_object().empty();
    // The call waits for real input, since it is sent only once and shows the input of that
    // moment. A status of running or later sends it even with empty input.
    if (has_input || status == "running" || status == "completed" || status == "error") {
      progress.call_emitted = true;
      out.push_back(AgentEvent{event::ToolCall{tool_id, tool_call_json(tool, input)}});
      if (with_subagents && is_task(tool)) register_subagent(part, tool_id, input);
    }
  }
  // A result needs an earlier call but not an earlier snapshot: a part first seen as "completed"
  // gives the call and the result in one batch.
  if (progress.call_emitted && !progress.result_emitted &&
      (status == "completed" || status == "error")) {
    progress.result_emitted = true;
    std::optional<std::string> output;
    const auto& s = object_of(state_value);
    if (s.contains("output")) {
      output = str(s.at("output"));
    } else {
      output = str(at(s, "error"));
    }
    if (output) output = truncate_output(*output);
    out.push_back(AgentEvent{event::ToolResult{tool_id, status == "error", output, std::nullopt}});
  }
  return out;
}

std::vector<AgentEvent> EventHandler::flush(SessionPartState& state, const std::string& message,
                                            bool own) {
  // The list is moved out first because map_part may buffer a part again, for example reasoning in
  // a message that is not the assistant's, and would then change the list being walked.
  auto buffered = std::move(state.buffered);
  state.buffered.clear();
  std::vector<AgentEvent> out;
  for (const auto& part : buffered) {
    if (str(at(part, "messageID")) != message) continue;
    // Subagent linking can stay off, since only text and reasoning parts are ever buffered.
    auto events = map_part(state, part, own, false);
    out.insert(out.end(), std::make_move_iterator(events.begin()),
               std::make_move_iterator(events.end()));
  }
  return out;
}

// Reports an error or warning unless it repeats the turn's last error. An aborted message is not
// reported at all, which also keeps the abort requested by on_status quiet.
asio::awaitable<bool> EventHandler::error_rule(const json::object& properties, bool is_error,
                                               TurnState& turn) {
  const auto& error = at(properties, "error");
  std::string name = str(at(error, "name")).value_or("");
  if (name == "MessageAbortedError") co_return true;
  auto message = str(at(at(error, "data"), "message"));
  std::string text = message         ? *message
                     : !name.empty() ? name
                                     : std::string("opencode reported an error");
  std::string line = first_line(text);
  bool repeated = false;
  // Only first lines are compared, and either may contain the other. After on_status stored "the
  // provider kept failing after 8 attempts: overloaded", a session.error saying "overloaded" is
  // not shown again.
  if (turn.error && !line.empty()) {
    std::string last = first_line(*turn.error);
    repeated = last.find(line) != std::string::npos || line.find(last) != std::string::npos;
  }
  // Recorded even when the text is not shown again. Warnings leave it alone, as turn.error also
  // makes own_idle count idle events.
  if (is_error) turn.error = text;
  if (repeated) co_return true;
  auto op = hooks_.emit(AgentEvent{event::Error{text}});
  co_return co_await std::move(op);
}

namespace {

// The session an event is about: the first of its places that names one.
std::optional<std::string> event_session(const json::object& properties) {
  // The order matters: in message events info.id names the message, so info.sessionID has to be
  // tried before it. In session events info.id is the session itself.
  for (const json::value* candidate :
       {&at(properties, "sessionID"), &at(at(properties, "info"), "sessionID"),
        &at(at(properties, "info"), "id"), &at(at(properties, "part"), "sessionID")}) {
    if (auto s = str(*candidate)) return s;
  }
  return std::nullopt;
}

// Only the model's own work counts for the stall watch: the server echoes the prompt and
// reports the session busy before the provider has answered anything.
void mark_progress(TurnState& turn) {
  turn.progress_seen = true;
  turn.stall_deadline.reset();
}

Flow flow_of(bool sent) {
  return sent ? Flow::Continue : Flow::Closed;
}

}  // namespace

asio::awaitable<Flow> EventHandler::handle(const json::value& raw, TurnState& turn,
                                           std::optional<event::Usage>& usage) {
  // Accepts both a bare event and one wrapped in a "payload" object.
  const json::value& event = at(raw, "payload").is_object() ? at(raw, "payload") : raw;
  auto type = str(at(event, "type"));
  if (!type || type->empty() || *type == "sync") co_return Flow::Continue;
  const auto& properties = object_of(at(event, "properties"));
  std::optional<std::string> session = event_session(properties);
  bool own = session == session_id_;
  if (own && *type == "session.interrupted") co_return Flow::Interrupted;
  // Has to run before the dispatch below: every event of the main session that isn't idle resets
  // the idle count, whatever its type. A main-session idle status returns here and never reaches
  // on_status.
  if (own) {
    if (auto settled = own_idle(*type, properties, turn)) co_return *settled;
  }
  if (*type == "session.status") {
    if (!own) co_return Flow::Continue;
    co_return co_await on_status(properties, turn);
  }
  if (*type == "session.error" || *type == "session.warning") {
    // An error that names no session is taken as one for this turn; only errors of other sessions
    // are skipped.
    if (session && !own) co_return Flow::Continue;
    mark_progress(turn);
    co_return flow_of(co_await error_rule(properties, *type == "session.error", turn));
  }
  if (*type == "session.created") {
    const auto& info = object_of(at(properties, "info"));
    if (str(at(info, "parentID")) == session_id_) claim_pending(info);
    co_return Flow::Continue;
  }
  if (*type == "message.updated") co_return co_await on_message_updated(properties, turn, usage);
  if (*type == "message.part.updated") co_return co_await on_part_updated(properties, turn);
  if (*type == "message.part.delta") co_return co_await on_part_delta(properties, turn);
  if (*type == "permission.asked" || *type == "question.asked") {
    on_ask(*type, session, own, properties, turn);
    co_return Flow::Continue;
  }
  co_return Flow::Continue;
}

// Settles the turn on the second idle in a row. Idles count only after a busy status, a retry or
// an error, since an idle before that may precede the work. Busy, idle, text, idle, idle gives
// counts 0, 1, 0, 1, 2 and settles on the last. Returning nullopt lets handle go on with the
// event.
std::optional<Flow> EventHandler::own_idle(const std::string& type, const json::object& properties,
                                           TurnState& turn) {
  bool idle = type == "session.idle" ||
              (type == "session.status" &&
               str(at(at(properties, "status"), "type")) == std::optional<std::string>("idle"));
  if (idle) {
    if (turn.busy_seen || turn.error) {
      ++turn.idle_count;
      if (turn.idle_count > 1) return Flow::Settled;
    }
    // One idle is not proof of the end, so a deadline for a poll is set. Later activity in a
    // running turn clears it and puts the interval back to 100 ms.
    turn.poll_deadline = Clock::now() + turn.poll_interval;
    return Flow::Continue;
  }
  if (turn.running) {
    turn.idle_count = 0;
    turn.poll_deadline.reset();
    turn.poll_interval = std::chrono::milliseconds(100);
  }
  return std::nullopt;
}

asio::awaitable<Flow> EventHandler::on_status(const json::object& properties, TurnState& turn) {
  auto status = str(at(at(properties, "status"), "type")).value_or("");
  // Busy alone does not count as progress, so the stall deadline stays in force; a retry does, as
  // the provider has been tried.
  if (status == "busy") turn.busy_seen = true;
  if (status != "retry") co_return Flow::Continue;
  turn.busy_seen = true;
  mark_progress(turn);
  std::uint64_t attempt = as_u64(at(at(properties, "status"), "attempt")).value_or(0);
  std::string message = str(at(at(properties, "status"), "message")).value_or("provider error");
  // From attempt 8 the turn is given up: the error is stored, shown once, and the session aborted.
  // The check comes before the one for 3 because 8 would satisfy both. The flag is set before the
  // awaits, so the abort is requested once per turn.
  if (attempt >= 8 && !turn.give_up_shown) {
    turn.give_up_shown = true;
    turn.error =
        "the provider kept failing after " + std::to_string(attempt) + " attempts: " + message;
    auto op = hooks_.emit(AgentEvent{event::Error{
        "Giving up after " + std::to_string(attempt) + " provider retries: " + message +
        ". The model provider is likely unreachable or rejecting requests. Check the "
        "model/provider setup (`opencode auth list`, opencode.json) or the opencode log "
        "(~/.local/share/opencode/log)."}});
    bool sent = co_await std::move(op);
    if (!sent) co_return Flow::Closed;
    co_await hooks_.abort_own();
    co_return Flow::Continue;
  }
  if (attempt >= 3 && !turn.retry_notice_shown) {
    turn.retry_notice_shown = true;
    auto op = hooks_.emit(
        AgentEvent{event::Error{"The provider is failing and opencode is retrying (attempt " +
                                std::to_string(attempt) + "): " + message}});
    co_return flow_of(co_await std::move(op));
  }
  co_return Flow::Continue;
}

asio::awaitable<Flow> EventHandler::on_message_updated(const json::object& properties,
                                                       TurnState& turn,
                                                       std::optional<event::Usage>& usage) {
  const auto& info = object_of(at(properties, "info"));
  auto info_session = str(at(info, "sessionID"));
  auto id = str(at(info, "id"));
  auto role = str(at(info, "role"));
  if (!info_session || !id || !role) co_return Flow::Continue;
  if (*info_session == session_id_) {
    // The role must be stored before flush below, or the replayed parts would be buffered again.
    // The first role seen for a message id stays.
    own_.assistant.try_emplace(*id, *role == "assistant");
    if (*role == "assistant" && info.contains("tokens")) {
      if (auto context = read_usage(info, windows_)) {
        auto op = hooks_.emit(AgentEvent{*context});
        bool sent = co_await std::move(op);
        if (!sent) co_return Flow::Closed;
      }
      auto input = as_u64(at(at(info, "tokens"), "input")).value_or(0);
      auto output = as_u64(at(at(info, "tokens"), "output")).value_or(0);
      // Zero counts don't overwrite the usage already collected, so the last real figures survive
      // a new message that starts at 0.
      if (input != 0 || output != 0) usage = event::Usage{input, output};
    }
    auto events = flush(own_, *id, true);
    if (!events.empty()) mark_progress(turn);
    note(turn, events);
    co_return flow_of(co_await emit_all(std::move(events)));
  }
  auto child = subagents_.children.find(*info_session);
  if (child == subagents_.children.end()) co_return Flow::Continue;
  child->second.state.assistant.try_emplace(*id, *role == "assistant");
  // A new user message means the child is being given more work. Reopening it lets on_part_updated
  // and on_part_delta accept its parts again.
  if (*role == "user" && child->second.finished) child->second.finished = false;
  std::vector<AgentEvent> wrapped;
  for (auto& e : flush(child->second.state, *id, false))
    wrapped.push_back(wrap(child->second.parent_tool, std::move(e)));
  co_return flow_of(co_await emit_all(std::move(wrapped)));
}

asio::awaitable<Flow> EventHandler::on_part_updated(const json::object& properties,
                                                    TurnState& turn) {
  const auto& part = object_of(at(properties, "part"));
  auto part_session = str(at(part, "sessionID"));
  if (!part_session) co_return Flow::Continue;
  if (*part_session == session_id_) {
    auto events = map_part(own_, part, true, true);
    // A tool part is progress even if it yields no event, as with a pending call whose input is
    // still empty.
    if (!events.empty() || str(at(part, "type")) == std::optional<std::string>("tool"))
      mark_progress(turn);
    note(turn, events);
    if (str(at(part, "type")) == std::optional<std::string>("tool") &&
        is_task(str(at(part, "tool")).value_or("")))
      finish_task_subagent(part, events);
    co_return flow_of(co_await emit_all(std::move(events)));
  }
  auto child = subagents_.children.find(*part_session);
  if (child == subagents_.children.end() || child->second.finished) co_return Flow::Continue;
  std::vector<AgentEvent> wrapped;
  for (auto& e : map_part(child->second.state, part, false, false))
    wrapped.push_back(wrap(child->second.parent_tool, std::move(e)));
  co_return flow_of(co_await emit_all(std::move(wrapped)));
}

// Closes the child of a task that completed or failed. The child is found by the session id in the
// metadata or, failing that, by the part id that map_part used as the tool id. The finished check
// keeps a repeated final snapshot from sending a second Done.
void EventHandler::finish_task_subagent(const json::object& part, std::vector<AgentEvent>& events) {
  auto status = str(at(at(part, "state"), "status")).value_or("");
  if (status != "completed" && status != "error") return;
  auto child_id = str(at(at(at(part, "state"), "metadata"), "sessionId")).value_or("");
  auto it = subagents_.children.find(child_id);
  if (it == subagents_.children.end()) {
    auto part_id = str(at(part, "id")).value_or("");
    for (auto c = subagents_.children.begin(); c != subagents_.children.end(); ++c) {
      if (c->second.parent_tool == part_id) it = c;
    }
  }
  if (it != subagents_.children.end() && !it->second.finished) {
    it->second.finished = true;
    event::Done done;
    done.status = status == "error" ? DoneStatus::Errored : DoneStatus::Completed;
    events.push_back(wrap(it->second.parent_tool, AgentEvent{done}));
  }
}

asio::awaitable<Flow> EventHandler::on_part_delta(const json::object& properties, TurnState& turn) {
  auto delta_session = str(at(properties, "sessionID"));
  auto part_id = str(at(properties, "partID"));
  auto delta = str(at(properties, "delta"));
  if (!delta_session || !part_id || !delta) co_return Flow::Continue;
  if (str(at(properties, "field")) != std::optional<std::string>("text")) co_return Flow::Continue;
  SessionPartState* state = nullptr;
  std::string parent;
  if (*delta_session == session_id_) {
    state = &own_;
  } else if (auto child = subagents_.children.find(*delta_session);
             child != subagents_.children.end() && !child->second.finished) {
    state = &child->second.state;
    parent = child->second.parent_tool;
  }
  if (!state || delta->empty()) co_return Flow::Continue;
  auto message = str(at(properties, "messageID")).value_or("");
  auto role = state->assistant.find(message);
  // Text of an unknown role is dropped before its size is counted. The offset stays put, so the
  // next snapshot of the part sends that text through catch_up.
  if (role == state->assistant.end() || !role->second) co_return Flow::Continue;
  // A part not seen before is taken as text; one already registered as reasoning keeps that type.
  auto [entry, added] = state->parts.try_emplace(*part_id, PartProgress{"text"});
  if (entry->second.type == "tool") co_return Flow::Continue;
  // Keeps the offset in step with what was streamed. Without it, the next full snapshot would send
  // the same text again.
  entry->second.emitted += delta->size();
  AgentEvent e = entry->second.type == "reasoning" ? AgentEvent{event::ReasoningDelta{*delta}}
                                                   : AgentEvent{event::TextDelta{*delta}};
  if (state == &own_) {
    mark_progress(turn);
    std::vector<AgentEvent> events{e};
    note(turn, events);
    co_return flow_of(co_await hooks_.emit(std::move(e)));
  }
  auto op = hooks_.emit(wrap(parent, std::move(e)));
  co_return flow_of(co_await std::move(op));
}

// Passes a permission request or question to its hook, once per request id.
void EventHandler::on_ask(const std::string& type, const std::optional<std::string>& session,
                          bool own, const json::object& properties, TurnState& turn) {
  auto owner = session ? owning_session(*session) : std::nullopt;
  auto id = str(at(properties, "id"));
  if (!owner || !id) return;
  // Asks from a child don't clear the stall deadline of the main turn.
  if (own) mark_progress(turn);
  if (type == "permission.asked") {
    if (!handled_.insert(*id).second) return;
    hooks_.permission(PermissionAsk{*owner, *id, properties});
    return;
  }
  auto questions = question_list(properties);
  if (questions.empty()) return;
  // The id is marked only after the questions were parsed, so an event with no usable question
  // doesn't block a later, complete one with the same id.
  if (!handled_.insert(*id).second) return;
  const auto& form = at(properties, "form");
  hooks_.question(
      QuestionAsk{*owner, *id, std::move(questions), form.is_bool() && form.get_bool()});
}

// Tells from one raw event, without handler state, whether it signals the end of the given
// session's turn. Unlike own_idle, a single idle is enough here.
bool ends_main_turn(const json::value& raw, const std::string& session) {
  const json::value* event = &raw;
  if (const auto* o = raw.if_object()) {
    if (const auto* payload = o->if_contains("payload")) event = payload;
  }
  const auto* o = event->if_object();
  if (!o) return false;
  const auto* type = o->if_contains("type");
  if (!type || !type->is_string()) return false;
  boost::system::error_code ec;
  // With an error code passed in, a missing path gives a null pointer instead of an exception, so
  // malformed events simply return false.
  const auto* sid = event->find_pointer("/properties/sessionID", ec);
  if (!sid || !sid->is_string() || sid->get_string() != session) return false;
  if (type->get_string() == "session.idle" || type->get_string() == "session.interrupted")
    return true;
  if (type->get_string() != "session.status") return false;
  const auto* status = event->find_pointer("/properties/status/type", ec);
  return status && status->is_string() && status->get_string() == "idle";
}

}  // namespace rovedizi::harness::opencode

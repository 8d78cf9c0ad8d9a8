/*
 * Turns a subagent's notifications and transcript into events tied to the tool call that launched
 * it. SubagentTracker::route takes one of two paths by the devin_ flag: devin_update reads markers
 * on session updates and nests the events itself, while spawn_update pairs launches with
 * announcements and returns followers to start or finishes to report. Both keep launches in
 * pending_ until a subagent claims one. A transcript is read by read_history, which resumes from
 * its cursor and maps records through history_events. The slot shared with a follower carries the
 * finish, or the news that the tracker is gone.
 */
#include "harness/acp/subagent.h"

#include <fstream>

#include <boost/json.hpp>

#include "harness/acp/json_view.h"
#include "harness/acp/normalize.h"
#include "harness/executable/agent_finders.h"
#include "util/json_read.h"
#include "util/utf8.h"

namespace rovedizi::harness::acp {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGrokToolMeta = "x.ai/tool";
constexpr std::string_view kDevinToolName = "cognition.ai/inferenceToolName";

AgentEvent done_event(DoneStatus status) {
  event::Done done;
  done.status = status;
  return AgentEvent{done};
}

// Words are compared exactly, and a missing or unlisted status counts as Completed.
DoneStatus outcome_of(const json::object& update) {
  auto status = string_if_present(update, "status").value_or("");
  for (auto word : {"canceled", "cancelled", "interrupted", "killed", "stopped"}) {
    if (status == word) return DoneStatus::Interrupted;
  }
  for (auto word : {"error", "errored", "failed"}) {
    if (status == word) return DoneStatus::Errored;
  }
  return DoneStatus::Completed;
}

// The "subagent_id:" line of a spawn call's result text.
std::optional<std::string> spawned_id(const json::object& update) {
  // The raw output's text is preferred. Otherwise the first content entry with text is used, and
  // later entries are not searched even if that one holds no id.
  auto text = string_if_present(object_at(update, "rawOutput"), "text");
  if (!text) {
    for (const auto& entry : array_at(update, "content")) {
      if (auto t = string_if_present(object_at(object_at(entry), "content"), "text")) {
        text = t;
        break;
      }
    }
  }
  if (!text) return std::nullopt;
  std::size_t start = 0;
  // A start equal to the size is still valid for find and substr and gives an empty last line; the
  // step to end + 1 then ends the loop.
  while (start <= text->size()) {
    auto end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    auto line = std::string(util::trim_ascii(std::string_view(*text).substr(start, end - start)));
    constexpr std::string_view kPrefix = "subagent_id:";
    if (line.starts_with(kPrefix)) {
      auto id = std::string(util::trim_ascii(std::string_view(line).substr(kPrefix.size())));
      // A prefix with nothing after it is passed over, and the search goes on with the next line.
      if (!id.empty()) return id;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The first present key decides; a value that is not a non-empty string gives none.
std::optional<std::string> argument(const json::object& args,
                                    std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (args.contains(key)) return nonempty_at(args, key);
  }
  return std::nullopt;
}

json::object transcript_call(const std::string& name, const json::value& arguments) {
  const auto& args = object_at(arguments);
  json::object call;
  // A required field without a value is written as an empty string so that its key is present; an
  // optional one is left out. A grep call without a path therefore has "kind" and "pattern" alone.
  auto put = [&](std::string_view field, std::optional<std::string> value, bool optional) {
    if (value) {
      call[field] = *value;
    } else if (!optional) {
      call[field] = "";
    }
  };
  if (name == "run_terminal_command") {
    call["kind"] = "exec";
    put("command", argument(args, {"command"}), false);
  } else if (name == "read_file") {
    call["kind"] = "readFile";
    put("path", argument(args, {"target_file", "file_path", "path"}), false);
  } else if (name == "grep") {
    call["kind"] = "search";
    put("pattern", argument(args, {"pattern"}), false);
    put("path", argument(args, {"path"}), true);
  } else if (name == "glob") {
    call["kind"] = "glob";
    put("pattern", argument(args, {"pattern", "glob_pattern"}), false);
  } else if (name == "write_file") {
    call["kind"] = "writeFile";
    put("path", argument(args, {"target_file", "file_path", "path"}), false);
    put("content", argument(args, {"contents", "content"}), true);
  } else if (name == "web_search") {
    call["kind"] = "webSearch";
    put("query", argument(args, {"query", "search_term"}), false);
  } else if (name == "search_replace") {
    call["kind"] = "editFile";
    put("path", argument(args, {"file_path", "target_file", "path"}), false);
    put("old_string", argument(args, {"old_string"}), true);
    put("new_string", argument(args, {"new_string"}), true);
  } else {
    call["kind"] = "unknown";
    if (name == "spawn_subagent") {
      auto description = nonempty_at(args, "description");
      // A description of "Fix tests" gives the name "Agent: Fix tests".
      call["name"] = description ? "Agent: " + *description : std::string("Agent");
    } else {
      call["name"] = name;
    }
    // Tools without a kind of their own keep their whole arguments, as no field was picked out
    // above.
    if (!arguments.is_null()) call["input"] = arguments;
  }
  return call;
}

}  // namespace

bool plain_path_component(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  // The explicit length of 3 keeps the NUL in the set; without it the view would end before that
  // character.
  return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

AgentEvent nested(const std::string& parent, AgentEvent event) {
  // An event cannot contain another event by value, so the inner one is held through a shared
  // pointer.
  return AgentEvent{event::Subagent{parent, std::make_shared<const AgentEvent>(std::move(event))}};
}

fs::path grok_sessions_root() {
  return fs::path(home_dir()) / ".grok" / "sessions";
}

SubagentTracker::~SubagentTracker() {
  // A finish takes its slot out of following_, so this marks just the slots still waiting. The
  // followers share ownership, so a slot can outlive the tracker.
  for (auto& [id, slot] : following_) slot->dropped = true;
}

// Picks the earliest launch with this label, or the oldest launch when the label is empty or
// unmatched. With A "x" and B "y" pending, "y" takes B and "z" takes A.
std::optional<SubagentTracker::Pending> SubagentTracker::take_pending(std::deque<Pending>& pending,
                                                                      const std::string& label) {
  if (pending.empty()) return std::nullopt;
  auto it = pending.begin();
  if (!label.empty()) {
    auto match = std::find_if(pending.begin(), pending.end(),
                              [&](const Pending& p) { return p.label == label; });
    if (match != pending.end()) it = match;
  }
  auto taken = *it;
  pending.erase(it);
  return taken;
}

RouteResult SubagentTracker::route(const std::string& method, const json::value& params,
                                   const std::string& session_id) {
  RouteResult out;
  const auto& p = object_at(params);
  // A notification without a session id does not match either and gives an empty result.
  if (string_if_present(p, "sessionId") != session_id) return out;
  const auto& update = object_at(p, "update");
  // This method yields follows and finishes but no events, and a Devin tracker ignores it.
  if (method == kGrokSessionNotification) {
    if (!devin_) spawn_update(update, session_id, out);
    return out;
  }
  if (method != "session/update") return out;
  if (devin_) {
    out.events = devin_update(update);
    return out;
  }
  // The bookkeeping does not replace the update: the spawn call is also normalized, so it still
  // appears as an ordinary event.
  spawn_update(update, session_id, out);
  out.events = normalize_session_update(member_or_null(p, "update"));
  return out;
}

std::vector<AgentEvent> SubagentTracker::devin_update(const json::object& update) {
  const auto& meta = object_at(update, "_meta");
  if (meta.contains(kDevinStarted)) {
    const auto& started = object_at(meta, kDevinStarted);
    auto agent = nonempty_at(started, "agentId");
    if (!agent) return {};
    auto taken = take_pending(pending_, string_if_present(started, "title").value_or(""));
    // Without a pending launch the agent's own id serves as the parent, so its later events still
    // have one to nest under.
    parents_[*agent] = taken ? taken->tool_call_id : *agent;
    return {};
  }
  if (meta.contains(kDevinCompleted)) {
    const auto& completed = object_at(meta, kDevinCompleted);
    auto agent = nonempty_at(completed, "agentId");
    // The insert both records the completion and detects a repeat, which gives no second Done.
    if (!agent || !completed_.insert(*agent).second) return {};
    auto found = parents_.find(*agent);
    auto parent = found != parents_.end() ? found->second : *agent;
    std::vector<AgentEvent> out;
    // The summary stands in for text that was never streamed. Once a text delta has gone out under
    // this parent, it is left out so the answer is not shown twice.
    if (streamed_.erase(parent) == 0) {
      if (auto summary = nonempty_at(completed, "summary"))
        out.push_back(nested(parent, AgentEvent{event::TextDelta{*summary}}));
    }
    // Only a literal false counts as failure; any other value gives Completed.
    bool failed = member_or_null(completed, "success") == json::value(false);
    out.push_back(nested(parent, done_event(failed ? DoneStatus::Errored : DoneStatus::Completed)));
    return out;
  }
  if (string_if_present(meta, kDevinToolName) == "run_subagent") {
    if (auto id = nonempty_at(update, "toolCallId")) {
      auto status = string_if_present(update, "status");
      if (status == "cancelled" || status == "failed") {
        // A launch that failed must not stay pending, or the next subagent to start could be tied
        // to it.
        std::erase_if(pending_, [&](const Pending& p) { return p.tool_call_id == *id; });
      } else {
        auto label = nonempty_at(object_at(update, "rawInput"), "title").value_or("");
        // Repeated updates of one call share an entry; a later one may only fill in a label that
        // was empty.
        auto entry = std::find_if(pending_.begin(), pending_.end(),
                                  [&](const Pending& p) { return p.tool_call_id == *id; });
        if (entry == pending_.end()) {
          pending_.push_back({*id, label});
        } else if (entry->label.empty()) {
          entry->label = label;
        }
      }
    }
  }
  json::value whole = update;
  if (auto context = nonempty_at(object_at(meta, kDevinContext), "parentAgentId")) {
    // Late updates of a completed agent are dropped, so nothing is nested after its Done.
    if (completed_.contains(*context)) return {};
    auto found = parents_.find(*context);
    auto parent = found != parents_.end() ? found->second : *context;
    std::vector<AgentEvent> out;
    for (auto& e : normalize_session_update(whole)) {
      // The event is inspected before the move below empties it. The parent noted here is what
      // suppresses the summary at completion.
      if (std::holds_alternative<event::TextDelta>(e.value)) streamed_.insert(parent);
      out.push_back(nested(parent, std::move(e)));
    }
    return out;
  }
  // No parent agent is named, so the events belong to the session itself and are not nested. A
  // run_subagent launch without that context also ends here.
  return normalize_session_update(whole);
}

// Needs the subagent bound to a tool call first, and does nothing while it is already followed, so
// a repeated announcement does not start a second reader. The same slot goes into following_ and
// to the caller.
void SubagentTracker::start_follow(const std::string& subagent, const std::string& child,
                                   RouteResult& out) {
  auto parent = bound_.find(subagent);
  if (parent == bound_.end() || following_.contains(subagent)) return;
  auto slot = std::make_shared<FollowSlot>();
  following_[subagent] = slot;
  out.follows.push_back({parent->second, child, slot});
}

// The call's result and the announcement may come in either order. If call c1 completes naming s1,
// bound_ maps s1 to c1, and the later announcement starts the follower. If the announcement comes
// while c1 is pending, it claims c1 at once. If it comes before the call, it is parked until a
// result names s1.
void SubagentTracker::spawn_update(const json::object& update, const std::string& session_id,
                                   RouteResult& out) {
  auto kind = string_if_present(update, "sessionUpdate").value_or("");
  if (kind == "tool_call" || kind == "tool_call_update") {
    auto id = nonempty_at(update, "toolCallId");
    if (!id) return;
    // Looked up by call id before the tool name is checked, so a completing update without that
    // name still finds its launch.
    auto entry = std::find_if(pending_.begin(), pending_.end(),
                              [&](const Pending& p) { return p.tool_call_id == *id; });
    if (string_if_present(object_at(object_at(update, "_meta"), kGrokToolMeta), "name") ==
        "spawn_subagent") {
      auto label = string_if_present(object_at(update, "rawInput"), "description").value_or("");
      if (entry == pending_.end()) {
        pending_.push_back({*id, label});
        // push_back invalidates deque iterators, so the entry is fetched again.
        entry = std::prev(pending_.end());
      } else if (entry->label.empty()) {
        entry->label = label;
      }
    }
    if (string_if_present(update, "status") != "completed" || entry == pending_.end()) return;
    auto subagent = spawned_id(update);
    // Without an id in the result the launch stays pending, and an announcement can still claim
    // it.
    if (!subagent) return;
    pending_.erase(entry);
    bound_[*subagent] = *id;
    if (auto parked = parked_.find(*subagent); parked != parked_.end()) {
      // Copied first, because the erase destroys the stored string.
      auto child = parked->second;
      parked_.erase(parked);
      start_follow(*subagent, child, out);
    }
    return;
  }
  if (kind == "subagent_spawned") {
    // An announcement without a parent session is accepted; one that names another session is
    // ignored.
    if (auto parent = string_if_present(update, "parent_session_id");
        parent && *parent != session_id)
      return;
    auto subagent = nonempty_at(update, "subagent_id");
    if (!subagent) return;
    auto child = nonempty_at(update, "child_session_id").value_or(*subagent);
    // The id becomes a folder name under the sessions folder: one plain component only.
    if (!plain_path_component(child)) return;
    if (bound_.contains(*subagent)) {
      start_follow(*subagent, child, out);
    } else if (auto taken =
                   take_pending(pending_, string_if_present(update, "description").value_or(""))) {
      bound_[*subagent] = taken->tool_call_id;
      start_follow(*subagent, child, out);
    } else {
      // Reached only when no launch is pending, since take_pending otherwise falls back to the
      // oldest.
      parked_[*subagent] = child;
    }
    return;
  }
  if (kind == "subagent_finished") {
    auto subagent = string_if_present(update, "subagent_id");
    if (!subagent) return;
    SubagentFinish finish{string_if_present(update, "output").value_or(""), outcome_of(update)};
    // A parked subagent was never tied to a tool call, so there is nothing to close.
    if (parked_.erase(*subagent) > 0) return;
    if (auto follower = following_.find(*subagent); follower != following_.end()) {
      // The follower gets the finish through the shared slot. Erasing the map entry leaves the
      // slot alive for it and keeps the destructor from marking it dropped.
      follower->second->finish = std::move(finish);
      following_.erase(follower);
    } else if (auto parent = bound_.find(*subagent); parent != bound_.end()) {
      // Bound but not followed, so the caller has to close it directly.
      out.finishes.push_back({parent->second, std::move(finish)});
    }
  }
}

std::vector<AgentEvent> SubagentTracker::close_open(DoneStatus status) {
  std::vector<AgentEvent> out;
  if (!devin_) return out;
  for (const auto& [agent, parent] : parents_) {
    // The insert fails for agents already completed, so each is closed once, even if this is
    // called again.
    if (completed_.insert(agent).second) out.push_back(nested(parent, done_event(status)));
  }
  return out;
}

std::vector<AgentEvent> history_events(const json::object& record) {
  std::vector<AgentEvent> out;
  auto type = string_if_present(record, "type").value_or("");
  if (type == "user") {
    auto text = std::string(util::trim_ascii(string_if_present(record, "content").value_or("")));
    // User text that starts with "<" gives no event.
    if (!text.empty() && text.front() != '<') out.push_back(AgentEvent{event::UserMessage{text}});
  } else if (type == "assistant") {
    if (auto text = nonempty_at(record, "content"))
      out.push_back(AgentEvent{event::TextDelta{*text + "\n\n"}});
    for (const auto& entry : array_at(record, "tool_calls")) {
      const auto& call = object_at(entry);
      auto id = nonempty_at(call, "id");
      auto name = nonempty_at(call, "name");
      if (!id || !name) continue;
      json::value arguments;
      // The arguments are JSON inside a string. Missing or unparsable text leaves null, and the
      // call is still reported.
      if (auto text = string_if_present(call, "arguments")) {
        boost::system::error_code ec;
        arguments = util::boost_json_parse(*text, ec);
        if (ec) arguments = nullptr;
      }
      out.push_back(
          AgentEvent{event::ToolCall{*id, ToolCallJson{transcript_call(*name, arguments)}}});
    }
  } else if (type == "tool_result") {
    // A result without content is still sent, with its output unset, so the call it answers gets
    // its result.
    if (auto id = nonempty_at(record, "tool_call_id")) {
      event::ToolResult result;
      result.id = *id;
      if (auto content = nonempty_at(record, "content"))
        result.output = normalize::truncate_text(*content, normalize::kOutputLimit);
      out.push_back(AgentEvent{result});
    }
  } else if (type == "reasoning") {
    // Summary texts "a" and "b" become "a\nb" and a closing blank line; with no usable text there
    // is no event.
    std::string joined;
    for (const auto& entry : array_at(record, "summary")) {
      const auto& e = object_at(entry);
      auto text = nonempty_at(e, "text");
      if (string_if_present(e, "type") != "summary_text" || !text) continue;
      if (!joined.empty()) joined += '\n';
      joined += *text;
    }
    if (!joined.empty()) out.push_back(AgentEvent{event::ReasoningDelta{joined + "\n\n"}});
  }
  return out;
}

std::vector<AgentEvent> read_history(const fs::path& root, const std::string& child,
                                     HistoryCursor& cursor) {
  std::vector<AgentEvent> out;
  if (!plain_path_component(child)) return out;
  std::error_code ec;
  // The folder is searched until the file exists, so a call made too early returns nothing and the
  // next one looks again. Once found, the path stays in the cursor.
  if (!cursor.file) {
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      auto candidate = it->path() / child / "chat_history.jsonl";
      std::error_code type_ec;
      if (fs::is_regular_file(candidate, type_ec)) {
        cursor.file = candidate;
        cursor.offset = 0;
        cursor.pending.clear();
        break;
      }
    }
    if (!cursor.file) return out;
  }
  std::ifstream in(*cursor.file, std::ios::binary);
  if (!in) return out;
  in.seekg(static_cast<std::streamoff>(cursor.offset));
  if (!in) return out;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The offset counts the unfinished tail too, because that tail is kept in pending. If a read
  // ends in the middle of a record, the next one appends the rest and no byte is read twice.
  cursor.offset += bytes.size();
  cursor.pending += bytes;
  std::size_t newline;
  // Only text up to a newline is parsed; a last line without one waits for a later call.
  while ((newline = cursor.pending.find('\n')) != std::string::npos) {
    auto line = cursor.pending.substr(0, newline + 1);
    cursor.pending.erase(0, newline + 1);
    boost::system::error_code parse_ec;
    // A text cut inside an emoji comes as a lone surrogate escape: read as U+FFFD.
    auto value = util::boost_json_parse(line, parse_ec);
    // The line has already left pending, so a malformed one is skipped once and does not hold up
    // those after it.
    if (parse_ec || !value.is_object()) continue;
    for (auto& e : history_events(value.as_object())) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace rovedizi::harness::acp

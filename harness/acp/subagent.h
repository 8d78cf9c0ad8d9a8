#pragma once

// Subagents of ACP agents, shown nested under the tool call that launched them. Devin marks
// subagent activity with namespaced `_meta` keys on ordinary updates; Grok launches them with
// its "spawn_subagent" tool, announces them with "subagent_spawned" / "subagent_finished" and
// writes each one's transcript to `<sessions>/<entry>/<child session>/chat_history.jsonl`,
// which a follower reads while the subagent runs. The tracker belongs to the session task; the
// followers hand their events back to it, so the session stays the run's only event sender.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "harness/agent_event.h"

namespace rovedizi::harness::acp {

// The vendors' namespaces of the keys and methods below.
inline constexpr std::string_view kDevinStarted = "cognition.ai/subagent_started";
inline constexpr std::string_view kDevinCompleted = "cognition.ai/subagent_completed";
inline constexpr std::string_view kDevinContext = "cognition.ai/subagent_context";
inline constexpr std::string_view kGrokSessionNotification = "_x.ai/session_notification";

// How a finished Grok subagent ended.
struct SubagentFinish {
  std::string output;
  DoneStatus outcome = DoneStatus::Completed;
};

// What a Grok follower shares with the tracker: the finish, once it is known.
struct FollowSlot {
  std::optional<SubagentFinish> finish;
  bool dropped = false;  // the tracker went away without a finish
};

// A follower to start, or a subagent to close without one.
struct FollowStart {
  std::string parent;
  std::string child_session;
  std::shared_ptr<FollowSlot> slot;
};
struct FinishNow {
  std::string parent;
  SubagentFinish finish;
};

struct RouteResult {
  std::vector<AgentEvent> events;
  std::vector<FollowStart> follows;
  std::vector<FinishNow> finishes;
};

// True for a child session id that names one plain folder: not empty, not "." or "..", and
// without "/", "\" or NUL. Others would read files outside the sessions folder.
bool plain_path_component(std::string_view text);

class SubagentTracker {
 public:
  explicit SubagentTracker(bool devin) : devin_(devin) {}
  ~SubagentTracker();

  // The events of one notification of the session `session_id`.
  RouteResult route(const std::string& method, const boost::json::value& params,
                    const std::string& session_id);

  // Devin subagents not completed yet, each closed with `status`, at the session's end.
  std::vector<AgentEvent> close_open(DoneStatus status);

 private:
  struct Pending {
    std::string tool_call_id;
    std::string label;
  };
  std::vector<AgentEvent> devin_update(const boost::json::object& update);
  void spawn_update(const boost::json::object& update, const std::string& session_id,
                    RouteResult& out);
  void start_follow(const std::string& subagent, const std::string& child, RouteResult& out);
  static std::optional<Pending> take_pending(std::deque<Pending>& pending,
                                             const std::string& label);

  bool devin_;
  std::deque<Pending> pending_;
  // Devin.
  std::map<std::string, std::string> parents_;
  std::set<std::string> streamed_;
  std::set<std::string> completed_;
  // Grok.
  std::map<std::string, std::string> bound_;
  std::map<std::string, std::string> parked_;
  std::map<std::string, std::shared_ptr<FollowSlot>> following_;
};

// A transcript read so far.
struct HistoryCursor {
  std::optional<std::filesystem::path> file;
  std::uint64_t offset = 0;
  std::string pending;
};

// The events of the transcript records completed since the last call. Blocking.
std::vector<AgentEvent> read_history(const std::filesystem::path& root, const std::string& child,
                                     HistoryCursor& cursor);
// The events of one transcript record.
std::vector<AgentEvent> history_events(const boost::json::object& record);

// `event` nested under `parent`.
AgentEvent nested(const std::string& parent, AgentEvent event);

// The folder Grok keeps its sessions in: ~/.grok/sessions.
std::filesystem::path grok_sessions_root();

}  // namespace rovedizi::harness::acp

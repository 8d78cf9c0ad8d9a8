#pragma once

// Sub-agent threads: notifications of other threads than the session's own are a sub-agent's
// work. Each child thread is normalized on its own and its events leave wrapped as Subagent
// under the tool call that started it; events of a child whose call is not known yet wait in
// a backlog bounded to 4 MiB in all. Owned by the session task; no locking.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "harness/agent_event.h"
#include "harness/codex/notifications.h"
#include "harness/output_tail.h"

namespace rovedizi::harness::codex {

// The thread a notification names: params."thread"."id" for "thread/started", else
// params."threadId" (or "thread_id"); none when missing, empty or not a string.
std::optional<std::string> notification_thread_id(std::string_view method,
                                                  const boost::json::value& params);

enum class Route { ChildEvents, Dropped, Own };
Route route_notification(std::string_view method);

class SubagentTracker {
 public:
  static constexpr std::size_t kBacklogBudget = 4 * 1024 * 1024;

  explicit SubagentTracker(std::string thread_id = {}) : thread_id_(std::move(thread_id)) {}
  void set_thread_id(std::string thread_id) { thread_id_ = std::move(thread_id); }

  // The events of one notification of child thread `child` to send now.
  std::vector<AgentEvent> normalize_notification(const std::string& child, std::string_view method,
                                                 const boost::json::value& params);
  // The events of a text delta of child thread `child` read from its members (as
  // `normalize_notification` reads the whole notification).
  std::vector<AgentEvent> child_text_delta(const std::string& child, const std::string& item_id,
                                           std::optional<std::string> delta);
  // The events of one item of the session's own thread (binding children it names).
  std::vector<AgentEvent> track_subagent(bool completed, const boost::json::value& item);

  bool backlog_warned() const { return backlog_warned_; }
  std::size_t backlog_bytes() const { return backlog_total_; }

 private:
  struct Child {
    bool finished = false;
    RecentIds completed_items;
    RecentIds finished_turns;
    std::set<std::string> streamed;
    ReasoningState reasoning;
    std::optional<std::string> last_error;
  };
  struct Backlog {
    std::vector<AgentEvent> events;
    std::size_t bytes = 0;
  };

  static std::vector<AgentEvent> text_delta_events(Child& child, const std::string& item_id,
                                                   std::optional<std::string> delta);
  std::vector<AgentEvent> child_events(Child& child, const std::string& id, std::string_view method,
                                       const boost::json::value& params);
  std::vector<AgentEvent> finish(Child& child, const std::string& id, std::string_view method,
                                 const boost::json::value& params);
  std::vector<AgentEvent> deliver(const std::string& child, std::vector<AgentEvent> events);

  std::string thread_id_;
  std::map<std::string, std::string> bindings_;
  std::map<std::string, Backlog> backlog_;
  std::size_t backlog_total_ = 0;
  bool backlog_warned_ = false;
  std::map<std::string, Child> children_;
  std::set<std::string> agent_calls_;
  std::set<std::string> agent_results_;
};

AgentEvent subagent_event(std::string parent_tool_use_id, AgentEvent inner);

}  // namespace rovedizi::harness::codex

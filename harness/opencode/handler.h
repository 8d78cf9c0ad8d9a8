#pragma once

// The first-generation event handling of one run: which session an event concerns (the run's
// own, one of its subagent sessions, or none), the agent events it makes (text and reasoning
// caught up part by part, tool calls and results, usage, errors and provider retries), the
// per-turn state from which the session recognises the turn's end, and the permission requests
// and questions it hands on. One handler per run, used only by the run's session task.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "harness/agent_event.h"
#include "harness/run_context.h"

namespace rovedizi::harness::opencode {

using Clock = std::chrono::steady_clock;

struct TurnState {
  bool running = true;
  bool busy_seen = false;
  bool progress_seen = false;
  bool output_seen = false;
  bool failed = false;
  std::optional<std::string> error;
  bool prompt_in_flight = false;
  bool preempt_issued = false;
  int idle_count = 0;
  std::set<std::string> open_tool_calls;
  std::chrono::milliseconds poll_interval{100};
  std::optional<Clock::time_point> poll_deadline;
  std::optional<Clock::time_point> stall_deadline;
  bool retry_notice_shown = false;
  bool give_up_shown = false;
};

TurnState new_turn_state(std::optional<std::chrono::milliseconds> stall, bool prompt_in_flight);

enum class Flow { Continue, Settled, Interrupted, Closed };

struct PartProgress {
  std::string type;
  std::size_t emitted = 0;
  bool call_emitted = false;
  bool result_emitted = false;
};

struct SessionPartState {
  std::vector<boost::json::object> buffered;
  std::map<std::string, bool> assistant;  // message id: whether it is an assistant message
  std::map<std::string, PartProgress> parts;
};

struct ChildSession {
  std::string parent_tool;
  SessionPartState state;
  bool finished = false;
};

struct PendingSubagent {
  std::string tool_id;
  std::string description;
};

struct SubagentMaps {
  std::map<std::string, ChildSession> children;
  std::deque<PendingSubagent> pending;
  std::map<std::string, std::string> unclaimed;  // child session id: title
};

// One question of a request with the key its answer is sent under.
struct FormQuestion {
  std::string key;
  UserInputQuestion question;
};

struct PermissionAsk {
  std::string session_id;  // the owning session
  std::string id;
  boost::json::object properties;
};

struct QuestionAsk {
  std::string session_id;
  std::string id;
  std::vector<FormQuestion> questions;
  bool form = false;
};

// Builds the questions of a "question.asked" request (entries without a question text are
// skipped; keys default to "q" and the entry's position).
std::vector<FormQuestion> question_list(const boost::json::object& properties);

// The tool-call of a tool part (its arguments mapped by tool name).
ToolCallJson tool_call_json(std::string_view tool, const boost::json::value& input);
// A tool's output cut to 4096 bytes on a character boundary, with "…" after a cut.
std::string truncate_output(std::string_view text);
// The context usage of an assistant message's info, with the model's window when known.
std::optional<event::ContextUsage> read_usage(const boost::json::object& info,
                                              const std::map<std::string, std::uint64_t>& windows);

class EventHandler {
 public:
  struct Hooks {
    // Sends one event; false once the run's reader is gone.
    std::function<boost::asio::awaitable<bool>(AgentEvent)> emit;
    std::function<void(PermissionAsk)> permission;
    std::function<void(QuestionAsk)> question;
    // Aborts the run's own session (after a give-up on a failing provider), at most 5 s.
    std::function<boost::asio::awaitable<void>()> abort_own;
  };

  EventHandler(std::string session_id, Hooks hooks, std::map<std::string, std::uint64_t> windows);

  // One event, in the first-generation shape (a "payload" wrapper is taken off).
  boost::asio::awaitable<Flow> handle(const boost::json::value& event, TurnState& turn,
                                      std::optional<event::Usage>& usage);

  // The child and unclaimed session ids, for sweeps and aborts.
  std::vector<std::string> child_ids() const;
  // Closes every open subagent with a Done of `status`; false when the reader is gone.
  boost::asio::awaitable<bool> close_subagents(DoneStatus status);

 private:
  boost::asio::awaitable<bool> emit_all(std::vector<AgentEvent> events);
  std::vector<AgentEvent> map_part(SessionPartState& state, const boost::json::object& part,
                                   bool own, bool with_subagents);
  std::vector<AgentEvent> flush(SessionPartState& state, const std::string& message, bool own);
  void note(TurnState& turn, const std::vector<AgentEvent>& events);
  std::optional<std::string> owning_session(const std::string& session) const;
  void register_subagent(const boost::json::object& part, const std::string& tool_id,
                         const boost::json::value& input);
  void claim_pending(const boost::json::object& info);
  boost::asio::awaitable<bool> error_rule(const boost::json::object& properties, bool is_error,
                                          TurnState& turn);
  // The idle and busy reports of the run's own session; none when the event is neither.
  std::optional<Flow> own_idle(const std::string& type, const boost::json::object& properties,
                               TurnState& turn);
  // The per-type steps of `handle`.
  boost::asio::awaitable<Flow> on_status(const boost::json::object& properties, TurnState& turn);
  boost::asio::awaitable<Flow> on_message_updated(const boost::json::object& properties,
                                                  TurnState& turn,
                                                  std::optional<event::Usage>& usage);
  boost::asio::awaitable<Flow> on_part_updated(const boost::json::object& properties,
                                               TurnState& turn);
  boost::asio::awaitable<Flow> on_part_delta(const boost::json::object& properties,
                                             TurnState& turn);
  void on_ask(const std::string& type, const std::optional<std::string>& session, bool own,
              const boost::json::object& properties, TurnState& turn);
  // Closes the subagent of a finished task tool part with a Done, added to `events`.
  void finish_task_subagent(const boost::json::object& part, std::vector<AgentEvent>& events);

  std::string session_id_;
  Hooks hooks_;
  std::map<std::string, std::uint64_t> windows_;
  SessionPartState own_;
  SubagentMaps subagents_;
  std::set<std::string> handled_;
  TurnState* turn_ = nullptr;
};

// True when the event (first-generation, or wrapped in a "payload") says that `session` went
// idle or was interrupted: the end of the run's main turn.
bool ends_main_turn(const boost::json::value& raw, const std::string& session);

}  // namespace rovedizi::harness::opencode

#pragma once

// The ACP session task's state, shared by the files that define its steps: `session.cpp` (the
// loop: events, pumps and timers, prompts, commands and steering, turn ends, interrupts, stops
// and the end), `session_setup.cpp` (start-up: the handshake, the restore, the in-chat sign-in,
// the model and option switch), `session_permissions.cpp` (subagents' updates and the agent's
// permission requests) and `devin_session.cpp` (Devin's part of the model switch). Only those
// files include it; the adapter's interface is `session.h`.
//
// Engine-thread use: the session, its inbox and its helper tasks live on the engine thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "harness/acp/json_view.h"
#include "harness/acp/session.h"
#include "harness/acp/subagent.h"
#include "harness/acp/system_message.h"
#include "harness/session_kit.h"
#include "process/terminate.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::acp::session_loop {

namespace asio = boost::asio;
namespace json = boost::json;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The xAI vendor's prompt-complete notification.
inline constexpr std::string_view kGrokPromptComplete = "_x.ai/session/prompt_complete";
// Devin's meta key announcing that the client shows subagents.
inline constexpr std::string_view kDevinSubagentSupport = "cognition.ai/subagentSupport";
inline constexpr std::size_t kSetupBuffer = 32;
inline constexpr std::size_t kCompletedRing = 32;
inline constexpr auto kDrain = std::chrono::milliseconds(200);
inline constexpr auto kPromotedDelay = std::chrono::seconds(2);
// How long a prompt may stay unanswered once the agent said it has no turn running.
inline constexpr auto kStarvedDelay = std::chrono::seconds(2);
// How often waiting inputs behind a model change look for a settled agent.
inline constexpr auto kDeferredTick = std::chrono::milliseconds(100);

inline json::object cancelled_outcome() {
  return json::object{{"outcome", json::object{{"outcome", "cancelled"}}}};
}

inline json::object selected_outcome(std::string_view option) {
  return json::object{{"outcome", json::object{{"outcome", "selected"}, {"optionId", option}}}};
}

// The first option of `kind` with an id.
inline std::optional<std::string> option_of_kind(const json::object& params,
                                                 std::string_view kind) {
  for (const auto& option : array_at(params, "options")) {
    const auto& o = object_at(option);
    if (string_if_present(o, "kind") == kind) return nonempty_at(o, "optionId");
  }
  return std::nullopt;
}

inline std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

enum class TimerKind {
  Handshake,
  Stall,
  Settle,
  Escalate,
  Drain,
  Promoted,
  ModelWait,
  Starved,
  Deferred
};

using InPeer = session_kit::PeerInput;
using InCommand = session_kit::CommandInput;
using InStop = session_kit::StopInput;
using InInterrupt = session_kit::InterruptInput;
using InExit = session_kit::ExitInput;
// Antigravity printed its sign-in link.
struct InSignIn {};
struct InReply {
  std::uint64_t tag = 0;
  std::expected<json::value, HarnessError> reply;
};
struct InTimer {
  TimerKind kind;
  std::uint64_t generation = 0;
};
struct InEvents {
  std::vector<AgentEvent> events;
};
struct InAnswer {
  std::uint64_t question = 0;
  json::object outcome;
};
using Input = std::variant<InPeer, InCommand, InStop, InInterrupt, InExit, InReply, InTimer,
                           InAnswer, InEvents, InSignIn>;
using Inbox = session_kit::Inbox<Input>;
using session_kit::push;

// A message waiting to be delivered: its text and content blocks.
struct Prompt {
  std::string text;
  json::array blocks;
};

// A permission question waiting for the user.
struct PendingQuestion {
  json::value request_id;
  std::optional<util::TaskTracker::TaskId> task;
};

// What a setup request gave: the result, the failure, or the session ending meanwhile.
struct SetupEnded {};
using SetupReply = std::variant<json::object, HarnessError, SetupEnded>;

class Session : session_kit::SessionCore<SessionParams, Input> {
 public:
  Session(SessionParams params, asio::any_io_executor executor);
  asio::awaitable<void> end_tasks() { co_await session_kit::end_helpers(tasks_, inbox_); }

  asio::awaitable<void> run();

 private:
  // ---- events ----

  asio::awaitable<bool> emit(AgentEvent event);
  asio::awaitable<void> emit_all(std::vector<AgentEvent> events);
  asio::awaitable<void> emit_done(DoneStatus status, std::optional<std::string> error);
  asio::awaitable<void> emit_error(std::string message);
  asio::awaitable<void> emit_steered();
  asio::awaitable<void> emit_message_completed();

  // ---- pumps and timers ----

  static asio::awaitable<void> sign_in_pump(std::shared_ptr<DrainedSignal> sign_in, Inbox* inbox);
  static asio::awaitable<void> request_task(jsonrpc::JsonRpcPeer peer, std::string method,
                                            json::value params, std::uint64_t tag, Inbox* inbox);
  void start_pumps();
  std::uint64_t send_request(std::string method, json::value params);
  void arm(TimerKind kind, std::chrono::milliseconds delay);
  void disarm(TimerKind kind);
  bool armed(TimerKind kind) const { return armed_.contains(kind); }
  // True when the timer is current (and now no longer armed).
  bool fired(const InTimer& timer);

  // ---- start-up ----

  // Waits for the reply `tag`, handling what arrives meanwhile as setup traffic: setup-time
  // announcements are buffered for `fold`, permission requests answered without a user, other
  // inputs kept for later. Ends early on a stop, the handshake deadline or the agent's exit.
  asio::awaitable<SetupReply> await_setup(std::uint64_t tag, std::string method,
                                          std::optional<std::string> expected_session,
                                          bool session_method);

  // Answers an agent request that arrives while a setup request or a model switch waits: a
  // permission request of another session is cancelled, the rest answered without a user.
  void answer_setup_request(const jsonrpc::PeerMessage& message,
                            const std::optional<std::string>& expected_session);

  // An input other than the agent's messages while setup traffic is awaited. A stop, the
  // handshake deadline or (once the run is going) an interrupt ends the wait; during the
  // handshake commands and interrupts are kept for after it, and once the run is going every
  // other input is kept for the loop.
  std::optional<SetupEnded> keep_during_setup(Input input);

  // Folds the buffered announcements into a setup result: the latest wins.
  void fold(json::object& result, const std::optional<std::string>& session);
  // One setup-time request; with a limit, an agent that does not answer in time fails it.
  asio::awaitable<SetupReply> setup_request(
      std::string method, json::object params,
      std::optional<std::chrono::milliseconds> limit = std::nullopt);
  json::object session_params() const;
  std::string not_signed_in() const { return not_signed_in_text(p_.spec.family.display_name); }

  // The handshake; an error (or none when the session ended meanwhile: a stop, the deadline).
  asio::awaitable<std::optional<HarnessError>> handshake();

  // A session/load bounded by the history-replay limit.
  asio::awaitable<SetupReply> await_setup_within(std::uint64_t tag, std::string method,
                                                 std::string session,
                                                 std::chrono::milliseconds limit);
  asio::awaitable<void> replay_timer(std::chrono::milliseconds limit, std::uint64_t generation,
                                     std::uint64_t tag);

  using OptionValues = std::vector<std::pair<std::string, json::object>>;

  // Sends the option values one at a time; answers the state as the agent's replies left it.
  asio::awaitable<SetupReply> send_option_values(json::object state, OptionValues entries,
                                                 std::optional<std::string> target);

  // Brings the session to the settings of `config` (model, reasoning level, options). For
  // Devin, `selection` holds the ids behind the picked catalog entry (its Fusion pair, its
  // variants) with the entry's level and speed.
  asio::awaitable<SetupReply> switch_model(RunConfig config,
                                           std::optional<devin_models::DevinSelection> selection);
  // Brings the session from `state` to the settings of `config`; answers the new state.
  asio::awaitable<SetupReply> apply_settings(json::object state, RunConfig config);

  // ---- Devin's model switch (devin_session.cpp) ----

  // The id Devin's session advertises for the run's model: the model itself, else the first
  // of the ids behind its catalog entry.
  static std::optional<std::string> devin_advertised(const json::object& state,
                                                     const std::string& model,
                                                     const std::vector<std::string>& candidates);

  // Devin may announce a model's options only after the session is up: waits (at most the
  // model wait) for its option announcements until one advertises the model or an id of its
  // entry. Answers the state with the announced options.
  asio::awaitable<SetupReply> await_devin_model(json::object state, std::string model,
                                                std::vector<std::string> candidates);

  // `switch_model` for Devin with a picked model: waits until the session advertises it, takes
  // the advertised id and the entry's level and speed, then applies the settings.
  asio::awaitable<SetupReply> devin_switch_model(
      RunConfig config, std::optional<devin_models::DevinSelection> selection);

  // Devin offers a model's levels and options only once the model is set: the model goes
  // first, and the rest is computed again from what the agent answered.
  asio::awaitable<SetupReply> devin_send_options(json::object state, OptionValues entries,
                                                 std::optional<std::string> target,
                                                 std::vector<std::string> candidates,
                                                 json::object options);

  asio::awaitable<bool> start_up();

  // ---- prompts ----

  asio::awaitable<Prompt> build_prompt(std::string text, std::vector<std::string> images);
  json::array content_of(const Prompt& prompt) const;
  asio::awaitable<void> send_prompt(Prompt prompt, bool first);
  void send_cancel();
  bool quiet() const;

  // ---- the loop ----

  asio::awaitable<void> handle(Input& input);
  // The input put off for later first, then the inbox's next; none once the inbox is closed.
  asio::awaitable<std::optional<Input>> next_input();
  asio::awaitable<void> on_peer(jsonrpc::PeerMessage& message);
  // What every update of this session does, read whole or from its members: the activity
  // clock and, unless it only announces, the stall timer; whether it shows the turn under way.
  void note_update(bool announcement, bool turn_evidence);
  // Sends an update's events (keeping the open tool calls), then the cancel a steer waits for
  // once no tool call is open.
  asio::awaitable<void> emit_update(std::vector<AgentEvent> events);

  // ---- subagents ----

  // Reads a Grok subagent's transcript while it runs and hands its records back as nested
  // events; once it finished, what is left, then its Done.
  static asio::awaitable<void> follow_subagent(std::filesystem::path root, FollowStart follow,
                                               Inbox* inbox);

  // ---- permissions ----

  void ask_permission(const jsonrpc::PeerMessage& request);
  static asio::awaitable<void> question_task(std::shared_ptr<InputBridge> bridge,
                                             UserInputQuestion question, json::array options,
                                             std::uint64_t key, Inbox* inbox);
  void cancel_pending_questions();

  // ---- commands, steering ----

  asio::awaitable<void> on_command(std::optional<TurnCommand> command);
  // Sends one input: a model change first, then its text as a prompt or a steer.
  asio::awaitable<void> apply_input(TurnCommand input);
  // No prompt, steer or tool call is outstanding and the agent is quiet.
  bool settled_for_switch() const;
  void arm_deferred_tick();
  // Takes the oldest waiting input once it may go.
  asio::awaitable<void> stage_deferred();
  asio::awaitable<void> deliver(Prompt prompt);
  void send_steer(Prompt prompt);
  asio::awaitable<void> on_steer_reply(std::expected<json::value, HarnessError> reply);

  // One prompt of the promoted steers (after `resend`, a prompt the agent never started).
  asio::awaitable<void> send_promoted(std::optional<Prompt> resend);

  // ---- turn ends ----

  asio::awaitable<void> on_prompt_reply(std::expected<json::value, HarnessError> reply);

  // The session is idle: a deferred model change goes next; without input left, it ends.
  asio::awaitable<void> after_idle();

  // The next input already on its way: the pumps get a few turns to hand over what the agent
  // wrote before the reply that is being handled.
  asio::awaitable<bool> take_ready(Input& input);
  // Handles what the agent has already written, without waiting.
  asio::awaitable<void> drain_ready();

  // ---- interrupts, stops, timers ----

  asio::awaitable<void> on_interrupt();
  asio::awaitable<void> on_stop();
  void on_exit();
  asio::awaitable<void> on_stream_end();
  asio::awaitable<void> on_timer(TimerKind kind);
  // The agent lost the turn: it said no turn runs, yet the prompt was never answered.
  asio::awaitable<void> settle_starved_turn();
  // The agent printed its sign-in link: the turn fails as signed out and the session ends.
  asio::awaitable<void> on_sign_in();

  // ---- the end ----

  asio::awaitable<void> finish_session();
  asio::awaitable<void> shut_down();
  RunConfig config_;
  bool auto_approve_;
  std::string session_id_;
  json::object setup_;
  std::vector<SlashCommand> commands_;
  std::deque<json::object> setup_buffer_;
  std::vector<Input> early_;
  std::deque<Input> later_;
  bool steering_ = false;
  bool images_ = false;
  std::uint64_t next_tag_ = 0;
  std::optional<std::uint64_t> prompt_tag_;
  std::optional<std::uint64_t> steer_tag_;
  std::optional<Prompt> steer_in_flight_;
  // The user interrupted while the steer was in flight: its answer delivers nothing.
  bool steer_dropped_ = false;
  Prompt current_prompt_;
  std::uint64_t prompt_counter_ = 1;
  std::optional<std::string> current_prompt_id_;
  std::deque<std::string> completed_;
  std::deque<Prompt> waiting_steers_;
  std::deque<Prompt> promoted_;
  std::deque<TurnCommand> deferred_;
  std::set<std::string> open_tools_;
  std::map<std::uint64_t, PendingQuestion> pending_;
  std::uint64_t next_question_ = 0;
  std::map<TimerKind, std::uint64_t> timer_generation_;
  std::set<TimerKind> armed_;
  std::optional<Clock::time_point> replay_deadline_;
  std::uint64_t replay_generation_ = 0;
  Clock::time_point last_activity_ = Clock::now();
  std::optional<Clock::time_point> last_turn_end_;
  std::vector<process::TrackedDescendant> descendants_;
  SystemMessageFilter filter_;
  std::optional<SubagentTracker> subagents_;
  bool turn_evidence_ = false;
  bool cancel_sent_ = false;
  bool cancel_to_steer_ = false;
  bool interrupt_requested_ = false;
  bool stopping_ = false;
  bool stop_seen_ = false;
  bool stop_reported_ = false;
  bool turn_done_ = false;
  bool deadline_passed_ = false;
  bool signed_out_ = false;
  bool exited_ = false;
  bool sigterm_sent_ = false;
  bool peer_closed_ = false;
  bool accepting_ = true;
  // The first prompt is out: setup traffic awaited from now on belongs to a model switch.
  bool running_ = false;
  bool switch_interrupted_ = false;
  bool end_ = false;
  session_kit::EventOut out_{p_.events, &end_};
};

}  // namespace rovedizi::harness::acp::session_loop

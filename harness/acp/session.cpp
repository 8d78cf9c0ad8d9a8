/*
 * Drives one agent process over JSON-RPC, from the handshake parameters to its termination. Pumps
 * push peer messages, replies, commands, timers and the process exit into one inbox, and a single
 * loop handles them one at a time. A turn lasts from send_prompt, which stores the request's tag
 * in prompt_tag_, to the reply handler, which clears it and reports the end; whether that tag is
 * set decides how new input is treated. Text arriving mid-turn is steered in or queued for the
 * next prompt, while model changes wait until the agent has settled. Handlers set end_ to finish,
 * after which the final events are sent and the process is shut down.
 */
#include "harness/acp/session.h"

#include <csignal>
#include <deque>
#include <map>
#include <set>

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "harness/acp/json_view.h"
#include "harness/acp/normalize.h"
#include "harness/acp/refusals.h"
#include "harness/acp/session_loop.h"
#include "harness/acp/subagent.h"
#include "harness/acp/system_message.h"
#include "harness/attachments.h"
#include "harness/exit_report.h"
#include "harness/session_kit.h"
#include "process/env_value.h"
#include "process/terminate.h"
#include "util/task_tracker.h"
#include "util/uuid.h"

namespace rovedizi::harness::acp {

std::string not_signed_in_text(std::string_view display_name) {
  const std::string name(display_name);
  return name + " isn't signed in. Open Settings \u2192 Providers \u2192 " + name +
         " and connect an account.";
}

namespace asio = boost::asio;
namespace json = boost::json;
using session_loop::cancelled_outcome;
using session_loop::option_of_kind;
using session_loop::selected_outcome;

// Declares no file access and no terminal, in line with the request handling here:
// answer_unattended refuses anything but permission requests.
json::object initialize_params(HarnessKind kind) {
  json::object fs{{"readTextFile", false}, {"writeTextFile", false}};
  json::object capabilities;
  capabilities["fs"] = std::move(fs);
  capabilities["terminal"] = false;
  // For other kinds the _meta key is left out altogether rather than sent as false.
  if (kind == HarnessKind::Devin) {
    json::object meta;
    meta[session_loop::kDevinSubagentSupport] = true;
    capabilities["_meta"] = std::move(meta);
  }
  json::object params;
  params["protocolVersion"] = 1;
  params["clientInfo"] =
      json::object{{"name", "rovedizi"}, {"title", "Rovedizi"}, {"version", "0.4.0"}};
  params["clientCapabilities"] = std::move(capabilities);
  return params;
}

// Answers a server request without asking anyone. Each path sends one response, because the agent
// may block on the request's id until it gets one; -32601 is JSON-RPC's "method not found".
void answer_unattended(const jsonrpc::JsonRpcPeer& peer, const jsonrpc::PeerMessage& request,
                       bool auto_approve) {
  if (request.method != "session/request_permission") {
    spdlog::debug("acp: unhandled server request: {}", request.method);
    jsonrpc::encode_response(peer, request.id, -32601, "unsupported method: " + request.method);
    return;
  }
  const auto& params = object_at(request.params);
  std::optional<std::string> option;
  if (auto_approve) {
    // The lasting grant is preferred, so the agent has less reason to ask again. If the request
    // offers neither kind, the option stays empty and the answer is a cancellation even with
    // auto_approve on.
    option = option_of_kind(params, "allow_always");
    if (!option) option = option_of_kind(params, "allow_once");
  }
  jsonrpc::build_response(peer, request.id,
                          option ? selected_outcome(*option) : cancelled_outcome());
}

void answer_setup_traffic(const jsonrpc::JsonRpcPeer& peer, const jsonrpc::PeerMessage& request,
                          const std::optional<std::string>& expected_session, bool auto_approve) {
  auto sid = string_if_present(object_at(request.params), "sessionId");
  // Ours means that both ids are absent or both are equal. A request naming "a" while no session
  // is expected, or one without an id while "a" is expected, counts as foreign.
  bool ours = (!sid && !expected_session) || (sid && sid == expected_session);
  // Only permission requests are held to the session check; other methods fall through and are
  // refused whichever session they name.
  if (request.method == "session/request_permission" && !ours) {
    jsonrpc::build_response(peer, request.id, cancelled_outcome());
    return;
  }
  answer_unattended(peer, request, auto_approve);
}

// Keeps two cases apart: an explicit zero returns no limit, while an unset or malformed value
// returns the spec's default. "+1500" gives 1500 ms; "1.5", "-5" and a lone "+" give the default.
std::optional<std::chrono::milliseconds> prompt_stall(const AcpAgentSpec& spec,
                                                      const util::EnvLookup& env) {
  auto value = process::env_nonempty(env, "ROVEDIZI_ACP_PROMPT_STALL_MS");
  if (!value) return spec.prompt_stall_default;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Eighteen digits reach at most 999999999999999999, which is below 2^63, so neither the loop
  // below nor a signed 64-bit millisecond count can overflow. Leading zeros count towards the
  // length.
  if (digits.empty() || digits.size() > 18) return spec.prompt_stall_default;
  std::uint64_t ms = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return spec.prompt_stall_default;
    // "250" builds up as 2, 25, 250.
    ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// Falls back to _meta only when the usage key is missing. A usage member that is present but not
// an object yields nothing, without trying _meta.
std::optional<event::Usage> prompt_usage(const json::object& result) {
  const auto* source = result.if_contains("usage");
  if (!source) source = result.if_contains("_meta");
  if (!source || !source->is_object()) return std::nullopt;
  const auto& o = source->get_object();
  auto read = [&](std::string_view camel, std::string_view snake) {
    // The snake_case name is tried only when the camelCase key is absent, not when its value fails
    // to convert.
    const auto* v = o.if_contains(camel);
    if (!v) v = o.if_contains(snake);
    return v ? as_u64(*v) : std::nullopt;
  };
  auto input = read("inputTokens", "input_tokens");
  auto output = read("outputTokens", "output_tokens");
  // One count is enough: inputTokens 120 alone gives 120 in and 0 out. With neither, callers get
  // nullopt and emit no usage event.
  if (!input && !output) return std::nullopt;
  return event::Usage{input.value_or(0), output.value_or(0)};
}

namespace session_loop {

// Either the bypass setting or the full-access sandbox is enough to turn on automatic approval.
// The subagent tracker is created here, so on_peer and finish_session can dereference it without a
// check.
Session::Session(SessionParams params, asio::any_io_executor executor)
    : SessionCore(std::move(params), executor, 256),
      config_(p_.config),
      auto_approve_(config_.bypass_permissions ||
                    config_.sandbox == SandboxMode::DangerFullAccess) {
  subagents_.emplace(p_.spec.family.kind == HarnessKind::Devin);
}

// The pumps start first because they feed the inbox that replies and peer messages arrive through.
// A failed start-up skips the input loop and the final report, but still reaches shut_down so the
// process is not left running.
asio::awaitable<void> Session::run() {
  start_pumps();
  if (co_await start_up()) {
    auto taking = session_kit::take_inputs(
        out_, [this] { return next_input(); }, [this](Input& input) { return handle(input); });
    co_await std::move(taking);
    co_await finish_session();
  }
  co_await shut_down();
}

// Inputs that drain_ready set aside arrived before whatever is now in the inbox, so they are
// served first to keep the order of arrival.
asio::awaitable<std::optional<Input>> Session::next_input() {
  if (later_.empty()) co_return co_await inbox_.next();
  std::optional<Input> input(std::move(later_.front()));
  later_.pop_front();
  co_return input;
}

// Returns false once the receiver is gone. For Antigravity an event passes through filter_, which
// hands back a list that may be empty; nothing is sent then, so the result has to come from
// out_.gone().
asio::awaitable<bool> Session::emit(AgentEvent event) {
  if (p_.spec.family.kind != HarnessKind::Antigravity)
    co_return co_await out_.send(std::move(event));
  for (auto& filtered : filter_.push(std::move(event))) {
    if (!co_await out_.send(std::move(filtered))) co_return false;
  }
  co_return !out_.gone();
}

// Stops at the first failed send; the remaining events would have no reader.
asio::awaitable<void> Session::emit_all(std::vector<AgentEvent> events) {
  for (auto& e : events) {
    if (!co_await emit(std::move(e))) co_return;
  }
}

asio::awaitable<void> Session::emit_done(DoneStatus status, std::optional<std::string> error) {
  event::Done done;
  done.status = status;
  done.error = std::move(error);
  // The live session id wins. Before one exists, the id being resumed is reported instead, so a
  // resumed run that fails early still names its session; with neither, the field stays unset.
  if (!session_id_.empty()) {
    done.session_id = session_id_;
  } else if (config_.resume_session && !config_.resume_session->empty()) {
    done.session_id = config_.resume_session;
  }
  // finish_session reads these two flags to decide whether a final event is still owed. They are
  // set before the send suspends and stay set even if it fails.
  turn_done_ = true;
  if (stopping_) stop_reported_ = true;
  AgentEvent e{std::move(done)};
  co_await emit(std::move(e));
}

asio::awaitable<void> Session::emit_error(std::string message) {
  AgentEvent e{event::Error{std::move(message)}};
  co_await emit(std::move(e));
}

asio::awaitable<void> Session::emit_steered() {
  AgentEvent steered = session_kit::steered(assistant_id_);
  co_await emit(std::move(steered));
}

asio::awaitable<void> Session::emit_message_completed() {
  // The id is replaced before sending, so the event names the finished message and whatever is
  // streamed afterwards belongs to a new one.
  auto previous = std::exchange(assistant_id_, util::new_uuid());
  AgentEvent e{event::AssistantMessageCompleted{previous}};
  co_await emit(std::move(e));
}

// Waits in slices of an hour and starts over after each timeout, so it can wait indefinitely, then
// pushes a single input. Holding the shared pointer by value keeps the signal alive as long as the
// coroutine.
asio::awaitable<void> Session::sign_in_pump(std::shared_ptr<DrainedSignal> sign_in, Inbox* inbox) {
  for (;;) {
    bool raised = co_await sign_in->wait_for(std::chrono::hours(1));
    if (raised) break;
  }
  co_await push(*inbox, InSignIn{});
}

// Takes its arguments by value because it outlives the send_request call that spawns it. Failures
// are pushed as replies too, so the waiting side hears of them the same way.
asio::awaitable<void> Session::request_task(jsonrpc::JsonRpcPeer peer, std::string method,
                                            json::value params, std::uint64_t tag, Inbox* inbox) {
  auto reply = co_await jsonrpc::request(std::move(peer), std::move(method), std::move(params));
  InReply item{tag, std::move(reply)};
  co_await push(*inbox, std::move(item));
}

void Session::start_pumps() {
  if (p_.agent.stderr_lines) {
    auto lines = std::move(*p_.agent.stderr_lines);
    // The reader has been moved into the task, so the optional is emptied to show that it is no
    // longer available here.
    p_.agent.stderr_lines.reset();
    auto watch = sign_in_watch(p_.spec.family.kind, p_.agent.sign_in);
    tasks_.spawn(read_stderr(std::move(lines), p_.agent.tail, p_.agent.drained, std::move(watch)),
                 "acp stderr");
  }
  tasks_.spawn(session_kit::peer_pump<InPeer>(&p_.agent.incoming, &inbox_), "acp peer pump");
  tasks_.spawn(session_kit::exit_pump<InExit>(&p_.agent.child.child(), &inbox_), "acp exit watch");
  if (p_.agent.sign_in && p_.spec.family.kind == HarnessKind::Antigravity)
    tasks_.spawn(sign_in_pump(p_.agent.sign_in, &inbox_), "acp sign-in watch");
  // Without the run's pumps no further commands can be expected, so the session is treated as if
  // its input had closed: it finishes its work and ends.
  if (!session_kit::start_run_pumps(tasks_, p_.context, inbox_, "acp")) accepting_ = false;
}

// Returns the tag under which the reply will come back through the inbox. The caller must store
// it, since handle drops a reply whose tag matches neither the prompt nor the steer.
std::uint64_t Session::send_request(std::string method, json::value params) {
  auto tag = ++next_tag_;
  tasks_.spawn(request_task(p_.agent.peer, std::move(method), std::move(params), tag, &inbox_),
               "acp request");
  return tag;
}

// Running timers are not cancelled; raising the generation makes them stale. If Stall was armed at
// generation 4 and is armed again as 5, the earlier timer still pushes its input, but fired
// rejects it.
void Session::arm(TimerKind kind, std::chrono::milliseconds delay) {
  auto generation = ++timer_generation_[kind];
  armed_.insert(kind);
  tasks_.spawn(session_kit::push_after(&inbox_, delay, InTimer{kind, generation}), "acp timer");
}

void Session::disarm(TimerKind kind) {
  // Raising the generation also voids a timer whose input is already waiting in the inbox.
  ++timer_generation_[kind];
  armed_.erase(kind);
}

// Accepts a timer at most once per arming and marks the kind unarmed before its handler runs, so
// the handler can arm it again, as Escalate does.
bool Session::fired(const InTimer& timer) {
  if (timer_generation_[timer.kind] != timer.generation || !armed(timer.kind)) return false;
  armed_.erase(timer.kind);
  return true;
}

asio::awaitable<Prompt> Session::build_prompt(std::string text, std::vector<std::string> images) {
  Prompt prompt{std::move(text), {}};
  // Images go inline when the agent takes them; any other attachment, and every image of an
  // agent that takes none, reaches it through the path the message text already names.
  if (images.empty() || !images_) co_return prompt;
  auto blocks = co_await inline_attachments(images, kLargeImageLimit, kNoTotalImageLimit);
  for (auto& b : blocks) prompt.blocks.push_back(std::move(b));
  co_return prompt;
}

// The text block comes first, even when empty. Blocks are copied, not moved, because the caller
// keeps the prompt for a possible resend or redelivery.
json::array Session::content_of(const Prompt& prompt) const {
  json::array content;
  content.push_back(json::object{{"type", "text"}, {"text", prompt.text}});
  for (const auto& b : prompt.blocks) content.push_back(b);
  return content;
}

asio::awaitable<void> Session::send_prompt(Prompt prompt, bool first) {
  // Later prompts must drop what the previous turn left behind. The counter goes up so that each
  // turn's prompt id differs.
  if (!first) {
    turn_done_ = false;
    open_tools_.clear();
    ++prompt_counter_;
  }
  last_activity_ = Clock::now();
  turn_evidence_ = false;
  json::object params{{"sessionId", session_id_}, {"prompt", content_of(prompt)}};
  // Cleared first so that without completion notifications no id is recorded at the turn's end.
  // With a counter of 3 the id becomes "rovedizi-p3".
  current_prompt_id_.reset();
  if (p_.spec.prompt_completion_notification) {
    current_prompt_id_ = "rovedizi-p" + std::to_string(prompt_counter_);
    params["_meta"] =
        json::object{{"promptId", *current_prompt_id_}, {"requestId", *current_prompt_id_}};
  }
  // Moved only now, after the parameters were built from it. on_prompt_reply may send it again if
  // a steer cancels the turn before it starts.
  current_prompt_ = std::move(prompt);
  prompt_tag_ = send_request("session/prompt", std::move(params));
  cancel_sent_ = false;
  // Runs until the agent shows work on the prompt: note_update disarms it for anything but an
  // announcement, as do a request from the agent and the prompt's reply.
  if (p_.stall) arm(TimerKind::Stall, *p_.stall);
  co_return;
}

// A notification has no reply of its own; the turn still ends with the reply to its prompt.
// Callers check cancel_sent_ to avoid cancelling the same turn twice.
void Session::send_cancel() {
  json::object params{{"sessionId", session_id_}};
  if (p_.spec.family.kind == HarnessKind::Grok)
    params["_meta"] = json::object{{"cancelTrigger", "ctrl_c"}};
  jsonrpc::send_notification(p_.agent.peer, "session/cancel", json::value(std::move(params)));
  cancel_sent_ = true;
}

bool Session::quiet() const {
  return agent_quiet(Clock::now(), last_activity_, last_turn_end_);
}

asio::awaitable<void> Session::handle(Input& input) {
  if (auto* peer = std::get_if<InPeer>(&input)) {
    co_await on_peer(peer->message);
  } else if (auto* command = std::get_if<InCommand>(&input)) {
    co_await on_command(std::move(command->command));
  } else if (std::holds_alternative<InStop>(input)) {
    co_await on_stop();
  } else if (std::holds_alternative<InInterrupt>(input)) {
    // A stop has already cancelled the turn and takes precedence over an interrupt.
    if (!stopping_) co_await on_interrupt();
  } else if (std::holds_alternative<InExit>(input)) {
    on_exit();
  } else if (auto* reply = std::get_if<InReply>(&input)) {
    // A reply with any other tag is dropped. This is what silences the late answer to a turn that
    // was already settled by a notification or by the starved timer.
    if (prompt_tag_ && reply->tag == *prompt_tag_) {
      co_await on_prompt_reply(std::move(reply->reply));
    } else if (steer_tag_ && reply->tag == *steer_tag_) {
      co_await on_steer_reply(std::move(reply->reply));
    }
  } else if (std::holds_alternative<InSignIn>(input)) {
    co_await on_sign_in();
  } else if (auto* timer = std::get_if<InTimer>(&input)) {
    if (fired(*timer)) co_await on_timer(timer->kind);
  } else if (auto* nested_events = std::get_if<InEvents>(&input)) {
    co_await emit_all(std::move(nested_events->events));
  } else if (auto* answer = std::get_if<InAnswer>(&input)) {
    auto found = pending_.find(answer->question);
    // A question no longer pending has nothing left to answer, so its late answer is dropped and
    // the request is not answered twice.
    if (found != pending_.end()) {
      jsonrpc::build_response(p_.agent.peer, found->second.request_id, answer->outcome);
      pending_.erase(found);
    }
  }
}

asio::awaitable<void> Session::on_peer(jsonrpc::PeerMessage& message) {
  if (message.kind == jsonrpc::PeerMessage::Kind::Closed) {
    peer_closed_ = true;
    co_await on_stream_end();
    co_return;
  }
  if (message.kind == jsonrpc::PeerMessage::Kind::Request) {
    // Asking for permission shows the agent is working on the prompt, so the stall limit no longer
    // applies.
    disarm(TimerKind::Stall);
    ask_permission(message);
    co_return;
  }
  if (message.pick) {
    // A text or thought chunk read from its members.
    auto chunk = picked_chunk(message, session_id_);
    // A chunk that names no session is taken as ours; only one naming another session is skipped.
    // The general path below applies the same rule.
    if (chunk.session_id && *chunk.session_id != session_id_) co_return;
    note_update(false, true);
    co_await emit_update(std::move(chunk.events));
    co_return;
  }
  const auto& params = object_at(message.params);
  auto sid = string_if_present(params, "sessionId");
  if (sid && *sid != session_id_) co_return;
  const auto& update = member_or_null(params, "update");
  auto kind = string_if_present(object_at(update), "sessionUpdate");
  // Mode, option and command announcements can come without any work on the prompt, so they leave
  // the stall timer running. Plans, tool calls and message or thought chunks prove that the turn
  // has started, which later decides whether a cancelled prompt is resent.
  note_update(message.method == "session/update" &&
                  (kind == "current_mode_update" || kind == "config_option_update" ||
                   kind == "available_commands_update"),
              kind == "plan" || kind == "tool_call" || kind == "tool_call_update" ||
                  kind == "agent_message_chunk" || kind == "agent_thought_chunk");
  if (p_.spec.prompt_completion_notification && message.method == kGrokPromptComplete) {
    auto prompt_id = string_if_present(params, "promptId");
    // With "rovedizi-p3" current, a repeated notice for "rovedizi-p2" is ignored. A notice without
    // a prompt id counts for the current turn, but here the session id must be present and equal.
    bool done_already = prompt_id && std::find(completed_.begin(), completed_.end(), *prompt_id) !=
                                         completed_.end();
    if (prompt_tag_ && sid == session_id_ && !done_already &&
        (!prompt_id || prompt_id == current_prompt_id_)) {
      auto reason = string_if_present(params, "stopReason").value_or("end_turn");
      // Shaped like a prompt reply so both reports of a turn's end share one path. A missing
      // reason becomes "end_turn", which maps to a completed turn.
      json::value result = json::object{{"stopReason", reason}};
      co_await on_prompt_reply(std::move(result));
    }
    co_return;
  }
  if (message.method != "session/update" && message.method != kGrokSessionNotification) co_return;
  auto routed = subagents_->route(message.method, message.params, session_id_);
  for (auto& follow : routed.follows) {
    tasks_.spawn(follow_subagent(grok_sessions_root(), std::move(follow), &inbox_),
                 "acp subagent follower");
  }
  for (auto& finish : routed.finishes) {
    // A subagent's remaining text goes ahead of its Done event, so the consumer sees the output
    // before the end.
    if (!finish.finish.output.empty())
      routed.events.push_back(
          nested(finish.parent, AgentEvent{event::TextDelta{finish.finish.output}}));
    event::Done done;
    done.status = finish.finish.outcome;
    routed.events.push_back(nested(finish.parent, AgentEvent{done}));
  }
  co_await emit_update(std::move(routed.events));
}

// Every update counts as activity for quiet(), even one that leaves the stall timer armed.
void Session::note_update(bool announcement, bool turn_evidence) {
  last_activity_ = Clock::now();
  if (!announcement) disarm(TimerKind::Stall);
  if (turn_evidence) turn_evidence_ = true;
}

// Keeps open_tools_ in step with the stream. When a steer waits behind a cancel and tools A and B
// are open, A's result changes nothing; B's empties the set and the cancel goes out, so no tracked
// tool call is cut off midway.
asio::awaitable<void> Session::emit_update(std::vector<AgentEvent> events) {
  for (auto& e : events) {
    if (const auto* call = std::get_if<event::ToolCall>(&e.value)) open_tools_.insert(call->id);
    if (const auto* result = std::get_if<event::ToolResult>(&e.value))
      open_tools_.erase(result->id);
  }
  co_await emit_all(std::move(events));
  if (cancel_to_steer_ && open_tools_.empty() && prompt_tag_ && !cancel_sent_) send_cancel();
}

// A model change needs more than an ended prompt: no steer or queued text may be outstanding, no
// tool open, and the agent must have gone quiet, since it can keep working without a prompt of
// ours.
bool Session::settled_for_switch() const {
  return !prompt_tag_ && !armed(TimerKind::Promoted) && !steer_tag_ && waiting_steers_.empty() &&
         promoted_.empty() && open_tools_.empty() && quiet();
}

void Session::arm_deferred_tick() {
  // The armed check keeps repeated calls from restarting the delay and pushing the tick back.
  // During a turn no tick is needed, because the turn's end calls stage_deferred through
  // after_idle.
  if (!deferred_.empty() && !prompt_tag_ && !stopping_ && !armed(TimerKind::Deferred))
    arm(TimerKind::Deferred, kDeferredTick);
}

asio::awaitable<void> Session::on_command(std::optional<TurnCommand> command) {
  if (stopping_) co_return;
  // An empty command marks the end of input. Work in progress is finished first; after_idle ends
  // the session once the turn is over.
  if (!command) {
    accepting_ = false;
    if (!prompt_tag_ && promoted_.empty() && deferred_.empty()) end_ = true;
    co_return;
  }
  // Inputs keep their order: behind a waiting model change everything waits too.
  if (!deferred_.empty() || (command->config && !settled_for_switch())) {
    // A plain message waits here only behind an earlier deferred input, while a model change also
    // waits for an unsettled session.
    deferred_.push_back(std::move(*command));
    arm_deferred_tick();
    co_return;
  }
  co_await apply_input(std::move(*command));
}

// Switches the model before delivering the text, so the message runs with the settings it came
// with.
asio::awaitable<void> Session::apply_input(TurnCommand input) {
  auto command = std::optional<TurnCommand>(std::move(input));
  if (command->config) {
    auto next = std::move(*command->config);
    // Devin's picked entry stands for ids of its own: look them up as at the run's start.
    std::optional<devin_models::DevinSelection> selection;
    if (p_.spec.family.kind == HarnessKind::Devin && next.model && !next.model->empty() &&
        p_.devin_program && p_.devin_cache) {
      auto picking = devin_models::fusion_pair(*next.model, next.model_options, *p_.devin_program,
                                               p_.discovery_limit, p_.devin_cache.get());
      selection = co_await std::move(picking);
    }
    switch_interrupted_ = false;
    auto switching = switch_model(next, std::move(selection));
    auto switched = co_await std::move(switching);
    if (auto* error = std::get_if<HarnessError>(&switched)) {
      // After a failed switch the text is not sent. The input is still closed with its own
      // steered, error and Done events, and config_ keeps the previous model.
      turn_done_ = true;
      co_await emit_steered();
      co_await emit_error(error->to_string());
      co_await emit_done(DoneStatus::Errored, error->to_string());
      co_return;
    }
    // The switch was cut short, so this input is dropped. A stop seen meanwhile is carried out
    // now; an interrupt also discards the inputs waiting behind it and is answered with a Done
    // event.
    if (std::holds_alternative<SetupEnded>(switched)) {
      if (stop_seen_) {
        co_await on_stop();
      } else if (switch_interrupted_) {
        switch_interrupted_ = false;
        deferred_.clear();
        co_await emit_done(DoneStatus::Interrupted, std::nullopt);
      }
      co_return;
    }
    // Updated only after the switch succeeded, so config_ describes the model in use.
    config_.model = next.model;
    config_.model_options = next.model_options;
    config_.reasoning = next.reasoning;
  }
  auto prompt = co_await build_prompt(std::move(command->text), std::move(command->image_paths));
  co_await deliver(std::move(prompt));
}

// Chooses the route by state: a new turn when the agent is idle, a steering request when it
// supports one, otherwise the queue for the next prompt.
asio::awaitable<void> Session::deliver(Prompt prompt) {
  if (!prompt_tag_) {
    // An earlier message is already waiting out the delay after a cancel; joining the queue keeps
    // this one behind it.
    if (armed(TimerKind::Promoted)) {
      promoted_.push_back(std::move(prompt));
      co_return;
    }
    if (open_tools_.empty() && quiet()) {
      co_await emit_steered();
      co_await send_prompt(std::move(prompt), false);
      co_return;
    }
    spdlog::info(
        "acp: steer into a self-continuing session; cancelling the unowned turn before "
        "prompting");
    // The agent is busy though no prompt of ours is open. It is told to cancel, and the text is
    // sent only after kPromotedDelay, when the Promoted timer fires.
    send_cancel();
    promoted_.push_back(std::move(prompt));
    arm(TimerKind::Promoted, kPromotedDelay);
    co_return;
  }
  if (steering_) {
    // Only one steer can be in flight, since a single tag and a single stored prompt track it.
    // Later ones wait for its reply.
    if (steer_tag_) {
      waiting_steers_.push_back(std::move(prompt));
    } else {
      send_steer(std::move(prompt));
    }
    co_return;
  }
  promoted_.push_back(std::move(prompt));
  // Families that steer at a turn boundary simply wait for the turn to end. For the others the
  // turn is cancelled, at once if no tool is open, otherwise by emit_update after the last tool
  // result.
  if (!p_.spec.family.steers_at_turn_boundary) {
    cancel_to_steer_ = true;
    if (open_tools_.empty() && !cancel_sent_) send_cancel();
  }
}

void Session::send_steer(Prompt prompt) {
  json::object params{
      {"sessionId", session_id_},
      {"prompt", content_of(prompt)},
      {"_meta", json::object{{"steering", json::object{{"idleBehavior", "promptRequired"}}}}}};
  // Kept until the reply, because the agent may refuse the steer and the text must then be
  // delivered another way.
  steer_in_flight_ = std::move(prompt);
  steer_tag_ = send_request("_session/steering", std::move(params));
}

asio::awaitable<void> Session::on_steer_reply(std::expected<json::value, HarnessError> reply) {
  steer_tag_.reset();
  auto steer = std::move(*steer_in_flight_);
  steer_in_flight_.reset();
  // A successful reply that names no outcome counts as accepted. A failed request is treated as
  // "promptRequired", so the text is delivered again instead of being lost.
  std::string outcome = "injected";
  std::optional<std::string> reason;
  if (!reply) {
    spdlog::warn("acp: _session/steering failed (redelivering): {}", reply.error().to_string());
    outcome = "promptRequired";
  } else {
    if (auto o = string_if_present(object_at(*reply), "outcome")) outcome = *o;
    reason = string_if_present(object_at(*reply), "reason");
  }
  // Reset whatever the other conditions say, so it affects this steer only. It is set when an
  // interrupt discards a steer in flight, whose reply must not bring the text back.
  const bool dropped = std::exchange(steer_dropped_, false);
  if (!stopping_ && !interrupt_requested_ && !dropped) {
    if (outcome == "promptRequired") {
      if (prompt_tag_) {
        if (reason == "noRunningTurn") {
          // The agent has no turn, yet our prompt is unanswered: it lost the turn.
          spdlog::info(
              "acp: steering answered noRunningTurn with a prompt outstanding; arming "
              "starved-turn recovery");
          // The missing reply gets kStarvedDelay to arrive after all; on_prompt_reply disarms the
          // timer if it does.
          arm(TimerKind::Starved, kStarvedDelay);
        }
        promoted_.push_back(std::move(steer));
      } else {
        co_await emit_steered();
        co_await send_prompt(std::move(steer), false);
      }
    } else if (prompt_tag_) {
      // Accepting the steer shows that the agent does have a running turn, so recovery is called
      // off.
      disarm(TimerKind::Starved);
      // What the agent streamed before the steer still belongs to the message before it.
      co_await drain_ready();
      if (end_) co_return;
      co_await emit_steered();
    }
  }
  // With a turn running, the first waiting steer is sent and the rest stay until its reply.
  // Otherwise they all move to the promoted queue.
  while (!waiting_steers_.empty()) {
    auto next = std::move(waiting_steers_.front());
    waiting_steers_.pop_front();
    if (prompt_tag_ && !stopping_) {
      send_steer(std::move(next));
      break;
    }
    promoted_.push_back(std::move(next));
  }
}

// Merges the queued texts into one prompt, with any resent prompt first. Only the steers are
// announced, since the resent one was already delivered once.
asio::awaitable<void> Session::send_promoted(std::optional<Prompt> resend) {
  Prompt joined;
  std::vector<Prompt> entries;
  if (resend) entries.push_back(std::move(*resend));
  for (auto& steer : promoted_) {
    co_await emit_steered();
    entries.push_back(std::move(steer));
  }
  promoted_.clear();
  for (auto& entry : entries) {
    // The address test recognises the first entry even when its text is empty: "A" and "B" give
    // "A\n\nB", while "" and "B" give "\n\nB".
    if (!joined.text.empty() || &entry != &entries.front()) joined.text += "\n\n";
    joined.text += entry.text;
    for (auto& b : entry.blocks) joined.blocks.push_back(std::move(b));
  }
  co_await send_prompt(std::move(joined), false);
}

namespace {

// How a turn ended by its prompt's answer (an answer, not an error): its stop reason.
struct TurnOutcome {
  DoneStatus status = DoneStatus::Completed;
  std::optional<std::string> error;
};
TurnOutcome map_stop_reason(const json::value& reply, bool forced) {
  // A turn we stopped counts as interrupted, whatever reason the agent gives.
  if (forced) return {DoneStatus::Interrupted, std::nullopt};
  auto reason = string_if_present(object_at(reply), "stopReason");
  if (reason == "error") return {DoneStatus::Errored, "The agent failed to complete the turn."};
  if (reason == "refusal") return {DoneStatus::Errored, "The agent refused to continue."};
  if (reason == "cancelled") return {DoneStatus::Interrupted, std::nullopt};
  // Any other reason, "end_turn" or none at all included, counts as completed.
  return {};
}

}  // namespace

asio::awaitable<void> Session::on_prompt_reply(std::expected<json::value, HarnessError> reply) {
  // Cleared before anything suspends, so a second report of the same turn, such as a completion
  // notice met while draining, finds no open prompt and does nothing.
  prompt_tag_.reset();
  // A lost connection is not a turn result. No Done event is sent here; finish_session reports the
  // end after looking at the process.
  if (!reply && jsonrpc::is_peer_gone(reply.error())) {
    end_ = true;
    co_return;
  }
  last_turn_end_ = Clock::now();
  open_tools_.clear();
  disarm(TimerKind::Stall);
  disarm(TimerKind::Starved);
  if (current_prompt_id_) {
    completed_.push_back(*current_prompt_id_);
    // Keeps only the latest kCompletedRing ids, so the list stays bounded over a long session.
    if (completed_.size() > kCompletedRing) completed_.pop_front();
  }
  // Updates that came in with the reply still belong to this message, so they are emitted before
  // it is marked completed.
  co_await drain_ready();
  if (end_) co_return;
  co_await emit_message_completed();
  if (reply) {
    if (auto usage = prompt_usage(object_at(*reply))) {
      AgentEvent e{*usage};
      co_await emit(std::move(e));
    }
  }
  // Read before the flags are cleared below.
  bool forced = interrupt_requested_ || stopping_;
  // True when the cancel was our own, sent to let a steer in. The run then continues with the next
  // prompt and no Done event is reported in between.
  bool cancelled_for_steer = cancel_sent_ && !forced && reply.has_value() && !promoted_.empty();
  interrupt_requested_ = false;
  cancel_sent_ = false;
  cancel_to_steer_ = false;
  disarm(TimerKind::Settle);
  cancel_pending_questions();
  if (cancelled_for_steer) {
    std::optional<Prompt> resend;
    // The agent had shown no work on the cancelled prompt, so its text goes ahead of the steers
    // again where the spec asks for that.
    if (p_.spec.resend_unstarted_prompt && !turn_evidence_) resend = std::move(current_prompt_);
    co_await send_promoted(std::move(resend));
    co_return;
  }
  DoneStatus status = DoneStatus::Completed;
  std::optional<std::string> error;
  if (forced) {
    status = DoneStatus::Interrupted;
  } else if (!reply) {
    status = DoneStatus::Errored;
    error = reply.error().to_string();
    if (!stopping_ && auth_required(reply.error()) && p_.spec.default_auth_method)
      error = not_signed_in();
  } else {
    auto outcome = map_stop_reason(*reply, false);
    status = outcome.status;
    error = std::move(outcome.error);
  }
  co_await emit_done(status, std::move(error));
  if (stopping_) {
    end_ = true;
    co_return;
  }
  if ((reply || forced) && !promoted_.empty()) {
    co_await send_promoted(std::nullopt);
    co_return;
  }
  co_await after_idle();
}

asio::awaitable<void> Session::after_idle() {
  if (!deferred_.empty()) {
    co_await stage_deferred();
    co_return;
  }
  if (!accepting_) end_ = true;
}

asio::awaitable<void> Session::stage_deferred() {
  if (stopping_ || prompt_tag_ || deferred_.empty()) co_return;
  // Waiting inputs go one at a time, each once the agent has settled.
  if (!settled_for_switch()) {
    arm_deferred_tick();
    co_return;
  }
  auto next = std::move(deferred_.front());
  // Removed before it is applied, because apply_input suspends and may clear the whole queue.
  deferred_.pop_front();
  co_await apply_input(std::move(next));
  if (end_ || stopping_) co_return;
  if (deferred_.empty()) {
    // The session ends only if the last input started no turn and queued nothing.
    if (!accepting_ && !prompt_tag_ && promoted_.empty()) end_ = true;
    co_return;
  }
  arm_deferred_tick();
}

// Yields to the executor up to four times, giving pumps with data at hand a chance to push it. It
// does not wait for a span of time, so false means nothing was ready, not that nothing will come.
asio::awaitable<bool> Session::take_ready(Input& input) {
  for (int idle = 0; idle < 4; ++idle) {
    if (auto waiting = inbox_.waiting()) {
      input = std::move(*waiting);
      co_return true;
    }
    co_await asio::post(executor_, asio::use_awaitable);
  }
  co_return false;
}

asio::awaitable<void> Session::drain_ready() {
  for (;;) {
    Input input;
    if (!co_await take_ready(input)) co_return;
    if (auto* peer = std::get_if<InPeer>(&input)) {
      co_await on_peer(peer->message);
      if (end_) co_return;
    } else {
      // Only peer messages are handled here; commands, timers and the rest must not run in the
      // middle of a turn's end, so next_input returns them later in the same order.
      later_.push_back(std::move(input));
    }
  }
}

asio::awaitable<void> Session::on_interrupt() {
  // The steer's request cannot be withdrawn, so its reply is marked to be ignored.
  if (steer_in_flight_) steer_dropped_ = true;
  promoted_.clear();
  waiting_steers_.clear();
  deferred_.clear();
  cancel_to_steer_ = false;
  disarm(TimerKind::Promoted);
  if (prompt_tag_) {
    interrupt_requested_ = true;
    // The Done event comes from on_prompt_reply once the agent answers the cancel. This timer
    // bounds the wait if it does not.
    arm(TimerKind::Settle, p_.durations.settle_limit);
    if (!cancel_sent_) send_cancel();
    cancel_pending_questions();
    co_return;
  }
  // With no turn open no reply will follow, so the interrupt is answered directly.
  co_await emit_done(DoneStatus::Interrupted, std::nullopt);
}

asio::awaitable<void> Session::on_stop() {
  if (stopping_) co_return;
  stopping_ = true;
  // Nothing to cancel; finish_session reports the interruption.
  if (!prompt_tag_) {
    end_ = true;
    co_return;
  }
  send_cancel();
  cancel_pending_questions();
  if (!p_.agent.child.child().has_exited()) {
    // Listed while the process is still alive, because its children are reparented once it exits
    // and can no longer be found through its pid. shut_down passes the list to terminate.
    descendants_ = co_await process::list_descendants(p_.agent.child.pid());
    sigterm_sent_ = false;
    arm(TimerKind::Escalate, p_.durations.stop_grace);
  }
}

// Stops the escalation, as there is no process left to signal, and leaves kDrain for output still
// on its way before the loop ends.
void Session::on_exit() {
  if (exited_) return;
  exited_ = true;
  disarm(TimerKind::Escalate);
  arm(TimerKind::Drain, kDrain);
}

asio::awaitable<void> Session::on_stream_end() {
  if (prompt_tag_) {
    // The reply may already be on its way.
    auto tag = *prompt_tag_;
    asio::steady_timer limit(executor_, std::chrono::milliseconds(50));
    co_await limit.async_wait(asio::as_tuple(asio::use_awaitable));
    while (auto input = inbox_.waiting()) {
      // Only a successful reply to the open prompt finishes the turn here. Without one turn_done_
      // stays unset, and finish_session reports the exit instead.
      if (auto* reply = std::get_if<InReply>(&*input); reply && reply->tag == tag && reply->reply) {
        prompt_tag_.reset();
        co_await emit_message_completed();
        if (auto usage = prompt_usage(object_at(*reply->reply))) {
          AgentEvent e{*usage};
          co_await emit(std::move(e));
        }
        // The answer's own stop reason, as at any other turn end.
        auto outcome = map_stop_reason(*reply->reply, stopping_ || interrupt_requested_);
        co_await emit_done(outcome.status, std::move(outcome.error));
        break;
      }
    }
  }
  end_ = true;
}

asio::awaitable<void> Session::on_timer(TimerKind kind) {
  switch (kind) {
    case TimerKind::Settle:
      if (stopping_ || !prompt_tag_) co_return;
      spdlog::warn("acp: {} did not settle a stopped turn within {}s; retiring the process",
                   p_.spec.family.display_name, seconds_text(p_.durations.settle_limit));
      co_await emit_message_completed();
      // Marks the retirement as a stop, so finish_session reports an interruption and not an
      // unexpected exit.
      stopping_ = true;
      end_ = true;
      co_return;
    case TimerKind::Stall: {
      if (stopping_ || !prompt_tag_) co_return;
      // The limit can be dereferenced because send_prompt arms this timer only when it is set.
      co_await emit_error(p_.spec.family.display_name +
                          " did not respond to the prompt at all (no wire activity for " +
                          seconds_text(*p_.stall) + "s). " + p_.spec.stall_hint);
      co_await emit_done(DoneStatus::Errored, p_.spec.family.display_name +
                                                  " is unresponsive \u2014 the run was closed.");
      end_ = true;
      co_return;
    }
    case TimerKind::Escalate:
      // The reply is no longer awaited from here on. The first firing sends SIGTERM and arms the
      // timer again; if the process is still there after kill_grace, the second sends SIGKILL.
      prompt_tag_.reset();
      if (!sigterm_sent_) {
        sigterm_sent_ = true;
        p_.agent.child.signal_group(SIGTERM);
        arm(TimerKind::Escalate, p_.durations.kill_grace);
      } else {
        p_.agent.child.signal_group(SIGKILL);
      }
      co_return;
    case TimerKind::Drain:
      end_ = true;
      co_return;
    case TimerKind::Promoted:
      if (stopping_ || prompt_tag_) co_return;
      if (!promoted_.empty()) {
        // Only the oldest entry is sent; the others stay queued for the end of the turn it starts.
        auto next = std::move(promoted_.front());
        promoted_.pop_front();
        co_await emit_steered();
        co_await send_prompt(std::move(next), false);
      } else if (!accepting_) {
        end_ = true;
      }
      co_return;
    case TimerKind::Deferred:
      co_await stage_deferred();
      co_return;
    case TimerKind::Starved:
      co_await settle_starved_turn();
      co_return;
    case TimerKind::Handshake:
    case TimerKind::ModelWait:
      co_return;
  }
}

asio::awaitable<void> Session::on_sign_in() {
  // The agent's login is gone: it answers nothing more until someone signs in.
  if (!stopping_ && !turn_done_) co_await emit_done(DoneStatus::Errored, not_signed_in());
  end_ = true;
}

// Ends a turn whose reply did not arrive, with the same cleanup as on_prompt_reply but no usage or
// stop reason to report.
asio::awaitable<void> Session::settle_starved_turn() {
  if (stopping_ || !prompt_tag_) co_return;
  spdlog::warn(
      "acp: prompt response missing past turn-end evidence; settling the dead turn (and "
      "promoting any queued steer)");
  prompt_tag_.reset();
  disarm(TimerKind::Settle);
  disarm(TimerKind::Stall);
  last_turn_end_ = Clock::now();
  open_tools_.clear();
  co_await emit_message_completed();
  // Saved before the reset, because it decides the status reported below.
  const bool interrupted = interrupt_requested_;
  interrupt_requested_ = false;
  cancel_sent_ = false;
  cancel_to_steer_ = false;
  cancel_pending_questions();
  co_await emit_done(interrupted ? DoneStatus::Interrupted : DoneStatus::Completed, std::nullopt);
  if (end_) co_return;
  if (!promoted_.empty()) {
    auto next = std::move(promoted_.front());
    promoted_.pop_front();
    co_await emit_steered();
    co_await send_prompt(std::move(next), false);
    co_return;
  }
  co_await after_idle();
}

// Sends whatever final events are still owed. Open subagents are closed first, so their ends
// precede that of the run.
asio::awaitable<void> Session::finish_session() {
  if (out_.gone()) co_return;
  co_await emit_all(
      subagents_->close_open(stopping_ ? DoneStatus::Interrupted : DoneStatus::Errored));
  if (stopping_ && !stop_reported_) {
    co_await emit_done(DoneStatus::Interrupted, std::nullopt);
  } else if (!turn_done_) {
    auto exiting = p_.agent.child.child().wait_for(kDrain);
    auto status = co_await std::move(exiting);
    // No status means the process was still running after kDrain, so its group is told to leave.
    if (!status) p_.agent.child.signal_group(SIGTERM);
    // The error text quotes the stderr tail, so it waits for the reader to finish before reading
    // it.
    co_await wait_output_drained(*p_.agent.drained);
    auto text = describe_unexpected_exit(p_.spec.family.display_name, status, *p_.agent.tail);
    co_await emit_done(DoneStatus::Errored, std::move(text));
  }
  if (p_.spec.family.kind == HarnessKind::Antigravity) {
    // Events the filter still held back go straight to out_, since emit would push them into the
    // filter again.
    for (auto& e : filter_.finish()) co_await out_.send(std::move(e));
  }
}

asio::awaitable<void> Session::shut_down() {
  // Pending requests are answered first, while the connection can still carry the responses.
  cancel_pending_questions();
  // Closing its stdin lets the agent leave on its own before any signal.
  jsonrpc::stop(p_.agent.peer);
  // The result is ignored: terminate below is called whether or not the agent left within this
  // half second.
  auto exiting = p_.agent.child.child().wait_for(std::chrono::milliseconds(500));
  co_await std::move(exiting);
  // The helper tasks hold pointers to the inbox and other members, so they are wound down before
  // the session goes away.
  co_await session_kit::end_helpers_within(tasks_, inbox_, std::chrono::seconds(2));
  co_await p_.agent.child.terminate(std::move(descendants_), p_.durations.kill_grace);
  descendants_.clear();
}

}  // namespace session_loop

asio::awaitable<void> session_task(SessionParams params) {
  return session_kit::run_new<session_loop::Session>(std::move(params));
}

}  // namespace rovedizi::harness::acp

#include "harness/acp/session.h"

#include <csignal>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <set>

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/json.hpp>

#include "harness/acp/antigravity_paths.h"
#include "harness/acp/catalog.h"
#include "harness/acp/json_view.h"
#include "harness/acp/normalize.h"
#include "harness/acp/refusals.h"
#include "harness/acp/subagent.h"
#include "harness/acp/system_message.h"
#include "harness/attachments.h"
#include "harness/env_value.h"
#include "harness/exit_report.h"
#include "harness/process/terminate.h"
#include "harness/redact/redact_secrets.h"
#include "util/blocking.h"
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
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The xAI vendor's prompt-complete notification.
constexpr std::string_view kGrokPromptComplete = "_x.ai/session/prompt_complete";
// Devin's meta key announcing that the client shows subagents.
constexpr std::string_view kDevinSubagentSupport = "cognition.ai/subagentSupport";
constexpr std::size_t kSetupBuffer = 32;
constexpr std::size_t kCompletedRing = 32;
constexpr auto kDrain = std::chrono::milliseconds(200);
constexpr auto kPromotedDelay = std::chrono::seconds(2);

json::object initialize_params(HarnessKind kind) {
  json::object fs{{"readTextFile", false}, {"writeTextFile", false}};
  json::object capabilities;
  capabilities["fs"] = std::move(fs);
  capabilities["terminal"] = false;
  if (kind == HarnessKind::Devin) {
    json::object meta;
    meta[kDevinSubagentSupport] = true;
    capabilities["_meta"] = std::move(meta);
  }
  json::object params;
  params["protocolVersion"] = 1;
  params["clientInfo"] =
      json::object{{"name", "rovedizi"}, {"title", "Rovedizi"}, {"version", "0.4.0"}};
  params["clientCapabilities"] = std::move(capabilities);
  return params;
}

namespace {

json::object cancelled_outcome() {
  return json::object{{"outcome", json::object{{"outcome", "cancelled"}}}};
}

json::object selected_outcome(std::string_view option) {
  return json::object{{"outcome", json::object{{"outcome", "selected"}, {"optionId", option}}}};
}

// The first option of `kind` with an id.
std::optional<std::string> option_of_kind(const json::object& params, std::string_view kind) {
  for (const auto& option : array_at(params, "options")) {
    const auto& o = object_at(option);
    if (string_at(o, "kind") == kind) return nonempty_at(o, "optionId");
  }
  return std::nullopt;
}

std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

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
    option = option_of_kind(params, "allow_always");
    if (!option) option = option_of_kind(params, "allow_once");
  }
  jsonrpc::build_response(peer, request.id,
                          option ? selected_outcome(*option) : cancelled_outcome());
}

std::optional<std::chrono::milliseconds> prompt_stall(const AcpAgentSpec& spec,
                                                      const util::EnvLookup& env) {
  auto value = env_nonempty(env, "ROVEDIZI_ACP_PROMPT_STALL_MS");
  if (!value) return spec.prompt_stall_default;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 18) return spec.prompt_stall_default;
  std::uint64_t ms = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return spec.prompt_stall_default;
    ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

namespace {

enum class TimerKind { Handshake, Stall, Settle, Escalate, Drain, Promoted, ModelWait };

struct InPeer {
  jsonrpc::PeerMessage message;
};
struct InCommand {
  std::optional<TurnCommand> command;
};
struct InStop {};
struct InInterrupt {};
struct InExit {};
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
using Inbox = asio::experimental::channel<void(error_code, Input)>;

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

class Session {
 public:
  Session(SessionParams params, asio::any_io_executor executor)
      : p_(std::move(params)),
        executor_(executor),
        tasks_(executor),
        inbox_(executor, 256),
        config_(p_.config),
        assistant_id_(util::new_uuid()),
        auto_approve_(config_.bypass_permissions ||
                      config_.sandbox == SandboxMode::DangerFullAccess) {
    subagents_.emplace(p_.spec.kind == HarnessKind::Devin);
  }

  asio::awaitable<void> end_tasks() {
    tasks_.close();
    tasks_.cancel();
    inbox_.close();
    co_await tasks_.wait();
  }

  asio::awaitable<void> run() {
    start_pumps();
    if (co_await start_up()) {
      while (!end_) {
        Input input;
        if (!later_.empty()) {
          input = std::move(later_.front());
          later_.pop_front();
        } else {
          auto received = co_await inbox_.async_receive(asio::as_tuple(asio::use_awaitable));
          if (std::get<0>(received)) break;
          input = std::move(std::get<1>(received));
        }
        co_await handle(input);
        if (!end_ && p_.events.reader_gone()) {
          end_ = true;
          reader_gone_ = true;
        }
      }
      co_await finish_session();
    }
    co_await shut_down();
  }

 private:
  // ---- events ----

  asio::awaitable<bool> send_raw(AgentEvent event) {
    if (reader_gone_) co_return false;
    bool sent = co_await p_.events.send(std::move(event));
    if (!sent) {
      reader_gone_ = true;
      end_ = true;
    }
    co_return sent;
  }

  asio::awaitable<bool> emit(AgentEvent event) {
    if (p_.spec.kind != HarnessKind::Antigravity) co_return co_await send_raw(std::move(event));
    for (auto& filtered : filter_.push(std::move(event))) {
      if (!co_await send_raw(std::move(filtered))) co_return false;
    }
    co_return !reader_gone_;
  }

  asio::awaitable<void> emit_all(std::vector<AgentEvent> events) {
    for (auto& e : events) {
      if (!co_await emit(std::move(e))) co_return;
    }
  }

  asio::awaitable<void> emit_done(DoneStatus status, std::optional<std::string> error) {
    event::Done done;
    done.status = status;
    done.error = std::move(error);
    if (!session_id_.empty()) {
      done.session_id = session_id_;
    } else if (config_.resume_session && !config_.resume_session->empty()) {
      done.session_id = config_.resume_session;
    }
    turn_done_ = true;
    if (stopping_) stop_reported_ = true;
    AgentEvent e{std::move(done)};
    co_await emit(std::move(e));
  }

  asio::awaitable<void> emit_error(std::string message) {
    AgentEvent e{event::Error{std::move(message)}};
    co_await emit(std::move(e));
  }

  asio::awaitable<void> emit_steered() {
    auto previous = std::exchange(assistant_id_, util::new_uuid());
    AgentEvent e{event::Steered{previous, assistant_id_}};
    co_await emit(std::move(e));
  }

  asio::awaitable<void> emit_message_completed() {
    auto previous = std::exchange(assistant_id_, util::new_uuid());
    AgentEvent e{event::AssistantMessageCompleted{previous}};
    co_await emit(std::move(e));
  }

  // ---- pumps and timers ----

  template <class T>
  static asio::awaitable<bool> push(Inbox& inbox, T value) {
    Input input{std::move(value)};
    auto [ec] = co_await inbox.async_send(error_code{}, std::move(input),
                                          asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  static asio::awaitable<void> peer_pump(jsonrpc::PeerReceiver* incoming, Inbox* inbox) {
    for (;;) {
      auto message = co_await incoming->next();
      if (!message) message = jsonrpc::PeerMessage{};
      bool closed = message->kind == jsonrpc::PeerMessage::Kind::Closed;
      InPeer item{std::move(*message)};
      if (!co_await push(*inbox, std::move(item)) || closed) co_return;
    }
  }

  static asio::awaitable<void> command_pump(std::shared_ptr<TurnCommandSource> source,
                                            Inbox* inbox) {
    for (;;) {
      auto command = co_await source->next();
      bool closed = !command;
      InCommand item{std::move(command)};
      if (!co_await push(*inbox, std::move(item)) || closed) co_return;
    }
  }

  asio::awaitable<void> stop_pump() {
    auto& stop = *p_.context.stop;
    while (!stop.borrow()) {
      if (!co_await stop.changed()) co_return;
    }
    co_await push(inbox_, InStop{});
  }

  asio::awaitable<void> interrupt_pump() {
    auto& interrupt = *p_.context.interrupt;
    while (co_await interrupt.changed()) {
      if (!co_await push(inbox_, InInterrupt{})) co_return;
    }
  }

  static asio::awaitable<void> sign_in_pump(std::shared_ptr<DrainedSignal> sign_in, Inbox* inbox) {
    for (;;) {
      bool raised = co_await sign_in->wait_for(std::chrono::hours(1));
      if (raised) break;
    }
    co_await push(*inbox, InSignIn{});
  }

  static asio::awaitable<void> exit_pump(process::ChildHandle* child, Inbox* inbox) {
    co_await child->wait();
    co_await push(*inbox, InExit{});
  }

  static asio::awaitable<void> request_task(jsonrpc::JsonRpcPeer peer, std::string method,
                                            json::value params, std::uint64_t tag, Inbox* inbox) {
    auto reply = co_await jsonrpc::request(std::move(peer), std::move(method), std::move(params));
    InReply item{tag, std::move(reply)};
    co_await push(*inbox, std::move(item));
  }

  static asio::awaitable<void> timer_task(std::chrono::milliseconds delay, InTimer timer,
                                          Inbox* inbox) {
    asio::steady_timer wait(co_await asio::this_coro::executor, delay);
    co_await wait.async_wait(asio::use_awaitable);
    co_await push(*inbox, timer);
  }

  void start_pumps() {
    if (p_.agent.stderr_lines) {
      auto lines = std::move(*p_.agent.stderr_lines);
      p_.agent.stderr_lines.reset();
      auto watch = sign_in_watch(p_.spec.kind, p_.agent.sign_in);
      tasks_.spawn(read_stderr(std::move(lines), p_.agent.tail, p_.agent.drained, std::move(watch)),
                   "acp stderr");
    }
    tasks_.spawn(peer_pump(&p_.agent.incoming, &inbox_), "acp peer pump");
    tasks_.spawn(exit_pump(&p_.agent.child.child(), &inbox_), "acp exit watch");
    if (p_.agent.sign_in && p_.spec.kind == HarnessKind::Antigravity)
      tasks_.spawn(sign_in_pump(p_.agent.sign_in, &inbox_), "acp sign-in watch");
    if (p_.context.commands) {
      tasks_.spawn(command_pump(p_.context.commands, &inbox_), "acp commands");
    } else {
      accepting_ = false;
    }
    if (p_.context.stop) tasks_.spawn(stop_pump(), "acp stop");
    if (p_.context.interrupt) tasks_.spawn(interrupt_pump(), "acp interrupt watch");
  }

  std::uint64_t send_request(std::string method, json::value params) {
    auto tag = ++next_tag_;
    tasks_.spawn(request_task(p_.agent.peer, std::move(method), std::move(params), tag, &inbox_),
                 "acp request");
    return tag;
  }

  void arm(TimerKind kind, std::chrono::milliseconds delay) {
    auto generation = ++timer_generation_[kind];
    armed_.insert(kind);
    tasks_.spawn(timer_task(delay, InTimer{kind, generation}, &inbox_), "acp timer");
  }
  void disarm(TimerKind kind) {
    ++timer_generation_[kind];
    armed_.erase(kind);
  }
  bool armed(TimerKind kind) const { return armed_.contains(kind); }
  // True when the timer is current (and now no longer armed).
  bool fired(const InTimer& timer) {
    if (timer_generation_[timer.kind] != timer.generation || !armed(timer.kind)) return false;
    armed_.erase(timer.kind);
    return true;
  }

  // ---- start-up ----

  // Waits for the reply `tag`, handling what arrives meanwhile as setup traffic: setup-time
  // announcements are buffered for `fold`, permission requests answered without a user, other
  // inputs kept for later. Ends early on a stop, the handshake deadline or the agent's exit.
  asio::awaitable<SetupReply> await_setup(std::uint64_t tag, std::string method,
                                          std::optional<std::string> expected_session,
                                          bool session_method) {
    // Once the reply is in, what the agent wrote before it is still taken as setup traffic.
    std::optional<SetupReply> answered;
    for (;;) {
      Input input;
      if (answered) {
        if (!co_await take_ready(input)) co_return std::move(*answered);
      } else {
        auto received = co_await inbox_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(received)) co_return SetupEnded{};
        input = std::move(std::get<1>(received));
      }
      if (auto* reply = std::get_if<InReply>(&input)) {
        if (reply->tag != tag) continue;
        if (!reply->reply) {
          answered = std::move(reply->reply.error());
        } else if (auto* o = reply->reply->if_object()) {
          answered = std::move(*o);
        } else {
          answered = json::object{};
        }
        continue;
      }
      if (auto* peer = std::get_if<InPeer>(&input)) {
        auto& message = peer->message;
        if (message.kind == jsonrpc::PeerMessage::Kind::Closed) {
          peer_closed_ = true;
          if (running_) later_.push_back(std::move(input));
          co_return HarnessError::protocol(method + ": agent exited during setup");
        }
        if (message.kind == jsonrpc::PeerMessage::Kind::Request) {
          answer_setup_request(message, expected_session);
          continue;
        }
        if (session_method && message.method == "session/update") {
          auto kind = string_at(object_at(object_at(message.params), "update"), "sessionUpdate");
          if (kind == "current_mode_update" || kind == "available_commands_update" ||
              kind == "config_option_update") {
            setup_buffer_.push_back(object_at(message.params));
            if (setup_buffer_.size() > kSetupBuffer) setup_buffer_.pop_front();
          }
        }
        continue;
      }
      if (auto ended = keep_during_setup(std::move(input))) co_return *ended;
    }
  }

  // Answers an agent request that arrives while a setup request or a model switch waits: a
  // permission request of another session is cancelled, the rest answered without a user.
  void answer_setup_request(const jsonrpc::PeerMessage& message,
                            const std::optional<std::string>& expected_session) {
    const auto& params = object_at(message.params);
    auto sid = string_at(params, "sessionId");
    bool ours = (!sid && !expected_session) || (sid && sid == expected_session);
    if (message.method == "session/request_permission" && !ours) {
      jsonrpc::build_response(p_.agent.peer, message.id, cancelled_outcome());
    } else {
      answer_unattended(p_.agent.peer, message, auto_approve_);
    }
  }

  // An input other than the agent's messages while setup traffic is awaited. A stop, the
  // handshake deadline or (once the run is going) an interrupt ends the wait; during the
  // handshake commands and interrupts are kept for after it, and once the run is going every
  // other input is kept for the loop.
  std::optional<SetupEnded> keep_during_setup(Input input) {
    if (std::holds_alternative<InStop>(input)) {
      stop_seen_ = true;
      return SetupEnded{};
    }
    if (auto* timer = std::get_if<InTimer>(&input);
        timer && timer->kind == TimerKind::Handshake && fired(*timer)) {
      deadline_passed_ = true;
      return SetupEnded{};
    }
    if (std::holds_alternative<InSignIn>(input) && !running_) {
      // A server that wants its sign-in answers nothing more: the handshake ends here.
      signed_out_ = true;
      return SetupEnded{};
    }
    if (running_) {
      if (std::holds_alternative<InInterrupt>(input)) {
        switch_interrupted_ = true;
        return SetupEnded{};
      }
      if (!std::holds_alternative<InReply>(input)) later_.push_back(std::move(input));
      return std::nullopt;
    }
    if (std::holds_alternative<InExit>(input)) {
      exited_ = true;
    } else if (std::holds_alternative<InCommand>(input) ||
               std::holds_alternative<InInterrupt>(input)) {
      early_.push_back(std::move(input));
    }
    return std::nullopt;
  }

  // Folds the buffered announcements into a setup result: the latest wins.
  void fold(json::object& result, const std::optional<std::string>& session) {
    for (const auto& params : setup_buffer_) {
      auto sid = string_at(params, "sessionId");
      if (sid != session) continue;
      const auto& update = object_at(params, "update");
      auto kind = string_at(update, "sessionUpdate");
      if (kind == "available_commands_update" &&
          member_or_null(update, "availableCommands").is_array()) {
        result["availableCommands"] = update.at("availableCommands");
      } else if (kind == "config_option_update" &&
                 member_or_null(update, "configOptions").is_array()) {
        result["configOptions"] = update.at("configOptions");
      } else if (auto mode = string_at(update, "currentModeId");
                 kind == "current_mode_update" && mode) {
        if (!result["modes"].is_object()) result["modes"] = json::object{};
        result["modes"].as_object()["currentModeId"] = *mode;
      }
    }
    setup_buffer_.clear();
  }

  asio::awaitable<SetupReply> setup_request(std::string method, json::object params) {
    bool session_method =
        method == "session/new" || method == "session/load" || method == "session/resume";
    auto expected = string_at(params, "sessionId");
    setup_buffer_.clear();
    auto tag = send_request(method, params);
    auto reply = co_await await_setup(tag, method, expected, session_method);
    if (auto* result = std::get_if<json::object>(&reply)) {
      auto sid = string_at(*result, "sessionId");
      if (!sid) sid = expected;
      fold(*result, sid);
    }
    co_return reply;
  }

  json::object session_params() const {
    json::object params;
    params["cwd"] = config_.cwd;
    json::array servers;
    if (config_.mcp_server) {
      const auto& server = *config_.mcp_server;
      json::array args;
      for (const auto& a : server.args) args.push_back(json::value(a));
      json::array env;
      for (const auto& [name, value] : server.env)
        env.push_back(json::object{{"name", name}, {"value", value}});
      servers.push_back(json::object{{"name", server.name},
                                     {"command", server.command},
                                     {"args", std::move(args)},
                                     {"env", std::move(env)}});
    }
    params["mcpServers"] = std::move(servers);
    return params;
  }

  std::string not_signed_in() const { return not_signed_in_text(p_.spec.display_name); }

  // The handshake; an error (or none when the session ended meanwhile: a stop, the deadline).
  asio::awaitable<std::optional<HarnessError>> handshake() {
    auto init = co_await setup_request("initialize", initialize_params(p_.spec.kind));
    if (std::holds_alternative<SetupEnded>(init)) co_return std::nullopt;
    if (auto* error = std::get_if<HarnessError>(&init)) co_return *error;
    const auto& facts = std::get<json::object>(init);
    steering_ = member_or_null(object_at(object_at(facts, "_meta"), "steering"), "supported") ==
                json::value(true);
    const auto& capabilities = object_at(facts, "agentCapabilities");
    images_ =
        member_or_null(object_at(capabilities, "promptCapabilities"), "image") == json::value(true);
    bool load = member_or_null(capabilities, "loadSession") == json::value(true);
    const auto& resume_cap =
        member_or_null(object_at(capabilities, "sessionCapabilities"), "resume");
    bool resume =
        object_at(capabilities, "sessionCapabilities").contains("resume") && !resume_cap.is_null();
    auto init_commands = parse_available_commands(find_available_commands(facts));
    std::optional<std::string> restore = config_.resume_session;
    if (restore && restore->empty()) restore.reset();
    bool signed_in_once = false;
    for (;;) {
      std::string method = "session/new";
      auto params = session_params();
      if (restore) {
        if (load && resume) {
          method = p_.spec.kind == HarnessKind::Antigravity ? "session/resume" : "session/load";
        } else if (!load && resume) {
          method = "session/resume";
        } else {
          method = "session/load";
        }
        params["sessionId"] = *restore;
      }
      SetupReply reply;
      if (method == "session/load") {
        auto limit = p_.durations.resume_allowance;
        auto tag = send_request(method, params);
        reply = co_await await_setup_within(tag, method, *restore, limit);
        if (auto* result = std::get_if<json::object>(&reply)) fold(*result, restore);
      } else {
        reply = co_await setup_request(method, params);
      }
      if (std::holds_alternative<SetupEnded>(reply)) co_return std::nullopt;
      if (auto* error = std::get_if<HarnessError>(&reply)) {
        if (auth_required(*error)) {
          if (p_.spec.default_auth_method) co_return HarnessError::protocol(not_signed_in());
          auto failure = [&](std::string why) {
            return HarnessError::protocol(p_.spec.display_name + " isn't signed in: " + why);
          };
          if (signed_in_once) co_return failure(error->to_string());
          auto method_id = string_at(object_at(facts, "_meta"), "defaultAuthMethodId");
          const json::object* entry = nullptr;
          for (const auto& m : array_at(facts, "authMethods")) {
            if (method_id && string_at(object_at(m), "id") == method_id) {
              entry = &object_at(m);
              break;
            }
          }
          if (!entry) co_return failure(error->to_string());
          if (auto type = string_at(*entry, "type"); type && *type != "agent") {
            auto words = *type;
            for (auto& c : words) {
              if (c == '_') c = ' ';
            }
            co_return HarnessError::protocol(
                p_.spec.display_name + " isn't signed in, and its sign-in (" + words +
                ") can't run inside a chat. Sign in from a terminal, then send the message again.");
          }
          json::object auth{{"methodId", *method_id}};
          auto authed = co_await setup_request("authenticate", std::move(auth));
          if (std::holds_alternative<SetupEnded>(authed)) co_return std::nullopt;
          if (auto* auth_error = std::get_if<HarnessError>(&authed))
            co_return failure(auth_error->to_string());
          signed_in_once = true;
          continue;
        }
        if (restore) {
          if (session_gone(p_.spec.kind, *error)) {
            spdlog::debug("acp: {} failed (starting fresh): {}", method, error->to_string());
            co_await emit_error(
                p_.spec.display_name + " could not restore session " + *restore +
                "; starting a new session without the previous context: " + error->to_string());
            restore.reset();
            continue;
          }
          co_return HarnessError::protocol(p_.spec.display_name + " could not restore session " +
                                           *restore +
                                           "; the next message tries again: " + error->to_string());
        }
        co_return *error;
      }
      setup_ = std::get<json::object>(std::move(reply));
      if (restore) {
        session_id_ = *restore;
      } else {
        auto sid = string_at(setup_, "sessionId");
        if (!sid) co_return HarnessError::protocol("session/new returned no sessionId");
        session_id_ = *sid;
      }
      break;
    }
    commands_ = parse_available_commands(find_available_commands(setup_));
    if (commands_.empty()) commands_ = std::move(init_commands);
    auto switching = switch_model(config_, p_.devin_selection);
    auto switched = co_await std::move(switching);
    if (std::holds_alternative<SetupEnded>(switched)) co_return std::nullopt;
    if (auto* error = std::get_if<HarnessError>(&switched)) co_return *error;
    co_return std::nullopt;
  }

  // A session/load bounded by the history-replay limit.
  asio::awaitable<SetupReply> await_setup_within(std::uint64_t tag, std::string method,
                                                 std::string session,
                                                 std::chrono::milliseconds limit) {
    setup_buffer_.clear();
    replay_deadline_ = Clock::now() + limit;
    auto generation = ++replay_generation_;
    tasks_.spawn(replay_timer(limit, generation, tag), "acp replay limit");
    auto reply = co_await await_setup(tag, method, session, true);
    replay_deadline_.reset();
    co_return reply;
  }

  asio::awaitable<void> replay_timer(std::chrono::milliseconds limit, std::uint64_t generation,
                                     std::uint64_t tag) {
    asio::steady_timer wait(executor_, limit);
    co_await wait.async_wait(asio::use_awaitable);
    if (generation != replay_generation_ || !replay_deadline_) co_return;
    // Answers the waiting setup request with the limit's failure.
    InReply item{tag, std::unexpected(HarnessError::protocol(
                          "session/load: the history replay did not finish within " +
                          seconds_text(limit) + "s"))};
    co_await push(inbox_, std::move(item));
  }

  // The id Devin's session advertises for the run's model: the model itself, else the first
  // of the ids behind its catalog entry.
  static std::optional<std::string> devin_advertised(const json::object& state,
                                                     const std::string& model,
                                                     const std::vector<std::string>& candidates) {
    auto advertised = catalog_from_session(state, {});
    auto offered = [&](const std::string& id) {
      return std::any_of(advertised.begin(), advertised.end(),
                         [&](const Model& m) { return m.id == id; });
    };
    if (offered(model)) return model;
    for (const auto& candidate : candidates) {
      if (offered(candidate)) return candidate;
    }
    return std::nullopt;
  }

  // Devin may announce a model's options only after the session is up: waits (at most the
  // model wait) for its option announcements until one advertises the model or an id of its
  // entry. Answers the state with the announced options.
  asio::awaitable<SetupReply> await_devin_model(json::object state, std::string model,
                                                std::vector<std::string> candidates) {
    if (devin_advertised(state, model, candidates)) co_return state;
    arm(TimerKind::ModelWait, p_.durations.devin_model_wait);
    for (;;) {
      auto received = co_await inbox_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(received)) co_return SetupEnded{};
      Input input = std::move(std::get<1>(received));
      if (auto* peer = std::get_if<InPeer>(&input)) {
        auto& message = peer->message;
        if (message.kind == jsonrpc::PeerMessage::Kind::Closed) {
          peer_closed_ = true;
          disarm(TimerKind::ModelWait);
          if (running_) later_.push_back(std::move(input));
          co_return HarnessError::protocol("Devin exited while refreshing models");
        }
        if (message.kind == jsonrpc::PeerMessage::Kind::Request) {
          answer_setup_request(message, session_id_);
          continue;
        }
        const auto& params = object_at(message.params);
        const auto& update = object_at(params, "update");
        if (message.method != "session/update" || string_at(params, "sessionId") != session_id_ ||
            string_at(update, "sessionUpdate") != "config_option_update" ||
            !member_or_null(update, "configOptions").is_array())
          continue;
        state["configOptions"] = update.at("configOptions");
        if (devin_advertised(state, model, candidates)) {
          disarm(TimerKind::ModelWait);
          co_return state;
        }
        continue;
      }
      if (auto* timer = std::get_if<InTimer>(&input);
          timer && timer->kind == TimerKind::ModelWait) {
        if (!fired(*timer)) continue;
        co_return HarnessError::protocol("Devin did not advertise requested model " + model +
                                         " after refreshing");
      }
      if (auto ended = keep_during_setup(std::move(input))) {
        disarm(TimerKind::ModelWait);
        co_return *ended;
      }
    }
  }

  using OptionValues = std::vector<std::pair<std::string, json::object>>;

  // Sends the option values one at a time; answers the state as the agent's replies left it.
  asio::awaitable<SetupReply> send_option_values(json::object state, OptionValues entries,
                                                 std::optional<std::string> target) {
    for (auto& [id, value] : entries) {
      json::object params{{"sessionId", session_id_}, {"configId", id}};
      for (const auto& [k, v] : value) params[k] = v;
      auto request = setup_request("session/set_config_option", std::move(params));
      auto reply = co_await std::move(request);
      if (std::holds_alternative<SetupEnded>(reply)) co_return SetupEnded{};
      if (auto* error = std::get_if<HarnessError>(&reply)) {
        bool strict =
            p_.spec.kind == HarnessKind::Devin || p_.spec.kind == HarnessKind::Antigravity;
        if (strict && target && is_model_option(state, id)) {
          co_return HarnessError::protocol("agent rejected requested model " + *target + ": " +
                                           error->to_string());
        }
        spdlog::info("acp: session/set_config_option {}={} rejected (agent default runs): {}", id,
                     json::serialize(value), error->to_string());
        continue;
      }
      const auto& result = std::get<json::object>(reply);
      if (member_or_null(result, "configOptions").is_array()) {
        state["configOptions"] = result.at("configOptions");
      } else if (value.contains("value") && state["configOptions"].is_array()) {
        for (auto& entry : state["configOptions"].as_array()) {
          if (entry.is_object() && string_at(entry.as_object(), "id") == id)
            entry.as_object()["currentValue"] = value.at("value");
        }
      }
    }
    co_return state;
  }

  // Brings the session to the settings of `config` (model, reasoning level, options). For
  // Devin, `selection` holds the ids behind the picked catalog entry (its Fusion pair, its
  // variants) with the entry's level and speed.
  asio::awaitable<SetupReply> switch_model(RunConfig config,
                                           std::optional<devin_models::DevinSelection> selection) {
    auto state = setup_;
    bool devin = p_.spec.kind == HarnessKind::Devin;
    if (devin && config.model && !config.model->empty()) {
      std::vector<std::string> candidates;
      if (selection) candidates = selection->candidates;
      auto waiting = await_devin_model(state, *config.model, candidates);
      auto waited = co_await std::move(waiting);
      if (!std::holds_alternative<json::object>(waited)) co_return waited;
      state = std::get<json::object>(std::move(waited));
      config.model = devin_advertised(state, *config.model, candidates);
      if (selection && !config.reasoning && selection->level) config.reasoning = selection->level;
      if (selection && selection->fast && !config.model_options.contains("speed"))
        config.model_options["speed"] = "fast";
    }
    std::optional<std::string> target = config.model;
    if (target && target->empty()) target.reset();
    // A folded catalog model is one of the session's per-level choices.
    if (target && p_.spec.folds_reasoning_variants)
      target = variant_target(state, *target, config.reasoning);
    if (target && p_.spec.kind == HarnessKind::Antigravity) {
      if (auto missing = unadvertised_model(state, *target, config.model_options))
        co_return HarnessError::protocol(std::move(*missing));
    }
    bool has_model_select = false;
    for (const auto& entry : array_at(state, "configOptions")) {
      const auto& o = object_at(entry);
      if (string_at(o, "type") == "select" && string_at(o, "category") == "model")
        has_model_select = true;
    }
    if (target && !has_model_select && state.contains("models")) {
      auto& models = state["models"];
      std::vector<std::string> ids;
      for (const auto& m : array_at(object_at(models), "availableModels")) {
        if (auto id = string_at(object_at(m), "modelId")) ids.push_back(*id);
      }
      if (!ids.empty()) {
        if (std::find(ids.begin(), ids.end(), *target) == ids.end()) {
          std::string joined;
          for (const auto& id : ids) joined += (joined.empty() ? "" : ", ") + id;
          co_return HarnessError::protocol("agent does not advertise requested model " + *target +
                                           "; available models: " + joined);
        }
        if (string_at(object_at(models), "currentModelId") != *target) {
          json::object params{{"sessionId", session_id_}, {"modelId", *target}};
          auto request = setup_request("session/set_model", std::move(params));
          auto reply = co_await std::move(request);
          if (std::holds_alternative<SetupEnded>(reply)) co_return SetupEnded{};
          if (auto* error = std::get_if<HarnessError>(&reply)) {
            co_return HarnessError::protocol("agent rejected model switch to " + *target + ": " +
                                             error->to_string());
          }
          if (models.is_object()) models.as_object()["currentModelId"] = *target;
        }
      }
    }
    std::vector<std::string> candidates;
    if (config.reasoning) candidates = p_.spec.reasoning_option_words(*config.reasoning);
    auto entries =
        map_config_options(state, target, candidates, config.model_options, auto_approve_);
    // Devin offers a model's levels and options only once the model is set: the model goes
    // first, and the rest is computed again from what the agent answered.
    OptionValues model_entries;
    if (devin) {
      for (const auto& entry : entries) {
        if (is_model_option(state, entry.first)) model_entries.push_back(entry);
      }
    }
    bool two_passes = !model_entries.empty();
    if (two_passes) entries = std::move(model_entries);
    auto sending = send_option_values(std::move(state), std::move(entries), target);
    auto sent = co_await std::move(sending);
    if (!std::holds_alternative<json::object>(sent)) co_return sent;
    state = std::get<json::object>(std::move(sent));
    if (two_passes) {
      auto rest =
          map_config_options(state, target, candidates, config.model_options, auto_approve_);
      std::erase_if(rest, [&](const auto& entry) { return is_model_option(state, entry.first); });
      auto again = send_option_values(std::move(state), std::move(rest), target);
      auto sent_again = co_await std::move(again);
      if (!std::holds_alternative<json::object>(sent_again)) co_return sent_again;
      state = std::get<json::object>(std::move(sent_again));
    }
    setup_ = std::move(state);
    co_return setup_;
  }

  asio::awaitable<bool> start_up() {
    auto limit = p_.durations.handshake_limit;
    bool restoring = config_.resume_session && !config_.resume_session->empty();
    if (restoring) limit += p_.durations.resume_allowance;
    arm(TimerKind::Handshake, limit);
    auto failure = co_await handshake();
    disarm(TimerKind::Handshake);
    if (stop_seen_) {
      stopping_ = true;
      co_await emit_done(DoneStatus::Interrupted, std::nullopt);
      co_return false;
    }
    if (!failure && signed_out_) failure = HarnessError::protocol(not_signed_in());
    if (!failure && deadline_passed_) {
      failure = HarnessError::protocol(
          p_.spec.display_name + " did not complete the ACP handshake within " +
          seconds_text(limit) +
          "s (the agent may be waiting for a login \u2014 try running it once in a terminal)");
    }
    if (!failure && session_id_.empty()) {
      failure = HarnessError::protocol(p_.spec.display_name + " exited during the ACP handshake");
    }
    if (failure) {
      auto text = failure->to_string();
      auto status = co_await p_.agent.child.child().wait_for(kDrain);
      if (status) {
        co_await wait_output_drained(*p_.agent.drained);
        text += "; " + describe_unexpected_exit(p_.spec.display_name, status, *p_.agent.tail);
      } else if (auto tail = stderr_tail(*p_.agent.tail)) {
        text += "; stderr: " + redact_secrets(*tail);
      }
      spdlog::error("acp: agent setup failed: {}", text);
      session_id_.clear();
      co_await emit_done(DoneStatus::Errored, std::move(text));
      co_return false;
    }
    event::SessionStarted started{
        p_.spec.kind, config_.model.value_or(""), {}, config_.cwd, session_id_, assistant_id_};
    AgentEvent announced{std::move(started)};
    if (!co_await emit(std::move(announced))) co_return false;
    if (!commands_.empty()) {
      AgentEvent commands{event::AvailableCommands{commands_}};
      if (!co_await emit(std::move(commands))) co_return false;
    }
    auto first = co_await build_prompt(config_.prompt, config_.image_paths);
    running_ = true;
    co_await send_prompt(std::move(first), true);
    auto early = std::move(early_);
    early_.clear();
    for (auto& input : early) {
      if (end_) break;
      co_await handle(input);
    }
    co_return !end_;
  }

  // ---- prompts ----

  asio::awaitable<Prompt> build_prompt(std::string text, std::vector<std::string> images) {
    Prompt prompt{std::move(text), {}};
    if (images.empty()) co_return prompt;
    // Images go inline when the agent takes them; every attachment is also named by its path.
    if (images_) {
      auto blocks = co_await pi::inline_attachments(images);
      for (auto& b : blocks) prompt.blocks.push_back(std::move(b));
    }
    for (const auto& path : images) {
      auto name = std::filesystem::path(path).filename().string();
      prompt.blocks.push_back(
          json::object{{"type", "resource_link"}, {"uri", "file://" + path}, {"name", name}});
    }
    co_return prompt;
  }

  json::array content_of(const Prompt& prompt) const {
    json::array content;
    content.push_back(json::object{{"type", "text"}, {"text", prompt.text}});
    for (const auto& b : prompt.blocks) content.push_back(b);
    return content;
  }

  asio::awaitable<void> send_prompt(Prompt prompt, bool first) {
    if (!first) {
      turn_done_ = false;
      open_tools_.clear();
      ++prompt_counter_;
    }
    last_activity_ = Clock::now();
    turn_evidence_ = false;
    json::object params{{"sessionId", session_id_}, {"prompt", content_of(prompt)}};
    current_prompt_id_.reset();
    if (p_.spec.prompt_completion_notification) {
      current_prompt_id_ = "rovedizi-p" + std::to_string(prompt_counter_);
      params["_meta"] =
          json::object{{"promptId", *current_prompt_id_}, {"requestId", *current_prompt_id_}};
    }
    current_prompt_ = std::move(prompt);
    prompt_tag_ = send_request("session/prompt", std::move(params));
    cancel_sent_ = false;
    if (p_.stall) arm(TimerKind::Stall, *p_.stall);
    co_return;
  }

  void send_cancel() {
    json::object params{{"sessionId", session_id_}};
    if (p_.spec.kind == HarnessKind::Grok)
      params["_meta"] = json::object{{"cancelTrigger", "ctrl_c"}};
    jsonrpc::send_notification(p_.agent.peer, "session/cancel", json::value(std::move(params)));
    cancel_sent_ = true;
  }

  bool quiet() const {
    auto now = Clock::now();
    if (now - last_activity_ > std::chrono::seconds(2)) return true;
    return last_turn_end_ && last_activity_ <= *last_turn_end_ + std::chrono::milliseconds(500);
  }

  // ---- the loop ----

  asio::awaitable<void> handle(Input& input) {
    if (auto* peer = std::get_if<InPeer>(&input)) {
      co_await on_peer(peer->message);
    } else if (auto* command = std::get_if<InCommand>(&input)) {
      co_await on_command(std::move(command->command));
    } else if (std::holds_alternative<InStop>(input)) {
      co_await on_stop();
    } else if (std::holds_alternative<InInterrupt>(input)) {
      if (!stopping_) co_await on_interrupt();
    } else if (std::holds_alternative<InExit>(input)) {
      on_exit();
    } else if (auto* reply = std::get_if<InReply>(&input)) {
      if (prompt_tag_ && reply->tag == *prompt_tag_) {
        co_await on_prompt_reply(std::move(reply->reply));
      } else if (steer_tag_ && reply->tag == *steer_tag_) {
        co_await on_steer_reply(std::move(reply->reply));
      }
    } else if (auto* timer = std::get_if<InTimer>(&input)) {
      if (fired(*timer)) co_await on_timer(timer->kind);
    } else if (auto* nested_events = std::get_if<InEvents>(&input)) {
      co_await emit_all(std::move(nested_events->events));
    } else if (auto* answer = std::get_if<InAnswer>(&input)) {
      auto found = pending_.find(answer->question);
      if (found != pending_.end()) {
        jsonrpc::build_response(p_.agent.peer, found->second.request_id, answer->outcome);
        pending_.erase(found);
      }
    }
  }

  asio::awaitable<void> on_peer(jsonrpc::PeerMessage& message) {
    if (message.kind == jsonrpc::PeerMessage::Kind::Closed) {
      peer_closed_ = true;
      co_await on_stream_end();
      co_return;
    }
    if (message.kind == jsonrpc::PeerMessage::Kind::Request) {
      disarm(TimerKind::Stall);
      ask_permission(message);
      co_return;
    }
    const auto& params = object_at(message.params);
    auto sid = string_at(params, "sessionId");
    if (sid && *sid != session_id_) co_return;
    last_activity_ = Clock::now();
    const auto& update = member_or_null(params, "update");
    auto kind = string_at(object_at(update), "sessionUpdate");
    bool announcement = message.method == "session/update" &&
                        (kind == "current_mode_update" || kind == "config_option_update" ||
                         kind == "available_commands_update");
    if (!announcement) disarm(TimerKind::Stall);
    if (kind == "plan" || kind == "tool_call" || kind == "tool_call_update" ||
        kind == "agent_message_chunk" || kind == "agent_thought_chunk")
      turn_evidence_ = true;
    if (p_.spec.prompt_completion_notification && message.method == kGrokPromptComplete) {
      auto prompt_id = string_at(params, "promptId");
      bool done_already = prompt_id && std::find(completed_.begin(), completed_.end(),
                                                 *prompt_id) != completed_.end();
      if (prompt_tag_ && sid == session_id_ && !done_already &&
          (!prompt_id || prompt_id == current_prompt_id_)) {
        auto reason = string_at(params, "stopReason").value_or("end_turn");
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
      if (!finish.finish.output.empty())
        routed.events.push_back(
            nested(finish.parent, AgentEvent{event::TextDelta{finish.finish.output}}));
      event::Done done;
      done.status = finish.finish.outcome;
      routed.events.push_back(nested(finish.parent, AgentEvent{done}));
    }
    auto events = std::move(routed.events);
    for (auto& e : events) {
      if (const auto* call = std::get_if<event::ToolCall>(&e.value)) open_tools_.insert(call->id);
      if (const auto* result = std::get_if<event::ToolResult>(&e.value))
        open_tools_.erase(result->id);
    }
    co_await emit_all(std::move(events));
    if (cancel_to_steer_ && open_tools_.empty() && prompt_tag_ && !cancel_sent_) send_cancel();
  }

  // ---- subagents ----

  // Reads a Grok subagent's transcript while it runs and hands its records back as nested
  // events; once it finished, what is left, then its Done.
  static asio::awaitable<void> follow_subagent(std::filesystem::path root, FollowStart follow,
                                               Inbox* inbox) {
    auto cursor = std::make_shared<HistoryCursor>();
    bool forwarded = false;
    auto read = [&]() -> asio::awaitable<bool> {
      auto job = [root, child = follow.child_session, cursor] {
        return read_history(root, child, *cursor);
      };
      auto events = co_await util::run_blocking(job);
      if (events.empty()) co_return false;
      forwarded = true;
      InEvents item;
      for (auto& e : events) item.events.push_back(nested(follow.parent, std::move(e)));
      co_return co_await push(*inbox, std::move(item));
    };
    auto executor = co_await asio::this_coro::executor;
    while (!follow.slot->finish && !follow.slot->dropped) {
      co_await read();
      if (!inbox->is_open()) co_return;
      asio::steady_timer poll(executor, std::chrono::milliseconds(250));
      co_await poll.async_wait(asio::use_awaitable);
    }
    auto finish = follow.slot->finish.value_or(SubagentFinish{"", DoneStatus::Interrupted});
    for (int attempt = 0; attempt < 6; ++attempt) {
      bool got = co_await read();
      if (attempt > 0 && !got) break;
      asio::steady_timer wait(executor, std::chrono::milliseconds(200));
      co_await wait.async_wait(asio::use_awaitable);
    }
    InEvents last;
    if (!forwarded && !finish.output.empty())
      last.events.push_back(nested(follow.parent, AgentEvent{event::TextDelta{finish.output}}));
    event::Done done;
    done.status = finish.outcome;
    last.events.push_back(nested(follow.parent, AgentEvent{done}));
    co_await push(*inbox, std::move(last));
  }

  // ---- permissions ----

  void ask_permission(const jsonrpc::PeerMessage& request) {
    const auto& params = object_at(request.params);
    auto sid = string_at(params, "sessionId");
    if (sid && *sid != session_id_) {
      jsonrpc::build_response(p_.agent.peer, request.id, cancelled_outcome());
      return;
    }
    if (request.method != "session/request_permission") {
      answer_unattended(p_.agent.peer, request, auto_approve_);
      return;
    }
    const auto& options = array_at(params, "options");
    bool standard = std::all_of(options.begin(), options.end(), [](const json::value& o) {
      auto kind = string_at(object_at(o), "kind");
      return o.is_object() && kind &&
             (*kind == "allow_once" || *kind == "allow_always" || *kind == "reject_once" ||
              *kind == "reject_always");
    });
    // Standard requests of a chat that approves automatically are granted; every other request
    // (or any request without options) is the user's to decide.
    if (options.empty() || (standard && auto_approve_) || !p_.context.input) {
      answer_unattended(p_.agent.peer, request, auto_approve_);
      return;
    }
    UserInputQuestion question;
    question.id = util::new_uuid();
    question.header = "Agent question";
    question.question =
        string_at(object_at(params, "toolCall"), "title").value_or("The agent needs your input.");
    for (const auto& o : options)
      question.options.push_back(string_at(object_at(o), "name").value_or(""));
    auto key = ++next_question_;
    pending_[key] = PendingQuestion{request.id, std::nullopt};
    auto id = tasks_.spawn(question_task(p_.context.input, question, options, key, &inbox_),
                           "acp question");
    pending_[key].task = id;
  }

  static asio::awaitable<void> question_task(std::shared_ptr<InputBridge> bridge,
                                             UserInputQuestion question, json::array options,
                                             std::uint64_t key, Inbox* inbox) {
    std::vector<UserInputQuestion> questions{question};
    auto answers = co_await bridge->ask(std::move(questions));
    json::object outcome = cancelled_outcome();
    if (answers) {
      for (const auto& a : *answers) {
        if (a.question_id != question.id || a.labels.empty()) continue;
        for (const auto& o : options) {
          const auto& option = object_at(o);
          if (string_at(option, "name") != a.labels.front()) continue;
          if (auto id = string_at(option, "optionId")) outcome = selected_outcome(*id);
          break;
        }
        break;
      }
    }
    InAnswer item{key, std::move(outcome)};
    co_await push(*inbox, std::move(item));
  }

  void cancel_pending_questions() {
    for (auto& [key, question] : pending_) {
      if (question.task) tasks_.cancel_task(*question.task);
      jsonrpc::build_response(p_.agent.peer, question.request_id, cancelled_outcome());
    }
    pending_.clear();
  }

  // ---- commands, steering ----

  asio::awaitable<void> on_command(std::optional<TurnCommand> command) {
    if (stopping_) co_return;
    if (!command) {
      accepting_ = false;
      if (!prompt_tag_ && promoted_.empty()) end_ = true;
      co_return;
    }
    if (command->config && (prompt_tag_ || steer_tag_ || !promoted_.empty())) {
      deferred_.push_back(std::move(*command));
      co_return;
    }
    if (command->config) {
      auto next = std::move(*command->config);
      // Devin's picked entry stands for ids of its own: look them up as at the run's start.
      std::optional<devin_models::DevinSelection> selection;
      if (p_.spec.kind == HarnessKind::Devin && next.model && !next.model->empty() &&
          p_.devin_program && p_.devin_cache) {
        auto picking = devin_models::fusion_pair(*next.model, next.model_options, *p_.devin_program,
                                                 p_.discovery_limit, p_.devin_cache.get());
        selection = co_await std::move(picking);
      }
      switch_interrupted_ = false;
      auto switching = switch_model(next, std::move(selection));
      auto switched = co_await std::move(switching);
      if (auto* error = std::get_if<HarnessError>(&switched)) {
        turn_done_ = true;
        co_await emit_steered();
        co_await emit_error(error->to_string());
        co_await emit_done(DoneStatus::Errored, error->to_string());
        co_return;
      }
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
      config_.model = next.model;
      config_.model_options = next.model_options;
      config_.reasoning = next.reasoning;
    }
    auto prompt = co_await build_prompt(std::move(command->text), std::move(command->image_paths));
    co_await deliver(std::move(prompt));
  }

  asio::awaitable<void> deliver(Prompt prompt) {
    if (!prompt_tag_) {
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
      send_cancel();
      promoted_.push_back(std::move(prompt));
      arm(TimerKind::Promoted, kPromotedDelay);
      co_return;
    }
    if (steering_) {
      if (steer_tag_) {
        waiting_steers_.push_back(std::move(prompt));
      } else {
        send_steer(std::move(prompt));
      }
      co_return;
    }
    promoted_.push_back(std::move(prompt));
    if (!p_.spec.steers_at_turn_boundary) {
      cancel_to_steer_ = true;
      if (open_tools_.empty() && !cancel_sent_) send_cancel();
    }
  }

  void send_steer(Prompt prompt) {
    json::object params{
        {"sessionId", session_id_},
        {"prompt", content_of(prompt)},
        {"_meta", json::object{{"steering", json::object{{"idleBehavior", "promptRequired"}}}}}};
    steer_in_flight_ = std::move(prompt);
    steer_tag_ = send_request("_session/steering", std::move(params));
  }

  asio::awaitable<void> on_steer_reply(std::expected<json::value, HarnessError> reply) {
    steer_tag_.reset();
    auto steer = std::move(*steer_in_flight_);
    steer_in_flight_.reset();
    std::string outcome = "injected";
    if (!reply) {
      spdlog::warn("acp: _session/steering failed (redelivering): {}", reply.error().to_string());
      outcome = "promptRequired";
    } else if (auto o = string_at(object_at(*reply), "outcome")) {
      outcome = *o;
    }
    if (!stopping_ && !interrupt_requested_) {
      if (outcome == "promptRequired") {
        if (prompt_tag_) {
          promoted_.push_back(std::move(steer));
        } else {
          co_await emit_steered();
          co_await send_prompt(std::move(steer), false);
        }
      } else if (prompt_tag_) {
        co_await emit_steered();
      }
    }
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

  // One prompt of the promoted steers (after `resend`, a prompt the agent never started).
  asio::awaitable<void> send_promoted(std::optional<Prompt> resend) {
    Prompt joined;
    std::vector<Prompt> entries;
    if (resend) entries.push_back(std::move(*resend));
    for (auto& steer : promoted_) {
      co_await emit_steered();
      entries.push_back(std::move(steer));
    }
    promoted_.clear();
    for (auto& entry : entries) {
      if (!joined.text.empty() || &entry != &entries.front()) joined.text += "\n\n";
      joined.text += entry.text;
      for (auto& b : entry.blocks) joined.blocks.push_back(std::move(b));
    }
    co_await send_prompt(std::move(joined), false);
  }

  // ---- turn ends ----

  static std::optional<event::Usage> usage_of(const json::object& result) {
    const auto* source = result.if_contains("usage");
    if (!source || !source->is_object()) source = result.if_contains("_meta");
    if (!source || !source->is_object()) return std::nullopt;
    const auto& o = source->get_object();
    auto read = [&](std::string_view camel, std::string_view snake) {
      const auto* v = o.if_contains(camel);
      if (!v) v = o.if_contains(snake);
      return v ? unsigned_of(*v) : std::nullopt;
    };
    auto input = read("inputTokens", "input_tokens");
    auto output = read("outputTokens", "output_tokens");
    if (!input && !output) return std::nullopt;
    return event::Usage{input.value_or(0), output.value_or(0)};
  }

  asio::awaitable<void> on_prompt_reply(std::expected<json::value, HarnessError> reply) {
    prompt_tag_.reset();
    if (!reply && jsonrpc::is_peer_gone(reply.error())) {
      end_ = true;
      co_return;
    }
    last_turn_end_ = Clock::now();
    open_tools_.clear();
    disarm(TimerKind::Stall);
    if (current_prompt_id_) {
      completed_.push_back(*current_prompt_id_);
      if (completed_.size() > kCompletedRing) completed_.pop_front();
    }
    co_await drain_ready();
    if (end_) co_return;
    co_await emit_message_completed();
    if (reply) {
      if (auto usage = usage_of(object_at(*reply))) {
        AgentEvent e{*usage};
        co_await emit(std::move(e));
      }
    }
    bool forced = interrupt_requested_ || stopping_;
    bool cancelled_for_steer = cancel_sent_ && !forced && reply.has_value() && !promoted_.empty();
    interrupt_requested_ = false;
    cancel_sent_ = false;
    cancel_to_steer_ = false;
    disarm(TimerKind::Settle);
    cancel_pending_questions();
    if (cancelled_for_steer) {
      std::optional<Prompt> resend;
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
      auto reason = string_at(object_at(*reply), "stopReason");
      if (reason == "error") {
        status = DoneStatus::Errored;
        error = "The agent failed to complete the turn.";
      } else if (reason == "refusal") {
        status = DoneStatus::Errored;
        error = "The agent refused to continue.";
      } else if (reason == "cancelled") {
        status = DoneStatus::Interrupted;
      }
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

  // The session is idle: a deferred model change goes next; without input left, it ends.
  asio::awaitable<void> after_idle() {
    if (!deferred_.empty()) {
      auto next = std::move(deferred_.front());
      deferred_.pop_front();
      co_await on_command(std::move(next));
      co_return;
    }
    if (!accepting_) end_ = true;
  }

  // Handles what the agent has already written, without waiting.
  // The next input already on its way: the pumps get a few turns to hand over what the agent
  // wrote before the reply that is being handled.
  asio::awaitable<bool> take_ready(Input& input) {
    for (int idle = 0; idle < 4; ++idle) {
      bool got = inbox_.try_receive([&](error_code ec, Input value) {
        if (!ec) input = std::move(value);
      });
      if (got) co_return true;
      co_await asio::post(executor_, asio::use_awaitable);
    }
    co_return false;
  }

  asio::awaitable<void> drain_ready() {
    for (;;) {
      Input input;
      if (!co_await take_ready(input)) co_return;
      if (auto* peer = std::get_if<InPeer>(&input)) {
        co_await on_peer(peer->message);
        if (end_) co_return;
      } else {
        later_.push_back(std::move(input));
      }
    }
  }

  // ---- interrupts, stops, timers ----

  asio::awaitable<void> on_interrupt() {
    promoted_.clear();
    waiting_steers_.clear();
    deferred_.clear();
    cancel_to_steer_ = false;
    disarm(TimerKind::Promoted);
    if (prompt_tag_) {
      interrupt_requested_ = true;
      arm(TimerKind::Settle, p_.durations.settle_limit);
      if (!cancel_sent_) send_cancel();
      cancel_pending_questions();
      co_return;
    }
    co_await emit_done(DoneStatus::Interrupted, std::nullopt);
  }

  asio::awaitable<void> on_stop() {
    if (stopping_) co_return;
    stopping_ = true;
    if (!prompt_tag_) {
      end_ = true;
      co_return;
    }
    send_cancel();
    cancel_pending_questions();
    if (!p_.agent.child.child().has_exited()) {
      descendants_ = co_await process::list_descendants(p_.agent.child.pid());
      sigterm_sent_ = false;
      arm(TimerKind::Escalate, p_.durations.stop_grace);
    }
  }

  void on_exit() {
    if (exited_) return;
    exited_ = true;
    disarm(TimerKind::Escalate);
    arm(TimerKind::Drain, kDrain);
  }

  asio::awaitable<void> on_stream_end() {
    if (prompt_tag_) {
      // The reply may already be on its way.
      auto tag = *prompt_tag_;
      asio::steady_timer limit(executor_, std::chrono::milliseconds(50));
      co_await limit.async_wait(asio::as_tuple(asio::use_awaitable));
      for (;;) {
        Input input;
        bool got = inbox_.try_receive([&](error_code ec, Input value) {
          if (!ec) input = std::move(value);
        });
        if (!got) break;
        if (auto* reply = std::get_if<InReply>(&input);
            reply && reply->tag == tag && reply->reply) {
          prompt_tag_.reset();
          co_await emit_message_completed();
          if (auto usage = usage_of(object_at(*reply->reply))) {
            AgentEvent e{*usage};
            co_await emit(std::move(e));
          }
          bool forced = stopping_ || interrupt_requested_;
          co_await emit_done(forced ? DoneStatus::Interrupted : DoneStatus::Completed,
                             std::nullopt);
          break;
        }
      }
    }
    end_ = true;
  }

  asio::awaitable<void> on_timer(TimerKind kind) {
    switch (kind) {
      case TimerKind::Settle:
        if (stopping_ || !prompt_tag_) co_return;
        spdlog::warn("acp: {} did not settle a stopped turn within {}s; retiring the process",
                     p_.spec.display_name, seconds_text(p_.durations.settle_limit));
        co_await emit_message_completed();
        stopping_ = true;
        end_ = true;
        co_return;
      case TimerKind::Stall: {
        if (stopping_ || !prompt_tag_) co_return;
        co_await emit_error(p_.spec.display_name +
                            " did not respond to the prompt at all (no wire activity for " +
                            seconds_text(*p_.stall) + "s). " + p_.spec.stall_hint);
        co_await emit_done(DoneStatus::Errored,
                           p_.spec.display_name + " is unresponsive \u2014 the run was closed.");
        end_ = true;
        co_return;
      }
      case TimerKind::Escalate:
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
          auto next = std::move(promoted_.front());
          promoted_.pop_front();
          co_await emit_steered();
          co_await send_prompt(std::move(next), false);
        } else if (!accepting_) {
          end_ = true;
        }
        co_return;
      case TimerKind::Handshake:
      case TimerKind::ModelWait:
        co_return;
    }
  }

  // ---- the end ----

  asio::awaitable<void> finish_session() {
    if (reader_gone_) co_return;
    co_await emit_all(
        subagents_->close_open(stopping_ ? DoneStatus::Interrupted : DoneStatus::Errored));
    if (stopping_ && !stop_reported_) {
      co_await emit_done(DoneStatus::Interrupted, std::nullopt);
    } else if (!turn_done_) {
      auto status = co_await p_.agent.child.child().wait_for(kDrain);
      if (!status) p_.agent.child.signal_group(SIGTERM);
      co_await wait_output_drained(*p_.agent.drained);
      auto text = describe_unexpected_exit(p_.spec.display_name, status, *p_.agent.tail);
      co_await emit_done(DoneStatus::Errored, std::move(text));
    }
    if (p_.spec.kind == HarnessKind::Antigravity) {
      for (auto& e : filter_.finish()) co_await send_raw(std::move(e));
    }
  }

  asio::awaitable<void> shut_down() {
    cancel_pending_questions();
    // Closing its stdin lets the agent leave on its own before any signal.
    jsonrpc::stop(p_.agent.peer);
    co_await p_.agent.child.child().wait_for(std::chrono::milliseconds(500));
    tasks_.close();
    tasks_.cancel();
    inbox_.close();
    co_await tasks_.wait_for(std::chrono::seconds(2));
    co_await p_.agent.child.terminate(std::move(descendants_), p_.durations.kill_grace);
    descendants_.clear();
  }

  SessionParams p_;
  asio::any_io_executor executor_;
  util::TaskTracker tasks_;
  Inbox inbox_;
  RunConfig config_;
  std::string assistant_id_;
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
  bool reader_gone_ = false;
};

}  // namespace

asio::awaitable<void> session_task(SessionParams params) {
  auto executor = co_await asio::this_coro::executor;
  auto session = std::make_unique<Session>(std::move(params), executor);
  std::exception_ptr failure;
  try {
    co_await session->run();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await session->end_tasks();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace rovedizi::harness::acp

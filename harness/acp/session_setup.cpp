// The session's start-up: initialize, the new or restored session, the in-chat sign-in, and the
// run's model and options; what the agent sends meanwhile is setup traffic.

#include "harness/acp/session_loop.h"

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>

#include "harness/acp/antigravity_paths.h"
#include "harness/acp/catalog.h"
#include "harness/acp/normalize.h"
#include "harness/acp/refusals.h"
#include "harness/exit_report.h"

namespace rovedizi::harness::acp::session_loop {

// Pumps the inbox until the reply with this tag arrives, sorting what else comes in: agent
// requests are answered on the spot, some updates are buffered for fold, and the remaining inputs
// go to keep_during_setup. The result is the reply's object, an error, or SetupEnded when the wait
// was cut short.
asio::awaitable<SetupReply> Session::await_setup(std::uint64_t tag, std::string method,
                                                 std::optional<std::string> expected_session,
                                                 bool session_method) {
  // Once the reply is in, what the agent wrote before it is still taken as setup traffic.
  std::optional<SetupReply> answered;
  const bool switching = method == "session/set_config_option" || method == "session/set_model";
  for (;;) {
    Input input;
    if (answered) {
      // With the reply in hand the loop takes just what is already queued, and returns at the
      // first moment nothing is ready.
      if (!co_await take_ready(input)) co_return std::move(*answered);
    } else {
      auto received = co_await inbox_.next();
      if (!received) co_return SetupEnded{};
      input = std::move(*received);
    }
    if (auto* reply = std::get_if<InReply>(&input)) {
      // A reply with another tag belongs to an earlier request, for example a time limit that
      // fired after its request was answered, and is dropped.
      if (reply->tag != tag) continue;
      if (!reply->reply) {
        answered = std::move(reply->reply.error());
      } else if (auto* o = reply->reply->if_object()) {
        answered = std::move(*o);
      } else {
        // A successful result that isn't an object, such as null, becomes an empty object, so
        // callers can look up members without checking.
        answered = json::object{};
      }
      continue;
    }
    if (auto* peer = std::get_if<InPeer>(&input)) {
      auto& message = peer->message;
      if (message.kind == jsonrpc::PeerMessage::Kind::Closed) {
        peer_closed_ = true;
        // While a run is active the closure is also kept in later_, besides failing this request.
        if (running_) later_.push_back(std::move(input));
        co_return HarnessError::protocol(method + ": agent exited during setup");
      }
      if (message.kind == jsonrpc::PeerMessage::Kind::Request) {
        // Answered even in the middle of setup, because the agent may hold back its reply until it
        // has this answer.
        answer_setup_request(message, expected_session);
        continue;
      }
      if (switching) {
        // The run's settings are being applied: what the agent says meanwhile is the session's.
        later_.push_back(std::move(input));
        continue;
      }
      if (session_method && message.method == "session/update") {
        auto kind =
            string_if_present(object_at(object_at(message.params), "update"), "sessionUpdate");
        // Just these three kinds change what the session reply says about modes, commands and
        // options. Other updates, such as replayed history, are dropped here.
        if (kind == "current_mode_update" || kind == "available_commands_update" ||
            kind == "config_option_update") {
          setup_buffer_.push_back(object_at(message.params));
          // The buffer is bounded by discarding the oldest entry, which suits fold, where later
          // updates override earlier ones.
          if (setup_buffer_.size() > kSetupBuffer) setup_buffer_.pop_front();
        }
      }
      continue;
    }
    if (auto ended = keep_during_setup(std::move(input))) co_return *ended;
  }
}

void Session::answer_setup_request(const jsonrpc::PeerMessage& message,
                                   const std::optional<std::string>& expected_session) {
  answer_setup_traffic(p_.agent.peer, message, expected_session, auto_approve_);
}

// Decides what an input that is neither a reply nor agent traffic means for a waiting setup
// request. SetupEnded gives up the wait, with a flag set in most cases so that the caller can tell
// why; nullopt keeps waiting.
std::optional<SetupEnded> Session::keep_during_setup(Input input) {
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
    // During a run an interrupt abandons the settings switch; the other inputs are put aside in
    // later_ in their order of arrival.
    if (std::holds_alternative<InInterrupt>(input)) {
      switch_interrupted_ = true;
      return SetupEnded{};
    }
    if (!std::holds_alternative<InReply>(input)) later_.push_back(std::move(input));
    return std::nullopt;
  }
  if (std::holds_alternative<InExit>(input)) {
    // What the agent wrote before it left may still be on its way; nothing more comes after.
    exited_ = true;
    // The exit therefore doesn't end the wait itself: it starts the drain timer, and the wait ends
    // when that fires, unless the reply or the closing of the peer comes first.
    arm(TimerKind::Drain, kDrain);
  } else if (auto* drained = std::get_if<InTimer>(&input);
             drained && drained->kind == TimerKind::Drain && fired(*drained)) {
    return SetupEnded{};
  } else if (std::holds_alternative<InCommand>(input) ||
             std::holds_alternative<InInterrupt>(input)) {
    // Kept for start_up, which handles them once the first prompt has been sent.
    early_.push_back(std::move(input));
  }
  return std::nullopt;
}

// Writes the buffered updates into a session reply as if the agent had sent them there. They are
// applied in arrival order, so with two mode updates, "ask" then "code", currentModeId ends as
// "code". The buffer is empty afterwards.
void Session::fold(json::object& result, const std::optional<std::string>& session) {
  for (const auto& params : setup_buffer_) {
    auto sid = string_if_present(params, "sessionId");
    // Both sides are optionals: an update without a sessionId matches only when the session is
    // unknown too.
    if (sid != session) continue;
    const auto& update = object_at(params, "update");
    auto kind = string_if_present(update, "sessionUpdate");
    if (kind == "available_commands_update" &&
        member_or_null(update, "availableCommands").is_array()) {
      result["availableCommands"] = update.at("availableCommands");
    } else if (kind == "config_option_update" &&
               member_or_null(update, "configOptions").is_array()) {
      result["configOptions"] = update.at("configOptions");
    } else if (auto mode = string_if_present(update, "currentModeId");
               kind == "current_mode_update" && mode) {
      // The reply may carry no modes object, and as_object below needs one.
      if (!result["modes"].is_object()) result["modes"] = json::object{};
      result["modes"].as_object()["currentModeId"] = *mode;
    }
  }
  setup_buffer_.clear();
}

// Sends one setup request and waits for its reply, with buffered updates already folded into a
// successful result. Without a limit the wait is bounded only by what ends await_setup.
asio::awaitable<SetupReply> Session::setup_request(std::string method, json::object params,
                                                   std::optional<std::chrono::milliseconds> limit) {
  bool session_method =
      method == "session/new" || method == "session/load" || method == "session/resume";
  auto expected = string_if_present(params, "sessionId");
  // Updates left from an earlier request must not be folded into this one's reply.
  setup_buffer_.clear();
  auto tag = send_request(method, params);
  if (limit) {
    // Answers the request with the limit's failure unless the agent answers first.
    InReply late{
        tag, std::unexpected(HarnessError::protocol(method + ": the agent did not answer within " +
                                                    seconds_text(*limit) + "s"))};
    // The limit is an ordinary reply with the same tag, so await_setup needs no timer logic of its
    // own.
    tasks_.spawn(session_kit::push_after(&inbox_, *limit, std::move(late)), "acp request limit");
  }
  auto reply = co_await await_setup(tag, method, expected, session_method);
  if (auto* result = std::get_if<json::object>(&reply)) {
    auto sid = string_if_present(*result, "sessionId");
    // A reply to a restore may omit the sessionId; the id that was asked for then selects the
    // updates.
    if (!sid) sid = expected;
    fold(*result, sid);
  }
  co_return reply;
}

// Builds the parameters shared by new and restored sessions; the caller adds the sessionId for a
// restore. mcpServers is present even without a server, as an empty array, and an environment
// entry A=1 becomes {"name": "A", "value": "1"}.
json::object Session::session_params() const {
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

// Runs initialize, opens or restores the session, signs in if needed and applies the settings. An
// error is returned as such, but nullopt covers both success and a wait that was cut short:
// start_up must tell them apart by the flags and by whether session_id_ is set.
asio::awaitable<std::optional<HarnessError>> Session::handshake() {
  auto init = co_await setup_request("initialize", initialize_params(p_.spec.family.kind));
  if (std::holds_alternative<SetupEnded>(init)) co_return std::nullopt;
  if (auto* error = std::get_if<HarnessError>(&init)) co_return *error;
  const auto& facts = std::get<json::object>(init);
  // Capabilities written as booleans count only when they are exactly true; a missing member or
  // another type means unsupported.
  steering_ = member_or_null(object_at(object_at(facts, "_meta"), "steering"), "supported") ==
              json::value(true);
  const auto& capabilities = object_at(facts, "agentCapabilities");
  images_ =
      member_or_null(object_at(capabilities, "promptCapabilities"), "image") == json::value(true);
  bool load = member_or_null(capabilities, "loadSession") == json::value(true);
  const auto& resume_cap = member_or_null(object_at(capabilities, "sessionCapabilities"), "resume");
  // Resume is judged by presence rather than by value: an empty object counts as support, while
  // null doesn't.
  bool resume =
      object_at(capabilities, "sessionCapabilities").contains("resume") && !resume_cap.is_null();
  auto init_commands = parse_available_commands(find_available_commands(facts));
  std::optional<std::string> restore = config_.resume_session;
  if (restore && restore->empty()) restore.reset();
  bool signed_in_once = false;
  // Runs again in two cases, each possible once: after a sign-in, guarded by signed_in_once, and
  // after a lost session, which clears restore.
  for (;;) {
    std::string method = "session/new";
    auto params = session_params();
    if (restore) {
      // With both abilities, Antigravity resumes and the others load. With resume alone the
      // session is resumed; with load alone, or neither, session/load is tried.
      if (load && resume) {
        method =
            p_.spec.family.kind == HarnessKind::Antigravity ? "session/resume" : "session/load";
      } else if (!load && resume) {
        method = "session/resume";
      } else {
        method = "session/load";
      }
      params["sessionId"] = *restore;
    }
    SetupReply reply;
    // Loading may replay a long history, so it gets its own limit through await_setup_within. That
    // path bypasses setup_request, so the buffered updates have to be folded here.
    if (method == "session/load") {
      auto limit = p_.durations.resume_allowance;
      auto tag = send_request(method, params);
      reply = co_await await_setup_within(tag, method, *restore, limit);
      if (auto* result = std::get_if<json::object>(&reply)) {
        auto sid = string_if_present(*result, "sessionId");
        fold(*result, sid ? sid : restore);
      }
    } else {
      reply = co_await setup_request(method, params);
    }
    if (std::holds_alternative<SetupEnded>(reply)) co_return std::nullopt;
    if (auto* error = std::get_if<HarnessError>(&reply)) {
      if (auth_required(*error)) {
        // A spec with a default_auth_method gets no in-chat sign-in: the refusal ends the
        // handshake.
        if (p_.spec.default_auth_method) co_return HarnessError::protocol(not_signed_in());
        auto failure = [&](std::string why) {
          return HarnessError::protocol(p_.spec.family.display_name + " isn't signed in: " + why);
        };
        // Refused again after a successful authenticate: fail instead of looping.
        if (signed_in_once) co_return failure(error->to_string());
        auto method_id = string_if_present(object_at(facts, "_meta"), "defaultAuthMethodId");
        const json::object* entry = nullptr;
        for (const auto& m : array_at(facts, "authMethods")) {
          // The default method must also be among the advertised ones; without a match there is no
          // entry and the sign-in fails with the agent's error.
          if (method_id && string_if_present(object_at(m), "id") == method_id) {
            entry = &object_at(m);
            break;
          }
        }
        if (!entry) co_return failure(error->to_string());
        // A missing type is treated like "agent". For another type the name is made readable for
        // the message, so "env_var" is shown as "env var".
        if (auto type = string_if_present(*entry, "type"); type && *type != "agent") {
          auto words = *type;
          for (auto& c : words) {
            if (c == '_') c = ' ';
          }
          co_return HarnessError::protocol(
              p_.spec.family.display_name + " isn't signed in, and its sign-in (" + words +
              ") can't run inside a chat. Sign in from a terminal, then send the message again.");
        }
        json::object auth{{"methodId", *method_id}};
        auto authed = co_await setup_request("authenticate", std::move(auth));
        if (std::holds_alternative<SetupEnded>(authed)) co_return std::nullopt;
        if (auto* auth_error = std::get_if<HarnessError>(&authed))
          co_return failure(auth_error->to_string());
        signed_in_once = true;
        // Repeats the same session request, with restore unchanged, now that the agent is signed
        // in.
        continue;
      }
      if (restore) {
        if (session_gone(p_.spec.family.kind, *error)) {
          spdlog::debug("acp: {} failed (starting fresh): {}", method, error->to_string());
          co_await emit_error(
              p_.spec.family.display_name + " could not restore session " + *restore +
              "; starting a new session without the previous context: " + error->to_string());
          // With restore cleared, the next pass sends session/new. This happens just for errors
          // that session_gone recognises; other failures end the handshake, so a passing fault
          // doesn't cost the user the old context.
          restore.reset();
          continue;
        }
        co_return HarnessError::protocol(p_.spec.family.display_name +
                                         " could not restore session " + *restore +
                                         "; the next message tries again: " + error->to_string());
      }
      co_return *error;
    }
    setup_ = std::get<json::object>(std::move(reply));
    if (restore) {
      // A restored session keeps the id that was asked for, whatever the reply contains; a new one
      // can't be used without an id from the agent.
      session_id_ = *restore;
    } else {
      auto sid = string_if_present(setup_, "sessionId");
      if (!sid) co_return HarnessError::protocol("session/new returned no sessionId");
      session_id_ = *sid;
    }
    break;
  }
  commands_ = parse_available_commands(find_available_commands(setup_));
  // The session's own command list wins over the one from initialize, which serves as the
  // fallback.
  if (commands_.empty()) commands_ = std::move(init_commands);
  // This comes last because the switching requests carry session_id_ and read the options in
  // setup_.
  auto switching = switch_model(config_, p_.devin_selection);
  auto switched = co_await std::move(switching);
  if (std::holds_alternative<SetupEnded>(switched)) co_return std::nullopt;
  if (auto* error = std::get_if<HarnessError>(&switched)) co_return *error;
  co_return std::nullopt;
}

// Waits for a session/load reply under the replay limit. The caller has already sent the request,
// so the tag ties the timer's failure to it.
asio::awaitable<SetupReply> Session::await_setup_within(std::uint64_t tag, std::string method,
                                                        std::string session,
                                                        std::chrono::milliseconds limit) {
  setup_buffer_.clear();
  replay_deadline_ = Clock::now() + limit;
  // Each wait takes a new generation, which makes timers left over from earlier waits
  // recognisable.
  auto generation = ++replay_generation_;
  tasks_.spawn(replay_timer(limit, generation, tag), "acp replay limit");
  auto reply = co_await await_setup(tag, method, session, true);
  // Clearing the deadline disarms the timer task, which isn't cancelled and will still wake up.
  replay_deadline_.reset();
  co_return reply;
}

asio::awaitable<void> Session::replay_timer(std::chrono::milliseconds limit,
                                            std::uint64_t generation, std::uint64_t tag) {
  asio::steady_timer wait(executor_, limit);
  co_await wait.async_wait(asio::use_awaitable);
  // For example, a timer started as generation 1 does nothing once the counter is at 2, or once
  // its own wait has ended and cleared the deadline.
  if (generation != replay_generation_ || !replay_deadline_) co_return;
  // Answers the waiting setup request with the limit's failure.
  InReply item{tag, std::unexpected(HarnessError::protocol(
                        "session/load: the history replay did not finish within " +
                        seconds_text(limit) + "s"))};
  co_await push(inbox_, std::move(item));
}

// Sends the option values one request at a time and returns the state as the agent left it. A
// rejected value is logged and skipped, so the agent's own setting stays, except for the model on
// strict families.
asio::awaitable<SetupReply> Session::send_option_values(json::object state, OptionValues entries,
                                                        std::optional<std::string> target) {
  for (auto& [id, value] : entries) {
    json::object params{{"sessionId", session_id_}, {"configId", id}};
    // The members of value are merged into the parameters next to configId, so an entry can carry
    // more than a plain "value".
    for (const auto& [k, v] : value) params[k] = v;
    auto request =
        setup_request("session/set_config_option", std::move(params), p_.durations.switch_request);
    auto reply = co_await std::move(request);
    if (std::holds_alternative<SetupEnded>(reply)) co_return SetupEnded{};
    if (auto* error = std::get_if<HarnessError>(&reply)) {
      bool strict = p_.spec.family.kind == HarnessKind::Devin ||
                    p_.spec.family.kind == HarnessKind::Antigravity;
      // For these families a refused model is an error, since going on would run a model the user
      // didn't choose. It applies only if a model was requested and the option is the model's.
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
      // The reply's list replaces the old one whole, because setting one option can change others.
      // Without a list, only this option's currentValue is updated locally.
      state["configOptions"] = result.at("configOptions");
    } else if (value.contains("value") && state["configOptions"].is_array()) {
      for (auto& entry : state["configOptions"].as_array()) {
        if (entry.is_object() && string_if_present(entry.as_object(), "id") == id)
          entry.as_object()["currentValue"] = value.at("value");
      }
    }
  }
  co_return state;
}

// Devin with a chosen model has its own switching path; everything else, including Devin without a
// model, goes through apply_settings.
asio::awaitable<SetupReply> Session::switch_model(
    RunConfig config, std::optional<devin_models::DevinSelection> selection) {
  if (p_.spec.family.kind == HarnessKind::Devin && config.model && !config.model->empty()) {
    auto devin = devin_switch_model(std::move(config), std::move(selection));
    co_return co_await std::move(devin);
  }
  auto applying = apply_settings(setup_, std::move(config));
  co_return co_await std::move(applying);
}

// Brings the session to the run's model, reasoning and options, working on a copy of the state.
// setup_ is replaced only after the sending succeeded; an error or early end leaves it as it was.
asio::awaitable<SetupReply> Session::apply_settings(json::object state, RunConfig config) {
  std::optional<std::string> target = config.model;
  if (target && target->empty()) target.reset();
  // A folded catalog model is one of the session's per-level choices.
  if (target && p_.spec.folds_reasoning_variants)
    target = variant_target(state, *target, config.reasoning);
  // Checked before anything is sent, so an unadvertised model fails with the session's settings
  // untouched.
  if (target && p_.spec.family.kind == HarnessKind::Antigravity) {
    if (auto missing = unadvertised_model(state, *target, config.model_options))
      co_return HarnessError::protocol(std::move(*missing));
  }
  // A select option of category "model" makes session/set_model unnecessary: the model then goes
  // with the config options further down.
  bool has_model_select = false;
  for (const auto& entry : array_at(state, "configOptions")) {
    const auto& o = object_at(entry);
    if (string_if_present(o, "type") == "select" && string_if_present(o, "category") == "model")
      has_model_select = true;
  }
  if (target && !has_model_select && state.contains("models")) {
    auto& models = state["models"];
    std::vector<std::string> ids;
    for (const auto& m : array_at(object_at(models), "availableModels")) {
      if (auto id = string_if_present(object_at(m), "modelId")) ids.push_back(*id);
    }
    // An agent that lists no model ids can't be checked against, so no switch is attempted.
    if (!ids.empty()) {
      if (std::find(ids.begin(), ids.end(), *target) == ids.end()) {
        std::string joined;
        for (const auto& id : ids) joined += (joined.empty() ? "" : ", ") + id;
        co_return HarnessError::protocol("agent does not advertise requested model " + *target +
                                         "; available models: " + joined);
      }
      // If the target is "b" and currentModelId is already "b", no request is sent.
      if (string_if_present(object_at(models), "currentModelId") != *target) {
        json::object params{{"sessionId", session_id_}, {"modelId", *target}};
        auto request =
            setup_request("session/set_model", std::move(params), p_.durations.switch_request);
        auto reply = co_await std::move(request);
        if (std::holds_alternative<SetupEnded>(reply)) co_return SetupEnded{};
        if (auto* error = std::get_if<HarnessError>(&reply)) {
          co_return HarnessError::protocol("agent rejected model switch to " + *target + ": " +
                                           error->to_string());
        }
        // models refers into state, so the new id is part of what is passed on below.
        if (models.is_object()) models.as_object()["currentModelId"] = *target;
      }
    }
  }
  std::vector<std::string> candidates;
  // Without a reasoning level the candidates stay empty.
  if (config.reasoning) candidates = p_.spec.reasoning_option_words(*config.reasoning);
  auto entries = map_config_options(state, target, candidates, config.model_options, auto_approve_);
  SetupReply sent;
  if (p_.spec.family.kind == HarnessKind::Devin) {
    auto sending = devin_send_options(std::move(state), std::move(entries), target,
                                      std::move(candidates), std::move(config.model_options));
    sent = co_await std::move(sending);
  } else {
    auto sending = send_option_values(std::move(state), std::move(entries), target);
    sent = co_await std::move(sending);
  }
  if (!std::holds_alternative<json::object>(sent)) co_return sent;
  setup_ = std::get<json::object>(std::move(sent));
  co_return setup_;
}

// Takes the session from process start to its first prompt. False means the loop shouldn't go on:
// a failed or stopped setup has already emitted its Done by then, while an emit that returns false
// ends it directly.
asio::awaitable<bool> Session::start_up() {
  auto limit = p_.durations.handshake_limit;
  bool restoring = config_.resume_session && !config_.resume_session->empty();
  // The timer covers the whole handshake, replay included: 30 s plus an allowance of 60 s gives 90
  // s, and the timeout message names that sum.
  if (restoring) limit += p_.durations.resume_allowance;
  arm(TimerKind::Handshake, limit);
  auto failure = co_await handshake();
  disarm(TimerKind::Handshake);
  // Tested before the failure, so a stop requested by the user is reported as interrupted even if
  // the handshake also returned an error.
  if (stop_seen_) {
    stopping_ = true;
    co_await emit_done(DoneStatus::Interrupted, std::nullopt);
    co_return false;
  }
  // A cut-short handshake returns no error, so the flags are turned into one here. An explicit
  // error takes precedence, then the sign-in, then the deadline; a missing session id is what
  // remains when the agent left.
  if (!failure && signed_out_) failure = HarnessError::protocol(not_signed_in());
  if (!failure && deadline_passed_) {
    failure = HarnessError::protocol(
        p_.spec.family.display_name + " did not complete the ACP handshake within " +
        seconds_text(limit) +
        "s (the agent may be waiting for a login \u2014 try running it once in a terminal)");
  }
  if (!failure && session_id_.empty()) {
    failure =
        HarnessError::protocol(p_.spec.family.display_name + " exited during the ACP handshake");
  }
  if (failure) {
    auto text = failure->to_string();
    // Gives the process a moment to exit, so that the message can describe its exit status. The
    // output is drained first, or the tail could miss the last lines; if it is still running, the
    // stderr tail is used when there is one.
    auto exiting = p_.agent.child.child().wait_for(kDrain);
    auto status = co_await std::move(exiting);
    if (status) {
      co_await wait_output_drained(*p_.agent.drained);
      text += "; " + describe_unexpected_exit(p_.spec.family.display_name, status, *p_.agent.tail);
    } else if (auto tail = stderr_tail(*p_.agent.tail)) {
      text += "; stderr: " + *tail;
    }
    spdlog::error("acp: agent setup failed: {}", text);
    // Cleared before Done goes out, as the error may have come after a session id was stored.
    session_id_.clear();
    co_await emit_done(DoneStatus::Errored, std::move(text));
    co_return false;
  }
  event::SessionStarted started{
      p_.spec.family.kind, config_.model.value_or(""), {}, config_.cwd, session_id_, assistant_id_};
  AgentEvent announced{std::move(started)};
  if (!co_await emit(std::move(announced))) co_return false;
  if (!commands_.empty()) {
    AgentEvent commands{event::AvailableCommands{commands_}};
    if (!co_await emit(std::move(commands))) co_return false;
  }
  auto first = co_await build_prompt(config_.prompt, config_.image_paths);
  // From here on keep_during_setup treats inputs as a run's: interrupts stop a switch and other
  // inputs are deferred to later_.
  running_ = true;
  co_await send_prompt(std::move(first), true);
  // Moved to a local first, so the loop doesn't depend on what handle does to early_. The first
  // prompt is already sent, which puts these inputs behind it in order.
  auto early = std::move(early_);
  early_.clear();
  for (auto& input : early) {
    // An early input may end the session; the rest are then left unhandled and false is returned.
    if (end_) break;
    co_await handle(input);
  }
  co_return !end_;
}

}  // namespace rovedizi::harness::acp::session_loop

// Devin's part of the model switch: a picked model's options may be announced only after the
// session is up.

#include "harness/acp/session_loop.h"

#include <boost/asio.hpp>

#include "harness/acp/catalog.h"

namespace rovedizi::harness::acp::session_loop {

// Moves a session to a picked model in steps: find an id the session offers, wait for an
// announcement if there is none, then apply the settings. The same lookup decides whether to wait,
// ends the wait and names the final id; it prefers the picked id and then takes the candidates in
// their order. The session state is handed from step to step, so each step works on the options
// the agent last reported.
std::optional<std::string> Session::devin_advertised(const json::object& state,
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

// Returns the state at once when an id is already offered. Otherwise it reads the inbox until a
// fitting update, the peer's close, the timer or an input that ends setup.
asio::awaitable<SetupReply> Session::await_devin_model(json::object state, std::string model,
                                                       std::vector<std::string> candidates) {
  if (devin_advertised(state, model, candidates)) co_return state;
  arm(TimerKind::ModelWait, p_.durations.devin_model_wait);
  for (;;) {
    auto received = co_await inbox_.next();
    if (!received) co_return SetupEnded{};
    Input input = std::move(*received);
    if (auto* peer = std::get_if<InPeer>(&input)) {
      auto& message = peer->message;
      if (message.kind == jsonrpc::PeerMessage::Kind::Closed) {
        peer_closed_ = true;
        disarm(TimerKind::ModelWait);
        // During a run the close is also queued in later_, besides being answered here as an
        // error.
        if (running_) later_.push_back(std::move(input));
        co_return HarnessError::protocol("Devin exited while refreshing models");
      }
      if (message.kind == jsonrpc::PeerMessage::Kind::Request) {
        // Requests are answered within the loop, and the timer keeps running from its first start.
        answer_setup_request(message, session_id_);
        continue;
      }
      const auto& params = object_at(message.params);
      const auto& update = object_at(params, "update");
      // Only an update of this session that carries an options array counts; the array check also
      // makes the at() below sure to find its key.
      if (message.method != "session/update" ||
          string_if_present(params, "sessionId") != session_id_ ||
          string_if_present(update, "sessionUpdate") != "config_option_update" ||
          !member_or_null(update, "configOptions").is_array())
        continue;
      // The new list replaces the old one whole, while the other members of the state stay.
      state["configOptions"] = update.at("configOptions");
      if (devin_advertised(state, model, candidates)) {
        disarm(TimerKind::ModelWait);
        co_return state;
      }
      continue;
    }
    if (auto* timer = std::get_if<InTimer>(&input); timer && timer->kind == TimerKind::ModelWait) {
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

// config.model must be set, as it is dereferenced without a check.
asio::awaitable<SetupReply> Session::devin_switch_model(
    RunConfig config, std::optional<devin_models::DevinSelection> selection) {
  std::vector<std::string> candidates;
  if (selection) candidates = selection->candidates;
  auto waiting = await_devin_model(setup_, *config.model, candidates);
  auto waited = co_await std::move(waiting);
  if (!std::holds_alternative<json::object>(waited)) co_return waited;
  auto state = std::get<json::object>(std::move(waited));
  // The wait yields a state only once an id matched, so this finds one: picked op-low with
  // candidates op-low and op-high, in a session offering other and op-high, becomes op-high.
  config.model = devin_advertised(state, *config.model, candidates);
  // The selection's level and speed only fill gaps; values already in the config win.
  if (selection && !config.reasoning && selection->level) config.reasoning = selection->level;
  if (selection && selection->fast && !config.model_options.contains("speed"))
    config.model_options["speed"] = "fast";
  auto applying = apply_settings(std::move(state), std::move(config));
  co_return co_await std::move(applying);
}

asio::awaitable<SetupReply> Session::devin_send_options(json::object state, OptionValues entries,
                                                        std::optional<std::string> target,
                                                        std::vector<std::string> candidates,
                                                        json::object options) {
  OptionValues model_entries;
  for (const auto& entry : entries) {
    if (is_model_option(state, entry.first)) model_entries.push_back(entry);
  }
  // With no model entry nothing can change the offered options midway, so all entries go in one
  // pass.
  if (model_entries.empty()) {
    auto sending = send_option_values(std::move(state), std::move(entries), target);
    co_return co_await std::move(sending);
  }
  auto sending = send_option_values(std::move(state), std::move(model_entries), target);
  auto sent = co_await std::move(sending);
  if (!std::holds_alternative<json::object>(sent)) co_return sent;
  state = std::get<json::object>(std::move(sent));
  // The remaining options are mapped anew from the agent's answer, not taken from entries: an
  // effort offered only after model=op-high is set is still sent.
  auto rest = map_config_options(state, target, candidates, options, auto_approve_);
  // The new mapping can name the model again; dropping it keeps it from being sent twice.
  std::erase_if(rest, [&](const auto& entry) { return is_model_option(state, entry.first); });
  auto again = send_option_values(std::move(state), std::move(rest), target);
  co_return co_await std::move(again);
}

}  // namespace rovedizi::harness::acp::session_loop

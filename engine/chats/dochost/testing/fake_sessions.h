#pragma once

// A sessions engine for the document host's tests: keeps a status and an optional live session
// per chat, records every call, and answers as the test sets it up.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/chats/dochost/sessions_port.h"

namespace rovedizi::dochost::testing {

class FakeSessions : public SessionsPort {
 public:
  // Set up by the test.
  std::map<std::string, SessionStatus, std::less<>> status;
  std::map<std::string, LiveSession, std::less<>> live;
  std::optional<engine::EngineError> fail_start;  // the next start_turn fails with this error
  DeliverOutcome deliver_outcome = DeliverOutcome::NoLiveSession;
  std::optional<RunConfig> last_config = RunConfig{};
  bool start_sets_working = false;
  bool journaled = true;  // what journaled_since answers for every chat
  // Chats with a start of their turn under way (they read as working); with
  // `refuse_as_starting`, the next start_turn finds one under way for its chat and is refused.
  std::set<std::string, std::less<>> starting;
  bool refuse_as_starting = false;
  // Runs as a turn is interrupted, before it settles (what the turn writes as it ends).
  std::function<void(std::string_view chat_id)> on_interrupt;
  // Runs as a turn starts.
  std::function<void(const TurnRequest& request)> on_start;

  // Recorded.
  std::vector<TurnRequest> turns;
  std::vector<std::string> delivered;
  std::vector<std::string> events;  // "InputResolved:<request id>" as the session emits them
  int empty_answers = 0;            // input requests answered with no answers
  int dropped_inputs = 0;           // input requests dropped by a stop
  int interrupts = 0;
  int stops_recorded = 0;
  int live_stops = 0;
  int marks = 0;  // turn starts marked

  bool journaled_since(std::string_view, std::int64_t) override { return journaled; }
  bool turn_starting(std::string_view chat_id) override { return starting.contains(chat_id); }
  std::optional<SessionStatus> session_status(std::string_view chat_id) override {
    if (starting.contains(chat_id)) return SessionStatus::Working;
    auto it = status.find(chat_id);
    if (it == status.end()) return std::nullopt;
    return it->second;
  }
  // A marker write waits on the disk: its caller is suspended here, as with the real engine.
  boost::asio::awaitable<void> mark_turn_start(std::string, std::string) override {
    ++marks;
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
  std::optional<LiveSession> live_session(std::string_view chat_id) override {
    auto it = live.find(chat_id);
    if (it == live.end()) return std::nullopt;
    return it->second;
  }
  boost::asio::awaitable<std::expected<DeliverOutcome, engine::EngineError>> deliver_message(
      std::string chat_id, std::string prompt, std::optional<std::string>, std::int64_t) override {
    delivered.push_back(chat_id + ":" + prompt);
    co_return deliver_outcome;
  }
  boost::asio::awaitable<std::expected<void, engine::EngineError>> start_turn(
      TurnRequest request) override {
    if (std::exchange(refuse_as_starting, false)) {
      starting.insert(request.chat_id);
      co_return std::unexpected(engine::EngineError::busy("another start of the chat"));
    }
    if (fail_start) {
      engine::EngineError error = *std::exchange(fail_start, std::nullopt);
      co_return std::unexpected(std::move(error));
    }
    if (start_sets_working) status[request.chat_id] = SessionStatus::Working;
    if (on_start) on_start(request);
    turns.push_back(std::move(request));
    co_return std::expected<void, engine::EngineError>{};
  }
  std::optional<RunConfig> last_run_config(std::string_view) override { return last_config; }
  std::optional<RunConfig> chat_run_config(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  bool needs_restart(std::string_view, const RunConfig&) override { return false; }
  void record_stop(std::string_view) override { ++stops_recorded; }
  void interrupt_run(std::string_view chat_id) override {
    ++interrupts;
    if (on_interrupt) on_interrupt(chat_id);
    auto it = live.find(chat_id);
    if (it != live.end()) {
      dropped_inputs += static_cast<int>(it->second.pending_input_requests.size());
      live.erase(it);
    }
    status[std::string(chat_id)] = SessionStatus::Idle;
  }
  boost::asio::awaitable<bool> stop_live_session(std::string chat_id) override {
    ++live_stops;
    const bool stopped = live.erase(chat_id) > 0;
    status[chat_id] = SessionStatus::Idle;
    co_return stopped;
  }
  boost::asio::awaitable<std::expected<bool, engine::EngineError>> stop_chat_run(
      std::string chat_id) override {
    record_stop(chat_id);
    co_return co_await stop_live_session(chat_id);
  }
  bool answer_input(std::string_view chat_id, std::string_view request_id,
                    const std::vector<chat_doc::UserInputAnswer>& answers) override {
    auto it = live.find(chat_id);
    if (it == live.end()) return false;
    auto& pending = it->second.pending_input_requests;
    auto req = std::find(pending.begin(), pending.end(), request_id);
    if (req == pending.end()) return false;
    if (answers.empty()) ++empty_answers;
    pending.erase(req);
    events.push_back("InputResolved:" + std::string(request_id));
    status[std::string(chat_id)] = SessionStatus::Working;
    return true;
  }
  void add_stopped_messages(std::string_view, std::vector<std::string> ids) override {
    stopped_messages.insert(stopped_messages.end(), ids.begin(), ids.end());
  }
  LimitResumeCancel cancel_limit_resume(std::string_view) override {
    return LimitResumeCancel::Nothing;
  }
  bool limit_resume_holds(std::string_view) override { return false; }
  bool agent_update_pending(std::string_view) override { return false; }

  std::vector<std::string> stopped_messages;
};

}  // namespace rovedizi::dochost::testing

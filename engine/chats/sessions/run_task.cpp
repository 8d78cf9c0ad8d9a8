#include "engine/chats/sessions/run_task.h"

#include <algorithm>
#include <chrono>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/chats/sessions/run.h"
#include "util/decimal.h"
#include "util/uuid.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

RunTimings read_timings(const util::EnvLookup& env, const std::string& chat_id,
                        bool reports_turn_end) {
  RunTimings t;
  // Ten years at most, so that deadlines (and eight idle times) stay within the clock.
  constexpr std::uint64_t kLongest = 10ULL * 365 * 24 * 3600 * 1000;
  auto ms = [&](const char* name) -> std::optional<std::uint64_t> {
    auto text = env(name);
    if (!text) return std::nullopt;
    auto value = util::parse_unsigned_decimal(*text);
    if (value) *value = std::min(*value, kLongest);
    return value;
  };
  if (chat_id.starts_with("voice-orchestrator-")) t.idle = std::chrono::milliseconds(300'000);
  if (auto v = ms("ROVEDIZI_SESSION_IDLE_MS")) t.idle = std::chrono::milliseconds(*v);
  if (!reports_turn_end) t.quiesce = std::chrono::milliseconds(120'000);
  if (auto v = ms("ROVEDIZI_TURN_QUIESCE_MS")) {
    if (*v == 0)
      t.quiesce.reset();
    else
      t.quiesce = std::chrono::milliseconds(*v);
  }
  if (auto v = ms("ROVEDIZI_SELF_TURN_QUIESCE_MS")) {
    if (*v == 0)
      t.self_quiesce.reset();
    else
      t.self_quiesce = std::chrono::milliseconds(*v);
  }
  return t;
}

std::chrono::milliseconds Run::idle_time() const {
  return sinks_.empty() ? timings_.idle : 8 * timings_.idle;
}

Clock::time_point Run::idle_deadline() const {
  Clock::time_point from = *parked_since_;
  if (last_subagent_event_) from = std::max(from, *last_subagent_event_);
  Clock::time_point deadline = from + idle_time();
  if (idle_deferral_) deadline = std::max(deadline, *idle_deferral_);
  return deadline;
}

std::chrono::milliseconds Run::quiet_time() const {
  std::chrono::milliseconds quiet = *timings_.quiesce;
  if (self_continued_ && timings_.self_quiesce) quiet = std::min(quiet, *timings_.self_quiesce);
  return quiet;
}

asio::awaitable<void> Run::run() {
  if (!co_await start()) co_return;
  timings_ = read_timings(engine_.options().env, chat_id_, turn_end_);
  next_heartbeat_ = Clock::now() + timings_.heartbeat;
  while (!ended_) {
    const auto now = Clock::now();
    // Decided on the same `now` as the sync below, so no sync slips in before the journal.
    if (journal_behind_ && !streaming_on(now)) {
      auto catching_up = catch_up_journal();
      co_await std::move(catching_up);
    }
    if (stop_rx_.borrow() && !stop_requested_) {
      stop_requested_ = true;
      stop_deadline_ = now + timings_.stop_grace;
    }
    // A session that parks between turns winds an interrupted turn down itself and keeps going;
    // the document host tears down one that never settles. Any other session ends as on a stop.
    if (*live_->interrupt_requested && !interrupt_seen_) {
      interrupt_seen_ = true;
      if (!parks_) {
        stop_requested_ = true;
        stop_deadline_ = now + timings_.stop_grace;
      }
    }
    if (stop_deadline_ && now >= *stop_deadline_ && !parked_since_) {
      stop_deadline_.reset();
      auto folding = fold(made_up_done(DoneStatus::Interrupted));
      co_await std::move(folding);
      continue;
    }
    if (stop_requested_ && parked_since_) {
      end_sequence(std::nullopt, TurnOutcome::None, SessionStatus::Idle);
      break;
    }
    if (now >= next_heartbeat_) {
      engine_.touch_status(chat_id_);
      next_heartbeat_ = now + timings_.heartbeat;
    }
    if (parked_since_ && reap_now(now)) {
      if (current()) signal_stop(*live_);
      end_sequence(std::nullopt, TurnOutcome::None, SessionStatus::Idle);
      break;
    }
    if ((segment_.dirty || std::any_of(sinks_.begin(), sinks_.end(),
                                       [](const auto& s) { return s.second.segment.dirty; })) &&
        now >= sync_deadline_) {
      sync_now();
    }
    auto& injected = live_->wake->injected;
    if (!injected.empty() && (inbox_->taken_through(injected.front().after) ||
                              (inbox_->items.empty() && inbox_->ended))) {
      AgentEvent e = std::move(injected.front().event);
      injected.pop_front();
      if (fold_if_streamed(e, now)) continue;
      auto folding = fold(std::move(e));
      co_await std::move(folding);
      continue;
    }
    if (!inbox_->items.empty()) {
      AgentEvent e = inbox_->take();
      if (fold_if_streamed(e, now)) continue;
      auto folding = fold(std::move(e));
      co_await std::move(folding);
      continue;
    }
    if (inbox_->ended) {
      if (stop_requested_ || interrupt_seen_) {
        auto folding = fold(made_up_done(DoneStatus::Interrupted));
        co_await std::move(folding);
      } else if (parked_since_) {
        end_sequence(std::nullopt, TurnOutcome::None, SessionStatus::Idle);
      } else {
        auto folding = fold(made_up_done(DoneStatus::Errored, "harness stream ended without Done"));
        co_await std::move(folding);
      }
      continue;
    }
    if (timings_.quiesce && !parked_since_ && !stop_requested_ && steering_ &&
        (self_continued_ || !continuation_end_) && segment_finished() && !segment_.empty() &&
        now >= last_output_ + quiet_time()) {
      spdlog::warn(
          "turn quiesced: stream silent after completed output with no turn-end; parking "
          "(suspected "
          "missing harness Done) chat={} quiet_ms={}",
          chat_id_, timings_.quiesce->count());
      // As at a turn's end: a turn already handed to the session, or one on its way to the
      // chat, follows this reply, which is then not the chat's last completed turn.
      std::optional<std::string> last_completed;
      if ((!current() || live_->pending->turns.empty()) && !has_queued_work())
        last_completed = segment_.id;
      auto finished = finish_segment(doc_, segment_, engine_.device_id(), EntryOutcome::Complete);
      if (!finished) {
        spdlog::warn("quiesce segment finish failed chat={} error={}", chat_id_,
                     finished.error().message());
      }
      engine_.note_last_message(chat_id_, segment_text(segment_.parts));
      segment_.restart(util::new_uuid(), now_ms());
      parked_since_ = Clock::now();
      idle_deferral_.reset();
      *live_->turn_running = false;
      status(SessionStatus::Idle, false, last_completed, TurnOutcome::Completed);
      poke_host();
      continue;
    }
    // Wait for the next thing to do, or the next moment one falls due. A moment already past
    // was seen by this pass, which did what it allowed (a quiet time whose other conditions
    // fail, a stop deadline while parked): waking for it would only run the loop again at once,
    // and again, until an event changed something.
    Clock::time_point deadline = next_heartbeat_;
    auto wake_at = [&](Clock::time_point at) {
      if (at > now) deadline = std::min(deadline, at);
    };
    if (stop_deadline_) wake_at(*stop_deadline_);
    if (segment_.dirty || !sinks_.empty()) wake_at(sync_deadline_);
    if (parked_since_) wake_at(idle_deadline());
    // An agent update waiting for the subagents to go quiet.
    if (parked_since_ && !sinks_.empty() && last_subagent_event_)
      wake_at(*last_subagent_event_ + idle_time());
    if (timings_.quiesce && !parked_since_) wake_at(last_output_ + quiet_time());
    auto sleeping = sleep_until(deadline);
    co_await std::move(sleeping);
  }
  live_->wake->closed = true;
  drop_waiters(*live_->waiters);
  if (pump_) engine_.tasks_.cancel_task(pump_);
  // Last, so that a cancellation meeting this wait skips none of the above.
  auto catching_up = catch_up_journal();
  co_await std::move(catching_up);
}

asio::awaitable<void> Run::sleep_until(Clock::time_point deadline) {
  timer_.expires_at(std::max(deadline, Clock::now()));
  auto waking = live_->wake->notifier.wait();
  auto timing = timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  // A parked session learns at once that an update of its agent has begun: it may end now.
  const auto& harnesses = engine_.options().harnesses;
  if (!parked_since_ || !harnesses || engine_.update_pending(kind_)) {
    co_await (std::move(waking) || std::move(timing));
    co_return;
  }
  auto marking = harnesses->run_gate()->wait_for_update_mark(kind_);
  co_await (std::move(waking) || std::move(timing) || std::move(marking));
}

bool Run::reap_now(Clock::time_point now) {
  const bool background = live_->background_work->load() != 0;
  // An agent update waits for subagents that are still reporting.
  const bool subagents_quiet =
      sinks_.empty() || !last_subagent_event_ || now >= *last_subagent_event_ + idle_time();
  if (engine_.update_pending(kind_) && !background && subagents_quiet) return true;
  if (now < idle_deadline()) return false;
  if (background) {
    spdlog::info("idle reaper deferred: the agent reports background work chat={}", chat_id_);
    idle_deferral_ = now + timings_.idle;
    idle_grace_ = true;
    return false;
  }
  // Background work that just ended gets one more idle time before the session goes.
  if (idle_grace_) {
    idle_grace_ = false;
    idle_deferral_ = now + timings_.idle;
    return false;
  }
  spdlog::info("reaping idle persistent session chat={} live_subagents={}", chat_id_,
               sinks_.size());
  return true;
}

asio::awaitable<void> run_task(SessionsEngine& engine, RunStart start) {
  Run run(engine, std::move(start));
  co_await run.run();
}

}  // namespace rovedizi::sessions

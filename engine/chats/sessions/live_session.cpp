/*
 * Carries turns and questions between a live session's owner, its run task and its adapter.
 * Commands go through a bounded queue with two notifiers, one for the receiver and one for senders
 * waiting for room. A question is stored as a waiter under a fresh id and announced through the
 * wake-up, then its asker sleeps until the waiter is completed. Stopping a session ends all of
 * these waits.
 */
#include "engine/chats/sessions/live_session.h"

#include <algorithm>

#include "util/uuid.h"

namespace rovedizi::sessions {

boost::asio::awaitable<std::optional<harness::TurnCommand>> CommandChannel::next() {
  for (;;) {
    // The queue is checked before the closed flag, so commands queued before close() are still
    // delivered: with two left, next() returns both and then nullopt.
    if (!queue_.empty()) {
      harness::TurnCommand command = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_all();
      co_return command;
    }
    if (closed_) co_return std::nullopt;
    co_await notifier_.wait();
  }
}

// Rechecks after each wake, since another woken sender may have filled the freed place first.
boost::asio::awaitable<bool> CommandChannel::wait_for_room() {
  while (!closed_ && full()) co_await room_.wait();
  co_return !closed_;
}

bool CommandChannel::try_send(harness::TurnCommand command) {
  if (closed_ || full()) return false;
  queue_.push_back(std::move(command));
  notifier_.notify_all();
  return true;
}

void CommandChannel::close() {
  closed_ = true;
  notifier_.notify_all();
  room_.notify_all();
}

bool PendingTurns::push(PendingTurn turn) {
  if (stopped) return false;
  turns.push_back(std::move(turn));
  return true;
}

std::vector<PendingTurn> PendingTurns::close_and_take() {
  stopped = true;
  return std::exchange(turns, {});
}

bool PendingTurns::retract(const std::string& message_id) {
  auto it = std::find_if(turns.begin(), turns.end(),
                         [&](const PendingTurn& t) { return t.message_id == message_id; });
  if (it == turns.end()) return false;
  turns.erase(it);
  return true;
}

void InputWaiter::complete(std::optional<std::vector<harness::UserInputAnswer>> answers) {
  // Copies of a waiter share these slots, so the first completion wins and a later one changes
  // nothing.
  if (*done) return;
  *answer = std::move(answers);
  *done = true;
  notifier->notify_all();
}

void drop_waiters(InputWaiters& waiters) {
  InputWaiters taken = std::exchange(waiters, {});
  for (auto& [id, waiter] : taken) waiter.complete(std::nullopt);
}

namespace {

// Withdraws the question when the asker stops waiting before it was answered or dropped.
struct AskGuard {
  std::shared_ptr<InputWaiters> waiters;
  std::shared_ptr<RunWake> wake;
  std::string request_id;
  std::shared_ptr<bool> done;
  ~AskGuard() {
    // Already set after an answer or a drop; still false when the waiting coroutine is destroyed
    // early, for example by cancellation.
    if (*done) return;
    *done = true;
    waiters->erase(request_id);
    wake->push(harness::AgentEvent{harness::event::InputResolved{request_id}});
  }
};

}  // namespace

boost::asio::awaitable<std::optional<std::vector<harness::UserInputAnswer>>> EngineInputBridge::ask(
    std::vector<harness::UserInputQuestion> questions) {
  return put(std::move(questions), false);
}

boost::asio::awaitable<std::optional<std::vector<harness::UserInputAnswer>>>
EngineInputBridge::ask_approval(std::vector<harness::UserInputQuestion> questions) {
  return put(std::move(questions), true);
}

boost::asio::awaitable<std::optional<std::vector<harness::UserInputAnswer>>> EngineInputBridge::put(
    std::vector<harness::UserInputQuestion> questions, bool approval) {
  InputWaiter waiter{std::make_shared<std::optional<std::vector<harness::UserInputAnswer>>>(),
                     std::make_shared<bool>(false), std::make_shared<util::Notifier>(executor_),
                     approval};
  const std::string request_id = util::new_uuid();
  if (wake_->closed) co_return std::nullopt;
  (*waiters_)[request_id] = waiter;
  wake_->push(
      harness::AgentEvent{harness::event::InputRequested{request_id, std::move(questions)}});
  // No await separates the announcement from this guard, so a withdrawal always follows its
  // request.
  AskGuard guard{waiters_, wake_, request_id, waiter.done};
  while (!*waiter.done) co_await waiter.notifier->wait();
  co_return std::move(*waiter.answer);
}

void signal_stop(LiveSession& session) {
  // Refuses new turns but leaves those already queued for close_and_take().
  session.pending->stopped = true;
  session.stop.sender.send(true);
  drop_waiters(*session.waiters);
  session.commands->close();
  session.wake->notifier.notify_all();
}

}  // namespace rovedizi::sessions

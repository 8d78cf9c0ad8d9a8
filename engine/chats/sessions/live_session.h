#pragma once

// One chat's live agent session and the pieces it shares with its run task and its adapter:
// the turn-command channel, the input waiters behind the input bridge, the pending turns, the
// stop and interrupt watches and the run task's wake-up.
//
// Engine-thread use only: the sessions engine, the run task and the adapter's session task all
// run on the engine's one executor, so a section without an await is already exclusive. The
// map "locks" of the sessions engine are such sections.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "harness/harness.h"
#include "harness/run_context.h"
#include "util/notifier.h"
#include "util/watch.h"

namespace rovedizi::harness::voice_link {
struct VoiceLink;  // harness/voice_link/voice_link.h
}

namespace rovedizi::sessions {

// The run task's wake-up: anything that gives it work (a stream item, an injected event, a
// stop, an interrupt, an activity touch) notifies it.
struct RunWake {
  explicit RunWake(boost::asio::any_io_executor executor) : notifier(std::move(executor)) {}

  // An event of the input bridge, and how many of the adapter's events were queued before it.
  struct Injected {
    std::uint64_t after = 0;
    harness::AgentEvent event;
  };

  util::Notifier notifier;
  // Events of the input bridge, each folded after the adapter's events queued before it: an
  // adapter that reads a turn's start and its question in one batch asks while the start is
  // still on its way through the stream, and the question belongs to the turn.
  std::deque<Injected> injected;
  bool closed = false;  // the run task has ended: injected events are dropped

  void push(harness::AgentEvent event) {
    if (closed) return;
    injected.push_back(Injected{stream_ ? stream_->count() : 0, std::move(event)});
    notifier.notify_all();
  }
  // The adapter's stream has started: what was injected while it started comes after the
  // events it queued meanwhile.
  void attach(harness::SentEvents stream) {
    for (auto& e : injected) e.after = stream.count();
    stream_.emplace(std::move(stream));
  }

 private:
  std::optional<harness::SentEvents> stream_;
};

// A live session's bounded channel of turn commands; the adapter receives from it.
class CommandChannel : public harness::TurnCommandSource {
 public:
  static constexpr std::size_t kCapacity = 32;
  explicit CommandChannel(boost::asio::any_io_executor executor)
      : notifier_(executor), room_(executor) {}

  boost::asio::awaitable<std::optional<harness::TurnCommand>> next() override;
  // Waits while the channel is full; false once it is closed. A sender that calls try_send
  // with no wait in between finds the room still there (one thread sends and receives).
  boost::asio::awaitable<bool> wait_for_room();
  // Queues a command unless the channel is closed or full; whether it was queued.
  bool try_send(harness::TurnCommand command);
  bool full() const { return queue_.size() >= kCapacity; }
  bool closed() const { return closed_; }
  void close();

 private:
  util::Notifier notifier_;
  util::Notifier room_;  // a command taken out, or the channel closed
  std::deque<harness::TurnCommand> queue_;
  bool closed_ = false;
};

// A turn handed to a live session and not yet taken by its run task.
struct PendingTurn {
  std::string text;
  std::string message_id;
  std::optional<harness::RunConfig> config;
  bool prepared_prompt = false;
  bool handover_flag = false;
  // The chat's stop count when the turn was handed over: a later stop is the user's stop of it.
  std::uint64_t stops_at_handover = 0;
};

// The pending turns with the stop flag that closes them: a turn is queued before a stop or not
// at all, and the end of a run sets the flag before it takes the turns.
struct PendingTurns {
  std::vector<PendingTurn> turns;
  bool stopped = false;
  // Appends unless stopped; whether it was appended.
  bool push(PendingTurn turn);
  // Sets the flag and takes every turn.
  std::vector<PendingTurn> close_and_take();
  // Removes the turn with this message id; whether one was there.
  bool retract(const std::string& message_id);
};

// The questions the agent asked that the user has not answered: request id to reply slot.
struct InputWaiter {
  std::shared_ptr<std::optional<std::vector<harness::UserInputAnswer>>> answer;
  std::shared_ptr<bool> done;  // answered or dropped
  std::shared_ptr<util::Notifier> notifier;
  bool approval = false;  // asks for an approval, which only the user answers
  void complete(std::optional<std::vector<harness::UserInputAnswer>> answers);
};
using InputWaiters = std::map<std::string, InputWaiter, std::less<>>;

// Drops every waiter: the askers get nothing (an adapter denies what was not answered).
void drop_waiters(InputWaiters& waiters);

// The engine's input bridge of one live session.
class EngineInputBridge : public harness::InputBridge {
 public:
  EngineInputBridge(boost::asio::any_io_executor executor, std::shared_ptr<InputWaiters> waiters,
                    std::shared_ptr<RunWake> wake)
      : executor_(std::move(executor)), waiters_(std::move(waiters)), wake_(std::move(wake)) {}
  boost::asio::awaitable<std::optional<std::vector<harness::UserInputAnswer>>> ask(
      std::vector<harness::UserInputQuestion> questions) override;
  boost::asio::awaitable<std::optional<std::vector<harness::UserInputAnswer>>> ask_approval(
      std::vector<harness::UserInputQuestion> questions) override;

 private:
  boost::asio::awaitable<std::optional<std::vector<harness::UserInputAnswer>>> put(
      std::vector<harness::UserInputQuestion> questions, bool approval);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<InputWaiters> waiters_;
  std::shared_ptr<RunWake> wake_;
};

struct LiveSession {
  explicit LiveSession(boost::asio::any_io_executor executor)
      : commands(std::make_shared<CommandChannel>(executor)),
        stop(util::make_watch(executor, false)),
        interrupt(util::make_watch<std::uint64_t>(executor, 0)),
        wake(std::make_shared<RunWake>(executor)) {}

  std::string session_id;
  harness::RunConfig config;
  std::shared_ptr<const harness::Harness> harness;
  harness::HarnessKind kind = harness::HarnessKind::Mock;
  std::optional<std::string> credential_fingerprint;
  std::optional<std::string> executable_fingerprint;
  std::shared_ptr<CommandChannel> commands;
  util::Watch<bool> stop;
  util::Watch<std::uint64_t> interrupt;
  std::shared_ptr<RunWake> wake;
  std::shared_ptr<std::atomic<std::uint64_t>> background_work =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<InputWaiters> waiters = std::make_shared<InputWaiters>();
  std::shared_ptr<PendingTurns> pending = std::make_shared<PendingTurns>();
  std::shared_ptr<bool> handover_given = std::make_shared<bool>(false);
  std::shared_ptr<bool> started = std::make_shared<bool>(false);
  // Set by the run task: a turn is running (not parked).
  std::shared_ptr<bool> turn_running = std::make_shared<bool>(true);
  // Set by an interrupt of the running turn; the run task reads it at the stream's end.
  std::shared_ptr<bool> interrupt_requested = std::make_shared<bool>(false);
  // The realtime voice link of a voice orchestrator chat's session; null otherwise.
  std::shared_ptr<harness::voice_link::VoiceLink> voice_link;
  bool steerable = false;
  bool parks = false;
  bool interrupted_by_shutdown = false;

  bool stop_flag() const { return pending->stopped; }
  bool usable() const { return steerable && !stop_flag(); }
};

using LiveSessionPtr = std::shared_ptr<LiveSession>;

// Stops a session: no more turns, the stop watch true, the waiters dropped, the commands
// closed, the run task woken.
void signal_stop(LiveSession& session);

}  // namespace rovedizi::sessions

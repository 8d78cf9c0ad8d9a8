#pragma once

// The loop plumbing the live-session adapters share (ACP, Codex, OpenCode, Pi, Cursor): an
// inbox typed on the session's own input variant, `push` into it now or after a delay, the
// pumps that turn a run's sources (turn commands, the stop and interrupt watches, a JSON-RPC
// peer, the child's exit) into inputs, `start_run_pumps` for the run context's three,
// `until_stopped` for start-up steps raced against a stop, and the end of the session task.
//
// Each pump is templated on the input it sends (`Item`, one case of the session's variant) and
// ends once the inbox refuses an input (closed, or the pump cancelled) or its source ends.
//
// Engine-thread use only: the pumps are tasks of the session's tracker and point into the
// session (its inbox, its watches, its peer), so the session outlives them; `run_to_end` ends
// them before it frees the session.
//
// Included only by the adapters' session files, which compile Asio anyway.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness/jsonrpc/peer.h"
#include "harness/run_context.h"
#include "process/child_handle.h"
#include "util/channel_ops.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::harness::session_kit {

// The inputs the pumps send, for the sessions whose variant takes them as they are.
struct CommandInput {
  std::optional<TurnCommand> command;  // none: the turn commands closed
};
struct StopInput {};
struct InterruptInput {};
struct PeerInput {
  jsonrpc::PeerMessage message;
};
struct ExitInput {};

// The session loop's one queue of inputs. A channel, so that the loop may race a receive
// against a timer; its own type so that `push` and the pumps know the input variant.
template <class Input>
class Inbox : public boost::asio::experimental::channel<void(boost::system::error_code, Input)> {
  using Channel = boost::asio::experimental::channel<void(boost::system::error_code, Input)>;

 public:
  using Channel::Channel;

  // The input waiting now, if one is.
  std::optional<Input> waiting() { return util::take_waiting<Input>(*this); }

  // The next input; none once the inbox is closed.
  boost::asio::awaitable<std::optional<Input>> next() {
    if (auto queued = waiting()) co_return queued;
    auto [ec, input] =
        co_await this->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<Input>(std::move(input));
  }
};

// Sends `value` as one input, waiting while the inbox is full. False once the inbox is closed
// or the sender is cancelled.
template <class Input, class T>
boost::asio::awaitable<bool> push(Inbox<Input>& inbox, T value) {
  Input input{std::move(value)};
  auto sending = util::send_or_wait(inbox, std::move(input));
  co_return co_await std::move(sending);
}

// `push` after `delay` (a timer of the loop: a cancelled wait throws and sends nothing).
template <class Input, class T>
boost::asio::awaitable<void> push_after(Inbox<Input>* inbox, std::chrono::milliseconds delay,
                                        T value) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_await push(*inbox, std::move(value));
}

// Each turn command as `Item{command}`, then one `Item{std::nullopt}` once the source closes.
template <class Item, class Input>
boost::asio::awaitable<void> command_pump(std::shared_ptr<TurnCommandSource> source,
                                          Inbox<Input>* inbox) {
  for (;;) {
    auto command = co_await source->next();
    bool closed = !command;
    Item item{std::move(command)};
    bool pushed = co_await push(*inbox, std::move(item));
    if (!pushed || closed) co_return;
  }
}

// One `Item{}` once the stop watch reads true; nothing when the watch closes first.
template <class Item, class Input>
boost::asio::awaitable<void> stop_pump(util::WatchReceiver<bool>* stop, Inbox<Input>* inbox) {
  while (!stop->borrow()) {
    bool open = co_await stop->changed();
    if (!open) co_return;
  }
  Item item{};
  co_await push(*inbox, std::move(item));
}

// One `Item{}` for each raise of the interrupt watch, until it closes.
template <class Item, class Input>
boost::asio::awaitable<void> interrupt_pump(util::WatchReceiver<std::uint64_t>* interrupt,
                                            Inbox<Input>* inbox) {
  for (;;) {
    bool changed = co_await interrupt->changed();
    if (!changed) co_return;
    Item item{};
    bool pushed = co_await push(*inbox, std::move(item));
    if (!pushed) co_return;
  }
}

// Each peer message as `Item{message}`, up to and with the `Closed` one (a receiver that ends
// without it reads as closed).
template <class Item, class Input>
boost::asio::awaitable<void> peer_pump(jsonrpc::PeerReceiver* incoming, Inbox<Input>* inbox) {
  for (;;) {
    auto message = co_await incoming->next();
    if (!message) message = jsonrpc::PeerMessage{};
    bool closed = message->kind == jsonrpc::PeerMessage::Kind::Closed;
    Item item{std::move(*message)};
    bool pushed = co_await push(*inbox, std::move(item));
    if (!pushed || closed) co_return;
  }
}

// One `Item{}` once the child has exited.
template <class Item, class Input>
boost::asio::awaitable<void> exit_pump(process::ChildHandle* child, Inbox<Input>* inbox) {
  co_await child->wait();
  Item item{};
  co_await push(*inbox, std::move(item));
}

// Starts in `tasks` a pump for each source the run's context has: its turn commands (as
// `Command`), its stop (as `Stop`) and its interrupts (as `Interrupt`; none when it is void, for
// a session that reads interrupts its own way). The tasks' names begin with `family`. False when
// the run has no turn commands (a run of one turn).
template <class Input, class Command = CommandInput, class Stop = StopInput,
          class Interrupt = InterruptInput>
bool start_run_pumps(util::TaskTracker& tasks, RunContext& context, Inbox<Input>& inbox,
                     std::string_view family) {
  std::string name(family);
  if (context.commands)
    tasks.spawn(command_pump<Command>(context.commands, &inbox), name + " commands");
  if (context.stop) tasks.spawn(stop_pump<Stop>(&*context.stop, &inbox), name + " stop");
  if constexpr (!std::is_void_v<Interrupt>) {
    if (context.interrupt)
      tasks.spawn(interrupt_pump<Interrupt>(&*context.interrupt, &inbox), name + " interrupt");
  }
  return context.commands != nullptr;
}

// Returns once the stop watch reads true, and never when there is none or it closes first: the
// stop side of a start-up step raced against it with `||`, which cancels the loser.
inline boost::asio::awaitable<void> until_stopped(std::optional<util::WatchReceiver<bool>> stop) {
  if (stop) {
    for (;;) {
      if (stop->borrow()) co_return;
      bool open = co_await stop->changed();
      if (!open) break;
    }
  }
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(24 * 365));
  co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Ends a session's helpers: refuses new ones, cancels the running ones, closes the inbox and
// waits, however long, until every one has ended.
template <class Input>
boost::asio::awaitable<void> end_helpers(util::TaskTracker& tasks, Inbox<Input>& inbox) {
  tasks.close();
  tasks.cancel();
  inbox.close();
  co_await tasks.wait();
}

// The end of every session task: runs `session->run()`, then `session->end_tasks()` before the
// session is freed, also when the run threw (rethrown afterwards) or this task was cancelled
// (the engine's shutdown cancels sessions that do not end in time): a helper resumed later
// would read freed memory.
template <class Session>
boost::asio::awaitable<void> run_to_end(std::unique_ptr<Session> session) {
  std::exception_ptr failure;
  try {
    co_await session->run();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await session->end_tasks();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace rovedizi::harness::session_kit

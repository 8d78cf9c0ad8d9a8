#pragma once

// The loop plumbing the live-session adapters share (ACP, Codex, OpenCode, Pi, Cursor): the
// members every session holds first (`SessionCore`), an inbox typed on the session's own input
// variant, `push` into it now or after a delay, the pumps that turn a run's sources (turn
// commands, the stop and interrupt watches, a JSON-RPC peer, the child's exit) into inputs,
// `start_run_pumps` for the run context's three, `until_stopped` for start-up steps raced
// against a stop, the session's end of its event stream (`EventOut`) and its loop over inputs,
// the assistant message's id turned over, the end of the session task, and for the child: what a
// failed spawn reports and the writer of its stdin lines.
//
// Each pump is templated on the input it sends (`Item`, one case of the session's variant) and
// ends once the inbox refuses an input (closed, or the pump cancelled) or its source ends.
//
// Engine-thread use only: the pumps are tasks of the session's tracker and point into the
// session (its inbox, its watches, its peer), so the session outlives them; `run_to_end` ends
// them before it frees the session.
//
// Included only by the adapters' session and child files, which compile Asio anyway.

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "harness/agent_event.h"
#include "harness/executable/version_probe.h"
#include "harness/harness_error.h"
#include "harness/jsonrpc/peer.h"
#include "harness/run_context.h"
#include "harness/run_handle.h"
#include "process/child_command.h"
#include "process/child_handle.h"
#include "util/channel_ops.h"
#include "util/task_tracker.h"
#include "util/uuid.h"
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

// What every live session holds first: its parameters, its executor, the tracker of its helper
// tasks, its inbox of `inbox_size` inputs, and the id of the assistant's message it is writing
// (a fresh one at the start). A session derives from it privately, so that these are members of
// its own: they are made before the session's other members, which may read `p_`, and outlive
// them.
template <class Params, class Input>
struct SessionCore {
  SessionCore(Params params, boost::asio::any_io_executor executor, std::size_t inbox_size)
      : p_(std::move(params)),
        executor_(executor),
        tasks_(executor),
        inbox_(executor, inbox_size),
        assistant_id_(util::new_uuid()) {}

  Params p_;
  boost::asio::any_io_executor executor_;
  util::TaskTracker tasks_;
  Inbox<Input> inbox_;
  std::string assistant_id_;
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

// The session's end of its run's event stream. Once the run's reader is gone (a send refused,
// or seen between two inputs) it sends nothing more and sets the session's `end` flag, when it
// has one, so that its loop ends.
class EventOut {
 public:
  EventOut(RunEventSender& events, bool* end) : events_(&events), end_(end) {}

  // Sends one event; false, and nothing sent, once the reader is gone.
  boost::asio::awaitable<bool> send(AgentEvent event) {
    if (gone_) co_return false;
    bool sent = co_await events_->send(std::move(event));
    if (!sent) mark_gone();
    co_return sent;
  }

  // Between two inputs of a loop that has not ended: a reader that has gone ends it.
  void check_reader() {
    if (!ended() && events_->reader_gone()) mark_gone();
  }

  // Nobody reads the events any more: the loop ends and nothing more is sent.
  void mark_gone() {
    gone_ = true;
    if (end_) *end_ = true;
  }

  bool gone() const { return gone_; }
  bool ended() const { return end_ && *end_; }

 private:
  RunEventSender* events_;
  bool* end_;
  bool gone_ = false;
};

// The session loop: hands each input `next` gives (none ends the loop) to `handle`, until the
// session's end flag is set, also by a reader gone between two inputs.
template <class Next, class Handle>
boost::asio::awaitable<void> take_inputs(EventOut& out, Next next, Handle handle) {
  while (!out.ended()) {
    auto input = co_await next();
    if (!input) co_return;
    co_await handle(*input);
    out.check_reader();
  }
}

// Gives the assistant's message a new id: the previous id, then the new one.
inline std::pair<std::string, std::string> rotate(std::string& assistant_id) {
  auto previous = std::exchange(assistant_id, util::new_uuid());
  return {previous, assistant_id};
}

// The `Steered` event of a message taken into the running turn: the assistant's message goes on
// under a new id.
inline AgentEvent steered(std::string& assistant_id) {
  auto [previous, next] = rotate(assistant_id);
  return AgentEvent{event::Steered{std::move(previous), std::move(next)}};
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

// What a failed spawn of `command` reports: "working directory <dir> does not exist", not-found
// with the version text, or the spawn error.
inline HarnessError spawn_failure(const process::ChildCommand& command, std::error_code error) {
  if (command.cwd) {
    std::error_code ec;
    bool exists = std::filesystem::exists(*command.cwd, ec);
    if (!ec && !exists) return HarnessError::missing_working_directory(*command.cwd);
  }
  if (error == std::errc::no_such_file_or_directory)
    return HarnessError::binary_not_found(executable::describe_version(command.program));
  return HarnessError::io(error);
}

// The writer of a child's stdin: writes each line `next` gives (none ends it) with "\n" to
// `fd`, until a write fails (`failed` is then awaited with its error), and closes `fd`.
template <class Next, class Failed>
boost::asio::awaitable<void> write_lines(int fd, Next next, Failed failed) {
  boost::asio::posix::stream_descriptor out(co_await boost::asio::this_coro::executor, fd);
  for (;;) {
    std::optional<std::string> line = co_await next();
    if (!line) break;
    line->push_back('\n');
    auto [ec, n] = co_await boost::asio::async_write(
        out, boost::asio::buffer(*line), boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    if (ec) {
      co_await failed(ec);
      break;
    }
  }
  boost::system::error_code ignored;
  out.close(ignored);
}

// `end_helpers`, but waits at most `limit` for them to end.
template <class Input>
boost::asio::awaitable<void> end_helpers_within(util::TaskTracker& tasks, Inbox<Input>& inbox,
                                                std::chrono::milliseconds limit) {
  tasks.close();
  tasks.cancel();
  inbox.close();
  co_await tasks.wait_for(limit);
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

// A session task: makes the `Session` of `params` on this task's executor and runs it to its end.
template <class Session, class Params>
boost::asio::awaitable<void> run_new(Params params) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto session = std::make_unique<Session>(std::move(params), executor);
  co_await run_to_end(std::move(session));
}

}  // namespace rovedizi::harness::session_kit

#pragma once

// The session-side ends of one run, built by the session runs for each run and moved into the
// adapter. The adapter keeps the whole record for the life of its session task and drops it
// when that task ends, which tells the session runs that the run is over. Commands to a live
// run (turn commands, stop, interrupt, answers to the agent's questions) reach the adapter only
// through this record, never through the `RunHandle`.
//
// Engine-thread use: the adapter's session task awaits the command source, the bridge and the
// watches on the engine thread. Only `background_work` may be read from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/agent_event.h"
#include "harness/run_config.h"
#include "util/watch.h"

namespace rovedizi::harness {

// The user's answer to one question of an input request: the labels chosen or typed.
using proto::UserInputAnswer;

// What an input request asks for: an answer to a question, which another agent may give, or an
// approval (of a tool, a command, a file change), which only the user gives.
enum class InputKind : std::uint8_t { Question, Approval };

// How an adapter asks the user something in the middle of a turn. One per live session,
// implemented by the session runs, shared by the adapter's tasks.
class InputBridge {
 public:
  virtual ~InputBridge() = default;
  // Announces `questions` to the chat and waits for the answers; none when the request is
  // dropped unanswered (a stop, the end of the turn). The adapter may stop awaiting at any
  // time, which withdraws the questions.
  virtual boost::asio::awaitable<std::optional<std::vector<UserInputAnswer>>> ask(
      std::vector<UserInputQuestion> questions) = 0;
  // Asks for an approval (of a tool, a command, a file change) as `ask` does; only the user
  // answers it, never an agent. Default: `ask`.
  virtual boost::asio::awaitable<std::optional<std::vector<UserInputAnswer>>> ask_approval(
      std::vector<UserInputQuestion> questions) {
    return ask(std::move(questions));
  }
  // `ask` or `ask_approval`, as `kind` says.
  boost::asio::awaitable<std::optional<std::vector<UserInputAnswer>>> ask_as(
      InputKind kind, std::vector<UserInputQuestion> questions) {
    return kind == InputKind::Approval ? ask_approval(std::move(questions))
                                       : ask(std::move(questions));
  }
};

// One command for a live session: the next turn (or a steering message) with its text, the
// image paths it carries and the id of the user message behind it; `config` is set when a
// changed configuration is applied live with it.
struct TurnCommand {
  std::string text;
  std::vector<std::string> image_paths;
  std::string message_id;
  std::optional<RunConfig> config;
};

// The receiving end of a live session's turn commands, in the order sent. Implemented by the
// session runs.
class TurnCommandSource {
 public:
  virtual ~TurnCommandSource() = default;
  // The next command; none once the session runs have closed the channel, which lets the
  // running and queued turns finish and then ends the session.
  virtual boost::asio::awaitable<std::optional<TurnCommand>> next() = 0;
};

struct RunContext {
  // The session's input bridge; null for a run that never asks (a title run).
  std::shared_ptr<InputBridge> input;
  // The live session's turn commands; null for a run of one turn.
  std::shared_ptr<TurnCommandSource> commands;
  // Turns true once the session is stopped (by a stop or when its run task is reaped); the
  // adapter then ends the session, interrupting a running turn.
  std::optional<util::WatchReceiver<bool>> stop;
  // Each interrupt of the running turn raises the value by one; the session stays and parks.
  std::optional<util::WatchReceiver<std::uint64_t>> interrupt;
  // How many background tasks the agent reports now; the adapter writes it, the session runs
  // read it to keep an idle session alive. Null when nobody reads it.
  std::shared_ptr<std::atomic<std::uint64_t>> background_work;
};

}  // namespace rovedizi::harness

#pragma once

// The connection to one `pi --mode rpc` child: one JSON command per line on its stdin, one JSON
// object per line on its stdout (responses carry their command's id, everything else is an
// event). The stdin writer drains an unbounded command queue; the stdout reader fills a
// bounded frame queue of 256 items, dropping lines over 32 MiB and repairing lone UTF-16
// surrogate escapes; the exit watcher marks the child's end, after which frames already read
// keep arriving for 100 ms before every wait reports "Pi exited".
//
// Engine-thread use. The I/O tasks belong to the tracker given to `spawn`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "harness/harness_error.h"
#include "harness/lossy_lines.h"
#include "harness/run_config.h"
#include "harness/scratch/scratch_dir.h"
#include "process/line_queue.h"
#include "process/owned_child.h"
#include "util/json_pick.h"
#include "util/json_read.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::pi {

inline constexpr std::size_t kFrameCap = 32 * 1024 * 1024;
inline constexpr std::size_t kFrameQueueCapacity = 256;
inline constexpr auto kExitGrace = std::chrono::milliseconds(100);

template <class T>
using PiResult = std::expected<T, HarnessError>;

// Splits Pi's stdout into frames with the 32 MiB cap: complete lines only, blank lines
// skipped, over-long lines dropped whole, unparseable lines skipped after the surrogate repair.
class FrameSplitter {
 public:
  explicit FrameSplitter(std::size_t cap = kFrameCap) : cap_(cap) {}
  // Appends the frames found in `bytes` to `out`.
  void feed(std::string_view bytes, std::vector<boost::json::value>& out);
  std::size_t dropped() const { return dropped_; }
  std::size_t skipped() const { return skipped_; }

 private:
  void complete(std::vector<boost::json::value>& out);
  std::size_t cap_;
  std::string line_;
  bool skipping_ = false;
  std::size_t dropped_ = 0;
  std::size_t skipped_ = 0;
};

// The members of a `message_update` line that are read (its type, and its event's type,
// content index and delta: the session and the normalizer read nothing else of it); the frame
// splitter hands such a line over cut down to these (`util::json_pick_tree`), without the
// usage and the message so far that it may carry beside them.
const util::JsonPickShape& message_update_shape();

// The line with every \u escape of an unpaired UTF-16 surrogate replaced by \ufffd.
using util::repair_lone_surrogates;

// A response's result: its data (null when absent) when "success" is exactly true, else the
// protocol error "Pi {command}: {error}".
PiResult<boost::json::value> parse_response(const boost::json::object& frame);

// The command with "id" set (last key, or replaced in place).
void set_command_id(boost::json::object& command, const std::string& id);

struct FrameChannel;

class PiRpc {
 public:
  PiRpc(boost::asio::any_io_executor executor, std::shared_ptr<process::OwnedChild> child);
  PiRpc(PiRpc&&) noexcept;
  PiRpc& operator=(PiRpc&&) noexcept;
  ~PiRpc();

  // Queues one value as one line; "Pi stdin closed" once the writer has ended.
  PiResult<void> send_line(const boost::json::value& value);
  // Takes the next id ("rovedizi-<n>"), sets it on the command and queues it.
  PiResult<std::string> send_command(boost::json::object command);
  // The next frame while watching the child: after its exit frames already read keep coming
  // for 100 ms, then "Pi exited"; "Pi stdout closed" at the end of its output.
  boost::asio::awaitable<PiResult<boost::json::value>> next_frame();
  // Sends the command and waits for its response; other frames go to `backlog` in order, except
  // extension questions, which go to `on_question` at once.
  boost::asio::awaitable<PiResult<boost::json::value>> request(
      boost::json::object command, std::deque<boost::json::value>& backlog,
      const std::function<void(const boost::json::value&)>& on_question);

  const std::shared_ptr<process::LineQueue>& commands() const { return commands_; }
  const std::shared_ptr<process::OwnedChild>& child() const { return child_; }

  // Starts the writer, the reader (over `stdout_fd`) and the exit watcher in `tasks`.
  void start(util::TaskTracker& tasks, int stdin_fd, int stdout_fd);
  // Closes both queues, so the writer closes Pi's stdin and the reader stops.
  void close();

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<process::OwnedChild> child_;
  std::shared_ptr<process::LineQueue> commands_;
  std::shared_ptr<FrameChannel> frames_;
  std::shared_ptr<std::uint64_t> next_id_;
  std::optional<std::chrono::steady_clock::time_point> exit_deadline_;
};

// The Pi harness object's settings.
struct PiSettings {
  std::optional<std::filesystem::path> executable;
  std::optional<std::filesystem::path> agent_dir;
  std::optional<std::filesystem::path> record_dir;
  std::chrono::milliseconds stop_wait{2000};
  std::chrono::milliseconds termination_grace{3000};
  std::chrono::milliseconds queued_input_idle{15000};
  // The bound of applying a live model change, all of its requests together.
  std::chrono::milliseconds model_change_limit{30000};
};

// What a child is started with.
struct SpawnRequest {
  std::string cwd;
  std::vector<std::string> args;
  std::optional<McpServerEntry> mcp;
  // Tools that must be confirmed by the user before they run (none: nothing is gated).
  std::vector<std::string> gated_tools;
  std::map<std::string, std::string> environment;
};

// Whether Pi loads the checkout's own files (.pi settings, extensions, packages): not in a
// read-only chat, whose Pi is started with "--no-approve" whatever trust was saved for the folder.
bool loads_checkout_files(const RunConfig& config);

struct PiProcess {
  std::shared_ptr<process::OwnedChild> child;
  std::unique_ptr<PiRpc> rpc;
  std::shared_ptr<StderrTail> stderr_tail;
  std::shared_ptr<DrainedSignal> stderr_drained;
  std::optional<ScratchDir> bridge_dir;
  // The I/O tasks of the child (writer, reader, exit watcher, stderr reader).
  std::unique_ptr<util::TaskTracker> tasks;

  // Ends the child: SIGTERM to its group, SIGKILL after `grace`, then its I/O tasks.
  boost::asio::awaitable<void> shut_down(std::chrono::milliseconds grace);
};

// The program's own text of the bridge extension written beside a run.
std::string_view bridge_script();

// The program: the configured one, else the one the agent finders find (PI_EXECUTABLE, the
// search path, the usual install folders). Blocking.
PiResult<std::filesystem::path> find_program(const PiSettings& settings);
// That program, checked against the version floor when it was not configured explicitly.
PiResult<std::filesystem::path> find_pi(const PiSettings& settings);
// "Pi <v> is unsupported; update Pi to 0.85.1 or newer" when `version` is below the floor.
std::optional<HarnessError> check_version(std::string_view version);

// The command line and environment (for tests): the program, "--mode", "rpc", "--no-themes",
// the caller's arguments, then "--extension" and the bridge when one is written.
process::ChildCommand pi_command(const std::filesystem::path& program, const PiSettings& settings,
                                 const SpawnRequest& request,
                                 const std::optional<std::filesystem::path>& bridge);

// Starts one Pi child in RPC mode.
boost::asio::awaitable<PiResult<PiProcess>> spawn(PiSettings settings, SpawnRequest request);

}  // namespace rovedizi::harness::pi

/*
 * Starts a Pi child process and exchanges newline-delimited JSON with it. Starting runs in two
 * halves: blocking work (finding the program, writing the bridge, spawning) goes to a helper job,
 * then the coroutine side wraps the pipes in I/O tasks. Commands pass through a line queue to the
 * child's stdin; stdout bytes are split into frames and put on a bounded channel, which also
 * carries I/O errors and the exit mark, so a single receive loop sees them in order. Those tasks
 * share the queue and channel with the connection object, and shutting down ends the child first,
 * then the channel, then the tasks.
 */
#include "harness/pi/rpc.h"

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/json.hpp>

#include "harness/executable/agent_finders.h"
#include "harness/executable/version_probe.h"
#include "harness/lossy_lines.h"
#include "harness/session_kit.h"
#include "process/child_env.h"
#include "process/spawn.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/channel_ops.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/semver.h"

namespace rovedizi::harness::pi {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using error_code = boost::system::error_code;

// ---- framing ----

namespace {

// The line arrives with its newline still attached, so line-end characters have to count as blank;
// an empty view is blank too.
bool is_blank_line(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
  }
  return true;
}

// A lone surrogate escape reads as U+FFFD.
std::optional<json::value> parse_line(std::string_view line) {
  error_code ec;
  json::parse_options options;
  // Boost.JSON stops at a depth of 32 by default, which would turn a deeply nested frame into a
  // skipped line.
  options.max_depth = 1024;
  auto value = util::boost_json_parse(line, ec, options);
  if (ec) return std::nullopt;
  return value;
}

}  // namespace

// Keeps its state between calls, so a line may arrive in any number of pieces and one call may
// finish several. Bytes after the last newline wait in line_ for the next call.
void FrameSplitter::feed(std::string_view bytes, std::vector<json::value>& out) {
  while (!bytes.empty()) {
    auto newline = bytes.find('\n');
    bool complete_line = newline != std::string_view::npos;
    // The newline stays in the chunk and therefore counts towards the cap.
    std::string_view chunk = complete_line ? bytes.substr(0, newline + 1) : bytes;
    bytes.remove_prefix(chunk.size());
    if (skipping_) {
      // The rest of an over-long line is thrown away up to its newline; the line after that is
      // read normally.
      skipping_ = !complete_line;
      continue;
    }
    // Checked before appending, so line_ never grows past cap_. With a cap of 8, a held "abcdef"
    // and an arriving "ghi" plus newline make 6 + 4 = 10: the line is dropped, and since its
    // newline is already here, skipping_ stays false. Without the newline, skipping_ would be set
    // and the following bytes discarded.
    if (line_.size() + chunk.size() > cap_) {
      spdlog::warn("Pi RPC frame over {} MiB dropped", cap_ / (1024 * 1024));
      ++dropped_;
      line_.clear();
      skipping_ = !complete_line;
      continue;
    }
    line_.append(chunk);
    if (complete_line) complete(out);
  }
}

// Built on the first call and shared afterwards. Code that needs another member of these events
// must have its path added here, because the splitter passes on only the cut tree and then clears
// the text.
const util::JsonPickShape& message_update_shape() {
  static const util::JsonPickShape shape(
      {
          {{"type"}, "message_update"},
          {{"assistantMessageEvent", "type"}, std::nullopt},
          {{"assistantMessageEvent", "contentIndex"}, std::nullopt},
          {{"assistantMessageEvent", "delta"}, std::nullopt},
      },
      1024, util::JsonPickFractions::off_paths);
  return shape;
}

// Runs with one whole line in line_ and leaves it empty on each path, ready for the next line. The
// cheap pick is tried first; a line it doesn't match gets the full parse.
void FrameSplitter::complete(std::vector<json::value>& out) {
  if (is_blank_line(line_)) {
    line_.clear();
    return;
  }
  // A streamed delta carries its usage (and may carry the message so far) beside the delta:
  // read only what is used.
  if (auto cut = util::json_pick_tree(line_, message_update_shape())) {
    out.push_back(std::move(*cut));
    line_.clear();
    return;
  }
  auto value = parse_line(line_);
  if (value) {
    out.push_back(std::move(*value));
  } else {
    // Counts only lines that failed to parse; blank lines return earlier and over-long ones are
    // counted in dropped_.
    ++skipped_;
    spdlog::warn("unparseable Pi RPC line skipped");
  }
  line_.clear();
}

// A "success" that is missing or not a boolean, such as the string "true", counts as failure. For
// example, {"command":"prompt","success":false} gives "Pi prompt: command failed", as there is no
// "error" string to quote.
PiResult<json::value> parse_response(const json::object& frame) {
  const auto* success = frame.if_contains("success");
  if (success && success->is_bool() && success->get_bool()) {
    const auto* data = frame.if_contains("data");
    return data ? *data : json::value(nullptr);
  }
  std::string text = "Pi ";
  if (const auto* c = frame.if_contains("command"); c && c->is_string()) text += c->get_string();
  text += ": ";
  if (const auto* e = frame.if_contains("error"); e && e->is_string()) {
    text += e->get_string();
  } else {
    text += "command failed";
  }
  return std::unexpected(HarnessError::protocol(std::move(text)));
}

void set_command_id(json::object& command, const std::string& id) {
  if (auto* existing = command.if_contains("id")) {
    *existing = id;
  } else {
    command.emplace("id", id);
  }
}

// ---- the connection ----

struct Exited {};
using FrameItem = std::variant<json::value, HarnessError, Exited>;

// The plain asio channel does no locking, so its senders and receivers must share one thread or
// strand. The fixed capacity is what makes the reader wait when frames aren't being consumed.
struct FrameChannel {
  explicit FrameChannel(asio::any_io_executor executor)
      : channel(std::move(executor), kFrameQueueCapacity) {}
  asio::experimental::channel<void(error_code, FrameItem)> channel;
};

namespace {

// Whether the frame went in: false once the frames are no longer read.
asio::awaitable<bool> put(std::shared_ptr<FrameChannel> frames, FrameItem item) {
  auto sending = util::send_or_wait(frames->channel, std::move(item));
  co_return co_await std::move(sending);
}

// A failed write ends the writer: nothing more is queued, and the reader hears the failure.
asio::awaitable<void> report_write_failure(std::shared_ptr<process::LineQueue> queue,
                                           std::shared_ptr<FrameChannel> frames, error_code ec) {
  // Comes before the put, which can suspend while the frame queue is full; senders thus learn at
  // once that stdin has gone.
  queue->mark_writer_gone();
  FrameItem failed{HarnessError::io(std::error_code(ec.value(), std::system_category()))};
  co_await put(frames, std::move(failed));
}

// The lambdas hold their own shared pointers, so the queue and the channel outlive the connection
// object while a write is pending.
asio::awaitable<void> stdin_writer(int fd, std::shared_ptr<process::LineQueue> queue,
                                   std::shared_ptr<FrameChannel> frames) {
  auto next = [queue] { return queue->next(); };
  auto failed = [queue, frames](error_code ec) { return report_write_failure(queue, frames, ec); };
  auto writing = session_kit::write_lines(fd, next, failed);
  co_await std::move(writing);
  // Also reached when the queue was closed and drained without an error, so later pushes are
  // refused in that case too.
  queue->mark_writer_gone();
}

// The descriptor object owns the fd and closes it when the coroutine ends. The splitter lives as
// long as the loop, which lets a line span several reads.
asio::awaitable<void> stdout_reader(int fd, std::shared_ptr<FrameChannel> frames) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor in(executor, fd);
  ReadPacer pacer(executor);
  FrameSplitter splitter;
  std::vector<char> buffer(ReadPacer::kChunk);
  std::vector<json::value> found;
  for (;;) {
    auto reading = pacer.read_some(in, asio::buffer(buffer));
    auto [ec, n] = co_await std::move(reading);
    // Bytes are handled before the error code is looked at, so data that comes together with an
    // error still yields its frames.
    if (n > 0) {
      found.clear();
      splitter.feed(std::string_view(buffer.data(), n), found);
      for (auto& frame : found) {
        FrameItem item{std::move(frame)};
        // At once while there is room (a failed try leaves the item as it was).
        if (frames->channel.try_send(error_code{}, std::move(item))) continue;
        // The queue is full: waiting here also stops reading stdout, so the pipe fills and slows
        // Pi down instead of memory growing. A false result means the channel was closed, and the
        // reader ends.
        auto putting = put(frames, std::move(item));
        if (!co_await std::move(putting)) co_return;
      }
    }
    // The end of output travels through the same queue as the frames, so the receiver hears of it
    // only after those read earlier. A last line without a newline is not delivered.
    if (ec == asio::error::eof) {
      FrameItem closed{HarnessError::protocol("Pi stdout closed")};
      co_await put(frames, std::move(closed));
      co_return;
    }
    if (ec) {
      FrameItem failed{HarnessError::io(std::error_code(ec.value(), std::system_category()))};
      co_await put(frames, std::move(failed));
      co_return;
    }
  }
}

// Queues a mark instead of closing the channel, since the reader may still have output to deliver
// after the process has ended.
asio::awaitable<void> exit_watcher(std::shared_ptr<process::OwnedChild> child,
                                   std::shared_ptr<FrameChannel> frames) {
  auto exiting = child->child().wait();
  co_await std::move(exiting);
  FrameItem exited{Exited{}};
  co_await put(frames, std::move(exited));
}

}  // namespace

PiRpc::PiRpc(asio::any_io_executor executor, std::shared_ptr<process::OwnedChild> child)
    : executor_(executor),
      child_(std::move(child)),
      commands_(std::make_shared<process::LineQueue>(executor)),
      frames_(std::make_shared<FrameChannel>(executor)),
      next_id_(std::make_shared<std::uint64_t>(1)) {}

PiRpc::PiRpc(PiRpc&&) noexcept = default;
PiRpc& PiRpc::operator=(PiRpc&&) noexcept = default;

PiRpc::~PiRpc() {
  // The pointer is null after a move. Only the command queue is closed here, which lets the writer
  // finish; the frame channel is closed by close().
  if (commands_) commands_->close();
}

// Call once, as the tasks take over both descriptors. They hold shared copies of the queues and
// the child, not of this object, so it may be moved while they run.
void PiRpc::start(util::TaskTracker& tasks, int stdin_fd, int stdout_fd) {
  tasks.spawn(stdin_writer(stdin_fd, commands_, frames_), "pi stdin");
  tasks.spawn(stdout_reader(stdout_fd, frames_), "pi stdout");
  tasks.spawn(exit_watcher(child_, frames_), "pi exit watch");
}

// A next_frame() waiting on an empty queue then returns "Pi disconnected".
void PiRpc::close() {
  commands_->close();
  frames_->channel.close();
}

PiResult<void> PiRpc::send_line(const json::value& value) {
  if (!commands_->push(util::json_compact(value)))
    return std::unexpected(HarnessError::protocol("Pi stdin closed"));
  return {};
}

PiResult<std::string> PiRpc::send_command(json::object command) {
  // The first command gets "rovedizi-1". A number is used up even when queuing fails, so ids don't
  // repeat on this connection.
  std::string id = "rovedizi-" + std::to_string((*next_id_)++);
  set_command_id(command, id);
  auto sent = send_line(command);
  if (!sent) return std::unexpected(sent.error());
  return id;
}

// Loops because the exit mark and a timeout are not results for the caller. The deadline is a
// member, so it holds across calls: if the mark is taken at 0 ms, a frame at 40 ms is still
// returned, and a call at 100 ms gives "Pi exited".
asio::awaitable<PiResult<json::value>> PiRpc::next_frame() {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // Tested before each receive, so a queue that still holds frames can't stretch the grace
    // period.
    if (exit_deadline_ && now >= *exit_deadline_)
      co_return std::unexpected(HarnessError::protocol("Pi exited"));
    std::optional<FrameItem> item;
    if (exit_deadline_) {
      auto got = co_await util::receive_until(frames_->channel, *exit_deadline_);
      // Going round again lets the check at the top report the exit.
      if (!got && got.error().timed_out()) continue;
      if (!got) co_return std::unexpected(HarnessError::protocol("Pi disconnected"));
      item = std::move(*got);
    } else if (auto waiting = util::take_waiting<FrameItem>(frames_->channel)) {
      item = std::move(waiting);
    } else {
      auto [ec, got] = co_await frames_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(HarnessError::protocol("Pi disconnected"));
      item = std::move(got);
    }
    if (std::holds_alternative<Exited>(*item)) {
      if (!exit_deadline_) exit_deadline_ = std::chrono::steady_clock::now() + kExitGrace;
      continue;
    }
    if (auto* error = std::get_if<HarnessError>(&*item)) co_return std::unexpected(*error);
    co_return std::get<json::value>(std::move(*item));
  }
}

// The backlog and the callback are held by reference and must outlive the awaited call. There is
// no time limit here; the wait ends with the matching response or an error from next_frame().
// Frames set aside before an error stay in the backlog, and callers should read them before asking
// for newer ones.
asio::awaitable<PiResult<json::value>> PiRpc::request(
    json::object command, std::deque<json::value>& backlog,
    const std::function<void(const json::value&)>& on_question) {
  auto id = send_command(std::move(command));
  if (!id) co_return std::unexpected(id.error());
  for (;;) {
    auto frame = co_await next_frame();
    if (!frame) co_return std::unexpected(frame.error());
    const auto* o = frame->if_object();
    const json::value* type = o ? o->if_contains("type") : nullptr;
    if (type && *type == "response") {
      const auto* rid = o->if_contains("id");
      // A response with another id, or none, falls through to the backlog.
      if (rid && rid->is_string() && rid->get_string() == *id) co_return parse_response(*o);
    }
    // With an empty callback, questions are kept in the backlog like other frames.
    if (type && *type == "extension_ui_request" && on_question) {
      on_question(*frame);
      continue;
    }
    backlog.push_back(std::move(*frame));
  }
}

// ---- the child ----

asio::awaitable<void> PiProcess::shut_down(std::chrono::milliseconds grace) {
  // Each member may be null, so a partly filled object can be shut down. The child ends first;
  // closing the connection then releases tasks waiting on either queue, and the wait for cancelled
  // tasks is bounded at two seconds.
  if (child) {
    std::vector<process::TrackedDescendant> known;
    co_await child->terminate(std::move(known), grace);
  }
  if (rpc) rpc->close();
  if (tasks) {
    tasks->cancel();
    co_await tasks->wait_for(std::chrono::seconds(2));
  }
}

// Refuses only a version that parses and is lower: "0.85.0" is refused, "0.85.1" passes, and so
// does text that can't be parsed.
std::optional<HarnessError> check_version(std::string_view version) {
  auto parsed = util::parse_semver(version);
  static const auto floor = util::parse_semver("0.85.1");
  if (!parsed || !floor || *parsed >= *floor) return std::nullopt;
  return HarnessError::protocol("Pi " + std::string(version) +
                                " is unsupported; update Pi to 0.85.1 or newer");
}

PiResult<fs::path> find_program(const PiSettings& settings) {
  if (settings.executable) return *settings.executable;
  return pi::find_executable();
}

PiResult<fs::path> find_pi(const PiSettings& settings) {
  auto found = find_program(settings);
  if (!found || settings.executable) return found;
  // A probe that yields no version doesn't block the start; the program is returned unchecked.
  if (auto version = executable::probe_version(*found)) {
    if (auto refused = check_version(version->to_string())) return std::unexpected(*refused);
  }
  return *found;
}

bool loads_checkout_files(const RunConfig& config) {
  return config.sandbox != SandboxMode::ReadOnly;
}

process::ChildCommand pi_command(const fs::path& program, const PiSettings& settings,
                                 const SpawnRequest& request,
                                 const std::optional<fs::path>& bridge) {
  process::ChildCommand command(program.string());
  command.args = {"--mode", "rpc", "--no-themes"};
  command.args.insert(command.args.end(), request.args.begin(), request.args.end());
  if (bridge) {
    command.arg("--extension");
    command.arg(bridge->string());
  }
  // With no directory given, the command's own default stays in place.
  if (!request.cwd.empty()) command.cwd = request.cwd;
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  process::isolate_command(command);
  process::child_path(command, program);
  if (settings.agent_dir) command.set_env("PI_CODING_AGENT_DIR", settings.agent_dir->string());
  // A run's own entries may replace what is set above, never the bridge's description or gate.
  for (const auto& [name, value] : request.environment) command.set_env(name, value);
  // Both variables are set only along with the bridge, and after the run's entries so that these
  // can't replace them. The server description always has "args" and "env", even when empty.
  if (bridge) {
    if (request.mcp) {
      json::object mcp{{"name", request.mcp->name}, {"command", request.mcp->command}};
      json::array args;
      for (const auto& a : request.mcp->args) args.push_back(json::value(a));
      mcp["args"] = std::move(args);
      json::object env;
      for (const auto& [k, v] : request.mcp->env) env[k] = v;
      mcp["env"] = std::move(env);
      command.set_env("ROVEDIZI_PI_MCP", util::json_compact(mcp));
    }
    // The gate is a JSON array of names, such as ["bash","edit"]; with nothing to gate the
    // variable isn't set here.
    if (!request.gated_tools.empty()) {
      json::array tools;
      for (const auto& t : request.gated_tools) tools.push_back(json::value(t));
      command.set_env("ROVEDIZI_PI_GATE", util::json_compact(tools));
    }
  }
  return command;
}

namespace {

// When error is set, spawned is empty; when it isn't, spawned holds the child. The caller must
// test error before using spawned.
struct Prepared {
  PiResult<process::ChildCommand> command = std::unexpected(HarnessError::protocol(""));
  std::optional<ScratchDir> bridge;
  std::optional<process::SpawnedProcess> spawned;
  std::optional<HarnessError> error;
};

// Finds the program, writes the bridge and spawns; blocking (version probe, login shell).
Prepared prepare(const PiSettings& settings, const SpawnRequest& request) {
  Prepared p;
  auto program = find_pi(settings);
  if (!program) {
    p.error = program.error();
    return p;
  }
  std::optional<fs::path> bridge_file;
  // One script serves both the MCP server and the tool gate, so either need is enough to write it.
  if (request.mcp || !request.gated_tools.empty()) {
    auto dir = adapter_install::scratch_dir("pi-mcp");
    if (!dir) {
      p.error = HarnessError::io(dir.error());
      return p;
    }
    p.bridge.emplace(*dir);
    bridge_file = *dir / "rovedizi-mcp.mjs";
    auto written = util::write_new_file(*bridge_file, bridge_script(), 0600);
    if (!written) {
      // Each failure after the directory is made removes it here, because the caller gets only the
      // error and has no directory to clean up.
      p.bridge->remove_now();
      p.bridge.reset();
      p.error = HarnessError::io(written.error());
      return p;
    }
  }
  auto command = pi_command(*program, settings, request, bridge_file);
  auto spawned = process::spawn_process(command);
  if (!spawned) {
    if (p.bridge) {
      p.bridge->remove_now();
      p.bridge.reset();
    }
    p.error = session_kit::spawn_failure(command, spawned.error());
    return p;
  }
  p.spawned.emplace(std::move(*spawned));
  return p;
}

}  // namespace

asio::awaitable<PiResult<PiProcess>> spawn(PiSettings settings, SpawnRequest request) {
  auto executor = co_await asio::this_coro::executor;
  // The job copies its inputs, so the blocking work doesn't depend on this coroutine's parameters.
  auto job = [settings, request] { return prepare(settings, request); };
  auto prepared = co_await util::run_blocking(job);
  if (prepared.error) co_return std::unexpected(*prepared.error);
  auto& spawned = *prepared.spawned;
  PiProcess p;
  p.child =
      std::make_shared<process::OwnedChild>(process::OwnedChild::from_spawned(executor, spawned));
  p.bridge_dir = std::move(prepared.bridge);
  p.tasks = std::make_unique<util::TaskTracker>(executor);
  p.stderr_tail = std::make_shared<StderrTail>();
  p.stderr_drained = std::make_shared<DrainedSignal>(executor);
  if (spawned.stderr_pipe.valid()) {
    LossyLines err(executor, spawned.stderr_pipe.release());
    p.tasks->spawn(read_stderr(std::move(err), p.stderr_tail, p.stderr_drained), "pi stderr");
  } else {
    // Without a stderr pipe no reader would ever raise the signal, so it is raised now to keep
    // anyone waiting on it from hanging.
    p.stderr_drained->raise();
  }
  p.rpc = std::make_unique<PiRpc>(executor, p.child);
  // Releasing the pipes hands their descriptors to the tasks; otherwise the spawned object would
  // close them when this coroutine ends.
  p.rpc->start(*p.tasks, spawned.stdin_pipe.release(), spawned.stdout_pipe.release());
  co_return std::move(p);
}

}  // namespace rovedizi::harness::pi

#include "engine/checkouts/terminals/terminal_registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <boost/asio.hpp>

#include <array>
#include <deque>
#include <set>

#include "engine/checkouts/terminals/action_script.h"
#include "engine/checkouts/terminals/program_status/activity.h"
#include "engine/checkouts/terminals/program_status/status_report.h"
#include "engine/checkouts/terminals/pty_reader.h"
#include "engine/checkouts/terminals/terminal_error.h"
#include "process/child_handle.h"
#include "process/pty_child.h"
#include "process/spawn.h"
#include "util/async_mutex.h"
#include "util/base64.h"
#include "util/blocking.h"
#include "util/notifier.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::terminals {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using engine::EngineError;
using process::ChildHandle;
using process::UniqueFd;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// After the shell exits, output still on its way is read for this long before the master is
// closed (a background job holding the PTY open would otherwise keep the output open).
constexpr auto kExitDrain = std::chrono::milliseconds(250);
constexpr auto kReplyWindow = std::chrono::seconds(10);
constexpr std::uint32_t kRepliesPerWindow = 8;

EngineError failure(TerminalError::Kind kind, std::error_code error = {}) {
  return EngineError::from(TerminalError{kind, error, {}});
}

bool is_executable(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

std::string login_shell() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_shell && is_executable(found->pw_shell))
    return found->pw_shell;
  return {};
}

std::string shell_name_of(const std::string& program) {
  std::string name = fs::path(program).filename().string();
  return util::utf8_lossy(name.empty() ? program : name);
}

}  // namespace

// The PTY master with its reader and the exit facts the output task, the exit waiter and the
// terminal share. Engine thread only, apart from the reader's own thread.
struct PtyIo {
  PtyIo(asio::any_io_executor executor, int fd)
      : master(fd), input(executor), drain(executor), exit_seen(executor), writing(executor) {}
  // Hangs the terminal up: the reader is told to end (the master closes once it has), a write
  // under way ends, and no further write starts.
  void close() {
    closed = true;
    boost::system::error_code ignored;
    input.close(ignored);
    if (reader) reader->stop();
  }
  // A registered duplicate of the master on `descriptor`; false when the master is closed.
  bool register_duplicate(asio::posix::stream_descriptor& descriptor) {
    if (closed || master.get() < 0) return false;
    const int copy = ::fcntl(master.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    boost::system::error_code ec;
    descriptor.assign(copy, ec);
    if (ec) ::close(copy);
    return !ec;
  }

  // Declared before the reader: the master outlives its reader's thread.
  UniqueFd master;                       // non-blocking; never registered itself
  std::unique_ptr<PtyReader> reader;     // its thread reads the master
  asio::posix::stream_descriptor input;  // registered while typed input is written
  bool closed = false;
  bool output_open = true;
  asio::steady_timer drain;
  bool exit_known = false;
  std::int32_t exit_code = 0;
  util::Notifier exit_seen;
  util::AsyncMutex writing;  // one write at a time, so inputs never interleave
};

namespace {

// Writes all of `bytes` to the terminal's input, one write at a time: typed input and query
// replies never interleave. Fails with the write's error, or a bad descriptor once the terminal
// has been hung up.
asio::awaitable<std::expected<void, std::error_code>> write_input(std::shared_ptr<PtyIo> io,
                                                                  std::string bytes) {
  auto locking = io->writing.lock();
  auto guard = co_await std::move(locking);
  if (!io->register_duplicate(io->input))
    co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  auto [ec, n] = co_await asio::async_write(io->input, asio::buffer(bytes),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  boost::system::error_code ignored;
  io->input.close(ignored);
  if (ec) co_return std::unexpected(std::error_code(ec));
  co_return std::expected<void, std::error_code>{};
}

}  // namespace

struct Terminal {
  std::string id;
  program_status::ScannerState scanner;
  std::vector<EventSender> subscribers;
  std::deque<TerminalEvent> backlog;
  std::uint64_t backlog_size = 0;
  std::optional<std::string> chat;
  SteadyTime last_activity;
  SteadyTime reply_window_start{};
  std::uint32_t reply_count = 0;
  std::unique_ptr<ActionScript> script;
  std::shared_ptr<ChildHandle> child;
  std::shared_ptr<PtyIo> io;  // master and writer; taken out once the shell has exited
  std::uint64_t seq = 0;
  std::optional<registry::TimePoint> chat_seen;
  bool exited = false;
};

std::pair<std::uint16_t, std::uint16_t> clamp_size(std::uint16_t cols, std::uint16_t rows) {
  return {std::clamp<std::uint16_t>(cols, 2, 500), std::clamp<std::uint16_t>(rows, 1, 300)};
}

std::string shell_program(const util::EnvLookup& env) {
  auto value = env ? env("SHELL") : util::process_env()("SHELL");
  if (value && util::is_valid_utf8(*value) && !util::is_blank(*value)) return *value;
  if (is_executable("/bin/zsh")) return "/bin/zsh";
  if (auto shell = login_shell(); !shell.empty()) return shell;
  return "/bin/sh";
}

// The two tasks of one terminal.
struct OutputTask {
  // Processes the batch; false when the terminal is gone.
  static bool process_batch(const std::weak_ptr<TerminalRegistry>& weak_registry,
                            const std::weak_ptr<Terminal>& weak_terminal, std::string batch) {
    auto terminal = weak_terminal.lock();
    if (!terminal) return false;
    auto registry = weak_registry.lock();
    auto scanned =
        program_status::scan_output(terminal->scanner, batch, std::chrono::system_clock::now());
    if (scanned.reply_due && registry) {
      const auto now = registry->now();
      bool send = false;
      if (now - terminal->reply_window_start < kReplyWindow) {
        if (terminal->reply_count < kRepliesPerWindow) {
          ++terminal->reply_count;
          send = true;
        }
      } else {
        terminal->reply_window_start = now;
        terminal->reply_count = 1;
        send = true;
      }
      // The reply waits its turn behind typed input still being written, so it never lands
      // inside that input nor is lost to a full input buffer.
      if (send && terminal->io && !terminal->io->closed)
        registry->tasks_.spawn(write_reply(terminal->io), "terminal status reply");
    }
    TerminalEvent event = output_event(++terminal->seq, batch);
    if (registry) {
      registry->push_event(*terminal, std::move(event));
      if (scanned.changed) registry->publish_activity();
    }
    return true;
  }

  static asio::awaitable<void> write_reply(std::shared_ptr<PtyIo> io) {
    auto writing = write_input(io, std::string(program_status::kQueryReply));
    auto written = co_await std::move(writing);
    // A terminal hung up meanwhile has no input left to answer on.
    if (!written && !io->closed)
      spdlog::warn("program status detection reply failed error={}", written.error().message());
  }

  // Turns each batch the reader hands over into an output event; once the output has ended
  // (the reader's last bytes taken) and the shell has exited, pushes the exit event. When the
  // terminal goes away the reader is stopped and what it still hands over is dropped. Either
  // way the reader's thread is joined and the master closed before the task ends, so no thread
  // outlives its terminal and the master is never closed under a read.
  static asio::awaitable<void> wait_for_exit(std::weak_ptr<TerminalRegistry> weak_registry,
                                             std::weak_ptr<Terminal> weak_terminal,
                                             std::shared_ptr<PtyIo> io) {
    bool gone = false;
    for (;;) {
      auto taken = io->reader->take();
      if (!taken.bytes.empty() && !gone &&
          !process_batch(weak_registry, weak_terminal, std::move(taken.bytes))) {
        gone = true;
        io->reader->stop();
      }
      if (taken.ended) break;
      auto waiting = io->reader->wait();
      co_await std::move(waiting);
    }
    io->output_open = false;
    // The thread has handed over its last bytes and is returning.
    auto* reader = io->reader.get();
    auto join = [reader] { reader->join(); };
    co_await util::run_blocking(join);
    io->closed = true;
    io->master.reset();
    if (gone) co_return;
    while (!io->exit_known) co_await io->exit_seen.wait();
    io->drain.cancel();
    auto terminal = weak_terminal.lock();
    if (!terminal) co_return;
    program_status::retain_finished(terminal->scanner);
    TerminalEvent event;
    event.kind = TerminalEvent::Kind::Exit;
    event.seq = ++terminal->seq;
    event.exit_code = io->exit_code;
    auto registry = weak_registry.lock();
    if (!registry) co_return;
    registry->push_event(*terminal, std::move(event));
    registry->publish_activity();
  }

  // Waits for the shell, reaps it, and lets the output drain before the master closes.
  static asio::awaitable<void> wait_child(std::weak_ptr<Terminal> weak_terminal,
                                          std::shared_ptr<ChildHandle> child,
                                          std::shared_ptr<PtyIo> io) {
    auto waited = co_await child->wait_checked();
    child->reap();
    if (waited) {
      io->exit_code = WIFEXITED(*waited) ? WEXITSTATUS(*waited) : 1;
    } else {
      // The shell's status is lost (it is no child to wait on any more): the exit is unknown.
      spdlog::warn("terminal wait failed error={}", waited.error().message());
      io->exit_code = -1;
    }
    io->exit_known = true;
    io->exit_seen.notify_all();
    if (auto terminal = weak_terminal.lock()) terminal->io.reset();
    if (!io->output_open) co_return;
    io->drain.expires_after(kExitDrain);
    auto [ec] = co_await io->drain.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (io->output_open) io->close();
  }
};

TerminalRegistry::TerminalRegistry(RegistryOptions options)
    : options_(std::move(options)),
      activity_(util::make_watch(options_.executor,
                                 TerminalActivityList(
                                     std::make_shared<const std::vector<ChatTerminalActivity>>()))
                    .sender),
      tasks_(options_.executor) {}

std::shared_ptr<TerminalRegistry> TerminalRegistry::create(RegistryOptions options) {
  return std::shared_ptr<TerminalRegistry>(new TerminalRegistry(std::move(options)));
}

TerminalRegistry::~TerminalRegistry() {
  auto terminals = std::move(terminals_);
  for (auto& [id, terminal] : terminals) kill_terminal(*terminal);
}

std::chrono::steady_clock::time_point TerminalRegistry::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

std::expected<TerminalPtr, EngineError> TerminalRegistry::find(const std::string& id) const {
  auto it = terminals_.find(id);
  if (it == terminals_.end()) return std::unexpected(failure(TerminalError::Kind::NotFound));
  return it->second;
}

util::WatchReceiver<TerminalActivityList> TerminalRegistry::activity() const {
  return activity_.subscribe();
}

namespace {

// What the pool job of an open yields.
struct Started {
  UniqueFd master;
  pid_t pid = -1;
  std::unique_ptr<ActionScript> script;
};

struct OpenJob {
  std::string cwd;
  std::string shell;
  std::string shell_name;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  EnvMap extra_env;
  std::optional<std::string> action_script;
  fs::path temp_dir;
};

std::expected<Started, EngineError> start_shell(const OpenJob& job) {
  std::error_code ec;
  if (!fs::is_directory(job.cwd, ec))
    return std::unexpected(failure(TerminalError::Kind::NoWorkingDirectory));
  Started started;
  process::ChildCommand command(job.shell);
  std::string login = login_shell();
  command.set_env("SHELL", login.empty() ? "/bin/sh" : login);
  command.set_env("TERM", "xterm-256color");
  command.set_env("COLORTERM", "truecolor");
  command.set_env("TERM_PROGRAM", "Rovedizi");
  for (const auto& [name, value] : job.extra_env) command.set_env(name, value);
  if (job.action_script) {
    auto dialect = script_dialect(job.shell_name);
    auto script = create_action_script(job.temp_dir, dialect.suffix, *job.action_script);
    if (!script) return std::unexpected(script.error());
    started.script = std::move(*script);
    command.set_env("ROVEDIZI_ACTION_SCRIPT", util::utf8_lossy(started.script->path().string()));
  }
  auto master = process::open_pty_master();
  if (!master) return std::unexpected(failure(TerminalError::Kind::PtyNotOpened, master.error()));
  auto [cols, rows] = clamp_size(job.cols, job.rows);
  if (auto sized = process::set_pty_size(master->get(), cols, rows); !sized)
    return std::unexpected(failure(TerminalError::Kind::PtyNotOpened, sized.error()));
  process::PtyCommand pty;
  pty.program = job.shell;
  pty.args = {"-l"};
  pty.cwd = job.cwd;
  pty.env = process::child_environment(command);
  auto pid = process::spawn_on_pty(pty, master->get());
  if (!pid)
    return std::unexpected(EngineError::from(
        TerminalError{TerminalError::Kind::ShellNotStarted, pid.error(), job.shell_name}));
  started.master = std::move(*master);
  started.pid = *pid;
  return started;
}

}  // namespace

asio::awaitable<std::expected<TerminalInfo, EngineError>> TerminalRegistry::open_terminal(
    std::string cwd, std::uint16_t cols, std::uint16_t rows, EnvMap extra_env,
    std::optional<std::string> action_script) {
  // The count and the reservation are one step: opens waiting on the pool count too.
  if (terminals_.size() + reserved_ >= kMaxTerminals)
    co_return std::unexpected(failure(TerminalError::Kind::TooMany));
  ++reserved_;
  auto self = shared_from_this();
  struct Reservation {
    std::shared_ptr<TerminalRegistry> registry;
    ~Reservation() { --registry->reserved_; }
  } reservation{self};

  OpenJob job;
  job.cwd = cwd;
  job.shell = shell_program(options_.env);
  job.shell_name = shell_name_of(job.shell);
  job.cols = cols;
  job.rows = rows;
  job.extra_env = std::move(extra_env);
  job.action_script = std::move(action_script);
  job.temp_dir = options_.temp_dir;
  auto start = [&job] { return start_shell(job); };
  auto started = co_await util::run_blocking(start);
  if (!started) co_return std::unexpected(started.error());

  auto terminal = std::make_shared<Terminal>();
  terminal->id = util::new_uuid();
  terminal->last_activity = now();
  terminal->script = std::move(started->script);
  terminal->child = std::make_shared<ChildHandle>(options_.executor, started->pid);
  const int master_fd = started->master.release();
  ::fcntl(master_fd, F_SETFL, ::fcntl(master_fd, F_GETFL) | O_NONBLOCK);
  auto io = std::make_shared<PtyIo>(options_.executor, master_fd);
  terminal->io = io;
  const std::string id = terminal->id;
  terminals_.emplace(id, terminal);

  std::weak_ptr<TerminalRegistry> weak_self = self;
  std::weak_ptr<Terminal> weak_terminal = terminal;
  tasks_.spawn(OutputTask::wait_child(weak_terminal, terminal->child, io), "terminal exit wait");
  auto reader = PtyReader::start(master_fd, "pty-read-" + id, options_.executor);
  if (!reader) {
    // No thread reads the master, so it can close at once: the shell is hung up and reaped.
    io->output_open = false;
    io->closed = true;
    io->master.reset();
    (void)close_terminal(id);
    co_return std::unexpected(failure(TerminalError::Kind::ReaderNotStarted, reader.error()));
  }
  io->reader = std::move(*reader);
  tasks_.spawn(OutputTask::wait_for_exit(weak_self, weak_terminal, io), "terminal output");

  if (job.action_script) {
    auto line = script_dialect(job.shell_name).source_line;
    auto writing = write_terminal(id, std::move(line));
    auto written = co_await std::move(writing);
    if (!written) {
      (void)close_terminal(id);
      co_return std::unexpected(written.error());
    }
  }
  co_return TerminalInfo{id, cwd, job.shell_name};
}

asio::awaitable<std::expected<void, EngineError>> TerminalRegistry::write_terminal(
    std::string id, std::string bytes) {
  if (bytes.size() > kMaxInputBytes)
    co_return std::unexpected(failure(TerminalError::Kind::InputTooLarge));
  auto terminal = find(id);
  if (!terminal) co_return std::unexpected(terminal.error());
  auto t = *terminal;
  if (t->exited || !t->io) co_return std::unexpected(failure(TerminalError::Kind::Exited));
  t->last_activity = now();
  auto writing = write_input(t->io, std::move(bytes));
  auto written = co_await std::move(writing);
  if (!written)
    co_return std::unexpected(failure(TerminalError::Kind::WriteFailed, written.error()));
  co_return std::expected<void, EngineError>{};
}

std::expected<void, EngineError> TerminalRegistry::resize_terminal(const std::string& id,
                                                                   std::uint16_t cols,
                                                                   std::uint16_t rows) {
  auto terminal = find(id);
  if (!terminal) return std::unexpected(terminal.error());
  auto& t = **terminal;
  t.last_activity = now();
  if (t.exited || !t.io || t.io->closed) return {};
  auto [c, r] = clamp_size(cols, rows);
  if (auto sized = process::set_pty_size(t.io->master.get(), c, r); !sized)
    return std::unexpected(failure(TerminalError::Kind::ResizeFailed, sized.error()));
  return {};
}

std::expected<EventReceiver, EngineError> TerminalRegistry::subscribe_terminal(
    const std::string& id, std::optional<std::uint64_t> after_seq) {
  auto terminal = find(id);
  if (!terminal) return std::unexpected(terminal.error());
  auto& t = **terminal;
  t.last_activity = now();
  auto queue = make_event_queue(options_.executor);
  const std::uint64_t after = after_seq.value_or(0);
  for (const auto& event : t.backlog) {
    if (event.seq > after) queue.sender.send(event);
  }
  if (!t.exited) t.subscribers.push_back(std::move(queue.sender));
  return std::move(queue.receiver);
}

void TerminalRegistry::push_event(Terminal& terminal, TerminalEvent event) {
  terminal.last_activity = now();
  terminal.backlog_size += event.backlog_size();
  terminal.backlog.push_back(event);
  while (terminal.backlog_size > kMaxBacklogBytes && !terminal.backlog.empty()) {
    terminal.backlog_size -= terminal.backlog.front().backlog_size();
    terminal.backlog.pop_front();
  }
  std::erase_if(terminal.subscribers, [&](EventSender& s) { return !s.send(event); });
  if (event.kind == TerminalEvent::Kind::Exit) {
    terminal.script.reset();
    terminal.exited = true;
    terminal.subscribers.clear();
  }
}

void TerminalRegistry::kill_terminal(Terminal& terminal) {
  terminal.subscribers.clear();
  if (!terminal.exited && terminal.child && !terminal.child->reaped()) {
    if (::kill(terminal.child->pid(), SIGHUP) != 0)
      spdlog::warn("terminal kill failed (already exited?) error={}",
                   std::error_code(errno, std::system_category()).message());
  }
  // Closing the master hangs the terminal up as well, for a shell that ignores the signal.
  if (terminal.io) {
    terminal.io->close();
    terminal.io.reset();
  }
  terminal.script.reset();
}

std::expected<void, EngineError> TerminalRegistry::close_terminal(const std::string& id) {
  auto it = terminals_.find(id);
  if (it == terminals_.end()) return std::unexpected(failure(TerminalError::Kind::NotFound));
  TerminalPtr terminal = std::move(it->second);
  terminals_.erase(it);
  publish_activity();
  kill_terminal(*terminal);
  return {};
}

std::expected<void, EngineError> TerminalRegistry::attach_chat(const std::string& id,
                                                               const std::string& chat_id) {
  auto terminal = find(id);
  if (!terminal) return std::unexpected(terminal.error());
  (*terminal)->chat = chat_id;
  publish_activity();
  return {};
}

void TerminalRegistry::publish_activity() {
  struct Best {
    std::string terminal_id;
    program_status::Choice choice;
  };
  std::map<std::string, Best> by_chat;
  for (const auto& [id, terminal] : terminals_) {
    if (!terminal->chat) continue;
    auto choice = program_status::choose_report(terminal->scanner.reports, terminal->chat_seen);
    if (!choice) continue;
    auto [it, inserted] = by_chat.try_emplace(*terminal->chat, Best{id, *choice});
    if (inserted) continue;
    const auto& best = it->second;
    int p = program_status::state_priority(choice->report.state);
    int q = program_status::state_priority(best.choice.report.state);
    // Terminals come in id order, so on a full tie the later (greater) id wins.
    if (p < q || (p == q && choice->updated_at >= best.choice.updated_at))
      it->second = Best{id, *choice};
  }
  auto list = std::make_shared<std::vector<ChatTerminalActivity>>();
  for (auto& [chat, best] : by_chat) {
    list->push_back(ChatTerminalActivity{
        chat, registry::TerminalActivity{best.terminal_id, std::move(best.choice.report),
                                         best.choice.updated_at}});
  }
  auto current = activity_.subscribe();
  if (*current.borrow() == *list) return;
  activity_.send(std::move(list));
}

std::vector<std::string> TerminalRegistry::linked_chats() const {
  std::set<std::string> chats;
  for (const auto& [id, terminal] : terminals_) {
    if (terminal->chat) chats.insert(*terminal->chat);
  }
  return {chats.begin(), chats.end()};
}

void TerminalRegistry::sync_seen_times(
    const std::vector<std::pair<std::string, std::optional<registry::TimePoint>>>& chats) {
  std::map<std::string_view, std::optional<registry::TimePoint>> seen;
  for (const auto& [id, at] : chats) seen.emplace(id, at);
  bool changed = false;
  for (auto& [id, terminal] : terminals_) {
    std::optional<registry::TimePoint> value;
    if (terminal->chat) {
      if (auto it = seen.find(*terminal->chat); it != seen.end()) value = it->second;
    }
    if (terminal->chat_seen != value) {
      terminal->chat_seen = value;
      changed = true;
    }
  }
  if (changed) publish_activity();
}

void TerminalRegistry::reap_idle() {
  const auto now_time = now();
  std::erase_if(terminals_, [&](const auto& entry) {
    const auto& t = *entry.second;
    return t.exited && now_time - t.last_activity > kReapIdle;
  });
  publish_activity();
}

asio::awaitable<void> TerminalRegistry::shutdown(std::chrono::milliseconds limit) {
  auto terminals = std::move(terminals_);
  terminals_.clear();
  publish_activity();
  for (auto& [id, terminal] : terminals) kill_terminal(*terminal);
  terminals.clear();
  tasks_.close();
  // Shells end on the hang-up; a task left after the limit is cancelled, and its child handle
  // kills and reaps what it still owns.
  if (!co_await tasks_.wait_for(limit)) {
    tasks_.cancel();
    co_await tasks_.wait();
  }
  activity_.close();
}

asio::awaitable<void> tick(std::weak_ptr<TerminalRegistry> weak) {
  asio::any_io_executor executor;
  {
    auto registry = weak.lock();
    if (!registry) co_return;
    executor = registry->executor();
  }
  asio::steady_timer timer(executor);
  for (;;) {
    {
      auto registry = weak.lock();
      if (!registry) co_return;
      registry->reap_idle();
    }
    timer.expires_after(std::chrono::seconds(60));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace rovedizi::terminals

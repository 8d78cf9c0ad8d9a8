#pragma once

// The engine's terminals: login shells on pseudo-terminals, each with a numbered output stream
// that a client can resume (a bounded backlog replayed after a given seq), typed input, resizing,
// and the program-status reports found in its output, published per chat.
//
// One TerminalRegistry per engine, shared. Engine-thread use only: the map, every terminal's
// state, the PTY writes and the published activity all live on the registry's executor, so a
// call's check and its change happen without another call in between unless the call awaits.
// Each terminal has a reader thread (PtyReader: the PTY's reads, 12 ms batches), an output
// task (the batches' events, the exit) and an exit waiter; the tasks are owned by the
// registry's task tracker and hold the terminal and the registry only weakly, so a closed
// terminal or a discarded registry is never kept alive by them. The output task joins the
// reader's thread and closes the master before it ends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/terminals/terminal_event.h"
#include "engine/error/engine_error.h"
#include "registry/sessions.h"
#include "util/env.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::terminals {

inline constexpr std::size_t kMaxTerminals = 32;
inline constexpr std::size_t kMaxInputBytes = 65536;
inline constexpr std::uint64_t kMaxBacklogBytes = 1048576;
inline constexpr auto kReapIdle = std::chrono::seconds(1800);

struct TerminalInfo {
  std::string id;
  std::string cwd;    // exactly as the caller gave it
  std::string shell;  // the shell program's file name
};

// One chat's terminal activity; the list is ordered by chat id, one entry per chat.
struct ChatTerminalActivity {
  std::string chat_id;
  registry::TerminalActivity activity;
  bool operator==(const ChatTerminalActivity&) const = default;
};
using TerminalActivityList = std::shared_ptr<const std::vector<ChatTerminalActivity>>;

struct Terminal;
using TerminalPtr = std::shared_ptr<Terminal>;

using EnvMap = std::vector<std::pair<std::string, std::string>>;

struct RegistryOptions {
  boost::asio::any_io_executor executor;
  // The engine's variables; SHELL picks the program (absent: the process environment).
  util::EnvLookup env;
  // Where action scripts are written (empty: the system's temporary folder).
  std::filesystem::path temp_dir;
  // The monotonic clock of last activity and the query rate limit (absent: steady_clock).
  std::function<std::chrono::steady_clock::time_point()> now;
};

class TerminalRegistry : public std::enable_shared_from_this<TerminalRegistry> {
 public:
  static std::shared_ptr<TerminalRegistry> create(RegistryOptions options);
  // Kills every terminal still registered.
  ~TerminalRegistry();
  TerminalRegistry(const TerminalRegistry&) = delete;
  TerminalRegistry& operator=(const TerminalRegistry&) = delete;

  // Opens a login shell of `cols` by `rows` in `cwd` with `extra_env` on top of the terminal
  // variables; with `action_script`, the shell sources a temporary file holding it. Fails with
  // the fixed texts ("Too many open terminals (maximum 32)", "Session working directory is
  // unavailable", "could not spawn …", …) or the script file's I/O error.
  boost::asio::awaitable<std::expected<TerminalInfo, engine::EngineError>> open_terminal(
      std::string cwd, std::uint16_t cols, std::uint16_t rows, EnvMap extra_env,
      std::optional<std::string> action_script);

  // Writes all of `bytes` to the terminal's input: "Terminal input is too large", "Terminal not
  // found", "Terminal has exited", "Terminal write failed: …".
  boost::asio::awaitable<std::expected<void, engine::EngineError>> write_terminal(
      std::string id, std::string bytes);

  // Resizes (clamped like at open); an exited terminal succeeds without change.
  std::expected<void, engine::EngineError> resize_terminal(const std::string& id,
                                                           std::uint16_t cols, std::uint16_t rows);

  // A queue holding the backlog after `after_seq`, then the live events; on an exited terminal
  // it ends after the backlog.
  std::expected<EventReceiver, engine::EngineError> subscribe_terminal(
      const std::string& id, std::optional<std::uint64_t> after_seq);

  // Removes and kills the terminal; its streams end without an exit item.
  std::expected<void, engine::EngineError> close_terminal(const std::string& id);

  // Links the terminal to a chat (replacing an earlier link) and republishes the activity.
  std::expected<void, engine::EngineError> attach_chat(const std::string& id,
                                                       const std::string& chat_id);

  // Recomputes the per-chat activity and publishes it when it changed.
  void publish_activity();
  util::WatchReceiver<TerminalActivityList> activity() const;

  // The chats the terminals are linked to, each once, in id order.
  std::vector<std::string> linked_chats() const;

  // Copies each linked chat's lastSeenAt onto its terminals (cleared for chats not in the
  // list); republishes when any changed.
  void sync_seen_times(
      const std::vector<std::pair<std::string, std::optional<registry::TimePoint>>>& chats);

  // Removes exited terminals idle for longer than kReapIdle, then republishes.
  void reap_idle();

  // Registered terminals, exited ones included.
  std::size_t size() const { return terminals_.size(); }

  // Engine shutdown: takes every terminal out, publishes the empty activity, kills each, and
  // waits (bounded) for their shells and tasks to end; what is left is killed.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds limit);

  boost::asio::any_io_executor executor() const { return options_.executor; }

 private:
  explicit TerminalRegistry(RegistryOptions options);
  std::expected<TerminalPtr, engine::EngineError> find(const std::string& id) const;
  std::chrono::steady_clock::time_point now() const;
  void push_event(Terminal& terminal, TerminalEvent event);
  void kill_terminal(Terminal& terminal);
  friend struct OutputTask;

  RegistryOptions options_;
  std::map<std::string, TerminalPtr> terminals_;
  std::size_t reserved_ = 0;  // opens between their count check and their insert
  util::WatchSender<TerminalActivityList> activity_;
  util::TaskTracker tasks_;
};

using TerminalRegistryPtr = std::shared_ptr<TerminalRegistry>;

// The reaping task: every 60 s (first tick at once) while the registry exists.
boost::asio::awaitable<void> tick(std::weak_ptr<TerminalRegistry> registry);

// rows 1..300 (0 becomes 1), columns 2..500.
std::pair<std::uint16_t, std::uint16_t> clamp_size(std::uint16_t cols, std::uint16_t rows);

// The shell program: SHELL when set to non-blank UTF-8, else /bin/zsh when executable, else the
// user database's login shell when executable, else /bin/sh.
std::string shell_program(const util::EnvLookup& env);

}  // namespace rovedizi::terminals

#pragma once

// One real engine process on a temporary data directory and a free port, and the small client
// helpers the end-to-end tests drive it with.

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/testing/child.h"
#include "rpc/client_ws.h"
#include "tests/testing/engine_executable.h"
#include "tests/testing/journal_files.h"
#include "util/json_write.h"
#include "util/task_tracker.h"
#include "util/testing/reserved_port.h"

namespace rovedizi::tests {

// How long a test waits for what an engine does in the background.
inline constexpr auto kLong = std::chrono::seconds(60);

// The environment that gives an engine a free preview port of its own: every test engine runs
// with it unless the test names the variable (unset: the default port).
inline constexpr std::pair<const char*, const char*> kOwnPreviewPort{"ROVEDIZI_PREVIEW_PORT", "0"};

// A port for an engine or program to bind later, which no other test takes meanwhile.
inline std::uint16_t free_port() {
  return util::testing::reserved_port();
}

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The port an engine's log says it listens on ("IPC server listening ... address=ws://127.0.0.1:
// <port>/"), 0 before it says so: the port of an engine started on port 0.
inline std::uint16_t listening_port(const std::string& log) {
  const auto line = log.find("IPC server listening");
  if (line == std::string::npos) return 0;
  const std::string address = "address=ws://127.0.0.1:";
  const auto at = log.find(address, line);
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::atoi(log.c_str() + at + address.size()));
}

class RunningEngine {
 public:
  // The engine works in `working_dir`, or in the test's own working folder without one.
  explicit RunningEngine(const app::testing::TempDir& dir,
                         std::map<std::string, std::optional<std::string>> env = {},
                         const std::optional<std::filesystem::path>& working_dir = std::nullopt)
      : dir_(dir) {
    // A test that restarts an engine on the port its clients know names that port. Otherwise
    // the engine binds a free port itself (0) and says which: a port chosen here could be
    // taken by another process before the engine binds it.
    if (auto given = env.find("VEDADERI_ZEV_IROD"); given != env.end() && given->second)
      port_ = static_cast<std::uint16_t>(std::stoi(*given->second));
    env["ROVEDIZI_DATA_DIR"] = data_dir().string();
    env["VEDADERI_ZEV_IROD"] = std::to_string(port_);
    env["NO_COLOR"] = "1";
    // No network install of the Grok adapter at every test engine's start.
    if (!env.contains("ROVEDIZI_ADAPTER_PREWARM")) env["ROVEDIZI_ADAPTER_PREWARM"] = "0";
    // Engines run side by side and would each take the default preview port, retrying while
    // another holds it.
    if (!env.contains(kOwnPreviewPort.first)) env[kOwnPreviewPort.first] = kOwnPreviewPort.second;
    // Worktrees go under the test's own folder, not the user's home: there the worktrees that
    // runs before left (and those of engines running beside this one) fill the same folder
    // until no free name is left.
    if (!env.contains("ROVEDIZI_WORKTREES_DIR"))
      env["ROVEDIZI_WORKTREES_DIR"] = (dir.path() / "worktrees").string();
    if (!env.contains("SPDLOG_LEVEL")) env["SPDLOG_LEVEL"] = std::nullopt;
    // The login-shell capture can run its full 10 s where the user's shell start-up is slow,
    // and a stop waits for it; a test that needs the login shell's variables sets it itself.
    if (!env.contains("ROVEDIZI_NO_LOGIN_SHELL")) env["ROVEDIZI_NO_LOGIN_SHELL"] = "1";
    child_ = std::make_unique<app::testing::Child>(std::vector<std::string>{engine_executable()},
                                                   app::testing::environment_with(env), dir.path(),
                                                   false, working_dir);
    // Said once the engine answers calls; an engine that stops first (signed out, say) ends
    // the wait.
    app::testing::eventually(
        [&] {
          listening_ = child_->err().find("IPC server listening") != std::string::npos;
          return listening_ || !child_->running();
        },
        std::chrono::seconds(60));
    if (listening_ && port_ == 0) port_ = listening_port(child_->err());
  }

  bool listening() const { return listening_; }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::uint16_t port() const { return port_; }
  std::string token() const { return trimmed(app::testing::read_file(data_dir() / "ipc-token")); }
  std::string device_id() const {
    return trimmed(app::testing::read_file(data_dir() / "device-id"));
  }
  app::testing::Child& child() { return *child_; }

 private:
  const app::testing::TempDir& dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<app::testing::Child> child_;
  bool listening_ = false;
};

// Runs one client coroutine to its end on a fresh io_context.
template <class T>
T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run_for(limit);
  return future.get();
}

// A call's reply as compact JSON, or "error: " and the error's text.
inline std::string reply_text(const std::expected<boost::json::value, rpc::RpcClientError>& reply) {
  return reply ? util::json_compact(*reply) : "error: " + reply.error().display();
}

// Calls each method without params in turn over one connection. Coroutine inputs are
// parameters: captures die before the body runs.
inline boost::asio::awaitable<std::vector<std::string>> calls(std::uint16_t port, std::string token,
                                                              std::vector<std::string> methods) {
  util::TaskTracker connection(co_await boost::asio::this_coro::executor);
  std::vector<std::string> replies;
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return std::vector<std::string>{"connect: " + client.error().display()};
  for (const auto& method : methods) {
    auto reply = co_await (*client)->call_remote(method, nullptr);
    replies.push_back(reply_text(reply));
  }
  // Dropping the client closes the connection; the close handshake ends its task.
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return replies;
}

// A command's row in the processed-command ledger of docs.sqlite3 (read while the engine runs or
// after it died): the status and resolution stay empty until the command's outcome is recorded.
struct LedgerRow {
  std::optional<std::string> status;
  std::optional<std::string> resolution;
};

inline std::optional<LedgerRow> ledger_row(const std::filesystem::path& data_dir,
                                           const std::string& command_id) {
  auto file = find_file(data_dir, "docs.sqlite3");
  if (file.empty()) return std::nullopt;
  sqlite3* db = nullptr;
  std::optional<LedgerRow> out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(
            db, "SELECT status, resolution FROM processed_commands WHERE command_id = ?1", -1,
            &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, command_id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) {
        auto text = [&](int column) -> std::optional<std::string> {
          const unsigned char* v = sqlite3_column_text(stmt, column);
          if (v == nullptr) return std::nullopt;
          return std::string(reinterpret_cast<const char*>(v));
        };
        out = LedgerRow{text(0), text(1)};
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace rovedizi::tests

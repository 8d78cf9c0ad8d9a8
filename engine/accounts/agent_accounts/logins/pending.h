#pragma once

// The table of pending sign-ins: per login id one attempt of three kinds (a Claude sign-in
// finished by a pasted code, an agent program run to sign in, an engine task driving the
// sign-in), how long an attempt lives, and the records polling reads.
//
// Thread-safe table: its lock is held only for a lookup, a change, an insert or a removal. The
// attempts' shared parts (progress, output, exit status) have locks of their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "engine/error/kept_error.h"
#include "proto/harness_kind.h"

namespace rovedizi::process {
class OwnedChild;
}

namespace rovedizi::agent_accounts {

inline constexpr std::chrono::seconds kLoginLifetime{900};

// Takes a finished Claude sign-in instead of filing it locally; its answer is the sign-in's (a
// refusal is the receiver's own error value).
using ClaudeCredentialSink =
    std::function<boost::asio::awaitable<std::expected<void, engine::KeptError>>(
        boost::json::object)>;

// Set, from any thread, when a sign-in attempt is cancelled. The sign-in reads it after each wait
// that can bring a login back (an exchange, a lookup, the account operation lock), so a cancelled
// sign-in files nothing. None: nothing cancels the filing.
struct SignInStop {
  std::atomic<bool> stopped{false};
};
using SignInStopPtr = std::shared_ptr<const SignInStop>;

struct PasteCodeLogin {
  std::string verifier;
  std::string state;
  std::chrono::steady_clock::time_point created_at;
  std::shared_ptr<ClaudeCredentialSink> sink;
  // Present while a completion exchanges its code: a second completion then exchanges nothing,
  // and cancelling the attempt sets it, so that exchange files nothing.
  std::shared_ptr<SignInStop> exchanging;
  // The family the login is filed as.
  proto::HarnessKind harness = proto::HarnessKind::Mock;
};

// A running sign-in program: its child, everything it printed, and its exit status.
struct ProgramRun {
  std::mutex mutex;
  std::unique_ptr<process::OwnedChild> child;  // released once the child is reaped
  std::string output;
  std::optional<int> exit_status;
  // The output streams still being read; their last bytes arrive after the exit is seen.
  int open_streams = 2;
  bool running = true;
  ~ProgramRun();
};

struct ProgramLogin {
  std::filesystem::path home;
  std::optional<std::string> requester_device_id;
  std::chrono::steady_clock::time_point created_at;
  std::shared_ptr<ProgramRun> run;
  std::function<std::optional<std::string>(const std::string& output)> address_finder;
  bool saves_own_login = false;
  proto::HarnessKind harness = proto::HarnessKind::Mock;
};

struct TaskLoginProgress {
  enum class Outcome { pending, done, failed };
  std::optional<std::string> url;
  std::optional<std::string> message;
  std::optional<std::string> requester_device_id;
  Outcome outcome = Outcome::pending;
  std::string failure;
};

struct TaskProgress {
  std::mutex mutex;
  TaskLoginProgress value;
  void fail(std::string message) {
    std::lock_guard lock(mutex);
    value.outcome = TaskLoginProgress::Outcome::failed;
    value.failure = std::move(message);
  }
  void done() {
    std::lock_guard lock(mutex);
    value.outcome = TaskLoginProgress::Outcome::done;
  }
};

struct TaskLogin {
  std::optional<std::filesystem::path> temp_dir;
  std::chrono::steady_clock::time_point created_at;
  std::shared_ptr<TaskProgress> progress;
  // Stops the task (idempotent).
  std::function<void()> abort;
  std::optional<std::uint16_t> callback_port;
  proto::HarnessKind harness = proto::HarnessKind::Mock;
};

using PendingLogin = std::variant<PasteCodeLogin, ProgramLogin, TaskLogin>;

std::chrono::steady_clock::time_point created_at(const PendingLogin& login);
bool login_holds_port(const PendingLogin& login, std::uint16_t port);

class PendingLogins {
 public:
  // Replaces an attempt with the same id (released without the cancelling steps).
  void insert(const std::string& id, PendingLogin login);
  // Removes it; the caller also drops its relay registration.
  std::optional<PendingLogin> take(const std::string& id);
  // A copy of the attempt (its shared parts shared).
  std::optional<PendingLogin> find(const std::string& id) const;
  // Runs `change` on the attempt under the table's lock (it must not wait); false for an
  // unknown id.
  bool update(const std::string& id, const std::function<void(PendingLogin&)>& change);
  std::vector<std::string> ids() const;
  std::vector<std::string> expired(std::chrono::steady_clock::time_point now) const;
  std::vector<std::string> matching(const std::function<bool(const PendingLogin&)>& test) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PendingLogin> logins_;
};

// The loopback port of an address's first redirect_uri query parameter.
std::optional<std::uint16_t> loopback_redirect_port(std::string_view address);

// ESC [ ... final byte, ESC ] ... BEL or ESC x, and ESC x removed.
std::string strip_terminal_escapes(std::string_view text);
// The failure text of a program sign-in's output.
std::string program_failure_text(std::string_view output);
// A one-time code in a Grok or Hermes sign-in's output.
std::optional<std::string> one_time_code(std::string_view output);

}  // namespace rovedizi::agent_accounts

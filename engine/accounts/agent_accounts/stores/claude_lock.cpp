#include "engine/accounts/agent_accounts/stores/claude_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness/adapters/linked_families.h"
#include "util/blocking.h"

namespace rovedizi::agent_accounts::stores {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct ClaudeLoginLock::State {
  std::vector<fs::path> held;
  std::atomic<bool> released{false};
  std::shared_ptr<asio::steady_timer> heartbeat;
};

namespace {

constexpr auto kStale = std::chrono::seconds(20);
constexpr auto kPoll = std::chrono::milliseconds(150);
constexpr auto kHeartbeat = std::chrono::seconds(2);

void remove_held(const std::vector<fs::path>& held) {
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    std::error_code ec;
    fs::remove_all(*it, ec);
  }
}

struct Attempt {
  enum class Outcome { held, busy, failed } outcome = Outcome::failed;
  std::vector<fs::path> held;
  LoginStoreError error;
};

// One pass over both folders: both held, busy (nothing kept), or an I/O error.
Attempt try_once(const fs::path& config_dir) {
  Attempt attempt;
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) {
    attempt.error = LoginStoreError::lock_failed(ec);
    return attempt;
  }
  const auto& helpers = harness::linked_sign_in_helpers();
  for (const auto& path : helpers.claude_refresh_lock_paths(config_dir)) {
    bool made = ::mkdir(path.c_str(), 0700) == 0;
    if (!made && errno == EEXIST) {
      auto age = helpers.claude_lock_age(path);
      if (!age || *age >= kStale) {
        fs::remove_all(path, ec);
        made = ::mkdir(path.c_str(), 0700) == 0;
        if (!made && errno != EEXIST) {
          attempt.error =
              LoginStoreError::lock_failed(std::error_code(errno, std::system_category()));
          remove_held(attempt.held);
          return attempt;
        }
      }
      if (!made) {
        remove_held(attempt.held);
        attempt.held.clear();
        attempt.outcome = Attempt::Outcome::busy;
        return attempt;
      }
    } else if (!made) {
      attempt.error = LoginStoreError::lock_failed(std::error_code(errno, std::system_category()));
      remove_held(attempt.held);
      return attempt;
    }
    attempt.held.push_back(path);
  }
  attempt.outcome = Attempt::Outcome::held;
  return attempt;
}

void touch(const std::vector<fs::path>& held) {
  for (const auto& path : held) ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

asio::awaitable<void> heartbeat(std::shared_ptr<ClaudeLoginLock::State> state) {
  while (!state->released.load()) {
    state->heartbeat->expires_after(kHeartbeat);
    boost::system::error_code ec;
    co_await state->heartbeat->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->released.load()) co_return;
    auto held = state->held;
    auto job = [held] { touch(held); };
    co_await util::run_blocking(job);
  }
}

}  // namespace

ClaudeLoginLock::~ClaudeLoginLock() {
  if (!state_ || state_->released.exchange(true)) return;
  if (state_->heartbeat) state_->heartbeat->cancel();
  asio::post(util::blocking_pool(), [held = state_->held] { remove_held(held); });
}

asio::awaitable<std::expected<ClaudeLoginLock, LoginStoreError>> lock_claude_login(
    AgentStorePaths paths, util::TaskTracker& tasks, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto executor = co_await asio::this_coro::executor;
  const fs::path dir = paths.claude_config_dir;
  for (;;) {
    auto job = [dir] { return try_once(dir); };
    Attempt attempt = co_await util::run_blocking(job);
    if (attempt.outcome == Attempt::Outcome::failed) co_return std::unexpected(attempt.error);
    if (attempt.outcome == Attempt::Outcome::held) {
      auto state = std::make_shared<ClaudeLoginLock::State>();
      state->held = std::move(attempt.held);
      state->heartbeat = std::make_shared<asio::steady_timer>(executor);
      tasks.spawn(heartbeat(state), "claude login lock heartbeat");
      co_return ClaudeLoginLock(std::move(state));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(LoginStoreError::of(LoginStoreError::Case::ClaudeBusy));
    asio::steady_timer timer(executor, kPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace rovedizi::agent_accounts::stores

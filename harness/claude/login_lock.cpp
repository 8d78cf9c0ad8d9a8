#include "harness/claude/login_lock.h"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/blocking.h"

namespace rovedizi::harness::claude {

namespace fs = std::filesystem;

std::vector<fs::path> refresh_lock_paths(const fs::path& config_dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(config_dir, ec);
  if (ec) canonical = config_dir;
  fs::path second = canonical;
  second += ".lock";
  return {config_dir / ".oauth_refresh.lock", second};
}

std::optional<std::chrono::nanoseconds> lock_age(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  auto now = std::chrono::system_clock::now();
  if (modified > now) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - modified);
}

bool refresh_in_flight(const fs::path& config_dir) {
  for (const auto& path : refresh_lock_paths(config_dir)) {
    auto age = lock_age(path);
    if (age && *age < kLockStaleAge) return true;
  }
  return false;
}

boost::asio::awaitable<bool> wait_for_login_refresh(fs::path config_dir,
                                                    std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool logged = false;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The looks at the lock entries touch the file system, so they run on the blocking pool.
  auto look = [config_dir] { return refresh_in_flight(config_dir); };
  for (;;) {
    const bool in_flight = co_await util::run_blocking(look);
    if (!in_flight) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      spdlog::warn("claude: Claude login refresh still in flight; proceeding folder={}",
                   config_dir.string());
      co_return false;
    }
    if (!logged) {
      spdlog::info("claude: waiting for an in-flight Claude login refresh to be saved folder={}",
                   config_dir.string());
      logged = true;
    }
    timer.expires_after(kLockPollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace rovedizi::harness::claude

#include "update/updater.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include "platform/service_restart/service_restart.h"
#include "update/feed.h"
#include "update/hooks.h"
#include "update/stage.h"
#include "update/version.h"
#include "util/ascii.h"
#include "util/blocking.h"
#include "util/time.h"
#include "util/utf8.h"

namespace rovedizi::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// The launchd label of the desktop application's service.
constexpr std::string_view kServiceLabel = "com.rovedizi.app";
constexpr auto kCheckInterval = std::chrono::seconds(3600);
constexpr auto kBusyRecheck = std::chrono::seconds(300);
constexpr auto kLongestSleep = std::chrono::seconds(60);
constexpr std::array<std::chrono::seconds, 4> kBackoff{
    std::chrono::seconds(60), std::chrono::seconds(300), std::chrono::seconds(900),
    std::chrono::seconds(1800)};
constexpr std::string_view kNotManaged =
    "this install is not update-managed — the desktop app updates from its UI; source builds "
    "update via git";

std::string up_to_date() {
  return "already up to date (" + std::string(kRunningVersion) + ")";
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::expected<Manifest, UpdateError>> resolve(const UpdaterPtr& updater) {
  auto resolving =
      resolve_latest(updater->options().feed_base, updater->options().env, updater->cancel_token());
  co_return co_await std::move(resolving);
}

// Stages `release` under `root`, one run at a time.
asio::awaitable<std::expected<fs::path, UpdateError>> stage(UpdaterPtr updater, Manifest release,
                                                            fs::path root) {
  auto locking = updater->staging().lock();
  auto guard = co_await std::move(locking);
  auto feed = feed_url(updater->options().feed_base, updater->options().env);
  if (!feed) co_return std::unexpected(feed.error());
  auto job = [root = std::move(root), release = std::move(release), feed = std::move(*feed),
              cancel = updater->cancel_token()] {
    return download_and_stage_blocking(root, release, feed, cancel);
  };
  auto running = util::run_blocking(std::move(job));
  co_return co_await std::move(running);
}

asio::awaitable<std::expected<void, UpdateError>> swap(fs::path root, std::string version) {
  auto job = [root = std::move(root), version = std::move(version)] {
    return swap_current(root, version);
  };
  auto running = util::run_blocking(std::move(job));
  co_return co_await std::move(running);
}

// Resolves the latest release and stages it when it is newer than this engine; its version.
asio::awaitable<std::expected<std::string, UpdateError>> stage_latest(UpdaterPtr updater,
                                                                      InstallLayout layout) {
  if (!layout.managed()) co_return std::unexpected(UpdateError(std::string(kNotManaged)));
  auto release = co_await resolve(updater);
  if (!release) co_return std::unexpected(release.error());
  if (!is_newer(release->version)) co_return std::unexpected(UpdateError(up_to_date()));
  std::string version = release->version;
  auto staging = stage(updater, std::move(*release), layout.path);
  auto staged = co_await std::move(staging);
  if (!staged) co_return std::unexpected(staged.error());
  co_return version;
}

struct PolicyState {
  std::optional<Clock::time_point> next_check;
  std::uint32_t failures = 0;
  std::optional<std::string> last_restart;
  bool restart_deferral_logged = false;
};

// Waits for an idle engine, stages (a no-op when staged already), swaps and restarts.
asio::awaitable<std::expected<void, UpdateError>> apply_when_idle(UpdaterPtr updater) {
  bool deferral_logged = false;
  for (;;) {
    while (!updater->idle()) {
      if (!deferral_logged) {
        spdlog::info("update: auto-update deferred: sessions or terminals active");
        deferral_logged = true;
      }
      co_await updater->sleep(kBusyRecheck, false);
      if (updater->stopped()) co_return std::unexpected(UpdateError("the engine is stopping"));
    }
    const auto layout = updater->layout();
    auto staging = stage_latest(updater, layout);
    auto staged = co_await std::move(staging);
    if (!staged) co_return std::unexpected(staged.error());
    const std::string version = *staged;
    if (!updater->idle()) {
      if (!deferral_logged) {
        spdlog::info("update: auto-update deferred: activity began while staging the update");
        deferral_logged = true;
      }
      continue;
    }
    auto swapping = swap(layout.path, version);
    auto swapped = co_await std::move(swapping);
    if (!swapped) co_return std::unexpected(swapped.error());
    updater->spawn_restart();
    spdlog::info("update: auto-update applied; service restarting version={}", version);
    co_return std::expected<void, UpdateError>{};
  }
}

asio::awaitable<void> staging_phase(UpdaterPtr updater) {
  const auto layout = updater->layout();
  if (!layout.managed()) co_return;
  auto release = co_await resolve(updater);
  // A stop ends the phase wherever it is, silently: what it cut short is no failure.
  if (updater->stopped()) co_return;
  if (!release) {
    spdlog::warn("update: auto-update staging fetch failed error={}", release.error().text());
    co_return;
  }
  if (!is_newer(release->version)) co_return;
  auto staging = stage(updater, std::move(*release), layout.path);
  auto staged = co_await std::move(staging);
  if (updater->stopped()) co_return;
  if (!staged) {
    spdlog::warn("update: auto-update staging failed error={}", staged.error().text());
    co_return;
  }
  auto applying = apply_when_idle(updater);
  auto applied = co_await std::move(applying);
  if (!applied && !updater->stopped())
    spdlog::warn("update: auto-update failed error={}", applied.error().text());
}

asio::awaitable<void> run_check(UpdaterPtr updater, PolicyState& state) {
  auto release = co_await resolve(updater);
  if (updater->stopped()) co_return;
  const auto now = Clock::now();
  if (!release) {
    spdlog::debug("update: update check failed error={}", release.error().text());
    SelfUpdateStatus status = updater->status();
    status.error = release.error().text();
    updater->publish(std::move(status));
    state.next_check = now + kBackoff[std::min<std::size_t>(state.failures, kBackoff.size() - 1)];
    // The count saturates: every later failure keeps the longest back-off.
    if (state.failures < std::numeric_limits<std::uint32_t>::max()) ++state.failures;
    co_return;
  }
  SelfUpdateStatus status = initial_status();
  status.checked_at = util::now_unix_ms();
  status.latest_version = release->version;
  status.update_available = is_newer(release->version);
  const bool available = status.update_available;
  updater->publish(std::move(status));
  if (available)
    spdlog::info("update: update available latest={} current={}", release->version,
                 kRunningVersion);
  state.failures = 0;
  state.next_check = now + kCheckInterval;
  if (available && auto_update_enabled(updater->options().env) && updater->layout().managed())
    co_await staging_phase(updater);
}

asio::awaitable<void> restart_check(UpdaterPtr updater, PolicyState& state) {
  if (!updater->restart_allowed() || updater->stopped()) co_return;
  auto read = [layout = updater->layout()]() mutable {
    // An engine inside a bundle compares the desktop application's version: the bundle the
    // locator finds, else the one the engine runs from.
    if (layout.kind == InstallLayout::Kind::AppBundle) {
      if (auto locate = app_locator()) {
        if (auto located = locate()) layout.path = *located;
      }
    }
    return installed_version(layout);
  };
  auto reading = util::run_blocking(std::move(read));
  auto installed = co_await std::move(reading);
  if (!installed || !parse_version(*installed) || !is_newer(*installed) ||
      installed == state.last_restart)
    co_return;
  bool allowed = updater->idle();
  if (allowed) {
    if (auto gate = restart_gate()) {
      auto asking = util::run_blocking(std::move(gate));
      allowed = co_await std::move(asking);
    }
  }
  if (!allowed) {
    if (!state.restart_deferral_logged) {
      spdlog::info(
          "update: newer version installed; restart deferred: sessions or terminals active, or "
          "waiting for the app installed={} running={}",
          *installed, kRunningVersion);
      state.restart_deferral_logged = true;
    }
    co_return;
  }
  state.last_restart = installed;
  spdlog::info("update: newer version installed; restarting service installed={} running={}",
               *installed, kRunningVersion);
  auto restarting = restart_service();
  auto restarted = co_await std::move(restarting);
  if (!restarted)
    spdlog::warn(
        "update: service restart failed — restart the engine to finish the update "
        "error={}",
        restarted.error().text());
}

asio::awaitable<void> run_auto_update(UpdaterPtr updater, std::chrono::milliseconds initial_delay) {
  co_await updater->sleep(initial_delay, true);
  PolicyState state;
  while (!updater->stopped()) {
    const bool asked = updater->take_check_request();
    auto now = Clock::now();
    const bool due = asked || !state.next_check || now >= *state.next_check ||
                     *state.next_check - now > kCheckInterval;
    if (due) co_await run_check(updater, state);
    co_await restart_check(updater, state);
    std::chrono::milliseconds wait = std::chrono::seconds(1);
    now = Clock::now();
    if (state.next_check && *state.next_check > now) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*state.next_check - now);
      if (left >= std::chrono::seconds(1))
        wait = std::min<std::chrono::milliseconds>(left, kLongestSleep);
    }
    co_await updater->sleep(wait, true);
  }
}

asio::awaitable<void> restart_task(std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  auto restarting = restart_service();
  auto restarted = co_await std::move(restarting);
  if (!restarted)
    spdlog::warn(
        "update: service restart failed — restart the engine to finish the update error={}",
        restarted.error().text());
}

}  // namespace

SelfUpdateStatus initial_status() {
  SelfUpdateStatus status;
  status.current_version = std::string(kRunningVersion);
  return status;
}

boost::json::object status_json(const SelfUpdateStatus& status) {
  boost::json::object out;
  out["currentVersion"] = status.current_version;
  if (status.latest_version) out["latestVersion"] = *status.latest_version;
  out["updateAvailable"] = status.update_available;
  if (status.checked_at) out["checkedAt"] = *status.checked_at;
  if (status.error) out["error"] = *status.error;
  return out;
}

bool auto_update_enabled(const util::EnvLookup& env) {
  auto value = util::env_text(env, "ROVEDIZI_AUTO_UPDATE");
  if (!value) return false;
  const std::string word = util::ascii_lower(util::trim(*value));
  return word == "1" || word == "yes" || word == "true";
}

struct Updater::WakeTimer {
  explicit WakeTimer(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
};

Updater::~Updater() = default;

std::shared_ptr<Updater> Updater::create(asio::any_io_executor executor, UpdaterOptions options) {
  return std::make_shared<Updater>(std::move(executor), std::move(options));
}

Updater::Updater(asio::any_io_executor executor, UpdaterOptions options)
    : executor_(executor),
      options_(std::move(options)),
      status_(util::make_watch(executor, initial_status())),
      wake_timer_(std::make_unique<WakeTimer>(executor)),
      staging_(executor),
      tasks_(executor) {
  if (!options_.env) options_.env = util::process_env();
}

void Updater::request_check() {
  check_now_.store(true);
  wake();
}

void Updater::allow_restart() {
  // No wake: the boot allows restarts right after assembly, and that must not bring the first
  // check forward; the loop looks at installed versions at least once a minute anyway.
  restart_allowed_.store(true);
}

void Updater::wake() {
  ++wakes_;
  wake_timer_->timer.cancel();
}

asio::awaitable<void> Updater::sleep(std::chrono::milliseconds delay, bool wakeable) {
  if (stopped_ || (wakeable && wakes_ != seen_wakes_)) {
    seen_wakes_ = wakes_;
    co_return;
  }
  const auto until = asio::steady_timer::clock_type::now() + delay;
  // Ends when the time passes, at stop() and, when wakeable, at a wake (both cancel the timer).
  // A wake during an unwakeable sleep is left for the next wakeable one.
  for (;;) {
    wake_timer_->timer.expires_at(until);
    (void)co_await wake_timer_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (wakeable || stopped_ || asio::steady_timer::clock_type::now() >= until) break;
  }
  if (wakeable) seen_wakes_ = wakes_;
}

void Updater::start(std::chrono::milliseconds initial_delay) {
  // The task holds the updater; it ends at stop().
  tasks_.spawn(run_auto_update(shared_from_this(), initial_delay), "self-update policy");
}

void Updater::stop() {
  stopped_ = true;
  cancel_.cancel();
  wake_timer_->timer.cancel();
  status_.sender.close();
  tasks_.close();
}

void Updater::spawn_restart() {
  tasks_.spawn(restart_task(options_.restart_delay), "self-update restart");
}

asio::awaitable<std::expected<std::string, UpdateError>> apply(UpdaterPtr updater) {
  const auto layout = updater->layout();
  auto staging = stage_latest(updater, layout);
  auto staged = co_await std::move(staging);
  if (!staged) co_return std::unexpected(staged.error());
  const std::string version = *staged;
  auto swapping = swap(layout.path, version);
  auto swapped = co_await std::move(swapping);
  if (!swapped) co_return std::unexpected(swapped.error());
  updater->spawn_restart();
  co_return version;
}

asio::awaitable<std::expected<void, UpdateError>> restart_service() {
  if (auto hook = restart_hook()) {
    hook();
    co_return std::expected<void, UpdateError>();
  }
  auto job = [] { return platform::restart_app_service(kServiceLabel); };
  auto restarting = util::run_blocking(job);
  auto restarted = co_await std::move(restarting);
  if (!restarted) co_return std::unexpected(UpdateError(util::KeptError(restarted.error())));
  co_return std::expected<void, UpdateError>();
}

}  // namespace rovedizi::update

// The harness updater's update run: from the request to apply an update through waiting for the
// family's sessions, the plan that changes the installation, the verification and the return to
// "current".

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include "harness/install/harness_updater.h"
#include "harness/install/updater_steps.h"
#include "harness/install/versions.h"
#include "process/updater_runner.h"
#include "util/blocking.h"
#include "util/time.h"

namespace rovedizi::harness::install {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<std::expected<std::string, InstallError>> HarnessUpdater::apply(HarnessKind kind) {
  auto self = shared_from_this();
  if (stopping_ || service_.cancelled())
    co_return std::unexpected(InstallError::of(InstallError::Kind::Cancelled));
  auto locking = agent_lock(kind).lock();
  auto guard = co_await std::move(locking);
  auto running = apply_update(kind, false);
  co_return co_await std::move(running);
}

// What an update starts from: the status it was asked in, the program and the route to update it.
struct HarnessUpdater::UpdateStart {
  HarnessUpdateStatus status;
  fs::path executable;
  UpdatePlan plan;
};

// One update from its registration on: every way out settles it. An update dropped before it
// settles (its task ended at shutdown) is settled by the destructor: one that was changing the
// program says so; one that was still waiting goes back to where it started.
struct HarnessUpdater::UpdateRun {
  HarnessUpdater* updater;
  HarnessKind kind;
  UpdateStart start;
  util::CancelToken token;
  std::shared_ptr<RunGate> gate;
  bool done = false;

  ~UpdateRun() {
    if (gate) gate->end_update(kind);
    if (done) return;
    spdlog::warn("install: agent program update ended before it settled harness={}",
                 kind.wire_name());
    auto it = updater->running_.find(kind.index());
    std::string phase = it != updater->running_.end() ? it->second.phase_at_start : "available";
    updater->running_.erase(kind.index());
    auto& s = updater->entry(kind);
    if (s.phase == "installing" || s.phase == "verifying") {
      s.phase = "failed";
      s.progress.reset();
      s.error = UpdateStatusError{"update ended before verification; inspect the CLI installation",
                                  true, "install"};
    } else {
      s.phase = updater->prefs_.policy_of(kind) == UpdatePolicy::Off ? "dormant" : phase;
      s.progress.reset();
      s.error.reset();
    }
    updater->publish();
  }

  // A cancel: the phase goes back to where the update started.
  std::unexpected<InstallError> cancelled_end() {
    done = true;
    auto it = updater->running_.find(kind.index());
    std::string phase = it != updater->running_.end() ? it->second.phase_at_start : "available";
    updater->running_.erase(kind.index());
    auto& s = updater->entry(kind);
    s.phase = updater->excluded(kind) ? "dormant" : phase;
    s.progress.reset();
    s.error.reset();
    updater->publish();
    spdlog::info("install: agent program update cancelled harness={}", kind.wire_name());
    return std::unexpected(InstallError::of(InstallError::Kind::Cancelled));
  }

  // A failure: the status records its text, and the call answers the error itself.
  std::unexpected<InstallError> failed_end(InstallError error) {
    done = true;
    updater->running_.erase(kind.index());
    const std::string message = to_string(error);
    updater->record_install_failure(kind, message);
    spdlog::warn("install: agent program update failed harness={} error={}", kind.wire_name(),
                 message);
    return std::unexpected(std::move(error));
  }

  // A plan's failure: the phase goes back when the token was cancelled, else it is a failure.
  std::unexpected<InstallError> plan_failed(InstallError error) {
    return token.cancelled() ? cancelled_end() : failed_end(std::move(error));
  }

  // The installing checkpoint, passed before a plan changes the installation: an automatic
  // update whose policy changed is cancelled; a cancelled token or a family that left the
  // list ends the plan.
  CodexCheckpoint checkpoint() {
    auto& running = updater->running_;
    if (auto it = running.find(kind.index());
        it != running.end() && it->second.automatic &&
        updater->prefs_.policy_of(kind) != UpdatePolicy::AutoWhenIdle)
      it->second.cancel.cancel();
    if (token.cancelled() || !updater->listed(kind)) return CodexCheckpoint::Cancelled;
    auto& s = updater->entry(kind);
    s.phase = "installing";
    s.progress.reset();
    updater->publish();
    return CodexCheckpoint::Pass;
  }
};

asio::awaitable<std::expected<HarnessUpdater::UpdateStart, InstallError>>
HarnessUpdater::plan_update(HarnessKind kind) {
  auto found = statuses_.find(kind.index());
  if (found == statuses_.end())
    co_return std::unexpected(InstallError::of(InstallError::Kind::UnknownHarness));
  auto start = found->second;
  bool applicable = start.phase == "available" || start.phase == "manual-action-required" ||
                    (start.phase == "failed" && start.error && start.error->kind == "install");
  if (!applicable) co_return std::unexpected(InstallError::of(InstallError::Kind::NoUpdate));
  if (!start.can_apply)
    co_return std::unexpected(InstallError::of(InstallError::Kind::ManualUpdate));
  auto source = settings_.source;
  auto find = [source, kind] { return source.executable(kind); };
  auto finding = util::run_blocking(find);
  auto executable = co_await std::move(finding);
  if (!executable) co_return std::unexpected(std::move(executable.error()));
  auto planning = [kind, path = *executable] { return choose_update_plan(kind, path); };
  auto choosing = util::run_blocking(planning);
  auto plan = co_await std::move(choosing);
  if (!plan) {
    // A family with no update route refuses as a status that cannot apply does.
    if (plan.error().kind == UpdateFault::Kind::ManualUpdate)
      co_return std::unexpected(InstallError::of(InstallError::Kind::ManualUpdate));
    co_return std::unexpected(InstallError::update(util::KeptError(std::move(plan.error()))));
  }
  co_return UpdateStart{std::move(start), std::move(*executable), std::move(*plan)};
}

asio::awaitable<std::expected<void, InstallError>> HarnessUpdater::hold_for_update(
    UpdateRun& run, RunGate::Hold& run_lock, util::SharedAsyncMutex::Guard& location) {
  const HarnessKind kind = run.kind;
  const util::CancelToken token = run.token;
  {
    auto& s = entry(kind);
    s.phase = "waiting-for-idle";
    s.progress.reset();
    s.error.reset();
    publish();
  }
  // Wait until no session of the family runs; sessions that start meanwhile wait for the update.
  if (run.gate) {
    auto waiting = run.gate->lock_exclusive(kind, [token] { return token.cancelled(); });
    auto held = co_await std::move(waiting);
    if (!held) co_return run.cancelled_end();
    run_lock = std::move(*held);
  }
  if (token.cancelled() || !listed(kind)) co_return run.cancelled_end();
  entry(kind).phase = "preparing";
  publish();
  co_await asio::post(executor_, asio::use_awaitable);
  if (token.cancelled() || !listed(kind)) co_return run.cancelled_end();
  // Updates into one install location take turns; a cancel ends the wait for the location.
  if (run.start.plan.location_key) {
    auto locking = lock_location(*run.start.plan.location_key, token);
    auto held = co_await std::move(locking);
    if (!held) co_return run.cancelled_end();
    location = std::move(*held);
  }
  if (token.cancelled()) co_return run.cancelled_end();
  co_return std::expected<void, InstallError>{};
}

asio::awaitable<std::optional<std::string>> HarnessUpdater::already_current(UpdateRun& run) {
  const HarnessKind kind = run.kind;
  const auto& latest = run.start.status.latest_version;
  if (!latest) co_return std::nullopt;
  process::UpdaterCommand probe{
      run.start.executable.string(), detail::version_args(kind), {}, settings_.probe_limit, {}};
  auto probing = process::run_updater(probe);
  auto output = co_await std::move(probing);
  if (!output) co_return std::nullopt;
  auto v = extract_version(kind, *output);
  if (!v || is_newer_version(*latest, *v)) co_return std::nullopt;
  run.done = true;
  running_.erase(kind.index());
  auto& s = entry(kind);
  s.installed_version = *v;
  s.checked_at = util::now_unix_ms();
  s.phase = prefs_.policy_of(kind) == UpdatePolicy::Off ? "dormant" : "current";
  s.progress.reset();
  s.error.reset();
  publish();
  spdlog::info("install: agent program already current harness={} version={}", kind.wire_name(),
               *v);
  co_return v;
}

asio::awaitable<std::expected<void, InstallError>> HarnessUpdater::run_managed_server_plan(
    UpdateRun& run) {
  // The release this update installs is the one the last check read and showed.
  if (!pending_antigravity_ || pending_antigravity_->version != run.start.status.latest_version)
    co_return run.plan_failed(
        InstallError::update(util::KeptError(UpdateFault::of(UpdateFault::Kind::ReleaseChanged))));
  auto release = *pending_antigravity_;
  if (run.checkpoint() == CodexCheckpoint::Cancelled)
    co_return run.plan_failed(InstallError::of(InstallError::Kind::Cancelled));
  auto server = settings_.managed_server;
  server.download.cancel = service_;
  auto installing = update_antigravity_server(std::move(release), std::move(server));
  auto installed = co_await std::move(installing);
  if (!installed && service_.cancelled())
    co_return std::unexpected(InstallError::of(InstallError::Kind::Cancelled));
  if (!installed)
    co_return run.failed_end(InstallError::update(
        util::KeptError(UpdateFault::of_server(std::move(installed.error())))));
  co_return std::expected<void, InstallError>{};
}

asio::awaitable<std::expected<void, InstallError>> HarnessUpdater::run_codex_plan(UpdateRun& run) {
  const HarnessKind kind = run.kind;
  CodexInstallSettings codex;
  codex.github_api = settings_.feeds.github_api;
  codex.github_web = settings_.feeds.github_web;
  // The release lookup keeps the checker's time limit; the download sets its own.
  codex.http = settings_.http;
  codex.cancel = run.token;
  codex.checkpoint = [&run] { return run.checkpoint(); };
  std::weak_ptr<HarnessUpdater> weak = shared_from_this();
  auto executor = executor_;
  codex.progress = [weak, executor, kind](std::uint64_t done, std::optional<std::uint64_t> total,
                                          std::string message) {
    asio::post(executor, [weak, kind, done, total, message] {
      if (auto updater = weak.lock()) updater->post_progress(kind, done, total, message);
    });
  };
  auto installing =
      install_codex_release(*run.start.plan.codex, run.start.status.latest_version, codex);
  auto ran = co_await std::move(installing);
  if (!ran)
    co_return run.plan_failed(InstallError::update(util::KeptError(std::move(ran.error()))));
  co_return std::expected<void, InstallError>{};
}

asio::awaitable<std::expected<void, InstallError>> HarnessUpdater::run_command_plan(
    UpdateRun& run) {
  const UpdatePlan& plan = run.start.plan;
  if (plan.homebrew) {
    auto looking = detail::file_exists(plan.program);
    bool found = co_await std::move(looking);
    if (!found) {
      UpdateFault missing = UpdateFault::of(UpdateFault::Kind::NoHomebrew);
      missing.path = plan.program;
      co_return run.plan_failed(InstallError::update(util::KeptError(std::move(missing))));
    }
  }
  if (run.checkpoint() == CodexCheckpoint::Cancelled)
    co_return run.plan_failed(InstallError::of(InstallError::Kind::Cancelled));
  // Once installing has begun only the time limit ends the command, or the service stopping:
  // then the command's process group is killed and the destructor reports the update abandoned.
  process::UpdaterCommand update{plan.program.string(), plan.args, plan.env, settings_.update_limit,
                                 service_};
  auto updating_run = process::run_updater(update);
  auto ran = co_await std::move(updating_run);
  if (!ran && service_.cancelled())
    co_return std::unexpected(InstallError::of(InstallError::Kind::Cancelled));
  if (!ran)
    co_return run.failed_end(
        InstallError::update(util::KeptError(UpdateFault::program(ran.error()))));
  co_return std::expected<void, InstallError>{};
}

asio::awaitable<std::expected<std::string, InstallError>> HarnessUpdater::verify_update(
    UpdateRun& run) {
  const HarnessKind kind = run.kind;
  {
    auto& s = entry(kind);
    s.progress.reset();
    s.phase = "verifying";
    publish();
  }
  auto source = settings_.source;
  auto refind = util::run_blocking([source, kind] { return source.executable(kind); });
  auto after = co_await std::move(refind);
  // A failure of the check after the update, shown as the update's failure.
  auto unverified = [&](UpdateFault fault) {
    fault.verifying = true;
    return run.failed_end(InstallError::update(util::KeptError(std::move(fault))));
  };
  if (!after) {
    UpdateFault lost = UpdateFault::of(UpdateFault::Kind::Lookup);
    lost.lookup = std::move(after.error());
    co_return unverified(std::move(lost));
  }
  process::UpdaterCommand verify{
      after->string(), detail::version_args(kind), {}, settings_.probe_limit, {}};
  auto verifying = process::run_updater(verify);
  auto output = co_await std::move(verifying);
  std::optional<std::string> version = output ? extract_version(kind, *output) : std::nullopt;
  if (!version) {
    co_return unverified(output ? UpdateFault::of(UpdateFault::Kind::NoVersion)
                                : UpdateFault::program(std::move(output.error())));
  }
  auto latest = entry(kind).latest_version;
  if (latest && is_newer_version(*latest, *version)) {
    using Kind = UpdateFault::Kind;
    auto older = [&](Kind which) {
      return run.failed_end(
          InstallError::update(util::KeptError(UpdateFault::versions(which, *version, *latest))));
    };
    if (!homebrew_install_of(*after)) co_return older(Kind::Older);
    auto manual = entry(kind).manual_command;
    if (manual && is_brew_upgrade_line(*manual)) {
      UpdateFault behind = UpdateFault::versions(Kind::HomebrewBehind, *version, *latest);
      behind.words = brew_upgrade_line(*homebrew_install_of(*after));
      co_return run.failed_end(InstallError::update(util::KeptError(std::move(behind))));
    }
    co_return older(Kind::HomebrewOlder);
  }
  co_return std::move(*version);
}

void HarnessUpdater::record_updated(UpdateRun& run, const std::string& version) {
  const HarnessKind kind = run.kind;
  prefs_.dismissed.erase(kind.index());
  save();
  run.done = true;
  running_.erase(kind.index());
  auto& s = entry(kind);
  s.installed_version = version;
  s.phase = "updated";
  s.checked_at = util::now_unix_ms();
  s.error.reset();
  publish();
  spdlog::info("install: agent program updated harness={} version={}", kind.wire_name(), version);
}

asio::awaitable<std::expected<std::string, InstallError>> HarnessUpdater::apply_update(
    HarnessKind kind, bool automatic) {
  auto self = shared_from_this();
  if (stopping_ || service_.cancelled())
    co_return std::unexpected(InstallError::of(InstallError::Kind::Cancelled));
  auto planning = plan_update(kind);
  auto planned = co_await std::move(planning);
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  if (running_.contains(kind.index()))
    co_return std::unexpected(InstallError::of(InstallError::Kind::UpdateRunning));
  // The lookups above ran on the pool: the shutdown may have begun meanwhile.
  if (stopping_ || (automatic && prefs_.policy_of(kind) != UpdatePolicy::AutoWhenIdle))
    co_return std::unexpected(InstallError::of(InstallError::Kind::Cancelled));
  const HarnessUpdateStatus& start = planned->status;
  spdlog::info("install: updating agent program harness={} route={} from={} to={} command={}",
               kind.wire_name(), update_route(planned->plan),
               start.installed_version.value_or("unknown"), start.latest_version.value_or("latest"),
               update_command(planned->plan));
  auto token = service_.child();
  running_[kind.index()] = RunningUpdate{token, start.phase, automatic};
  auto gate = settings_.gate;
  if (gate) gate->begin_update(kind);
  UpdateRun run{this, kind, std::move(*planned), token, gate};
  // Released before the run settles, in this order.
  RunGate::Hold run_lock;
  util::SharedAsyncMutex::Guard location;
  auto holding = hold_for_update(run, run_lock, location);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto probing = already_current(run);
  auto current = co_await std::move(probing);
  if (current) co_return std::move(*current);

  const bool managed_server = run.start.plan.managed_server;
  std::expected<void, InstallError> ran;
  if (managed_server) {
    auto installing = run_managed_server_plan(run);
    ran = co_await std::move(installing);
  } else if (run.start.plan.codex) {
    auto installing = run_codex_plan(run);
    ran = co_await std::move(installing);
  } else {
    auto installing = run_command_plan(run);
    ran = co_await std::move(installing);
  }
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  auto verifying = verify_update(run);
  auto version = co_await std::move(verifying);
  if (!version) co_return std::unexpected(std::move(version.error()));
  record_updated(run, *version);
  if (managed_server) {
    // Older pinned servers that nothing runs from any more go; its outcome changes nothing here.
    auto cleanup = spawn_superseded_cleanup(settings_.managed_server);
    co_await std::move(cleanup);
  }
  tasks_.spawn(return_to_current(self, kind), "harness update settle");
  co_return std::move(*version);
}

asio::awaitable<void> HarnessUpdater::return_to_current(std::shared_ptr<HarnessUpdater> self,
                                                        HarnessKind kind) {
  asio::steady_timer timer(self->executor_, self->settings_.updated_hold);
  co_await timer.async_wait(asio::use_awaitable);
  auto& s = self->entry(kind);
  if (s.phase != "updated") co_return;
  s.phase = self->prefs_.policy_of(kind) == UpdatePolicy::Off ? "dormant" : "current";
  self->publish();
}

}  // namespace rovedizi::harness::install

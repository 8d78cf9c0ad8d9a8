#include "harness/install/harness_updater.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "harness/install/updates/family_updates.h"
#include "harness/install/versions.h"
#include "process/updater_runner.h"
#include "util/blocking.h"
#include "util/time.h"
#include "util/utf8.h"
#include "util/wake_set.h"

namespace rovedizi::harness::install {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> version_args(HarnessKind kind) {
  return {std::string(updates::family_updates(kind).version_word)};
}

std::string manual_text(HarnessKind kind, const fs::path& executable) {
  auto row = updates::family_updates(kind);
  return row.manual_text ? row.manual_text(executable) : std::string(command_text(kind));
}

// Whether `path` is a regular file, looked at on the pool.
asio::awaitable<bool> file_exists(fs::path path) {
  auto exists = [path = std::move(path)] {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
  };
  co_return co_await util::run_blocking(exists);
}

}  // namespace

std::shared_ptr<HarnessUpdater> HarnessUpdater::create(asio::any_io_executor executor,
                                                       UpdaterSettings settings) {
  auto prefs = load_preferences(settings.data_dir);
  return std::shared_ptr<HarnessUpdater>(
      new HarnessUpdater(std::move(executor), std::move(settings), std::move(prefs)));
}

HarnessUpdater::HarnessUpdater(asio::any_io_executor executor, UpdaterSettings settings,
                               UpdatePreferences prefs)
    : executor_(executor),
      settings_(std::move(settings)),
      prefs_(std::move(prefs)),
      watch_(util::make_watch<Statuses>(executor, {})),
      update_wake_(executor),
      checks_(settings_.check_permits),
      tasks_(executor) {
  auto registered =
      settings_.source.listed ? settings_.source.listed() : std::vector<HarnessKind>{};
  for (auto kind : settings_.agents) {
    HarnessUpdateStatus status;
    status.harness = kind;
    status.policy = prefs_.policy_of(kind);
    bool is_listed = std::find(registered.begin(), registered.end(), kind) != registered.end();
    status.phase = is_listed && status.policy != UpdatePolicy::Off ? "checking" : "dormant";
    status.manual_command = std::string(command_text(kind));
    status.can_apply = applies_by_default(kind);
    statuses_[kind.index()] = status;
  }
  publish();
}

HarnessUpdater::~HarnessUpdater() {
  service_.cancel();
}

asio::awaitable<bool> HarnessUpdater::settle(std::chrono::steady_clock::duration limit) {
  auto statuses = subscribe();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!running_.empty()) {
    auto waiting = util::first_change(deadline, statuses);
    const util::FirstChange woke = co_await std::move(waiting);
    if (woke.index == 1) co_return false;
    if (!woke.open) co_return true;  // the updater has stopped
  }
  co_return true;
}

namespace {

// Whether an update has begun to change the installation: from then on it runs to its end.
bool installs(std::string_view phase) {
  return phase == "installing" || phase == "verifying" || phase == "updated";
}

}  // namespace

void HarnessUpdater::refuse_updates() {
  stopping_ = true;
  for (auto& [index, update] : running_) {
    auto status = statuses_.find(index);
    if (status == statuses_.end() || !installs(status->second.phase)) update.cancel.cancel();
  }
  wake_update_waits();
}

void HarnessUpdater::stop() {
  stopping_ = true;
  service_.cancel();
  checks_.close();
  wake_update_waits();
  tasks_.close();
  tasks_.cancel();
  watch_.sender.close();
}

HarnessUpdateStatus& HarnessUpdater::entry(HarnessKind kind) {
  auto [it, fresh] = statuses_.try_emplace(kind.index());
  if (fresh) {
    it->second.harness = kind;
    it->second.can_apply = applies_by_default(kind);
  }
  it->second.policy = prefs_.policy_of(kind);
  return it->second;
}

bool HarnessUpdater::pending_release_usable() const {
  return pending_antigravity_ &&
         acp::antigravity_release_usable(pending_antigravity_->version,
                                         pending_antigravity_->archive.has_value(),
                                         settings_.managed_server.pinned);
}

Statuses HarnessUpdater::snapshot() const {
  Statuses out;
  for (auto kind : settings_.agents) {
    if (auto it = statuses_.find(kind.index()); it != statuses_.end()) out.push_back(it->second);
  }
  return out;
}

void HarnessUpdater::publish() {
  watch_.sender.send(snapshot());  // a closed channel takes nothing
}

bool HarnessUpdater::listed(HarnessKind kind) const {
  auto kinds = settings_.source.listed ? settings_.source.listed() : std::vector<HarnessKind>{};
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

bool HarnessUpdater::excluded(HarnessKind kind) const {
  return prefs_.policy_of(kind) == UpdatePolicy::Off || !listed(kind);
}

void HarnessUpdater::reset_dormant(HarnessKind kind) {
  auto& s = entry(kind);
  s.phase = "dormant";
  s.progress.reset();
  s.error.reset();
  publish();
}

bool HarnessUpdater::record_check_failure(HarnessKind kind, const UpdateFault& fault) {
  // An agent switched off or unlisted while its check ran is reset, not marked failed.
  if (excluded(kind)) {
    reset_dormant(kind);
    return false;
  }
  auto& s = entry(kind);
  s.phase = "failed";
  s.checked_at = util::now_unix_ms();
  s.error = UpdateError{to_string(fault), true, "check"};
  publish();
  return true;
}

void HarnessUpdater::record_install_failure(HarnessKind kind, const std::string& message) {
  auto& s = entry(kind);
  s.phase = "failed";
  s.progress.reset();
  s.checked_at = util::now_unix_ms();
  s.error = UpdateError{message, true, "install"};
  publish();
}

void HarnessUpdater::post_progress(HarnessKind kind, std::uint64_t done,
                                   std::optional<std::uint64_t> total, std::string message) {
  if (!running_.contains(kind.index())) return;
  auto& s = entry(kind);
  if (s.phase != "preparing" && s.phase != "downloading") return;
  s.phase = "downloading";
  s.progress = UpdateProgress{done, total, std::move(message)};
  publish();
}

void HarnessUpdater::wake_update_waits() {
  if (settings_.gate) settings_.gate->wake();
  update_wake_.notify_all();
}

asio::awaitable<std::optional<util::SharedAsyncMutex::Guard>> HarnessUpdater::lock_location(
    std::string key, util::CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  auto& lock = location_lock(key);
  if (auto free = lock.try_lock()) co_return std::move(*free);
  auto until_cancelled = [](HarnessUpdater* updater,
                            util::CancelToken cancel) -> asio::awaitable<void> {
    while (!cancel.cancelled()) co_await updater->update_wake_.wait();
  };
  auto raced = co_await (lock.lock() || until_cancelled(this, token));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<std::expected<std::string, UpdateFault>> HarnessUpdater::run_held(
    HarnessKind kind, process::UpdaterCommand command) {
  auto self = shared_from_this();
  RunGate::Hold hold;
  if (auto gate = settings_.gate) {
    auto waiting = gate->wait_for_harness(kind);
    hold = co_await std::move(waiting);
  }
  auto running = process::run_updater(std::move(command));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(UpdateFault::program(std::move(ran.error())));
  co_return std::move(*ran);
}

util::SharedAsyncMutex& HarnessUpdater::agent_lock(HarnessKind kind) {
  auto& slot = agent_locks_[kind.index()];
  if (!slot) slot = std::make_unique<util::SharedAsyncMutex>();
  return *slot;
}

util::SharedAsyncMutex& HarnessUpdater::location_lock(const std::string& key) {
  auto& slot = location_locks_[key];
  if (!slot) slot = std::make_unique<util::SharedAsyncMutex>();
  return *slot;
}

void HarnessUpdater::save() {
  // The caller does not wait. Saves take turns on the save lock and each writes the
  // preferences as they stand when its turn comes, so the file ends with the latest state.
  tasks_.spawn(
      [](std::shared_ptr<HarnessUpdater> self) -> asio::awaitable<void> {
        auto locking = self->save_lock_.lock();
        auto turn = co_await std::move(locking);
        auto job = [dir = self->settings_.data_dir, prefs = self->prefs_] {
          save_preferences(dir, prefs);
        };
        auto running = util::run_blocking(job);
        co_await std::move(running);
      }(shared_from_this()),
      "harness update preferences save");
}

asio::awaitable<std::expected<void, InstallError>> HarnessUpdater::check_one(HarnessKind kind) {
  auto self = shared_from_this();
  auto running = check_harness(kind);
  auto checked = co_await std::move(running);
  if (checked) maybe_start_auto_update(kind);
  co_return checked;
}

asio::awaitable<std::expected<void, InstallError>> HarnessUpdater::check_harness(HarnessKind kind) {
  auto self = shared_from_this();
  if (updating(kind)) co_return std::expected<void, InstallError>{};
  auto locking = agent_lock(kind).lock();
  auto guard = co_await std::move(locking);
  if (updating(kind)) co_return std::expected<void, InstallError>{};
  if (excluded(kind)) {
    reset_dormant(kind);
    co_return std::expected<void, InstallError>{};
  }
  auto acquiring = checks_.acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return std::unexpected(InstallError::of(InstallError::Kind::CheckerStopping));
  if (excluded(kind)) {
    reset_dormant(kind);
    co_return std::expected<void, InstallError>{};
  }
  {
    auto& s = entry(kind);
    s.phase = "checking";
    s.progress.reset();
    s.error.reset();
    publish();
  }
  auto source = settings_.source;
  auto find = [source, kind] { return source.executable(kind); };
  auto finding = util::run_blocking(find);
  auto executable = co_await std::move(finding);
  if (!executable) {
    UpdateFault fault = UpdateFault::of(UpdateFault::Kind::Lookup);
    fault.lookup = executable.error();
    if (!record_check_failure(kind, fault)) co_return std::expected<void, InstallError>{};
    co_return std::unexpected(std::move(executable.error()));
  }
  process::UpdaterCommand probe{
      executable->string(), version_args(kind), {}, settings_.probe_limit, service_};
  auto probing = run_held(kind, probe);
  auto output = co_await std::move(probing);
  std::expected<std::string, UpdateFault> installed =
      output ? extract_version(kind, *output).value_or("")
             : std::expected<std::string, UpdateFault>(std::unexpected(output.error()));
  if (installed && installed->empty())
    installed = std::unexpected(UpdateFault::of(UpdateFault::Kind::NoVersion));
  if (!installed) {
    if (!record_check_failure(kind, installed.error()))
      co_return std::expected<void, InstallError>{};
    co_return std::unexpected(InstallError::check(util::KeptError(std::move(installed.error()))));
  }
  // What the check reads of the program on disk, in one job on the blocking pool: its
  // fingerprint, its update plan, its Homebrew install and its manual line.
  struct ProgramFacts {
    std::optional<Fingerprint> fingerprint;
    bool has_plan = false;
    std::optional<HomebrewInstall> brew;
    std::string manual;
  };
  auto read_facts = [kind, path = *executable] {
    ProgramFacts facts;
    facts.fingerprint = Fingerprint::of(path);
    facts.has_plan = choose_update_plan(kind, path).has_value();
    facts.brew = homebrew_install_of(path);
    facts.manual = manual_text(kind, path);
    return facts;
  };
  auto reading = util::run_blocking(read_facts);
  ProgramFacts facts = co_await std::move(reading);
  if (facts.fingerprint) fingerprints_[kind.index()] = *facts.fingerprint;
  auto source_word = classify_source(*executable);
  bool can_apply = facts.has_plan;

  // The feed.
  using Found = updates::FeedAnswer::Kind;
  updates::FeedAnswer found;
  const auto& brew = facts.brew;
  auto row = updates::family_updates(kind);
  updates::CheckInputs inputs{settings_.feeds, settings_.http, *executable, *installed, {}, {}, {}};
  inputs.run = [this, kind, program = executable->string()](std::vector<std::string> args) {
    process::UpdaterCommand command{program, std::move(args), {}, settings_.probe_limit, service_};
    return run_held(kind, std::move(command));
  };
  inputs.show_channel = [this, kind](std::optional<std::string> channel) {
    entry(kind).channel = std::move(channel);
    publish();
  };
  inputs.saw_release = [this](AntigravityRelease release) {
    pending_antigravity_ = std::move(release);
  };
  std::optional<std::string> brew_manual;
  if (brew) {
    auto brew_asking = homebrew_latest(kind, *brew);
    auto homebrew = co_await std::move(brew_asking);
    if (!homebrew) {
      found = updates::answer_of(std::unexpected(homebrew.error()));
    } else {
      // Does Homebrew lag behind the maker's own release?
      std::optional<std::string> upstream;
      if (row.maker_release) {
        auto asking = row.maker_release(inputs);
        auto asked = co_await std::move(asking);
        if (asked && is_newer_version(*asked, *installed)) upstream = *asked;
      }
      if (is_newer_version(*homebrew, *installed)) {
        found = updates::answer_of(*homebrew);
      } else if (upstream && is_newer_version(*upstream, *homebrew)) {
        found = updates::answer_of(*upstream);
        brew_manual = brew_upgrade_line(*brew);
      } else {
        found = updates::answer_of(*homebrew);
      }
    }
    if (row.channel_of_path) {
      auto path_rule = [rule = row.channel_of_path, path = *executable] { return rule(path); };
      auto reading = util::run_blocking(path_rule);
      auto channel = co_await std::move(reading);
      if (channel) entry(kind).channel = channel;
    }
  } else {
    if (row.feed) {
      auto asking = row.feed(inputs);
      found = co_await std::move(asking);
    } else if (row.maker_release) {
      auto asking = row.maker_release(inputs);
      found = updates::answer_of(co_await std::move(asking));
    }
    if (row.needs_release) can_apply = can_apply && pending_release_usable();
  }

  if (excluded(kind)) {
    reset_dormant(kind);
    co_return std::expected<void, InstallError>{};
  }
  auto& s = entry(kind);
  s.installed_version = *installed;
  s.source = source_word;
  if (found.kind == Found::Error) {
    record_check_failure(kind, *found.error);
    co_return std::unexpected(InstallError::check(util::KeptError(std::move(*found.error))));
  }
  s.can_apply = can_apply;
  s.checked_at = util::now_unix_ms();
  s.error.reset();
  s.progress.reset();
  if (found.kind == Found::NoFeed) {
    s.latest_version.reset();
    s.channel.reset();
    s.manual_command = can_apply ? std::string(command_text(kind)) : facts.manual;
    s.phase = "manual-action-required";
    publish();
    co_return std::expected<void, InstallError>{};
  }
  bool available = false;
  if (found.kind == Found::Latest) {
    auto dismissed = prefs_.dismissed.find(kind.index());
    bool is_dismissed = dismissed != prefs_.dismissed.end() && dismissed->second == found.latest;
    available = !is_dismissed && is_newer_version(found.latest, *installed);
    s.latest_version = found.latest;
  } else {
    available = found.kind == Found::Available;
    s.latest_version.reset();
  }
  if (brew) {
    s.can_apply = true;
    s.manual_command = available ? brew_manual : std::nullopt;
  } else {
    s.manual_command = can_apply ? std::nullopt : std::optional<std::string>(facts.manual);
  }
  s.phase = available ? "available" : "current";
  publish();
  co_return std::expected<void, InstallError>{};
}

asio::awaitable<std::expected<std::string, UpdateFault>> HarnessUpdater::homebrew_latest(
    HarnessKind kind, HomebrewInstall brew) {
  auto self = shared_from_this();
  auto asking = fetch_homebrew_api(settings_.feeds, settings_.http, brew.name, brew.cask);
  auto api = co_await std::move(asking);
  std::expected<std::string, UpdateFault> local =
      std::unexpected(UpdateFault::of(UpdateFault::Kind::NoHomebrew));
  auto looking = file_exists(brew.brew);
  bool found = co_await std::move(looking);
  if (!found) {
    local.error().path = brew.brew;
  } else {
    process::UpdaterCommand info{
        brew.brew.string(),
        {"info", brew.cask ? "--cask" : "--formula", "--json=v2", brew.name},
        brew_env(true),
        settings_.probe_limit,
        service_};
    auto running = run_held(kind, info);
    auto output = co_await std::move(running);
    if (output) {
      auto read = read_homebrew_version(*output, brew.cask);
      local = read ? std::expected<std::string, UpdateFault>(std::move(*read))
                   : std::unexpected(UpdateFault::of_feed(std::move(read.error())));
    } else {
      local = std::unexpected(std::move(output.error()));
    }
  }
  if (!api && !local) {
    local.error().api = std::move(api.error());
    co_return std::unexpected(std::move(local.error()));
  }
  if (!api) co_return *local;
  if (!local) co_return *api;
  co_return is_newer_version(*local, *api) ? *local : *api;
}

asio::awaitable<Statuses> HarnessUpdater::check_all() {
  auto self = shared_from_this();
  for (auto kind : settings_.agents) {
    if (excluded(kind) && !updating(kind)) reset_dormant(kind);
  }
  std::vector<HarnessKind> todo;
  for (auto kind : settings_.agents) {
    if (prefs_.policy_of(kind) != UpdatePolicy::Off) todo.push_back(kind);
  }
  // Two in flight at a time: each pair is started together and awaited in turn.
  for (std::size_t i = 0; i < todo.size(); i += 2) {
    auto first = check_one(todo[i]);
    if (i + 1 < todo.size()) {
      auto second_kind = todo[i + 1];
      auto done = std::make_shared<util::Watch<bool>>(util::make_watch<bool>(executor_, false));
      tasks_.spawn(
          [](std::shared_ptr<HarnessUpdater> updater, HarnessKind k,
             std::shared_ptr<util::Watch<bool>> signal) -> asio::awaitable<void> {
            auto check = updater->check_one(k);
            co_await std::move(check);
            signal->sender.send(true);
          }(self, second_kind, done),
          "harness update check");
      co_await std::move(first);
      auto receiver = done->receiver;
      while (!receiver.borrow()) {
        if (!co_await receiver.changed()) break;
      }
    } else {
      co_await std::move(first);
    }
  }
  co_return snapshot();
}

bool HarnessUpdater::auto_update_due(HarnessKind kind) const {
  if (stopping_ || !listed(kind) || prefs_.policy_of(kind) != UpdatePolicy::AutoWhenIdle)
    return false;
  auto it = statuses_.find(kind.index());
  if (it == statuses_.end()) return false;
  const auto& s = it->second;
  if (s.phase != "available" || !s.can_apply) return false;
  return !(s.manual_command && is_brew_upgrade_line(*s.manual_command));
}

void HarnessUpdater::maybe_start_auto_update(HarnessKind kind) {
  if (!auto_update_due(kind)) return;
  tasks_.spawn(auto_update_when_idle(shared_from_this(), kind), "automatic harness update");
}

asio::awaitable<void> HarnessUpdater::auto_update_when_idle(std::shared_ptr<HarnessUpdater> self,
                                                            HarnessKind kind) {
  auto locking = self->agent_lock(kind).lock();
  auto guard = co_await std::move(locking);
  if (!self->auto_update_due(kind)) co_return;
  auto running = self->apply_update(kind, true);
  auto done = co_await std::move(running);
  if (!done)
    spdlog::warn("automatic harness update failed harness={} error={}", kind.wire_name(),
                 to_string(done.error()));
}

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
      s.error = UpdateError{"update ended before verification; inspect the CLI installation", true,
                            "install"};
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
      run.start.executable.string(), version_args(kind), {}, settings_.probe_limit, {}};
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
  codex.http = settings_.http;
  codex.http.total_timeout.reset();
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
    auto looking = file_exists(plan.program);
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
      after->string(), version_args(kind), {}, settings_.probe_limit, {}};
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

bool HarnessUpdater::cancel_update(HarnessKind kind) {
  auto it = running_.find(kind.index());
  if (it == running_.end()) return false;
  auto phase = entry(kind).phase;
  if (phase != "waiting-for-idle" && phase != "preparing" && phase != "downloading") return false;
  it->second.cancel.cancel();
  wake_update_waits();
  return true;
}

void HarnessUpdater::refresh_enabled(const std::vector<HarnessKind>& enabled) {
  const auto is_enabled = [&](HarnessKind kind) {
    return std::find(enabled.begin(), enabled.end(), kind) != enabled.end();
  };
  for (auto kind : settings_.agents) {
    if (is_enabled(kind)) continue;
    cancel_update(kind);
    if (!updating(kind)) reset_dormant(kind);
  }
  std::vector<HarnessKind> due;
  for (const auto& status : snapshot()) {
    if (is_enabled(status.harness) && status.phase == "dormant" &&
        status.policy != UpdatePolicy::Off)
      due.push_back(status.harness);
  }
  if (due.empty()) return;
  tasks_.spawn(
      [](std::shared_ptr<HarnessUpdater> self,
         std::vector<HarnessKind> kinds) -> asio::awaitable<void> {
        for (auto kind : kinds) {
          auto checking = self->check_one(kind);
          co_await std::move(checking);
        }
      }(shared_from_this(), std::move(due)),
      "harness update refresh");
}

HarnessUpdateStatus HarnessUpdater::set_policy(HarnessKind kind, UpdatePolicy policy) {
  auto before = entry(kind);
  prefs_.policies[kind.index()] = policy;
  if (auto it = running_.find(kind.index()); it != running_.end()) {
    bool stop_it = policy == UpdatePolicy::Off ||
                   (policy != UpdatePolicy::AutoWhenIdle && it->second.automatic);
    if (stop_it && !installs(entry(kind).phase)) {
      it->second.cancel.cancel();
      wake_update_waits();
    }
  }
  auto& s = entry(kind);
  if (policy == UpdatePolicy::Off && !updating(kind)) {
    s.phase = "dormant";
    s.error.reset();
  }
  publish();
  save();
  if (before.phase == "available" && policy == UpdatePolicy::AutoWhenIdle && before.can_apply) {
    maybe_start_auto_update(kind);
  } else if (policy != UpdatePolicy::Off) {
    tasks_.spawn(
        [](std::shared_ptr<HarnessUpdater> self, HarnessKind k) -> asio::awaitable<void> {
          auto check = self->check_one(k);
          co_await std::move(check);
        }(shared_from_this(), kind),
        "harness update check");
  }
  return entry(kind);
}

HarnessUpdateStatus HarnessUpdater::dismiss(HarnessKind kind, std::optional<std::string> version) {
  if (!version) {
    auto it = statuses_.find(kind.index());
    if (it == statuses_.end() || !it->second.latest_version) {
      return it == statuses_.end() ? entry(kind) : it->second;
    }
    version = it->second.latest_version;
  }
  prefs_.dismissed[kind.index()] = *version;
  save();
  auto& s = entry(kind);
  if (s.phase == "available") s.phase = "current";
  publish();
  return s;
}

}  // namespace rovedizi::harness::install

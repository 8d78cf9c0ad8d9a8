/*
 * Keeps one update status per agent and publishes the whole list on a watch channel as it changes.
 * A check finds the program, runs it for its version, asks Homebrew or the family's feed for the
 * latest one and settles the phase; a check that succeeds may then start an automatic update.
 * Checks and automatic updates of one agent take turns on its lock, while file access runs on the
 * blocking pool with copied data. The state maps have no lock of their own, so calls must not
 * enter from several threads at once, and coroutines test policy and listing again after long
 * waits.
 */
#include "harness/install/harness_updater.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "harness/install/updater_steps.h"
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

namespace detail {

std::vector<std::string> version_args(HarnessKind kind) {
  return {std::string(updates::family_updates(kind).version_word)};
}

// The error code overload turns a failed lookup into false instead of an exception.
asio::awaitable<bool> file_exists(fs::path path) {
  auto exists = [path = std::move(path)] {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
  };
  co_return co_await util::run_blocking(exists);
}

}  // namespace detail

namespace {

// Runs inside a blocking job of check_harness, so it works from its arguments alone and must not
// reach into updater state.
std::string manual_text(HarnessKind kind, const fs::path& executable) {
  auto row = updates::family_updates(kind);
  return row.manual_text ? row.manual_text(executable) : std::string(command_text(kind));
}

}  // namespace

// The preferences are loaded first because the settings that name their directory are moved away
// in the next statement. The result has to live in a shared_ptr, since the methods keep the
// updater alive through shared_from_this.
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
  // Without a listing callback no agent counts as listed, and all start dormant. Listed agents
  // that are not switched off show "checking" before any check has begun.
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

// The version probes and `brew info` runs carry this token.
HarnessUpdater::~HarnessUpdater() {
  service_.cancel();
}

// Waits until no update runs. The subscription is made before running_ is read, so a status
// published in between still wakes the loop. The result is false only when the limit passes first.
asio::awaitable<bool> HarnessUpdater::settle(std::chrono::steady_clock::duration limit) {
  auto statuses = subscribe();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!running_.empty()) {
    auto waiting = util::first_change(deadline, statuses);
    const util::FirstChange woke = co_await std::move(waiting);
    // One receiver is watched, so index 0 is that receiver and index 1 the deadline.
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

// Ends the updates that have not yet touched the installation and lets the others finish. The flag
// is set first, so auto_update_due refuses any new automatic update from here on.
void HarnessUpdater::refuse_updates() {
  stopping_ = true;
  for (auto& [index, update] : running_) {
    auto status = statuses_.find(index);
    if (status == statuses_.end() || !installs(status->second.phase)) update.cancel.cancel();
  }
  // Cancelling a token does not by itself resume a coroutine parked in lock_location; it reads the
  // token again only after a wake.
  wake_update_waits();
}

// Unlike refuse_updates, this cancels the tasks themselves, whatever phase they are in. Closing
// the permits makes a waiting check_harness return CheckerStopping. The status channel is closed
// last, which settle takes as the end of all updates.
void HarnessUpdater::stop() {
  stopping_ = true;
  service_.cancel();
  checks_.close();
  wake_update_waits();
  tasks_.close();
  tasks_.cancel();
  watch_.sender.close();
}

// Finds or creates the status, and copies the policy from prefs_ each time, so prefs_ stays the
// one place where a policy is decided.
HarnessUpdateStatus& HarnessUpdater::entry(HarnessKind kind) {
  auto [it, fresh] = statuses_.try_emplace(kind.index());
  if (fresh) {
    it->second.harness = kind;
    it->second.can_apply = applies_by_default(kind);
  }
  it->second.policy = prefs_.policy_of(kind);
  return it->second;
}

// False until a check has stored a release through saw_release. The archive counts only by its
// presence here.
bool HarnessUpdater::pending_release_usable() const {
  return pending_antigravity_ &&
         acp::antigravity_release_usable(pending_antigravity_->version,
                                         pending_antigravity_->archive.has_value(),
                                         settings_.managed_server.pinned);
}

// Follows the order of settings_.agents. A status that entry created for an agent outside that
// list is held but not published.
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

// Asks the source afresh on every call, so the answer can differ before and after a wait.
bool HarnessUpdater::listed(HarnessKind kind) const {
  auto kinds = settings_.source.listed ? settings_.source.listed() : std::vector<HarnessKind>{};
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

bool HarnessUpdater::excluded(HarnessKind kind) const {
  return prefs_.policy_of(kind) == UpdatePolicy::Off || !listed(kind);
}

// Clears progress and error but keeps the versions, the channel and the time of the last check.
void HarnessUpdater::reset_dormant(HarnessKind kind) {
  auto& s = entry(kind);
  s.phase = "dormant";
  s.progress.reset();
  s.error.reset();
  publish();
}

// Returns whether the failure was recorded. On false the agent is no longer wanted, and
// check_harness reports success to its caller.
bool HarnessUpdater::record_check_failure(HarnessKind kind, const UpdateFault& fault) {
  // An agent switched off or unlisted while its check ran is reset, not marked failed.
  if (excluded(kind)) {
    reset_dormant(kind);
    return false;
  }
  auto& s = entry(kind);
  s.phase = "failed";
  s.checked_at = util::now_unix_ms();
  s.error = UpdateStatusError{to_string(fault), true, "check"};
  publish();
  return true;
}

// Does not ask whether the agent is excluded: a failed installation is shown even after the agent
// was switched off.
void HarnessUpdater::record_install_failure(HarnessKind kind, const std::string& message) {
  auto& s = entry(kind);
  s.phase = "failed";
  s.progress.reset();
  s.checked_at = util::now_unix_ms();
  s.error = UpdateStatusError{message, true, "install"};
  publish();
}

void HarnessUpdater::post_progress(HarnessKind kind, std::uint64_t done,
                                   std::optional<std::uint64_t> total, std::string message) {
  // Progress can arrive late. A report for an update that has ended, or has moved on to
  // installing, is dropped; otherwise it would set the phase back to "downloading".
  if (!running_.contains(kind.index())) return;
  auto& s = entry(kind);
  if (s.phase != "preparing" && s.phase != "downloading") return;
  s.phase = "downloading";
  s.progress = UpdateProgress{done, total, std::move(message)};
  publish();
}

// Wakes both places where an update can wait, the run gate and lock_location. Call it after
// cancelling a token, not before, or the waiter reads the old value and sleeps on.
void HarnessUpdater::wake_update_waits() {
  if (settings_.gate) settings_.gate->wake();
  update_wake_.notify_all();
}

// Returns the guard, or nullopt when the token was cancelled first. A lock that is free is taken
// at once, without a look at the token.
asio::awaitable<std::optional<util::SharedAsyncMutex::Guard>> HarnessUpdater::lock_location(
    std::string key, util::CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  auto& lock = location_lock(key);
  if (auto free = lock.try_lock()) co_return std::move(*free);
  // The wake is shared by all waiting updates, so one meant for another agent merely goes round
  // this loop again.
  auto until_cancelled = [](HarnessUpdater* updater,
                            util::CancelToken cancel) -> asio::awaitable<void> {
    while (!cancel.cancelled()) co_await updater->update_wake_.wait();
  };
  // The operator waits for whichever finishes first and cancels the other. Index 0 is the lock,
  // index 1 the cancellation.
  auto raced = co_await (lock.lock() || until_cancelled(this, token));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<std::expected<std::string, UpdateFault>> HarnessUpdater::run_held(
    HarnessKind kind, process::UpdaterCommand command) {
  auto self = shared_from_this();
  // Declared outside the if so that the hold lasts until the program has ended. With no gate set
  // it stays empty and the program starts at once.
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

// Made on first use. The lock sits behind a pointer, so a reference to it stays valid when the map
// changes.
util::SharedAsyncMutex& HarnessUpdater::agent_lock(HarnessKind kind) {
  auto& slot = agent_locks_[kind.index()];
  if (!slot) slot = std::make_unique<util::SharedAsyncMutex>();
  return *slot;
}

// Works like agent_lock but is keyed by text, so updates that pass the same key exclude each other
// even across agents.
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
        // The job owns copies because prefs_ may change while the file is written. They are taken
        // after the lock is won; taken earlier, they could put an older state over a newer one.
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
  // The check has released the agent lock by now, and the automatic update takes the same lock in
  // a task of its own.
  if (checked) maybe_start_auto_update(kind);
  co_return checked;
}

// An agent that is being updated, switched off or unlisted gives success without a result. Errors
// are returned only for checks that really failed or when the updater is stopping, and failed
// checks are also written to the status.
asio::awaitable<std::expected<void, InstallError>> HarnessUpdater::check_harness(HarnessKind kind) {
  auto self = shared_from_this();
  if (updating(kind)) co_return std::expected<void, InstallError>{};
  auto locking = agent_lock(kind).lock();
  auto guard = co_await std::move(locking);
  // The first test avoids queueing behind a running update; this one catches an update that began
  // while the lock was awaited.
  if (updating(kind)) co_return std::expected<void, InstallError>{};
  if (excluded(kind)) {
    reset_dormant(kind);
    co_return std::expected<void, InstallError>{};
  }
  // Limits how many checks run at the same time. No permit comes back once stop has closed the
  // pool.
  auto acquiring = checks_.acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return std::unexpected(InstallError::of(InstallError::Kind::CheckerStopping));
  // The wait for a permit can be long, so the agent may have been switched off meanwhile.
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
    // The lookup error is needed twice: wrapped in a fault for the status text, and unwrapped for
    // the caller.
    UpdateFault fault = UpdateFault::of(UpdateFault::Kind::Lookup);
    fault.lookup = executable.error();
    if (!record_check_failure(kind, fault)) co_return std::expected<void, InstallError>{};
    co_return std::unexpected(std::move(executable.error()));
  }
  process::UpdaterCommand probe{
      executable->string(), detail::version_args(kind), {}, settings_.probe_limit, service_};
  auto probing = run_held(kind, probe);
  auto output = co_await std::move(probing);
  // Output without a version becomes empty text here and NoVersion just below, while a program
  // that could not run keeps its own fault.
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
  // This is the baseline watch_cli_files compares against. If the file could not be read, the
  // former fingerprint stays.
  if (facts.fingerprint) fingerprints_[kind.index()] = *facts.fingerprint;
  auto source_word = classify_source(*executable);
  bool can_apply = facts.has_plan;

  // The feed.
  using Found = updates::FeedAnswer::Kind;
  updates::FeedAnswer found;
  const auto& brew = facts.brew;
  auto row = updates::family_updates(kind);
  updates::CheckInputs inputs{settings_.feeds, settings_.http, *executable, *installed, {}, {}, {}};
  // The callbacks hold a bare this; `self` in this frame keeps the updater alive while the feed
  // uses them.
  inputs.run = [this, kind, program = executable->string()](std::vector<std::string> args) {
    process::UpdaterCommand command{program, std::move(args), {}, settings_.probe_limit, service_};
    return run_held(kind, std::move(command));
  };
  inputs.show_channel = [this, kind](std::optional<std::string> channel) {
    // Answers false and leaves the status untouched when the agent was switched off or unlisted
    // during the request.
    if (excluded(kind)) return false;
    entry(kind).channel = std::move(channel);
    publish();
    return true;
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
        // A failed request to the maker is no failure of the check; it only means nothing is known
        // beyond Homebrew's answer.
        if (asked && is_newer_version(*asked, *installed)) upstream = *asked;
      }
      // Homebrew's version wins whenever it is newer than the installed one. With 1.2.0 installed,
      // Homebrew at 1.2.5 and the maker at 1.3.0, the answer is 1.2.5. With Homebrew still at
      // 1.2.0 the answer is 1.3.0, and the upgrade line is set, which keeps auto_update_due from
      // starting an update.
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
    // The family's own feed goes before the plain release lookup; the two are not combined.
    if (row.feed) {
      auto asking = row.feed(inputs);
      found = co_await std::move(asking);
    } else if (row.maker_release) {
      auto asking = row.maker_release(inputs);
      found = updates::answer_of(co_await std::move(asking));
    }
    // Must come after the feed, whose saw_release callback fills the pending release this reads.
    if (row.needs_release) can_apply = can_apply && pending_release_usable();
  }

  // Last test after the network requests. From here on nothing is awaited, so the status is
  // completed in one piece.
  if (excluded(kind)) {
    reset_dormant(kind);
    co_return std::expected<void, InstallError>{};
  }
  auto& s = entry(kind);
  s.installed_version = *installed;
  s.source = source_word;
  // The installed version and source are already set, so a failed feed still shows what is on
  // disk.
  if (found.kind == Found::Error) {
    record_check_failure(kind, *found.error);
    co_return std::unexpected(InstallError::check(util::KeptError(std::move(*found.error))));
  }
  s.can_apply = can_apply;
  s.checked_at = util::now_unix_ms();
  s.error.reset();
  s.progress.reset();
  // With no feed there is nothing to compare, so stale version and channel are cleared and the
  // user gets a command line: the general one if an update can be applied, else the one made for
  // this path.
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
    // A dismissal matches one exact version text: after dismissing 1.3.0, that version is not
    // offered, but 1.3.1 is. The latest version is still shown either way.
    bool is_dismissed = dismissed != prefs_.dismissed.end() && dismissed->second == found.latest;
    available = !is_dismissed && is_newer_version(found.latest, *installed);
    s.latest_version = found.latest;
  } else {
    // Such a feed says only whether an update exists, so there is no version to show and no
    // dismissal to apply.
    available = found.kind == Found::Available;
    s.latest_version.reset();
  }
  if (brew) {
    // A Homebrew install counts as applicable even without an update plan. Its manual line is
    // present only when the maker is ahead of Homebrew.
    s.can_apply = true;
    s.manual_command = available ? brew_manual : std::nullopt;
  } else {
    s.manual_command = can_apply ? std::nullopt : std::optional<std::string>(facts.manual);
  }
  s.phase = available ? "available" : "current";
  publish();
  co_return std::expected<void, InstallError>{};
}

// Asks the web API and the local brew program, and needs just one of them to answer. Of two
// answers the newer wins: 2.0.3 from the API and 2.0.1 from brew give 2.0.3.
asio::awaitable<std::expected<std::string, UpdateFault>> HarnessUpdater::homebrew_latest(
    HarnessKind kind, HomebrewInstall brew) {
  auto self = shared_from_this();
  auto asking = fetch_homebrew_api(settings_.feeds, settings_.http, brew.name, brew.cask);
  auto api = co_await std::move(asking);
  // Starts as the error for a missing brew program, so that branch has only to add the path.
  std::expected<std::string, UpdateFault> local =
      std::unexpected(UpdateFault::of(UpdateFault::Kind::NoHomebrew));
  auto looking = detail::file_exists(brew.brew);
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
    // When both fail, the local error is returned with the API's error inside, so neither reason
    // is lost.
    local.error().api = std::move(api.error());
    co_return std::unexpected(std::move(local.error()));
  }
  if (!api) co_return *local;
  if (!local) co_return *api;
  // Both answered. On a tie the API's text is returned.
  co_return is_newer_version(*local, *api) ? *local : *api;
}

// Resets the excluded agents first, so they need not wait for the sweep to reach them. Errors from
// the single checks are not returned; run_periodic_checks finds them as "failed" phases in the
// snapshot.
asio::awaitable<Statuses> HarnessUpdater::check_all() {
  auto self = shared_from_this();
  for (auto kind : settings_.agents) {
    if (excluded(kind) && !updating(kind)) reset_dormant(kind);
  }
  std::vector<HarnessKind> todo;
  // The policy is read once here. An agent switched off later in the sweep is caught by
  // check_harness, as is one that is not listed.
  for (auto kind : settings_.agents) {
    if (prefs_.policy_of(kind) != UpdatePolicy::Off) todo.push_back(kind);
  }
  // One family after the other, each result published as its check settles.
  for (auto kind : todo) {
    auto check = check_one(kind);
    co_await std::move(check);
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
  // An upgrade line means the newer version is the maker's and Homebrew has nothing newer than
  // what is installed, so an automatic run would gain nothing.
  return !(s.manual_command && is_brew_upgrade_line(*s.manual_command));
}

void HarnessUpdater::maybe_start_auto_update(HarnessKind kind) {
  if (!auto_update_due(kind)) return;
  tasks_.spawn(auto_update_when_idle(shared_from_this(), kind), "automatic harness update");
}

// Tests again under the lock, because the state may have changed while waiting. If two tasks were
// spawned for one agent, the second ends here unless an update is still available. The lock is
// held until apply_update returns.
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

// True means the cancel was requested, not that the update has ended. From "installing" on it is
// refused, so an installation is not broken off halfway.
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
    // An update that can no longer be cancelled, or has not ended yet, keeps its status; the reset
    // is left out for it.
    cancel_update(kind);
    if (!updating(kind)) reset_dormant(kind);
  }
  std::vector<HarnessKind> due;
  for (const auto& status : snapshot()) {
    // Only dormant agents are due. One that was already checked, or whose check failed, is left to
    // the periodic sweep.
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
  // A copy, taken before the change, as the choice at the end depends on the phase and can_apply
  // the agent had.
  auto before = entry(kind);
  prefs_.policies[kind.index()] = policy;
  if (auto it = running_.find(kind.index()); it != running_.end()) {
    // Off stops any running update. Any policy other than AutoWhenIdle stops one that was started
    // automatically, but leaves one the user asked for.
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
  // An update that is already known starts without a new check. Otherwise any policy but Off leads
  // to a fresh check, which may start the update itself.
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
  // Without a version the latest known one is meant. If none is known, the status is returned as
  // it is and nothing is saved.
  if (!version) {
    auto it = statuses_.find(kind.index());
    if (it == statuses_.end() || !it->second.latest_version) {
      return it == statuses_.end() ? entry(kind) : it->second;
    }
    version = it->second.latest_version;
  }
  // One version is remembered per agent, so a new dismissal replaces the former.
  prefs_.dismissed[kind.index()] = *version;
  save();
  auto& s = entry(kind);
  if (s.phase == "available") s.phase = "current";
  publish();
  return s;
}

}  // namespace rovedizi::harness::install

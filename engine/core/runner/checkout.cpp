/*
 * Prepares a cloud machine's working tree. A path that already has a `.git` ends the work at once;
 * otherwise the repository is cloned, with retries, and the session's branch is made. File-system
 * work goes to the blocking pool, and the steps are awaited one after the other. A parent folder
 * that cannot be made or a clone that keeps failing is returned as a `CheckoutError`, while a
 * failed branch switch is recorded and the checkout still succeeds.
 */
#include "engine/core/runner/checkout.h"

#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "engine/checkouts/repos/git_command.h"
#include "util/blocking.h"

namespace rovedizi::runner {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Counts the first attempt too, so there are at most three pauses: 2 s, 4 s and 8 s with the
// default first delay.
constexpr int kCloneAttempts = 4;

// What a failed clone attempt said: git's standard error, or why git did not start.
std::string attempt_text(const CheckoutError& error) {
  return error.error ? error.error.message() : error.git_said;
}

// Marks the setup ended however the checkout leaves, a drop at shutdown included.
struct EndedGuard {
  cloud_setup::CloudSetupPtr steps;
  ~EndedGuard() {
    if (steps) steps->mark_ended();
  }
};

// What stood at the checkout path before an attempt, so that a failed clone removes only what
// it made: the whole path when it did not exist, else the entries it added inside it.
struct Before {
  bool existed = false;
  // Names directly inside the folder; stays empty when the path is not a real folder.
  std::set<fs::path> entries;
};

Before look_before(const fs::path& path) {
  Before before;
  std::error_code ec;
  // `symlink_status` does not follow links, so a link whose target is missing still counts as
  // something that stood here.
  before.existed = fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
  if (!before.existed || !fs::is_directory(fs::symlink_status(path, ec))) return before;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    before.entries.insert(it->path().filename());
  }
  return before;
}

// Needed between attempts because git refuses to clone into a folder that is not empty. If the
// folder held `a` before and holds `a` and `.git` now, `.git` goes. Entries are compared by name
// at the top level, so changes inside an older subfolder are not undone.
void remove_what_the_attempt_made(const fs::path& path, const Before& before) {
  std::error_code ec;
  if (!before.existed) {
    fs::remove_all(path, ec);
    return;
  }
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  // Collected first and removed afterwards, because it is unspecified whether a directory iterator
  // still sees entries that are removed while it runs.
  std::vector<fs::path> made;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (!before.entries.contains(it->path().filename())) made.push_back(it->path());
  }
  for (const auto& entry : made) fs::remove_all(entry, ec);
}

// Text for the step display; the command that is run also has `--` before the repository. The
// repository and the path must be set, which `check_out` makes sure of first.
std::string clone_command_text(const CloudMachineSpec& spec) {
  std::string text = "git clone";
  if (spec.base_branch) text += " --branch " + *spec.base_branch;
  text += " " + *spec.repository + " " + spec.checkout_path->string();
  return text;
}

// The clone loop; the last attempt's failure when every attempt failed.
asio::awaitable<std::optional<CheckoutError>> clone(const CheckoutSettings& settings) {
  const CloudMachineSpec& spec = settings.spec;
  const fs::path path = *spec.checkout_path;
  std::vector<std::string> args{"clone"};
  if (spec.base_branch) {
    args.emplace_back("--branch");
    args.push_back(*spec.base_branch);
  }
  // Ends git's options, so a repository value that begins with a dash is not read as one.
  args.emplace_back("--");
  args.push_back(*spec.repository);
  args.push_back(path.string());
  repos::GitRunOptions options;
  // Makes git fail instead of asking for a user name or password, so missing access ends the
  // attempt rather than leaving it waiting for input.
  options.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  auto delay = settings.first_retry_delay;
  CheckoutError failure;
  failure.repository = *spec.repository;
  for (int attempt = 1; attempt <= kCloneAttempts; ++attempt) {
    // Looked at anew for each attempt, so whatever appeared during a pause counts as older content
    // and is kept.
    auto looking = util::run_blocking([path] { return look_before(path); });
    Before before = co_await std::move(looking);
    auto running = repos::run_git_exit(args, std::nullopt, options);
    auto ran = co_await std::move(running);
    if (ran && ran->success()) co_return std::nullopt;
    // Both fields are overwritten each time, so the returned failure describes the last attempt: a
    // start error with no output, or git's output with no error code.
    failure.error = ran ? std::error_code() : ran.error();
    failure.git_said = ran ? repos::lossy_trimmed(ran->err) : std::string();
    // Runs after the last attempt too. The lambda has its own copies, so the work on the pool does
    // not refer to this frame.
    auto removing =
        util::run_blocking([path, before] { remove_what_the_attempt_made(path, before); });
    co_await std::move(removing);
    spdlog::warn("runner: cloning the session's repository failed attempt={} error={}", attempt,
                 attempt_text(failure));
    if (attempt < kCloneAttempts) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
      delay *= 2;
    }
  }
  co_return failure;
}

using Checked = std::expected<void, CheckoutError>;

asio::awaitable<Checked> check_out(const CheckoutSettings& settings) {
  const CloudMachineSpec& spec = settings.spec;
  cloud_setup::CloudSetup& steps = *settings.steps;
  // Without a repository or a path there is nothing to do, and no step is recorded. Past this line
  // both optionals are set, and the clone code dereferences them unchecked.
  if (!spec.repository || !spec.checkout_path) co_return Checked();
  const fs::path path = *spec.checkout_path;
  auto probing = util::run_blocking([path] {
    std::error_code ec;
    return fs::exists(path / ".git", ec);
  });
  const bool woken = co_await std::move(probing);
  if (woken) {
    steps.add_done_step("wake", "Woke the machine");
    co_return Checked();
  }
  steps.add_done_step("start", "Started a machine");
  const std::string& name = settings.display_name;
  const std::size_t clone_step =
      steps.begin_step("clone", "Cloning " + name, clone_command_text(spec));
  // Taken before the GitHub step, so the time shown covers the credentials and the parent folder
  // as well as the clone attempts.
  const auto started = std::chrono::steady_clock::now();

  // A reason here does not stop the clone, which may work without credentials. It is added to the
  // error if the clone fails.
  std::optional<std::string> no_github;
  if (settings.github_step) {
    auto github = settings.github_step();
    no_github = co_await std::move(github);
  }

  if (path.has_parent_path()) {
    auto making = util::run_blocking([parent = path.parent_path()] {
      std::error_code ec;
      fs::create_directories(parent, ec);
      return ec;
    });
    const std::error_code made = co_await std::move(making);
    if (made) {
      CheckoutError error;
      error.what = CheckoutError::Case::ParentNotMade;
      error.error = made;
      steps.finish_step(clone_step, "Couldn't clone " + name, to_string(error), false);
      co_return std::unexpected(std::move(error));
    }
  }

  auto cloning = clone(settings);
  std::optional<CheckoutError> failed = co_await std::move(cloning);
  if (failed) {
    failed->no_github = std::move(no_github);
    steps.finish_step(clone_step, "Couldn't clone " + name, to_string(*failed), false);
    co_return std::unexpected(std::move(*failed));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  steps.finish_step(clone_step, "Cloned " + name, "in " + cloud_setup::elapsed_text(elapsed), true);

  const std::string branch = session_branch(spec.chat_id);
  const std::size_t branch_step =
      steps.begin_step("branch", "Checking out " + branch, "git checkout -B " + branch);
  // `-B` creates the branch at the cloned HEAD, or resets it there if it already exists.
  std::vector<std::string> args{"-C", path.string(), "checkout", "-B", branch};
  auto switching = repos::run_git_exit(args, std::nullopt);
  auto switched = co_await std::move(switching);
  if (switched && switched->success()) {
    steps.finish_step(branch_step, "Checked out " + branch, std::nullopt, true);
  } else {
    // The working tree is usable without the session branch, so this failure leaves a failed step
    // and a warning but no error for the caller.
    const std::string error =
        switched ? repos::lossy_trimmed(switched->err) : switched.error().message();
    spdlog::warn(
        "runner: couldn't create the session branch; staying on the default branch branch={} "
        "error={}",
        branch, error);
    steps.finish_step(branch_step, "Couldn't check out " + branch, error, false);
  }
  spdlog::info("runner: session checkout ready repo={} path={} branch={}", *spec.repository,
               path.string(), branch);
  co_return Checked();
}

}  // namespace

std::string to_string(const CheckoutError& error) {
  if (error.what == CheckoutError::Case::ParentNotMade) return error.error.message();
  std::string text = "couldn't clone " + error.repository + ": " + attempt_text(error);
  if (error.no_github) text += " (no GitHub access: " + *error.no_github + ")";
  return text;
}

// Takes the settings by value: the inner coroutines hold references to them, and this frame keeps
// them alive while those run.
asio::awaitable<std::expected<void, CheckoutError>> session_checkout(CheckoutSettings settings) {
  // Kept in the coroutine frame, so destroying the suspended task runs its destructor as well.
  EndedGuard ended{settings.steps};
  auto checking = check_out(settings);
  auto outcome = co_await std::move(checking);
  if (!outcome)
    spdlog::error("runner: session checkout failed error={}", to_string(outcome.error()));
  co_return outcome;
}

}  // namespace rovedizi::runner

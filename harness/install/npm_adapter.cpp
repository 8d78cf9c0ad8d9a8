/*
 * Installs an npm package as an ACP adapter in the managed folder and gives back the path of its
 * entry. ensure_npm_adapter first looks for a finished install without locking, then takes the
 * install lock and does the rest on the blocking pool: look again, run npm in a staging folder,
 * check the bin, publish. Prewarming wraps the same path but logs the result instead of returning
 * it, and it keeps a note of a failure so that later prewarms hold off for a while.
 */
#include "harness/install/npm_adapter.h"

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "harness/acp/agent_spec.h"
#include "harness/executable/search.h"
#include "harness/exit_report.h"
#include "harness/install/prewarm_marker.h"
#include "process/blocking_child.h"
#include "process/child_env.h"
#include "util/blocking.h"
#include "util/private_files.h"
#include "util/time.h"
#include "util/utf8.h"

namespace rovedizi::harness::install {

namespace fs = std::filesystem;
using process::BlockingChild;

// `status` is a wait status, not an exit code. The three codes are negated errno values cut to
// eight bits: ENOENT is 2 and 256 - 2 = 254, EACCES is 13 and gives 243, EROFS is 30 and gives
// 226. Other codes, and a death by signal, keep the plain description.
std::string describe_npm_exit(int status) {
  auto text = describe_exit_status(status);
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case 254:
        return text + ", ENOENT — a file or directory npm needed is missing";
      case 243:
        return text + ", EACCES — permission denied, often a root-owned or unwritable npm dir";
      case 226:
        return text + ", EROFS — read-only filesystem";
      default:
        break;
    }
  }
  return text;
}

namespace {

// The last 1200 bytes, cut forward to a character boundary, behind "…".
std::string excerpt(std::string_view text) {
  if (text.size() <= 1200) return std::string(text);
  // A text of 1300 bytes starts at offset 100. If that byte is a UTF-8 continuation byte
  // (10xxxxxx), the loop below moves on to the next character, so slightly fewer than 1200 bytes
  // may remain.
  auto start = text.size() - 1200;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return "…" + std::string(text.substr(start));
}

}  // namespace

std::expected<void, HarnessError> npm_install_blocking(const fs::path& npm, const fs::path& staging,
                                                       const fs::path& cache,
                                                       const std::string& label,
                                                       const NpmPackageSpec& spec,
                                                       const NpmInstallSettings& settings) {
  // Starts from an empty folder, so that nothing left by an earlier attempt under the same name
  // ends up in the published tree.
  remove_tree(staging);
  std::error_code ec;
  util::create_private_dirs(staging, ec);
  if (!ec) util::create_private_dirs(cache, ec);
  if (ec) return std::unexpected(HarnessError::io(ec));
  // With its own package.json the staging folder is the project root for npm, which would
  // otherwise search the parent folders for one and could install there.
  if (auto written = write_whole_file(staging / "package.json", "{\"private\":true}\n"); !written)
    return std::unexpected(HarnessError::io(written.error()));
  auto package = spec.name + "@" + spec.version;
  spdlog::info("install: installing ACP adapter package={} dir={}", package, staging.string());
  process::ChildCommand command(npm.string());
  // --include=optional keeps optional dependencies even where npm's configuration omits them;
  // packages often ship their platform binaries that way.
  command.args = {"install",       "--no-audit",       "--no-fund",
                  "--no-progress", "--loglevel=error", "--include=optional",
                  "--cache",       cache.string(),     package};
  command.cwd = staging.string();
  command.stdin_mode = process::Stdio::Null;
  // npm's notice of a newer npm says nothing about this install; it would only join the
  // failure text.
  command.set_env("NPM_CONFIG_UPDATE_NOTIFIER", "false");
  // A group of its own lets kill_group below reach the processes npm starts, not just npm.
  command.new_process_group = true;
  process::child_path(command, npm);
  process::BlockingChildOptions options;
  // Read to the end, the last 4 MiB of each stream kept: npm never stalls on a full pipe.
  options.max_output = 4 * 1024 * 1024;
  options.keep_tail = true;
  options.reader_name = "npm-read";
  auto child = BlockingChild::start(std::move(command), options);
  if (!child) return std::unexpected(HarnessError::io(child.error()));
  auto deadline = BlockingChild::Clock::now() + settings.limit;
  bool finished = false;
  // Each turn waits at most two slices of 50 ms, so a cancellation is noticed after about 100 ms
  // rather than at the deadline. Both slices are capped at the deadline.
  while (BlockingChild::Clock::now() < deadline && !settings.cancel.cancelled()) {
    auto step = std::min(deadline, BlockingChild::Clock::now() + std::chrono::milliseconds(50));
    // Exit alone is not enough: the output must have ended too, or the failure text could be cut
    // short. A descendant that keeps the pipes open therefore holds the loop until the deadline.
    if (child->wait_exit(step) &&
        child->wait_output(
            std::min(deadline, BlockingChild::Clock::now() + std::chrono::milliseconds(50)))) {
      finished = true;
      break;
    }
  }
  // Runs after a normal finish as well, to clear away processes that npm left in its group.
  child->kill_group();
  const auto outcome = child->outcome();
  if (!finished) {
    return std::unexpected(HarnessError::adapter_install(fmt::format(
        "npm install of the {} adapter ({}) timed out after {} minutes — check your network and "
        "npm registry "
        "configuration",
        label, package, std::chrono::duration_cast<std::chrono::minutes>(settings.limit).count())));
  }
  // A status someone else took is unknown, not a success; nor is output a reader lost.
  if (!outcome) return std::unexpected(HarnessError::io(outcome.error()));
  const int status = *outcome;
  // Both streams are read as text: output that is not UTF-8 fails the install whatever npm's
  // exit.
  auto err = child->output(BlockingChild::Stream::Stderr);
  auto out = child->output(BlockingChild::Stream::Stdout);
  if (!util::is_valid_utf8(err) || !util::is_valid_utf8(out))
    return std::unexpected(
        HarnessError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // npm's errors normally go to stderr; stdout is used only when stderr holds nothing but white
  // space.
  auto text = std::string(util::trim(err));
  if (text.empty()) text = std::string(util::trim(out));
  if (text.empty()) {
    return std::unexpected(HarnessError::adapter_install(
        fmt::format("npm install of the {} adapter ({}) failed silently ({}); npm's own cache or "
                    "config is likely broken — "
                    "try `npm cache verify` or reinstalling node/npm",
                    label, package, describe_npm_exit(status))));
  }
  return std::unexpected(HarnessError::adapter_install(
      fmt::format("npm install of the {} adapter ({}) failed ({}): {}", label, package,
                  describe_npm_exit(status), excerpt(text))));
}

// The parameters are taken by value because the coroutine still uses them after suspending, when a
// caller's temporaries may be gone.
boost::asio::awaitable<std::expected<fs::path, HarnessError>> ensure_npm_adapter(
    NpmPackageSpec spec, std::string bin_name, std::string label, NpmInstallSettings settings,
    util::EnvLookup env) {
  // An adapter that is already installed costs no wait for the lock, even while another install is
  // running.
  if (auto found = installed_entry(spec, bin_name, env)) co_return *found;
  auto locking = install_lock().lock();
  // The guard lives until the coroutine ends, so the lock covers the whole blocking job, from the
  // second lookup to the publish.
  auto guard = co_await std::move(locking);
  auto job = [spec, bin_name, label, settings, env]() -> std::expected<fs::path, HarnessError> {
    // Another task may have finished this very install while this one waited for the lock.
    if (auto found = installed_entry(spec, bin_name, env)) return *found;
    auto npm = settings.npm ? settings.npm : executable::node_manager_dirs();
    if (!npm) {
      return std::unexpected(HarnessError::binary_not_found(
          fmt::format("npm (required to install the {} ACP adapter {}@{}; searched PATH, the login "
                      "shell's PATH, and "
                      "fnm/nvm/volta/pnpm/bun install dirs)",
                      label, spec.name, spec.version)));
    }
    auto managed = adapters_dir(env);
    if (!managed)
      return std::unexpected(HarnessError::adapter_install(
          "cannot locate a platform data directory for managed adapters"));
    auto final_dir = package_install_dir(*managed, spec);
    // The flattened name is passed because a scoped name holds a "/", which would split the
    // staging folder into two levels.
    auto staging = staging_dir(*managed, package_dir_name(spec.name), spec.version);
    if (auto installed =
            npm_install_blocking(*npm, staging, *managed / ".npm-cache", label, spec, settings);
        !installed) {
      remove_tree(staging);
      return std::unexpected(installed.error());
    }
    // Checked while the tree is still in staging, so that a package without a usable entry is
    // dropped before it can take the final name or get a marker.
    if (!resolve_package_bin(staging, spec.name, bin_name)) {
      remove_tree(staging);
      return std::unexpected(HarnessError::adapter_install(
          fmt::format("npm install {}@{} completed but the package has no runnable bin entry",
                      spec.name, spec.version)));
    }
    // Publishing judges the result by the same test as the lookups above, marker included, so what
    // it accepts is also found by the next call.
    auto lookup = [spec, bin_name, env] { return installed_entry(spec, bin_name, env); };
    auto published = publish_staged_install(staging, final_dir, spec.version, lookup);
    if (!published) return std::unexpected(published.error());
    // An empty optional inside a successful result means that the folder was published but the
    // lookup missed; a failed publish was returned just above.
    if (!*published) {
      return std::unexpected(HarnessError::adapter_install(fmt::format(
          "install of {}@{} finished but its bin entry did not resolve", spec.name, spec.version)));
    }
    return **published;
  };
  auto running = util::run_blocking(job);
  co_return co_await std::move(running);
}

NpmPackageSpec grok_adapter() {
  return split_package_spec(acp::grok_spec().npm_adapter.value_or(""));
}

// Best effort: failures end in the log and in the stored note, not with the caller.
// ensure_npm_adapter does not read that note, so a direct call still tries the install right after
// a failed prewarm.
boost::asio::awaitable<void> prewarm_acp_adapters(NpmPackageSpec spec, std::string bin_name,
                                                  std::string label, NpmInstallSettings settings,
                                                  util::EnvLookup env) {
  const auto adapters = adapters_dir(env);
  // Without an adapters folder there is nowhere to keep the note, so the check is skipped and the
  // install attempt below reports the problem.
  if (adapters) {
    // The checks and updates of the note go through the blocking pool, and each job holds its own
    // copies of the folder and spec.
    auto check = [folder = *adapters, spec] {
      return recent_prewarm_failure(folder, spec, util::now_unix_ms());
    };
    auto checking = util::run_blocking(check);
    if (auto failed_at = co_await std::move(checking)) {
      spdlog::info(
          "skipping the {} ACP adapter prewarm: it failed at {} (retried after 24 h)", label,
          util::format_rfc3339_utc(
              std::chrono::system_clock::time_point(std::chrono::milliseconds(*failed_at))));
      co_return;
    }
  }
  auto ensuring = ensure_npm_adapter(spec, bin_name, label, settings, env);
  auto entry = co_await std::move(ensuring);
  if (entry) {
    spdlog::info("prewarmed {} ACP adapter adapter={}", label, entry->string());
    if (adapters) {
      // A success clears the note, so an earlier failure cannot hold back a later prewarm.
      auto forget = [folder = *adapters] { forget_prewarm_failure(folder); };
      co_await util::run_blocking(forget);
    }
  } else {
    // npm's own lines stay inside this one line.
    spdlog::warn("prewarm of the {} ACP adapter failed: {}", label,
                 util::one_line(entry.error().to_string()));
    if (adapters) {
      auto remember = [folder = *adapters, spec] {
        // The time is taken after the attempt, so the waiting period counts from the failure and
        // not from the start of a possibly long install.
        remember_prewarm_failure(folder, spec, util::now_unix_ms());
      };
      co_await util::run_blocking(remember);
    }
  }
}

}  // namespace rovedizi::harness::install

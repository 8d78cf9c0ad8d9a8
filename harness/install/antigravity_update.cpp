/*
 * Installs one Antigravity server release and, as a separate job, deletes older pinned installs.
 * The update picks its proof by version: the front entry of the pinned list goes by its recorded
 * digest, while another release with an archive gets a callback that checks signatures and then
 * the reported version on the staging folder. Both checks and the cleanup's process listing run
 * their program through one helper, which takes a time limit and the cancel token from the
 * download settings. The update does not start the cleanup itself, so a caller has to do that
 * afterwards.
 */
#include "harness/install/antigravity_update.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "harness/managed_install.h"
#include "process/blocking_child.h"
#include "process/updater_runner.h"
#include "util/blocking.h"
#include "util/semver.h"
#include "util/utf8.h"

namespace rovedizi::harness::install {

namespace fs = std::filesystem;
using process::BlockingChild;

// Kinds that return directly are complete messages; kinds that break only fill `signature` and
// share the prefix at the end. For example SignTimedOut with subject "/s/0slow" and seconds 1
// gives "code signature verification failed: checking /s/0slow took longer than 1s". The switch
// has no default, so a new kind without a case would give the bare prefix.
std::string to_string(const ServerCheckFault& fault) {
  using Kind = ServerCheckFault::Kind;
  std::string signature;
  switch (fault.kind) {
    case Kind::NoArchive:
      return fmt::format(
          "the ACP registry lists no Google-hosted Antigravity {} archive for this platform",
          fault.subject);
    case Kind::NoDigest:
      return fmt::format(
          "the pinned Antigravity {} archive cannot be verified here: no SHA-512 digest is "
          "recorded for it",
          fault.subject);
    case Kind::VersionTimedOut:
      return fmt::format("the downloaded Antigravity server did not report its version within {}s",
                         fault.seconds);
    case Kind::NoBuildLabel:
      return fmt::format("the downloaded Antigravity {} server reported no build label",
                         fault.subject);
    case Kind::OtherVersion:
      return fmt::format("the ACP registry lists Antigravity {}, but its archive contains {}",
                         fault.subject, fault.detail);
    case Kind::NotRegular:
      signature = fmt::format("{} is not a regular file", fault.subject);
      break;
    case Kind::NoFiles:
      signature = "the archive contains no files";
      break;
    case Kind::VerifierNotRun:
      signature = fmt::format("could not run the verifier: {}", fault.detail);
      break;
    case Kind::SignTimedOut:
      signature = fmt::format("checking {} took longer than {}s", fault.subject, fault.seconds);
      break;
    case Kind::NotSigned:
      signature = fmt::format("{} is not signed by Google: {}", fault.subject, fault.detail);
      break;
  }
  return "code signature verification failed: " + signature;
}

namespace {

// Returning std::unexpected lets the same call serve functions whose success type is void, a path
// or a file list.
std::unexpected<HarnessError> refused(ServerCheckFault fault) {
  return std::unexpected(HarnessError::adapter_install(to_string(fault)));
}

// Rounds toward zero, so 1500 ms is reported as 1s. Only the messages use it; the waits keep the
// full milliseconds.
long long whole_seconds(std::chrono::milliseconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(limit).count();
}

// How a check's program ended.
struct CheckRun {
  // Read this before `status`: a run that timed out or was cancelled can still have status 0.
  BlockingChild::WaitEnd end = BlockingChild::WaitEnd::Done;
  int status = 0;
  std::string out;  // decoded, invalid UTF-8 replaced
  std::string err;
};

// Runs `command` (standard input the null device, both outputs captured) until it exits, the
// limit passes or `cancel` fires; the group is killed in every case. The error is why it
// could not be started or, for a run that ended, why its outcome is unknown (its status taken
// elsewhere, its output lost to a failed read).
std::expected<CheckRun, std::error_code> run_check(process::ChildCommand command,
                                                   std::chrono::milliseconds limit,
                                                   const util::CancelToken& cancel) {
  command.stdin_mode = process::Stdio::Null;
  // A group of its own lets kill_group reach what the program started without hitting this
  // process's group.
  command.new_process_group = true;
  process::BlockingChildOptions options;
  options.max_output = 1024 * 1024;
  options.keep_tail = true;
  options.reader_name = "server-check";
  auto started = BlockingChild::start(std::move(command), options);
  if (!started) return std::unexpected(started.error());
  CheckRun run;
  run.end = started->wait_done(BlockingChild::Clock::now() + limit, cancel);
  // After a timeout or a cancel the program is still running, and a finished one may have left
  // children behind, so the kill comes before the outcome and output are read.
  started->kill_group();
  const auto outcome = started->outcome();
  // An unknown outcome is an error only for a run that ended by itself. After a timeout or cancel
  // the caller decides by `end`, so a missing status is fine there.
  if (run.end == BlockingChild::WaitEnd::Done && !outcome) return std::unexpected(outcome.error());
  if (outcome) run.status = *outcome;
  run.out = util::utf8_lossy(started->output(BlockingChild::Stream::Stdout));
  run.err = util::utf8_lossy(started->output(BlockingChild::Stream::Stderr));
  return run;
}

// WEXITSTATUS has a meaning only after WIFEXITED, so a program ended by a signal counts as failed.
bool succeeded(const CheckRun& run) {
  return run.end == BlockingChild::WaitEnd::Done && WIFEXITED(run.status) &&
         WEXITSTATUS(run.status) == 0;
}

std::unexpected<HarnessError> cancelled() {
  return std::unexpected(HarnessError::adapter_install(std::string(process::kCancelled)));
}

// Every regular file under `root`, sorted; links are not followed and anything that is neither
// a folder nor a regular file is refused.
std::expected<std::vector<fs::path>, HarnessError> staged_files(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    // symlink_status describes the entry itself: a link to a regular file has the type symlink and
    // is refused below instead of passing as its target.
    auto type = it->symlink_status(ec).type();
    // Tested before the type, so a failed lookup is reported as an I/O error and not as a file of
    // the wrong kind.
    if (ec) break;
    if (type == fs::file_type::directory) continue;
    if (type != fs::file_type::regular)
      return refused({ServerCheckFault::Kind::NotRegular, it->path().string()});
    files.push_back(it->path());
  }
  // Covers a root that cannot be opened as well as a walk that breaks off midway. A partial list
  // must not be returned, since the files missing from it would go unchecked.
  if (ec) return std::unexpected(HarnessError::io(ec));
  // Directory order is unspecified; sorting makes the first refused file the same on every run.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// Files are checked one after another and the first refusal ends the check. The limit applies to
// each file, so with the default 180 s ten files may take up to 30 minutes.
std::expected<void, HarnessError> check_code_signatures(const fs::path& staging,
                                                        const ManagedServerSettings& settings) {
  using Kind = ServerCheckFault::Kind;
  auto files = staged_files(staging);
  if (!files) return std::unexpected(files.error());
  // With no files the loop below would never run and the archive would pass.
  if (files->empty()) return refused({Kind::NoFiles});
  for (const auto& file : *files) {
    process::ChildCommand command(settings.codesign.string());
    command.args = {"--verify", "--strict", "-R", settings.requirement, file.string()};
    auto ran = run_check(std::move(command), settings.sign_limit, settings.download.cancel);
    if (!ran) return refused({Kind::VerifierNotRun, {}, ran.error().message()});
    // Cancel and timeout are sorted out before succeeded(), which is false for them too and would
    // turn them into NotSigned.
    if (ran->end == BlockingChild::WaitEnd::Cancelled) return cancelled();
    if (ran->end == BlockingChild::WaitEnd::TimedOut)
      return refused({Kind::SignTimedOut, file.string(), {}, whole_seconds(settings.sign_limit)});
    if (!succeeded(*ran))
      return refused({Kind::NotSigned, file.string(), std::string(util::trim(ran->err))});
  }
  return {};
}

// Executes the downloaded server, so the signature check has to pass first; the update's callback
// keeps that order.
std::expected<void, HarnessError> check_server_version(const fs::path& staging,
                                                       std::string_view version,
                                                       const ManagedServerSettings& settings) {
  using Kind = ServerCheckFault::Kind;
  process::ChildCommand command((staging / std::string(acp::kAntigravityServer)).string());
  command.args = {"--version"};
  auto ran = run_check(std::move(command), settings.version_limit, settings.download.cancel);
  if (!ran) return std::unexpected(HarnessError::io(ran.error()));
  if (ran->end == BlockingChild::WaitEnd::Cancelled) return cancelled();
  if (ran->end == BlockingChild::WaitEnd::TimedOut)
    return refused({Kind::VersionTimedOut, {}, {}, whole_seconds(settings.version_limit)});
  // The exit status says nothing: the build label does.
  auto label = acp::parse_build_version(ran->out + "\n" + ran->err);
  if (!label) return refused({Kind::NoBuildLabel, std::string(version)});
  // Compared as text, not as semantic versions: announced "1.3.0" with "1.2.9" found gives
  // OtherVersion, with 1.2.9 as the detail.
  if (*label != version) return refused({Kind::OtherVersion, std::string(version), *label});
  return {};
}

boost::asio::awaitable<std::expected<fs::path, HarnessError>> update_antigravity_server(
    AntigravityRelease release, ManagedServerSettings settings) {
  ServerRelease server{std::string(acp::kAntigravityAdapter),
                       release.version,
                       {},
                       std::string(acp::kAntigravityServer),
                       {},
                       std::nullopt};
  StagingCheck check;
  // Only the front entry counts as pinned here. With 1.2.1 and 1.1.1 in the list, a request for
  // 1.1.1 takes the signature branch, or NoArchive if the registry offers nothing.
  if (!settings.pinned.empty() && release.version == settings.pinned.front().version) {
    // The pinned release: its own address and digest, whatever the registry offered.
    const auto& pinned = settings.pinned.front();
    // Refused before the install call, so nothing is downloaded for an archive that could not be
    // verified.
    if (!acp::digest_recorded(pinned.digest))
      co_return refused({ServerCheckFault::Kind::NoDigest, pinned.version});
    server.url = pinned.url;
    server.stamp = pinned.digest;
    server.digest = pinned.digest;
  } else if (release.archive) {
    server.url = *release.archive;
    server.stamp = std::string(acp::kCodeSignatureStamp);
    // Captures copies, so the callback does not depend on this function's own variables. The
    // pinned branch leaves `check` empty and relies on the digest.
    check = [settings, version = release.version](
                const fs::path& staging) -> std::expected<void, HarnessError> {
      if (auto signed_ok = check_code_signatures(staging, settings); !signed_ok) return signed_ok;
      return check_server_version(staging, version, settings);
    };
  } else {
    co_return refused({ServerCheckFault::Kind::NoArchive, release.version});
  }
  auto installing = install_acp_server(std::move(server), "Antigravity", settings.download,
                                       std::move(check), settings.env);
  co_return co_await std::move(installing);
}

void remove_superseded_server(const ManagedServerSettings& settings) {
  if (settings.pinned.empty()) return;
  auto managed = adapters_dir(settings.env);
  if (!managed) return;
  auto newest = util::parse_semver(settings.pinned.front().version);
  if (!newest) return;

  process::ChildCommand ps(settings.ps.string());
  // -ax lists the processes of all users, ww stops ps from cutting long command lines, and the
  // empty title after "command=" drops the heading line.
  ps.args = {"-axww", "-o", "command="};
  ps.stderr_mode = process::Stdio::Null;
  auto ran = run_check(std::move(ps), std::chrono::seconds(20), settings.download.cancel);
  // Without the process list nothing is known to be unused.
  if (!ran || !succeeded(*ran)) return;
  // The views point into ran->out, which must stay alive and unchanged until the loop over the
  // releases ends. A final newline adds no empty line.
  std::vector<std::string_view> lines;
  for (std::string_view rest = ran->out; !rest.empty();) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest = nl == rest.npos ? std::string_view() : rest.substr(nl + 1);
  }

  for (const auto& release : settings.pinned) {
    auto version = util::parse_semver(release.version);
    // Strictly older by version order, so 1.9.0 counts as older than 1.10.0 and the newest entry
    // never removes itself. Entries whose version does not parse are skipped, and folders not in
    // the pinned list are not looked at.
    if (!version || !(*version < *newest)) continue;
    const auto folder = *managed / release.adapter / release.version;
    std::vector<std::string> matches{acp::path_match_text(folder)};
    std::error_code ec;
    // A process started through the resolved path shows that path in its command line, so both
    // spellings are searched. If the folder does not exist, this fails and the rename below then
    // skips the entry.
    if (auto canonical = fs::canonical(folder, ec); !ec)
      matches.push_back(acp::path_match_text(canonical));
    const bool running = std::any_of(lines.begin(), lines.end(), [&](std::string_view line) {
      return std::any_of(matches.begin(), matches.end(),
                         [&](const std::string& m) { return line.find(m) != line.npos; });
    });
    if (running) continue;
    // Out of every lookup at once, then deleted at leisure.
    const auto trash =
        *managed / fmt::format(".trash-{}-{}-{}", release.adapter, release.version, ::getpid());
    // The target stays inside the adapters folder, and the process id keeps two processes from
    // choosing the same name. If the rename fails, the install is left as it was.
    fs::rename(folder, trash, ec);
    if (ec) continue;
    fs::remove_all(trash, ec);
    if (ec) {
      spdlog::warn("install: could not remove a superseded Antigravity server error={} version={}",
                   ec.message(), release.version);
    }
  }
}

boost::asio::awaitable<void> spawn_superseded_cleanup(ManagedServerSettings settings) {
  // The job owns the settings, so it does not depend on the caller's copy while it runs on another
  // thread. The cancel token ends only the ps run, in which case nothing is removed; deletions
  // already under way do not consult it.
  auto job = [settings = std::move(settings)] { remove_superseded_server(settings); };
  auto running = util::run_blocking(job);
  co_await std::move(running);
}

}  // namespace rovedizi::harness::install

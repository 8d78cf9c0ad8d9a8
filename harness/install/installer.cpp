#include "harness/install/installer.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness/acp/antigravity_paths.h"
#include "harness/executable/search.h"
#include "harness/executable/version_probe.h"
#include "harness/families/seed_families.h"
#include "harness/install/antigravity_update.h"
#include "harness/lossy_lines.h"
#include "harness/redact/redact_secrets.h"
#include "process/blocking_child.h"
#include "process/child_env.h"
#include "process/process_table.h"
#include "process/terminate.h"
#include "process/updater_runner.h"
#include "util/blocking.h"
#include "util/http/client.h"
#include "util/utf8.h"

extern char** environ;

namespace rovedizi::harness::install {

namespace fs = std::filesystem;
using process::BlockingChild;

std::array<std::string, HarnessKind::kCount> VendorEndpoints::record_addresses() {
  std::array<std::string, HarnessKind::kCount> addresses;
  for (auto kind : HarnessKind::all()) addresses[kind.index()] = traits_of(kind).install.vendor;
  return addresses;
}

InstallerSettings default_installer_settings() {
  InstallerSettings settings;
  settings.find_program = [](const std::string& name) { return executable::find_program(name); };
  // The managed recipe installs the newest pinned Antigravity server, checked by its digest.
  auto pinned = acp::pinned_antigravity_releases().front();
  settings.antigravity = ServerRelease{pinned.adapter,    pinned.version, pinned.url,
                                       pinned.executable, pinned.digest,  pinned.digest};
  return settings;
}

namespace {

InstallRecipe script(const std::string& base, std::string_view path, std::string shell,
                     bool cursor_form = false) {
  std::string address = util::http::join_url(base, path);
  std::string line = cursor_form ? "curl " + address + " -fsS | " + shell
                                 : "curl -fsSL " + address + " | " + shell;
  return InstallRecipe{InstallMethod::Script, false, std::move(line), std::move(shell)};
}

InstallRecipe npm(std::string package, bool ignore_scripts = false) {
  return InstallRecipe{InstallMethod::Npm, ignore_scripts, std::move(package), ""};
}

// The ways to install a family, in the order they are tried, as its record names them.
std::vector<InstallRecipe> install_recipes(HarnessKind kind, const VendorEndpoints& v) {
  std::vector<InstallRecipe> recipes;
  for (const auto& step : traits_of(kind).install.steps) {
    switch (step.way) {
      case InstallWay::Script:
        recipes.push_back(
            script(v[kind], step.command, std::string(step.shell), step.silent_fetch));
        break;
      case InstallWay::Npm:
        recipes.push_back(npm(std::string(step.command), step.ignore_scripts));
        break;
      case InstallWay::Brew:
      case InstallWay::Managed:
        recipes.push_back(InstallRecipe{step.way, false, "", ""});
        break;
    }
  }
  return recipes;
}

std::vector<std::string> tools_of(const InstallRecipe& recipe) {
  switch (recipe.method) {
    case InstallMethod::Script:
      return {"sh", "curl", recipe.shell};
    case InstallMethod::Npm:
      return {"npm", "sh"};
    case InstallMethod::Brew:
      return {"brew", "sh"};
    case InstallMethod::Managed:
      return {};
  }
  return {};
}

}  // namespace

std::optional<InstallRecipe> installer_commands(HarnessKind kind,
                                                const InstallerSettings& settings) {
  for (auto& recipe : install_recipes(kind, settings.vendors)) {
    bool all = true;
    for (const auto& tool : tools_of(recipe)) {
      if (!settings.find_program || !settings.find_program(tool)) {
        all = false;
        break;
      }
    }
    if (all) return recipe;
  }
  return std::nullopt;
}

std::string recipe_line(const InstallRecipe& recipe) {
  switch (recipe.method) {
    case InstallMethod::Script:
      return recipe.command;
    case InstallMethod::Npm:
      return fmt::format("npm install -g {}{}", recipe.ignore_scripts ? "--ignore-scripts " : "",
                         recipe.command);
    case InstallMethod::Brew:
      return "brew install --cask devin-cli";
    case InstallMethod::Managed:
      return {};
  }
  return {};
}

std::string_view install_route(InstallMethod method) {
  switch (method) {
    case InstallMethod::Script:
      return "installer script";
    case InstallMethod::Npm:
      return "npm";
    case InstallMethod::Brew:
      return "homebrew";
    case InstallMethod::Managed:
      return "archive";
  }
  return "archive";
}

std::expected<process::ChildCommand, HarnessError> run_shell_script(
    const std::string& line, const ProgramFinder& find_program) {
  auto sh = find_program ? find_program("sh") : std::nullopt;
  if (!sh) return std::unexpected(HarnessError::adapter_install("sh not found"));
  process::ChildCommand command(sh->string());
  command.arg("-c").arg(line);
  return command;
}

InstallVerification verification_of(HarnessKind kind) {
  const auto& traits = traits_of(kind);
  return {{traits.installed_programs.begin(), traits.installed_programs.end()},
          std::string(traits.installed_name),
          std::string(traits.install_hint)};
}

namespace {

// The texts of an install ended by its token and by its limit.
constexpr const char* kCancelledText = "installation cancelled";
constexpr const char* kTimedOutText = "installation timed out after 15 minutes";

// How long the readers may take to see the pipes close once the installer and what it started
// are gone; only a process that escaped the teardown holds them longer.
constexpr std::chrono::seconds kOutputGrace{1};

// The output tail, fed as the installer's lines arrive on either stream: each stream collects
// its line (touched only by that stream's reader), cut to 4096 bytes; a finished line, and the
// rest when the stream ends, goes to the shared tail after redaction.
class TailFeed {
 public:
  void take(process::ChildStream stream, std::string_view bytes) {
    std::string& line = lines_[stream == process::ChildStream::Stdout ? 0 : 1];
    if (bytes.empty()) return finish(line);
    for (char c : bytes) {
      if (c == '\n' || c == '\r') {
        finish(line);
      } else if (line.size() < kMaxLine) {
        line += c;
      }
    }
  }
  std::vector<std::string> lines() const { return tail_.lines(); }

 private:
  static constexpr std::size_t kMaxLine = 4096;
  void finish(std::string& line) {
    if (!line.empty()) tail_.push(redact_secrets(util::utf8_lossy(line)));
    line.clear();
  }
  StderrTail tail_;
  std::string lines_[2];
};

std::string with_tail(std::string text, const std::vector<std::string>& tail) {
  if (tail.empty()) return text;
  text += "\n";
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (i > 0) text += "\n";
    text += tail[i];
  }
  return text;
}

// SIGTERM to each listed descendant still alive (a group leader as its group), up to `grace` for
// them to go, checked every 20 ms, then SIGKILL to those left.
void end_descendants(const std::vector<process::TrackedDescendant>& listed,
                     std::chrono::milliseconds grace) {
  auto targets = process::signal_targets(listed);
  if (targets.empty()) return;
  for (const auto& target : targets) ::kill(target.target, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (process::signal_targets(listed).empty()) return;
  }
  for (const auto& target : process::signal_targets(listed)) ::kill(target.target, SIGKILL);
}

// SIGTERM to the group the installer leads (while the leader is unreaped the id is still its
// group's), up to `grace` for every member to go, checked every 10 ms, then SIGKILL to what is
// left: a member that handles SIGTERM gets its grace even when the installer itself is gone.
void end_installer_group(BlockingChild& child, std::chrono::milliseconds grace) {
  ::kill(-child.pid(), SIGTERM);
  const auto until = BlockingChild::Clock::now() + grace;
  while (process::group_has_live_members(child.pid()) && BlockingChild::Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  child.kill_group();
}

std::expected<void, HarnessError> run_installer_blocking(process::ChildCommand command,
                                                         const InstallerSettings& settings,
                                                         const util::CancelToken& token) {
  process::isolate_command(command);
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("ROVEDIZI_"))
      command.remove_env(std::string(entry.substr(0, entry.find('='))));
  }
  std::vector<std::string> dirs;
  auto add = [&dirs](std::string_view list) {
    std::size_t start = 0;
    while (start <= list.size()) {
      auto colon = list.find(':', start);
      auto entry = list.substr(
          start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
      if (!entry.empty()) dirs.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  };
  if (auto path = settings.env ? settings.env("PATH") : std::nullopt) add(*path);
  if (settings.login_path) add(*settings.login_path);
  if (auto npm = settings.find_program ? settings.find_program("npm") : std::nullopt)
    dirs.push_back(npm->parent_path().string());
  // Only npm's folder can hold a ":"; such a PATH cannot be written, so the inherited one stays.
  std::string joined;
  bool joinable = true;
  for (const auto& dir : dirs) {
    if (dir.find(':') != std::string::npos) joinable = false;
    if (!joined.empty()) joined += ":";
    joined += dir;
  }
  if (joinable) command.set_env("PATH", joined);
  command.set_env("CI", "1");
  command.set_env("NONINTERACTIVE", "1");
  command.set_env("TERM", "dumb");
  command.stdin_mode = process::Stdio::Null;
  command.new_process_group = true;
  if (token.cancelled()) return std::unexpected(HarnessError::adapter_install(kCancelledText));
  process::BlockingChildOptions options;
  // Only the tail's lines are kept: each stream is read to its end, so a chatty installer never
  // stalls on a full pipe, and nothing of it is buffered.
  options.max_output = 0;
  options.keep_tail = true;
  options.reader_name = "install-read";
  auto feed = std::make_shared<TailFeed>();
  options.on_read = [feed](process::ChildStream stream, std::string_view bytes) {
    feed->take(stream, bytes);
  };
  auto child = BlockingChild::start(std::move(command), options);
  if (!child) return std::unexpected(HarnessError::adapter_install(child.error()));
  using End = BlockingChild::WaitEnd;
  const End end = child->wait_done(BlockingChild::Clock::now() + settings.limit, token);
  // The teardown: what the installer started outside its group (a daemon in a session of its
  // own) is listed first, while the installer still holds it as its descendant (without the
  // kernel's children lists the whole process table is read; the kit warns when there is
  // none); then the group; then the listed descendants.
  const auto descendants = process::list_descendants_blocking(child->pid());
  end_installer_group(*child, settings.term_grace);
  // A status someone else took is unknown, not a success; the lines only feed the tail.
  const auto status = child->outcome(BlockingChild::Reads::Ignored);
  end_descendants(descendants, settings.term_grace);
  // With everything it started ended, the pipes close: what was still in them reaches the tail.
  child->wait_output(BlockingChild::Clock::now() + kOutputGrace);
  auto lines = feed->lines();
  switch (end) {
    case End::Cancelled:
      return std::unexpected(HarnessError::adapter_install(with_tail(kCancelledText, lines)));
    case End::TimedOut:
      return std::unexpected(HarnessError::adapter_install(with_tail(kTimedOutText, lines)));
    case End::Done:
      break;
  }
  if (!status)
    return std::unexpected(
        HarnessError::adapter_install(with_tail(status.error().message(), lines)));
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  return std::unexpected(HarnessError::adapter_install(
      with_tail("installer exited with " + process::exit_status_words(*status), lines)));
}

}  // namespace

boost::asio::awaitable<std::expected<void, HarnessError>> run_installer(
    process::ChildCommand command, InstallerSettings settings, util::CancelToken token) {
  auto job = [command, settings, token] {
    return run_installer_blocking(command, settings, token);
  };
  auto running = util::run_blocking(job);
  co_return co_await std::move(running);
}

namespace {

// How often a managed install looks at its token while nothing else would tell it of a cancel
// (a wait for the install lock).
constexpr std::chrono::milliseconds kCancelLook{20};

// Ends once `token` is cancelled (false) or at `limit` (true, after cancelling `stop`), looking
// at the token every 20 ms.
boost::asio::awaitable<bool> until_cancel_or_limit(util::CancelToken token, util::CancelToken stop,
                                                   std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!token.cancelled()) {
    if (Clock::now() >= deadline) {
      stop.cancel();
      co_return true;
    }
    timer.expires_at(std::min(deadline, Clock::now() + kCancelLook));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return false;
}

// The managed archive install, bounded like a command recipe: the token and the limit end it
// with their own texts, also while it waits for the install lock (the download watches a token
// of its own that either of them cancels).
boost::asio::awaitable<std::expected<void, HarnessError>> install_managed(
    InstallerSettings settings, util::CancelToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto download = settings.download;
  download.cancel = token.child();
  auto timed_out = [] { return std::unexpected(HarnessError::adapter_install(kTimedOutText)); };
  auto cancelled = [] { return std::unexpected(HarnessError::adapter_install(kCancelledText)); };
  // A pinned release whose digest is not recorded could only fail its digest check, after the
  // whole download: it is refused before it is fetched.
  if (settings.antigravity.digest && !acp::digest_recorded(*settings.antigravity.digest)) {
    co_return std::unexpected(HarnessError::adapter_install(to_string(
        ServerCheckFault{ServerCheckFault::Kind::NoDigest, settings.antigravity.version})));
  }
  auto installing =
      install_acp_server(settings.antigravity, "Antigravity", download, {}, settings.env);
  auto bounding = until_cancel_or_limit(token, download.cancel, settings.limit);
  auto raced = co_await (std::move(installing) || std::move(bounding));
  if (raced.index() == 1) {
    if (std::get<1>(raced)) co_return timed_out();
    co_return cancelled();
  }
  auto installed = std::get<0>(std::move(raced));
  if (installed) co_return std::expected<void, HarnessError>{};
  if (token.cancelled()) co_return cancelled();
  if (download.cancel.cancelled()) co_return timed_out();
  co_return std::unexpected(std::move(installed.error()));
}

}  // namespace

boost::asio::awaitable<std::expected<void, HarnessError>> install_program(
    HarnessKind kind, InstallerSettings settings, util::CancelToken token,
    std::function<bool()> found) {
  auto recipe = installer_commands(kind, settings);
  if (!recipe) {
    co_return std::unexpected(HarnessError::adapter_install(
        "No supported installer or required tools available on this device"));
  }
  // Vendor scripts and npm install whatever is newest; the managed archive is pinned.
  const bool managed = recipe->method == InstallMethod::Managed;
  spdlog::info("install: installing agent program harness={} route={} version={} from={}",
               kind.wire_name(), install_route(recipe->method),
               managed ? settings.antigravity.version : "latest",
               managed ? settings.antigravity.url : recipe_line(*recipe));
  std::expected<void, HarnessError> ran;
  if (managed) {
    auto installing = install_managed(settings, token);
    ran = co_await std::move(installing);
  } else {
    auto command = run_shell_script(recipe_line(*recipe), settings.find_program);
    if (!command) {
      ran = std::unexpected(command.error());
    } else {
      auto running = run_installer(std::move(*command), settings, token);
      ran = co_await std::move(running);
    }
  }
  auto verification = verification_of(kind);
  executable::forget_versions(verification.forget);
  if (!ran) co_return ran;
  auto check = [found] { return found ? found() : false; };
  auto running = util::run_blocking(check);
  bool present = co_await std::move(running);
  if (!present) {
    co_return std::unexpected(HarnessError::adapter_install(fmt::format(
        "installer finished but `{}` was not found on PATH; open a new terminal or add {} to PATH",
        verification.name, verification.hint)));
  }
  co_return std::expected<void, HarnessError>{};
}

InstallRegistry::Guard::~Guard() {
  if (registry_ == nullptr) return;
  token_.cancel();
  std::lock_guard lock(registry_->mutex_);
  registry_->running_.erase(kind_.index());
}

std::expected<InstallRegistry::Guard, InstallError> InstallRegistry::begin_install(
    HarnessKind kind) {
  std::lock_guard lock(mutex_);
  if (running_.contains(kind.index()))
    return std::unexpected(InstallError::of(InstallError::Kind::AlreadyInstalling));
  util::CancelToken token;
  running_.emplace(kind.index(), token);
  return Guard(this, kind, token);
}

void InstallRegistry::cancel_install(HarnessKind kind) {
  std::lock_guard lock(mutex_);
  if (auto it = running_.find(kind.index()); it != running_.end()) it->second.cancel();
}

bool InstallRegistry::installing(HarnessKind kind) const {
  std::lock_guard lock(mutex_);
  return running_.contains(kind.index());
}

}  // namespace rovedizi::harness::install

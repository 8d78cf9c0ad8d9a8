#include "engine/accounts/credentials/codex_repair.h"

#include <spdlog/spdlog.h>

#include <variant>
#include <vector>

#include "harness/executable/agent_finders.h"
#include "harness/executable/search.h"

namespace rovedizi::credentials {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace npm_repair = harness::install::npm_repair;
using namespace std::chrono_literals;

namespace {

constexpr auto kRetryAfter = 600s;

// The one-line summary of a failed npm run: the tail of its error output, else of its output.
std::string failure_summary(const npm_repair::RunResult& result) {
  if (const auto* failed = std::get_if<npm_repair::RunFailure>(&result)) return to_string(*failed);
  const auto& output = std::get<npm_repair::RunOutput>(result);
  auto tail = npm_repair::output_tail(output.stderr_bytes);
  if (tail.empty()) tail = npm_repair::output_tail(output.stdout_bytes);
  if (tail.empty()) tail = "npm exited with status " + std::to_string(output.exit_status);
  return tail;
}

bool succeeded(const npm_repair::RunResult& result) {
  const auto* output = std::get_if<npm_repair::RunOutput>(&result);
  return output && output->exit_status == 0;
}

bool permission_failure(const npm_repair::RunResult& result) {
  const auto* output = std::get_if<npm_repair::RunOutput>(&result);
  return output && (npm_repair::is_permission_error(output->stderr_bytes) ||
                    npm_repair::is_permission_error(output->stdout_bytes));
}

asio::awaitable<bool> sudo_usable(const std::optional<fs::path>& sudo) {
  if (!sudo) co_return false;
  std::vector<std::string> args{"-n", "true"};
  auto running = npm_repair::run_with_timeout(*sudo, std::move(args), {}, npm_repair::kProbeLimit);
  auto ran = co_await std::move(running);
  co_return succeeded(ran);
}

}  // namespace

std::string to_string(const ReinstallFailure& failure) {
  using Case = ReinstallFailure::Case;
  switch (failure.which) {
    case Case::InstallFailed:
      return "reinstalling " + failure.package + " failed: " + failure_summary(failure.install);
    case Case::StillNoNative:
      return failure.package + " still has no native binary";
    case Case::StillCannotStart:
      return "Codex still can't start: " + to_string(failure.probe);
  }
  return failure.package + " still has no native binary";
}

CodexRepairPrograms default_codex_repair_programs() {
  CodexRepairPrograms programs;
  programs.codex = []() -> std::optional<fs::path> {
    auto found = harness::codex::find_executable();
    if (!found) return std::nullopt;
    return *found;
  };
  programs.npm = [] { return harness::executable::find_program("npm"); };
  programs.sudo = [] { return harness::executable::find_program("sudo"); };
  return programs;
}

asio::awaitable<void> CodexRepair::check(Clock::time_point now) {
  auto locking = lock_.lock();
  auto held = co_await std::move(locking);
  if (state_ == State::Done) co_return;
  if (state_ == State::FailedAt &&
      std::chrono::duration_cast<std::chrono::seconds>(now - failed_at_) < kRetryAfter)
    co_return;
  const auto codex = programs_.codex ? programs_.codex() : std::nullopt;
  const auto npm = programs_.npm ? programs_.npm() : std::nullopt;
  if (!codex || !npm) {
    state_ = State::Done;
    co_return;
  }
  auto probing = npm_repair::probe_native_binary(*codex);
  const npm_repair::NativeProbe probe = co_await std::move(probing);
  if (!std::holds_alternative<npm_repair::probe::MissingNative>(probe)) {
    state_ = State::Done;
    co_return;
  }
  auto reinstalling = reinstall(*codex, *npm);
  const std::optional<ReinstallFailure> failure = co_await std::move(reinstalling);
  if (!failure) {
    state_ = State::Done;
    co_return;
  }
  spdlog::warn("Codex is missing its native binary and the reinstall failed error={}",
               to_string(*failure));
  state_ = State::FailedAt;
  failed_at_ = now;
}

asio::awaitable<std::optional<ReinstallFailure>> CodexRepair::reinstall(const fs::path& codex,
                                                                        const fs::path& npm) {
  const auto sudo = programs_.sudo ? programs_.sudo() : std::nullopt;
  auto checking_sudo = sudo_usable(sudo);
  const bool can_sudo = co_await std::move(checking_sudo);
  const std::string version = npm_repair::installed_version(codex).value_or("latest");
  const std::string package = "@openai/codex@" + version;
  std::vector<std::string> install{"install", "-g"};
  if (auto prefix = npm_repair::install_root(codex)) {
    install.push_back("--prefix");
    install.push_back(prefix->string());
  }
  for (const char* flag : {"--include=optional", "--no-audit", "--no-fund"})
    install.push_back(flag);
  install.push_back(package);

  const npm_repair::LauncherCommand launcher = npm_repair::launcher_command(npm);
  auto installing = npm_repair::run_with_timeout(launcher.program, launcher.arguments, install);
  npm_repair::RunResult result = co_await std::move(installing);
  if (!succeeded(result) && can_sudo && permission_failure(result)) {
    std::vector<std::string> through_sudo{"-n", launcher.program.string()};
    for (const auto& a : launcher.arguments) through_sudo.push_back(a);
    auto retrying = npm_repair::run_with_timeout(*sudo, std::move(through_sudo), install);
    result = co_await std::move(retrying);
  }
  using Case = ReinstallFailure::Case;
  if (!succeeded(result))
    co_return ReinstallFailure{Case::InstallFailed, package, std::move(result)};

  auto probing = npm_repair::probe_native_binary(codex);
  const npm_repair::NativeProbe after = co_await std::move(probing);
  if (std::holds_alternative<npm_repair::probe::Healthy>(after)) {
    spdlog::info("reinstalled Codex with its native binary version={}", version);
    co_return std::nullopt;
  }
  if (std::holds_alternative<npm_repair::probe::MissingNative>(after))
    co_return ReinstallFailure{Case::StillNoNative, package};
  co_return ReinstallFailure{
      Case::StillCannotStart, package, {}, std::get<npm_repair::probe::Failed>(after)};
}

}  // namespace rovedizi::credentials

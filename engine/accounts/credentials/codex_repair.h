// On a Cloud runner, a Codex that npm installed without its native program (npm skips optional
// dependencies in some installs) cannot start at all. Before a Codex run the runner checks the
// program once and, when its native part is missing, reinstalls the same version with its
// optional dependencies, through sudo when npm lacks the rights. The outcome never fails the
// run: a healthy or repaired install is not checked again for the engine's life, a failed
// repair is tried again by the first Codex run ten minutes later.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "harness/install/codex_npm_repair.h"
#include "util/async_mutex.h"

namespace rovedizi::credentials {

// Why a reinstall did not give a working program; `to_string` writes the warning's text.
struct ReinstallFailure {
  enum class Case {
    InstallFailed,     // "reinstalling <package> failed: <npm's last words or its run's failure>"
    StillNoNative,     // "<package> still has no native binary"
    StillCannotStart,  // "Codex still can't start: <the probe's failure>"
  };
  Case which = Case::InstallFailed;
  std::string package;                                     // "@openai/codex@<version>"
  harness::install::npm_repair::RunResult install = {};    // InstallFailed: the npm run
  harness::install::npm_repair::probe::Failed probe = {};  // StillCannotStart
};

std::string to_string(const ReinstallFailure& failure);

// Where the check finds its programs; the engine's own executable search unless replaced.
struct CodexRepairPrograms {
  std::function<std::optional<std::filesystem::path>()> codex;
  std::function<std::optional<std::filesystem::path>()> npm;
  std::function<std::optional<std::filesystem::path>()> sudo;
};

CodexRepairPrograms default_codex_repair_programs();

class CodexRepair {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State { NotChecked, Done, FailedAt };

  CodexRepair(boost::asio::any_io_executor executor, CodexRepairPrograms programs)
      : lock_(std::move(executor)), programs_(std::move(programs)) {}

  // The check and, when needed, the reinstall. Runs while the repair lock is held, so runs that
  // start together wait and then see the outcome.
  boost::asio::awaitable<void> check(Clock::time_point now = Clock::now());

  State state() const { return state_; }

 private:
  // Why a reinstall did not give a working program; none when it did.
  boost::asio::awaitable<std::optional<ReinstallFailure>> reinstall(
      const std::filesystem::path& codex, const std::filesystem::path& npm);

  util::AsyncMutex lock_;
  CodexRepairPrograms programs_;
  State state_ = State::NotChecked;
  Clock::time_point failed_at_;
};

}  // namespace rovedizi::credentials

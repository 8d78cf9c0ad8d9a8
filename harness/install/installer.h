#pragma once

// Installing an agent family's program on this computer (the InstallHarness method): the
// choice of recipe (the vendor's install script, a global npm install, the Homebrew cask, the
// managed Antigravity archive), the installer child with its environment, 15-minute limit,
// cancellation and output tail, the registry of running installs (at most one per family) and
// the check that the program is found afterwards.

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "harness/family_traits.h"
#include "harness/harness_error.h"
#include "harness/install/archive_install.h"
#include "harness/install/install_error.h"
#include "process/child_command.h"
#include "proto/harness_kind.h"
#include "util/cancel_token.h"

namespace rovedizi::harness::install {

using proto::HarnessKind;

// The ways a recipe installs, as the family records name them.
using InstallMethod = harness::InstallWay;

struct InstallRecipe {
  InstallMethod method = InstallMethod::Script;
  bool ignore_scripts = false;
  std::string command;  // the script line, or the npm package
  std::string shell;    // "bash" or "sh" for a script
  bool operator==(const InstallRecipe&) const = default;
};

// The vendors' install-script addresses (settings; only the paths are fixed): each family's
// record's address, unless replaced.
struct VendorEndpoints {
  std::array<std::string, HarnessKind::kCount> addresses = record_addresses();

  std::string& operator[](HarnessKind kind) { return addresses[kind.index()]; }
  const std::string& operator[](HarnessKind kind) const { return addresses[kind.index()]; }

  // The address each family's record names (none for a family without install scripts).
  static std::array<std::string, HarnessKind::kCount> record_addresses();
};

using ProgramFinder = std::function<std::optional<std::filesystem::path>(const std::string& name)>;

struct InstallerSettings {
  VendorEndpoints vendors;
  // Finds "sh", "curl", "bash", "npm" and "brew"; the agent search by default.
  ProgramFinder find_program;
  std::chrono::milliseconds limit = std::chrono::minutes(15);
  // How long the installer's group and descendants have after SIGTERM before SIGKILL; the wait
  // ends as soon as none is left.
  std::chrono::milliseconds term_grace = std::chrono::milliseconds(100);
  // The pinned Antigravity server the managed recipe installs.
  ServerRelease antigravity;
  DownloadOptions download;
  // The engine's own environment and the login shell's PATH, for the child's environment.
  util::EnvLookup env = util::process_env();
  std::optional<std::string> login_path;
};

InstallerSettings default_installer_settings();

// The first recipe of the family whose tools are all found, or none (always none for mock).
std::optional<InstallRecipe> installer_commands(HarnessKind kind,
                                                const InstallerSettings& settings);
// The shell line a command recipe runs.
std::string recipe_line(const InstallRecipe& recipe);
// How a recipe installs, as the log says it: "installer script", "npm", "homebrew", "archive".
std::string_view install_route(InstallMethod method);
// `sh -c <line>`, or the install failure "sh not found".
std::expected<process::ChildCommand, HarnessError> run_shell_script(
    const std::string& line, const ProgramFinder& find_program);

// The program names whose cached version probes an install forgets, the name and the folder
// hint of the not-found message.
struct InstallVerification {
  std::vector<std::string> forget;
  std::string name;
  std::string hint;
};
InstallVerification verification_of(HarnessKind kind);

// Runs a command recipe's line (prepared by run_shell_script) under the limit and the token:
// the engine's ROVEDIZI_ variables and the Claude Code session variables removed, PATH
// rebuilt, CI=1, NONINTERACTIVE=1, TERM=dumb. Failures are the install texts, with the last
// six output lines appended. The child's whole group is ended on every outcome.
boost::asio::awaitable<std::expected<void, HarnessError>> run_installer(
    process::ChildCommand command, InstallerSettings settings, util::CancelToken token);

// The install proper (choice again, run, forget the version probes, check that the program
// is now found): `found` answers whether the family's program is found now.
boost::asio::awaitable<std::expected<void, HarnessError>> install_program(
    HarnessKind kind, InstallerSettings settings, util::CancelToken token,
    std::function<bool()> found);

// The installs in progress, one per family at most. Thread-safe.
class InstallRegistry {
 public:
  class Guard {
   public:
    Guard(InstallRegistry* registry, HarnessKind kind, util::CancelToken token)
        : registry_(registry), kind_(kind), token_(std::move(token)) {}
    Guard(Guard&& other) noexcept
        : registry_(other.registry_), kind_(other.kind_), token_(other.token_) {
      other.registry_ = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    const util::CancelToken& token() const { return token_; }

   private:
    InstallRegistry* registry_;
    HarnessKind kind_;
    util::CancelToken token_;
  };

  // A fresh registration, or AlreadyInstalling.
  std::expected<Guard, InstallError> begin_install(HarnessKind kind);
  // Cancels the family's running install, if any.
  void cancel_install(HarnessKind kind);
  bool installing(HarnessKind kind) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint8_t, util::CancelToken> running_;  // guarded by mutex_
};

}  // namespace rovedizi::harness::install

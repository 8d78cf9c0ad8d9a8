#pragma once

// What an agent update runs and why it may not: the update plan of a family's program (its own
// update command, `brew upgrade`, or the standalone Codex release) and the update service's
// fault, one text per case. Pure, but for the look at the program's Homebrew install.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/harness.h"
#include "harness/harness_error.h"
#include "harness/install/codex_release.h"
#include "harness/install/feeds.h"
#include "harness/install/install_error.h"
#include "process/updater_runner.h"

namespace rovedizi::harness::install {

// Why the update service's own check found no version, or its update did not take; the status
// record shows its text. One text per case (`to_string`); a feed's, a program lookup's and a
// program run's failure is kept whole.
struct UpdateFault {
  enum class Kind {
    Feed,            // the feed's error
    Program,         // a program run failed: the runner's error
    Lookup,          // the program lookup's error
    NoVersion,       // "command returned no recognizable version"
    NoVerdict,       // "Hermes update check returned no recognizable verdict"
    NoHomebrew,      // "Homebrew was not found at <path>"
    ManualUpdate,    // "this provider requires a manual update"
    PackageManager,  // "update Claude Code with its package manager"
    Older,           // "verification returned <found>, older than expected <expected>"
    HomebrewBehind,  // "Homebrew is still on <found>. <expected> is not available from `<words>`
                     // yet"
    HomebrewOlder,   // "Homebrew upgrade left the CLI on <found>, older than expected <expected>"
    ReleaseChanged,  // "the Antigravity release changed; check for updates again"
    Server,          // the managed server's install failed: its error's display text
  };
  Kind kind = Kind::NoVersion;
  std::optional<FeedError> feed;             // Feed
  std::optional<InstallError> lookup;        // Lookup
  std::optional<process::UpdaterError> run;  // Program
  std::optional<HarnessError> server;        // Server
  std::string words;                         // HomebrewBehind: the upgrade line
  std::filesystem::path path;                // NoHomebrew: where Homebrew was looked for
  std::string found;                         // the versions of Older, HomebrewBehind, HomebrewOlder
  std::string expected;
  // The Homebrew formula API's failure, when it failed before this (the local `brew info`):
  // "<its text>; <this text>".
  std::optional<FeedError> api;
  // A failure of the check after an update: "post-update verification failed: <text>".
  bool verifying = false;

  static UpdateFault of(Kind kind) {
    UpdateFault fault;
    fault.kind = kind;
    return fault;
  }
  static UpdateFault of_feed(FeedError error) {
    UpdateFault fault = of(Kind::Feed);
    fault.feed = std::move(error);
    return fault;
  }
  static UpdateFault of_server(HarnessError error) {
    UpdateFault fault = of(Kind::Server);
    fault.server = std::move(error);
    return fault;
  }
  static UpdateFault program(process::UpdaterError error) {
    UpdateFault fault = of(Kind::Program);
    fault.run = std::move(error);
    return fault;
  }
  static UpdateFault versions(Kind kind, std::string found, std::string expected) {
    UpdateFault fault = of(kind);
    fault.found = std::move(found);
    fault.expected = std::move(expected);
    return fault;
  }
};

std::string to_string(const UpdateFault& fault);

// The update plan of a family's program: the program's own update command or `brew upgrade`,
// as the words to run, the standalone Codex release install, or the install of the server the
// engine manages (Antigravity's); or why there is none (ManualUpdate, PackageManager).
struct UpdatePlan {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  bool homebrew = false;
  std::optional<std::string> location_key;
  std::optional<CodexInstallation> codex;
  bool managed_server = false;
};
std::expected<UpdatePlan, UpdateFault> choose_update_plan(HarnessKind kind,
                                                          const std::filesystem::path& executable);

// The variables every `brew` run gets; `no_auto_update` keeps Homebrew from updating itself.
std::vector<std::pair<std::string, std::string>> brew_env(bool no_auto_update);
// How a plan updates, as the log says it.
std::string_view update_route(const UpdatePlan& plan);
// The command a plan runs (its environment left out); the standalone release runs none.
std::string update_command(const UpdatePlan& plan);

}  // namespace rovedizi::harness::install

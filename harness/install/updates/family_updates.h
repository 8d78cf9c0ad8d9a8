#pragma once

// Each family's own part of the agent update service, one file per family beside this header
// (`claude_code.cpp`, `codex.cpp`, ...), as one row of operations. The service
// (`harness_updater.cpp`) keeps what every family shares: the family lock, the version probe,
// Homebrew installs, the status record, the update run and its verification; it asks the row
// for the rest.
//
// The feeds are coroutines on the updater's executor, and run the family's program only
// through `CheckInputs::run`; `plan` and `channel_of_path` read the file system and belong on
// the blocking pool.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/harness.h"
#include "harness/install/feeds.h"
#include "harness/install/update_plan.h"
#include "util/http/client.h"

namespace rovedizi::harness::install::updates {

// A release version, or why the feed could not give one.
using Latest = std::expected<std::string, UpdateFault>;

// What a family's check may use.
struct CheckInputs {
  FeedEndpoints feeds;
  util::http::Options http;
  std::filesystem::path executable;
  // The installed version, as the probe read it.
  std::string installed;
  // Runs the program with `args` under the updater's hold on the family: its output, or why
  // it failed.
  std::function<boost::asio::awaitable<Latest>(std::vector<std::string> args)> run;
  // Shows the release channel the check found (Claude Code's) before the feed answers; false,
  // writing nothing, when the family was switched off or unlisted meanwhile: the check ends.
  std::function<bool(std::optional<std::string> channel)> show_channel;
  // Keeps the release the ACP registry named (Antigravity's), on every successful read.
  std::function<void(AntigravityRelease release)> saw_release;
};

// What a family's feed said.
struct FeedAnswer {
  enum class Kind { Latest, UpToDate, Available, NoFeed, Error };
  Kind kind = Kind::NoFeed;
  std::string latest;                // with Latest
  std::optional<UpdateFault> error;  // with Error
};

// Latest for a version, Error for a failure.
FeedAnswer answer_of(Latest got);
// A feed's answer as a release version or the feed's error.
Latest latest_of(std::expected<std::string, FeedError> got);

// One family's row; a null operation is one the family does not have.
struct FamilyUpdates {
  // 1. The word that makes the program print its version.
  std::string_view version_word = "--version";
  // 2. The plan for an install not from Homebrew: the program's own update command or Codex's
  //    standalone release; or why the family is not updated here. Blocking. Null: a manual
  //    update.
  std::expected<UpdatePlan, UpdateFault> (*plan)(const std::filesystem::path& executable) = nullptr;
  // 3. The maker's latest release, against which Homebrew's version of an install from it is
  //    weighed.
  boost::asio::awaitable<Latest> (*maker_release)(CheckInputs inputs) = nullptr;
  // 4. The feed of an install not from Homebrew. Null: the maker's release, if the family has
  //    one; else no feed (a manual update).
  boost::asio::awaitable<FeedAnswer> (*feed)(CheckInputs inputs) = nullptr;
  // 5. The release channel that the path of a Homebrew install names. Blocking.
  std::optional<std::string> (*channel_of_path)(const std::filesystem::path& executable) = nullptr;
  // 6. The manual line for an install this service cannot update. Null: the family's update
  //    command (`command_text`).
  std::string (*manual_text)(const std::filesystem::path& executable) = nullptr;
  // 7. True when applying an install not from Homebrew also needs the release the last check
  //    read to be one the engine can install (Antigravity's managed server).
  bool needs_release = false;
  // 8. The family's update command as the user would run it, shown as the manual line of an
  //    install without a rule of its own (`command_text`).
  std::string_view command;
  // 9. Whether the engine updates the family by itself before anything is known of it.
  bool applies_by_default = false;
  // 10. The version in what the program printed for `version_word`. Null: the first version
  //     token (`first_version_token`).
  std::optional<std::string> (*read_version)(std::string_view output) = nullptr;
};

// The row of `kind`; an empty one for a family with none of these.
FamilyUpdates family_updates(HarnessKind kind);

// The plan that runs the program itself with `args`.
UpdatePlan self_update(const std::filesystem::path& executable, std::vector<std::string> args);

// The families' rows, each from its own file.
FamilyUpdates antigravity_updates();
FamilyUpdates claude_code_updates();
FamilyUpdates codex_updates();
FamilyUpdates cursor_updates();
FamilyUpdates devin_updates();
FamilyUpdates grok_updates();
FamilyUpdates hermes_updates();
FamilyUpdates opencode_updates();
FamilyUpdates pi_updates();

}  // namespace rovedizi::harness::install::updates

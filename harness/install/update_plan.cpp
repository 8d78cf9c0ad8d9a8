#include "harness/install/update_plan.h"

#include <fmt/format.h>

#include "harness/install/updates/family_updates.h"
#include "harness/install/versions.h"

namespace rovedizi::harness::install {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> brew_env(bool no_auto_update) {
  std::vector<std::pair<std::string, std::string>> env = {{"NONINTERACTIVE", "1"},
                                                          {"HOMEBREW_NO_ANALYTICS", "1"},
                                                          {"HOMEBREW_NO_ENV_HINTS", "1"},
                                                          {"HOMEBREW_NO_EMOJI", "1"}};
  if (no_auto_update) env.emplace_back("HOMEBREW_NO_AUTO_UPDATE", "1");
  return env;
}

std::string_view update_route(const UpdatePlan& plan) {
  if (plan.codex) return "standalone release";
  if (plan.managed_server) return "managed server";
  if (plan.homebrew) return "homebrew";
  if (plan.program.filename() == "npm") return "npm";
  return "updater command";
}

std::string update_command(const UpdatePlan& plan) {
  if (plan.codex || plan.managed_server) return "none";
  std::string line = plan.program.string();
  for (const auto& arg : plan.args) line += " " + arg;
  return line;
}

std::string to_string(const UpdateFault& fault) {
  using Kind = UpdateFault::Kind;
  std::string text;
  switch (fault.kind) {
    case Kind::Feed:
      text = fault.feed ? to_string(*fault.feed) : "the feed gave no version";
      break;
    case Kind::Program:
      text = fault.run ? process::to_string(*fault.run) : std::string();
      break;
    case Kind::Lookup:
      text = to_string(fault.lookup.value_or(InstallError::of(InstallError::Kind::NoProgram)));
      break;
    case Kind::NoVersion:
      text = kNoVersion;
      break;
    case Kind::NoVerdict:
      text = "Hermes update check returned no recognizable verdict";
      break;
    case Kind::NoHomebrew:
      text = fmt::format("Homebrew was not found at {}", fault.path.string());
      break;
    case Kind::ManualUpdate:  // the text of the service's own refusal
      text = to_string(InstallError::of(InstallError::Kind::ManualUpdate));
      break;
    case Kind::PackageManager:
      text = "update Claude Code with its package manager";
      break;
    case Kind::Older:
      text = fmt::format("verification returned {}, older than expected {}", fault.found,
                         fault.expected);
      break;
    case Kind::HomebrewBehind:
      text = fmt::format("Homebrew is still on {}. {} is not available from `{}` yet", fault.found,
                         fault.expected, fault.words);
      break;
    case Kind::HomebrewOlder:
      text = fmt::format("Homebrew upgrade left the CLI on {}, older than expected {}", fault.found,
                         fault.expected);
      break;
    case Kind::ReleaseChanged:
      text = "the Antigravity release changed; check for updates again";
      break;
    case Kind::Server:
      text = fault.server ? fault.server->to_string() : std::string();
      break;
  }
  if (fault.api) text = to_string(*fault.api) + "; " + text;
  if (fault.verifying) text = "post-update verification failed: " + text;
  return text;
}

std::expected<UpdatePlan, UpdateFault> choose_update_plan(HarnessKind kind,
                                                          const fs::path& executable) {
  if (auto brew = homebrew_install_of(executable)) {
    UpdatePlan plan{brew->brew,   {"upgrade", brew->cask ? "--cask" : "--formula", brew->name},
                    {},           true,
                    std::nullopt, std::nullopt};
    plan.env = brew_env(false);
    plan.location_key = "homebrew:" + brew->brew.string();
    return plan;
  }
  auto row = updates::family_updates(kind);
  if (!row.plan) return std::unexpected(UpdateFault::of(UpdateFault::Kind::ManualUpdate));
  return row.plan(executable);
}

}  // namespace rovedizi::harness::install

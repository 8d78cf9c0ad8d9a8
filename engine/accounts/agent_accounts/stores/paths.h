#pragma once

// Where each agent program keeps its live login on this computer, resolved once at start-up
// from the environment (an empty variable counts as unset) and the home folder.

#include <filesystem>
#include <optional>
#include <string>

#include "util/env.h"

namespace rovedizi::agent_accounts {

struct AgentStorePaths {
  std::filesystem::path data_dir;
  std::filesystem::path claude_config_dir;
  std::filesystem::path claude_account_file;  // .claude.json
  std::filesystem::path codex_home;
  std::filesystem::path cursor_auth_file;
  std::filesystem::path grok_home;
  std::filesystem::path devin_credentials_file;
  std::filesystem::path opencode_auth_file;
  std::filesystem::path pi_dir;
  std::filesystem::path hermes_home;
  // None here: the keychain is not available on this platform, so Claude Code keeps its
  // credentials in .credentials.json only.
  std::optional<std::string> claude_keychain_service;
  std::optional<std::filesystem::path> antigravity_home;
  bool antigravity_keychain = false;

  std::filesystem::path claude_credentials_file() const {
    return claude_config_dir / ".credentials.json";
  }
  std::filesystem::path accounts_dir() const { return data_dir / "agent-accounts"; }
};

// The variable's value when set and not empty.
using util::env_nonempty;

// "Claude Code-credentials", or with "-" and 8 hex digits of the config folder variable.
std::string claude_keychain_service_name(const std::optional<std::string>& config_dir_var);

// The device platform word (ROVEDIZI_DEVICE_PLATFORM trimmed; "macos" when unset or empty).
std::string device_platform(const util::EnvLookup& env);
bool is_cloud_device(const util::EnvLookup& env);

// This computer's Codex home: CODEX_HOME, else <home>/.codex.
std::filesystem::path codex_home(const util::EnvLookup& env);

AgentStorePaths resolve_store_paths(const std::filesystem::path& data_dir,
                                    const util::EnvLookup& env);

}  // namespace rovedizi::agent_accounts

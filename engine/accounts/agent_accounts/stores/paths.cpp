#include "engine/accounts/agent_accounts/stores/paths.h"

#include "engine/accounts/agent_accounts/stores/files.h"
#include "harness/families/seed_families.h"
#include "harness/program_home.h"
#include "platform/keychain/keychain.h"

namespace rovedizi::agent_accounts {

namespace fs = std::filesystem;

std::string claude_keychain_service_name(const std::optional<std::string>& config_dir_var) {
  if (!config_dir_var) return "Claude Code-credentials";
  return "Claude Code-credentials-" + sha256_hex(*config_dir_var).substr(0, 8);
}

std::string device_platform(const util::EnvLookup& env) {
  auto word = util::env_trimmed(env, "ROVEDIZI_DEVICE_PLATFORM");
  return word ? *word : "macos";
}

bool is_cloud_device(const util::EnvLookup& env) {
  return device_platform(env) == "cloud";
}

std::filesystem::path codex_home(const util::EnvLookup& env) {
  if (auto codex = env_nonempty(env, "CODEX_HOME")) return *codex;
  return util::home_folder(env) / ".codex";
}

namespace {

// The Antigravity home as its server resolves it, with `home` as the user's home folder.
std::optional<fs::path> gemini_home(const util::EnvLookup& env, const fs::path& home) {
  util::EnvLookup with_home = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return home.string();
    return env ? env(name) : std::nullopt;
  };
  const auto& antigravity_home = harness::traits_of(proto::HarnessKind::Antigravity).home;
  auto resolved = harness::resolve_program_home(antigravity_home, with_home);
  if (!resolved) return std::nullopt;
  return *resolved;
}

}  // namespace

AgentStorePaths resolve_store_paths(const fs::path& data_dir, const util::EnvLookup& env) {
  AgentStorePaths paths;
  const fs::path home = util::home_folder(env);
  const fs::path data_home = env_nonempty(env, "XDG_DATA_HOME")
                                 ? fs::path(*env_nonempty(env, "XDG_DATA_HOME"))
                                 : home / ".local" / "share";
  paths.data_dir = data_dir;
  const auto claude_dir = env_nonempty(env, "CLAUDE_CONFIG_DIR");
  paths.claude_config_dir = claude_dir ? fs::path(*claude_dir) : home / ".claude";
  paths.claude_account_file =
      claude_dir ? fs::path(*claude_dir) / ".claude.json" : home / ".claude.json";
  paths.codex_home = codex_home(env);
  paths.cursor_auth_file = home / ".cursor" / "sdk" / "auth.json";
  auto grok = env_nonempty(env, "GROK_HOME");
  paths.grok_home = grok ? fs::path(*grok) : home / ".grok";
  paths.devin_credentials_file = data_home / "devin" / "credentials.toml";
  {
    std::error_code ec;
    const fs::path mac = home / "Library" / "Application Support" / "devin" / "credentials.toml";
    if (!fs::exists(paths.devin_credentials_file, ec) && fs::exists(mac, ec))
      paths.devin_credentials_file = mac;
  }
  paths.opencode_auth_file = data_home / "opencode" / "auth.json";
  auto pi = env_nonempty(env, "PI_CODING_AGENT_DIR");
  paths.pi_dir = pi ? fs::path(*pi) : home / ".pi" / "agent";
  auto hermes = env_nonempty(env, "HERMES_HOME");
  paths.hermes_home = hermes ? fs::path(*hermes) : home / ".hermes";
  const bool cloud = is_cloud_device(env);
  if (!cloud && platform::keychain::available())
    paths.claude_keychain_service = claude_keychain_service_name(claude_dir);
  paths.antigravity_home = gemini_home(env, home);
  if (platform::keychain::available() && !cloud) {
    auto force = env ? env("AGY_ACP_FORCE_FILE_STORAGE") : std::nullopt;
    paths.antigravity_keychain = !(force && (*force == "true" || *force == "1"));
  }
  return paths;
}

}  // namespace rovedizi::agent_accounts

#include "engine/accounts/agent_accounts/stores/provider_programs.h"

#include <array>
#include <optional>

#include "harness/families/seed_families.h"

namespace rovedizi::agent_accounts::stores {

using proto::HarnessKind;

namespace {

constexpr std::array<ProviderLogin, 3> kPiProviders = {{
    {"openai-codex", ProviderFamily::openai},
    {"anthropic", ProviderFamily::anthropic},
    {"github-copilot", ProviderFamily::copilot},
}};

constexpr std::array<ProviderLogin, 2> kOpencodeProviders = {{
    {"openai", ProviderFamily::openai},
    {"github-copilot", ProviderFamily::copilot},
}};

ProviderProgram pi_program() {
  return {
      .providers = kPiProviders,
      .auth_file = [](const AgentStorePaths& paths) { return paths.pi_dir / "auth.json"; },
      .lock = LockKind::folder,
      .lock_suffix = ".lock",
  };
}

ProviderProgram opencode_program() {
  return {
      .providers = kOpencodeProviders,
      .auth_file = [](const AgentStorePaths& paths) { return paths.opencode_auth_file; },
      .lock = LockKind::file,
      .lock_suffix = ".rovedizi-lock",
  };
}

// The provider auth file its program's live login is kept in, by the family's record.
std::optional<ProviderProgram> make_provider_program(HarnessKind kind) {
  switch (harness::traits_of(kind).live_login) {
    case harness::LiveLogin::PiAuth:
      return pi_program();
    case harness::LiveLogin::OpencodeAuth:
      return opencode_program();
    case harness::LiveLogin::None:
    case harness::LiveLogin::ClaudeConfig:
    case harness::LiveLogin::CodexAuth:
    case harness::LiveLogin::CursorAuth:
    case harness::LiveLogin::DevinCredentials:
    case harness::LiveLogin::GrokHome:
    case harness::LiveLogin::HermesPool:
    case harness::LiveLogin::AntigravitySettings:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

const ProviderProgram* provider_program(HarnessKind kind) {
  static const auto programs = [] {
    std::array<std::optional<ProviderProgram>, HarnessKind::kCount> all;
    for (auto each : HarnessKind::all()) all[each.index()] = make_provider_program(each);
    return all;
  }();
  const auto& program = programs[kind.index()];
  return program ? &*program : nullptr;
}

}  // namespace rovedizi::agent_accounts::stores

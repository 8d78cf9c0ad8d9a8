#include "engine/accounts/agent_accounts/stores/provider_programs.h"

#include <array>
#include <optional>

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

std::optional<ProviderProgram> make_provider_program(HarnessKind kind) {
  switch (kind.value()) {
    case HarnessKind::Pi:
      return pi_program();
    case HarnessKind::Opencode:
      return opencode_program();
    case HarnessKind::ClaudeCode:
    case HarnessKind::Codex:
    case HarnessKind::Cursor:
    case HarnessKind::Devin:
    case HarnessKind::Grok:
    case HarnessKind::Hermes:
    case HarnessKind::Antigravity:
    case HarnessKind::Mock:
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

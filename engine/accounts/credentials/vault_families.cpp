#include "engine/accounts/credentials/vault_families.h"

namespace rovedizi::credentials {

using proto::HarnessKind;

std::optional<VaultFamily> vault_family(HarnessKind kind) {
  switch (kind.value()) {
    case HarnessKind::ClaudeCode:
      return VaultFamily{VaultProvider::Claude, VaultProvider::AnthropicKey};
    case HarnessKind::Codex:
      return VaultFamily{VaultProvider::Codex, VaultProvider::OpenaiKey};
    case HarnessKind::Cursor:
    case HarnessKind::Devin:
    case HarnessKind::Grok:
    case HarnessKind::Hermes:
    case HarnessKind::Pi:
    case HarnessKind::Opencode:
    case HarnessKind::Antigravity:
    case HarnessKind::Mock:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace rovedizi::credentials

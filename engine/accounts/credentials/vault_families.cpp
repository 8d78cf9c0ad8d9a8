#include "engine/accounts/credentials/vault_families.h"

#include <array>
#include <string_view>

#include "harness/families/seed_families.h"

namespace rovedizi::credentials {

using proto::HarnessKind;

namespace {

// The vault provider a family's record names by its wire word.
std::optional<VaultProvider> provider_named(std::string_view word) {
  using P = VaultProvider;
  for (auto each : std::array{P::Codex, P::Claude, P::Github, P::AnthropicKey, P::OpenaiKey})
    if (word == wire_word(each)) return each;
  return std::nullopt;
}

}  // namespace

std::optional<VaultFamily> vault_family(HarnessKind kind) {
  const auto& traits = harness::traits_of(kind);
  if (!traits.runs_on_cloud) return std::nullopt;
  auto sign_in = provider_named(traits.vault_sign_in);
  auto key = provider_named(traits.vault_key);
  if (!sign_in || !key) return std::nullopt;
  return VaultFamily{*sign_in, *key};
}

}  // namespace rovedizi::credentials

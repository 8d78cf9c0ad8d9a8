#pragma once

// The vault providers the Cloud keeps a family's logins under: its sign-ins' and its API
// keys', as the family's record names them (`harness::traits_of`). Only a family the Cloud
// runs has one.

#include <optional>

#include "engine/accounts/credentials/state.h"
#include "proto/harness_kind.h"

namespace rovedizi::credentials {

struct VaultFamily {
  VaultProvider sign_in;
  // Asked when the family has neither a sign-in in the vault nor a login of its program's own.
  VaultProvider key;
};

std::optional<VaultFamily> vault_family(proto::HarnessKind kind);

}  // namespace rovedizi::credentials

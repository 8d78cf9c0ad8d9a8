#pragma once

// The programs that keep one login per provider in an auth file of their own: where that file
// is, how it is locked while the engine changes one of its members, and which providers' logins
// the engine reads there. One record per family
// (`provider_program`); a family that keeps no provider logins has none.
//
// The records are made once, never changed, and read from any thread.

#include <filesystem>
#include <span>
#include <string_view>

#include "engine/accounts/agent_accounts/stores/identity.h"
#include "engine/accounts/agent_accounts/stores/live_logins.h"
#include "engine/accounts/agent_accounts/stores/paths.h"
#include "proto/harness_kind.h"

namespace rovedizi::agent_accounts::stores {

// A provider whose login the engine reads from the program's auth file.
struct ProviderLogin {
  // The provider's member name in the auth file.
  std::string_view id;
  ProviderFamily family;
};

struct ProviderProgram {
  // The providers read from the auth file, in the order the account list shows them.
  std::span<const ProviderLogin> providers;
  std::filesystem::path (*auth_file)(const AgentStorePaths&) = nullptr;
  // The lock taken while the engine changes the auth file: its kind, and what its path adds
  // to the auth file's.
  LockKind lock = LockKind::file;
  std::string_view lock_suffix;
};

// The record of `kind`, or null when the family keeps no provider logins.
const ProviderProgram* provider_program(proto::HarnessKind kind);

}  // namespace rovedizi::agent_accounts::stores

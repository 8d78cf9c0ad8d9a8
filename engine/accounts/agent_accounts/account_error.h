#pragma once

// `AccountError`: why an account call (list, activate, forget, or pushing a saved login live)
// failed: a store's own failure, kept whole, or a refusal of what the call names. Each case has
// its fixed text; the program, the email or the store failure a case names travels in its
// fields. Pure and thread-safe.

#include <optional>
#include <string>

#include "engine/accounts/agent_accounts/stores/store_error.h"
#include "proto/harness_kind.h"

namespace rovedizi::agent_accounts {

struct AccountError {
  enum class Case {
    Store,             // the store's failure: store
    SlotNoProvider,    // "That saved login names no provider."
    Unsupported,       // "agent accounts are not supported for <harness>"
    HermesReorder,     // "Hermes picks from its own credential pool — rovedizi doesn't reorder
                       // it. Use `hermes auth` to manage it."
    SlotGone,          // "That saved login no longer exists — refresh and try again."
    ClaudeExpired,     // "The saved Claude login for <email> has expired. Sign in to it again
                       // with Add account, then switch."
    UnknownAccount,    // "Unknown account."
    HermesRemove,      // "Hermes keeps this login in its own credential pool — remove it with
                       // `hermes auth remove`."
    LiveChanged,       // "The live login changed while it was being removed — refresh and try
                       // again."
    GrokLiveMissing,   // "Couldn't find grok's live login to sign out."
    LiveNoProvider,    // "That login names no provider."
    LiveNotRemovable,  // "That's the live login — it can't be removed here."
    Unavailable,       // "agent accounts aren't available here" (no accounts service)
  };
  Case what = Case::UnknownAccount;
  proto::HarnessKind harness = proto::HarnessKind::Mock;  // Unsupported
  std::string email;                                      // ClaudeExpired
  std::optional<stores::LoginStoreError> store;           // Store

  static AccountError of(Case what) { return {what, proto::HarnessKind::Mock, {}, std::nullopt}; }
  static AccountError unsupported(proto::HarnessKind harness) {
    return {Case::Unsupported, harness, {}, std::nullopt};
  }
  static AccountError claude_expired(std::string email) {
    return {Case::ClaudeExpired, proto::HarnessKind::Mock, std::move(email), std::nullopt};
  }
  static AccountError of_store(stores::LoginStoreError error) {
    return {Case::Store, proto::HarnessKind::Mock, {}, std::move(error)};
  }
};

// The fixed text of each case, with the case's fields.
std::string to_string(const AccountError& error);

}  // namespace rovedizi::agent_accounts

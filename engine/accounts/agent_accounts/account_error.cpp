#include "engine/accounts/agent_accounts/account_error.h"

namespace rovedizi::agent_accounts {

std::string to_string(const AccountError& error) {
  using Case = AccountError::Case;
  switch (error.what) {
    case Case::Store:
      return error.store ? stores::to_string(*error.store) : std::string();
    case Case::SlotNoProvider:
      return "That saved login names no provider.";
    case Case::Unsupported:
      return "agent accounts are not supported for " + std::string(error.harness.member_name());
    case Case::HermesReorder:
      return "Hermes picks from its own credential pool — rovedizi doesn't reorder it. Use "
             "`hermes auth` to manage it.";
    case Case::SlotGone:
      return "That saved login no longer exists — refresh and try again.";
    case Case::ClaudeExpired:
      return "The saved Claude login for " + error.email +
             " has expired. Sign in to it again with Add account, then switch.";
    case Case::UnknownAccount:
      return "Unknown account.";
    case Case::HermesRemove:
      return "Hermes keeps this login in its own credential pool — remove it with `hermes auth "
             "remove`.";
    case Case::LiveChanged:
      return "The live login changed while it was being removed — refresh and try again.";
    case Case::GrokLiveMissing:
      return "Couldn't find grok's live login to sign out.";
    case Case::LiveNoProvider:
      return "That login names no provider.";
    case Case::LiveNotRemovable:
      return "That's the live login — it can't be removed here.";
    case Case::Unavailable:
      return "agent accounts aren't available here";
  }
  return {};
}

}  // namespace rovedizi::agent_accounts

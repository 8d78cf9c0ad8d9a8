#include "engine/accounts/agent_accounts/stores/store_error.h"

namespace rovedizi::agent_accounts::stores {

std::string to_string(TomlFault fault) {
  switch (fault) {
    case TomlFault::NotObject:
      return "credentials are not an object";
    case TomlFault::Null:
      return "null has no TOML form";
    case TomlFault::OutOfRange:
      return "integer out of range";
    case TomlFault::BadDatetime:
      return "bad datetime";
  }
  return {};
}

std::string to_string(const LoginStoreError& error) {
  using Case = LoginStoreError::Case;
  switch (error.what) {
    case Case::Io:
      return error.error.message();
    case Case::ClaudeAccountUnreadable:
      return "~/.claude.json exists but could not be parsed — not switching to avoid wiping it. "
             "Fix or remove the file and try again.";
    case Case::ClaudeSignOutBlocked:
      return "Couldn't sign Claude out: " + error.detail;
    case Case::DevinUnwritable:
      return "serialize devin credentials: " + to_string(error.toml);
    case Case::GrokNoIssuer:
      return "That saved Grok login names no issuer.";
    case Case::Locked:
      return error.path.string() + " is locked by the agent — try again in a moment.";
    case Case::Unparsable:
      return error.path.string() +
             " exists but could not be parsed — not switching to avoid wiping it.";
    case Case::KeptChanging:
      return error.path.string() +
             " kept changing while rovedizi was switching — try again in a moment.";
    case Case::ClaudeBusy:
      return "Claude Code is still saving a refreshed login — try again in a moment.";
    case Case::ClaudeLockFailed:
      return "Couldn't lock Claude Code's login: " + error.error.message();
  }
  return {};
}

}  // namespace rovedizi::agent_accounts::stores

#pragma once

// `LoginStoreError`: why a change to an agent program's login files or to a saved login failed:
// the operating system's reason, a file that would be wiped by the change, a lock another writer
// holds, or a login that cannot be written in the program's form. Each case has its fixed text;
// the file, the reason or the cause a case names travels in its fields. Pure and thread-safe.

#include <filesystem>
#include <string>
#include <system_error>

namespace rovedizi::agent_accounts::stores {

// Why a JSON value has no TOML form (Devin's credentials file).
enum class TomlFault {
  NotObject,    // "credentials are not an object"
  Null,         // "null has no TOML form"
  OutOfRange,   // "integer out of range"
  BadDatetime,  // "bad datetime"
};
std::string to_string(TomlFault fault);

struct LoginStoreError {
  enum class Case {
    Io,                       // the operating system's reason: error
    ClaudeAccountUnreadable,  // "~/.claude.json exists but could not be parsed — not switching
                              // to avoid wiping it. Fix or remove the file and try again."
    ClaudeSignOutBlocked,     // "Couldn't sign Claude out: <detail>"
    DevinUnwritable,          // "serialize devin credentials: <toml>"
    GrokNoIssuer,             // "That saved Grok login names no issuer."
    Locked,                   // "<path> is locked by the agent — try again in a moment."
    Unparsable,               // "<path> exists but could not be parsed — not switching to avoid
                              // wiping it."
    KeptChanging,             // "<path> kept changing while rovedizi was switching — try again
                              // in a moment."
    ClaudeBusy,               // "Claude Code is still saving a refreshed login — try again in a
                              // moment."
    ClaudeLockFailed,         // "Couldn't lock Claude Code's login: <error>"
  };
  Case what = Case::Io;
  std::error_code error;                  // Io, ClaudeLockFailed
  std::filesystem::path path;             // Locked, Unparsable, KeptChanging
  std::string detail;                     // ClaudeSignOutBlocked: the credential store's warning
  TomlFault toml = TomlFault::NotObject;  // DevinUnwritable

  static LoginStoreError of(Case what) { return {what, {}, {}, {}, TomlFault::NotObject}; }
  static LoginStoreError io(std::error_code error) {
    return {Case::Io, error, {}, {}, TomlFault::NotObject};
  }
  static LoginStoreError at(Case what, std::filesystem::path path) {
    return {what, {}, std::move(path), {}, TomlFault::NotObject};
  }
  static LoginStoreError lock_failed(std::error_code error) {
    return {Case::ClaudeLockFailed, error, {}, {}, TomlFault::NotObject};
  }
  static LoginStoreError sign_out_blocked(std::string warning) {
    return {Case::ClaudeSignOutBlocked, {}, {}, std::move(warning), TomlFault::NotObject};
  }
  static LoginStoreError devin_unwritable(TomlFault fault) {
    return {Case::DevinUnwritable, {}, {}, {}, fault};
  }
};

// The fixed text of each case, with the case's fields.
std::string to_string(const LoginStoreError& error);

}  // namespace rovedizi::agent_accounts::stores

#pragma once

// `LoginError`: why a sign-in could not start, complete, be polled or relayed: a refusal of
// what the call names, a sign-in program that is missing or failed, a browser sign-in the
// provider refused, a callback that could not be relayed, or the account store's own failure.
// Each case has its fixed text; the program, the provider, the status or the lower part's error
// (the HTTP client's, the program search's, the operating system's, the account store's) a case
// names travels in its fields and is written only by `to_string`. Pure and thread-safe.

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "engine/accounts/agent_accounts/account_error.h"
#include "engine/error/kept_error.h"
#include "harness/harness_error.h"
#include "preview/login_relay/login_relay.h"
#include "proto/harness_kind.h"
#include "util/http/callback_server.h"
#include "util/http/types.h"
#include "util/json_read.h"

namespace rovedizi::agent_accounts {

struct LoginError {
  enum class Case {
    // The call's own refusals.
    Expired,              // "This sign-in attempt expired — start again."
    CodeMismatch,         // "That code belongs to a different sign-in — start again."
    CodeEmpty,            // "That code looks empty — paste the whole code."
    ProviderRefused,      // the provider `subject` cannot be added for `harness` (two sentences)
    Unsupported,          // "agent logins are not supported for <harness>"
    NotForCloud,          // "<harness> sign-ins can't be connected to Cloud"
    NoDevinSignIn,        // "Devin has no sign-in"
    NoAntigravitySignIn,  // "Antigravity has no sign-in"
    // The sign-in programs.
    ProgramMissing,      // "The `<program>` CLI was not found on this device — install it
                         // first." and, with the search's error, " (<its message>)"
    ProgramNotStarted,   // "Could not start the <program> sign-in: <os error>"
    NoCliSignIn,         // "<harness> has no CLI sign-in"
    CliUnresolved,       // "Could not resolve the <program> CLI: <search error>"
    CodexUnresolved,     // "Could not resolve the codex CLI for login: <search error>"
    CursorNotStarted,    // "Could not start the Cursor login: <install error's message>"
    HomeUnmade,          // the sign-in home could not be made: the os error
    ProgramFailed,       // the program's own failure text (masked): subject
    NoCredentials,       // "The sign-in finished without credentials."
    ApiKeyOnly,          // "Codex signed in with an API key, which Cloud can't refresh — ..."
    TimedOut,            // "The sign-in timed out."
    TimedOutStartAgain,  // "The sign-in timed out — start again."
    HandedOver,          // the login's receiver refused it: its own error
    Accounts,            // filing the login failed: the account error
    // The browser sign-ins.
    CallbackFailed,       // "<subject> sign-in failed: <detail>" (the provider's reason)
    ExchangeUnsent,       // "token exchange failed: <http failure>"
    ClaudeCodeRejected,   // "Anthropic rejected the code (<status>) — try again."
    ChatGptRejected,      // "OpenAI rejected the sign-in (<status>) — try again."
    ExchangeJunk,         // "token exchange returned junk: <parse error>"
    ClaudeNoTokens,       // "Anthropic returned no usable tokens — try signing in again."
    ClaudeUnidentified,   // "Could not identify the signed-in account."
    PortInUse,            // "Port <port> is in use — another ChatGPT sign-in ... try again."
    CallbackUnopened,     // "Could not open the sign-in callback: <reason>"
    CallbackNoPort,       // "sign-in callback has no port: <reason>"
    ChatGptNoTokens,      // "OpenAI returned no usable tokens — try signing in again."
    ChatGptUnidentified,  // "Could not identify the signed-in ChatGPT account."
    GithubUnreachable,    // "Couldn't reach GitHub: <http failure>"
    GithubRefused,        // "GitHub refused the sign-in: <status>"
    GithubJunk,           // "GitHub returned junk: <parse error>"
    GithubNoCode,         // "GitHub didn't return a sign-in code — try again."
    Cancelled,            // "cancelled"
    GithubCodeExpired,    // "The GitHub code expired — start again."
    GithubDeclined,       // "The sign-in was declined on GitHub."
    GithubFailed,         // "GitHub sign-in failed: <subject>" (GitHub's error word)
    GithubUnidentified,   // "Could not identify the signed-in GitHub account."
    // Relaying a callback that reached another device.
    RelayRefused,         // the relay registry's refusal: its own error
    NoCallbackWaiting,    // "no sign-in is waiting for this callback"
    NotCallbackPath,      // "not a sign-in callback path"
    CallbackUnreachable,  // "couldn't reach the sign-in: <os error>"
    CallbackSilent,       // "the sign-in didn't answer its callback"
  };
  // The lower part's error a case keeps.
  using Cause =
      std::variant<std::monostate, std::error_code, harness::HarnessError, util::http::Failure,
                   util::JsonReadError, util::http::CallbackOpenError, AccountError,
                   engine::KeptError, preview::LoginRelayError>;

  Case what = Case::Expired;
  proto::HarnessKind harness = proto::HarnessKind::Mock;
  // ProviderRefused: the provider; CallbackFailed: the provider's label; ProgramFailed,
  // GithubFailed: the text the case carries.
  std::string subject;
  std::string detail;  // CallbackFailed: the provider's reason
  long status = 0;     // ClaudeCodeRejected, ChatGptRejected, GithubRefused; PortInUse: port
  Cause cause;

  static LoginError of(Case what, std::string subject = {});
  static LoginError for_harness(Case what, proto::HarnessKind harness, Cause cause = {});
  static LoginError because(Case what, Cause cause);
  static LoginError with_status(Case what, long status);
  static LoginError callback_failed(std::string label, std::string reason);
  static LoginError of_accounts(AccountError error);
  static LoginError of_store(stores::LoginStoreError error);
};

// The fixed text of each case, with the case's fields.
std::string to_string(const LoginError& error);

}  // namespace rovedizi::agent_accounts

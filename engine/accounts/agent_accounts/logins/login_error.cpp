/*
 * Builds the errors a sign-in can end in and turns each into the one sentence a user or log reads.
 * The factories fill a plain value: a case, plus whichever of harness, subject, detail, status or
 * cause that case's text needs. Nothing is formatted until `to_string` switches on the case and
 * pulls those fields back out through the small helpers above it. A factory and its branch in that
 * switch must therefore agree on which fields carry data, since neither checks the other. A cause
 * of the wrong type raises no error; its part of the sentence just comes out empty or is left out.
 */
#include "engine/accounts/agent_accounts/logins/login_error.h"

#include "engine/accounts/agent_accounts/account_families.h"
#include "engine/accounts/agent_accounts/stores/identity.h"
#include "util/http/status.h"

namespace rovedizi::agent_accounts {

using proto::HarnessKind;

namespace {

// The command-line name from the account family table, used where the text speaks of a program to
// install or run; `member` gives the harness's own name instead. The two are not interchangeable
// in the messages.
std::string program_name(HarnessKind h) {
  return std::string(account_family(h).program);
}

std::string member(HarnessKind h) {
  return std::string(h.member_name());
}

// Null when the cause holds another alternative, including the empty `monostate`, so callers test
// the pointer before reading. T must occur exactly once in `Cause`, or `get_if` does not compile.
// The pointer aims into `error` and lives no longer than it does.
template <class T>
const T* cause_if(const LoginError& error) {
  return std::get_if<T>(&error.cause);
}

// An absent code yields an empty string, so a sentence ending in ": " keeps its prefix and simply
// stops there.
std::string os_text(const LoginError& error) {
  const auto* code = cause_if<std::error_code>(error);
  return code ? code->message() : std::string();
}

std::string search_text(const LoginError& error) {
  const auto* found = cause_if<harness::HarnessError>(error);
  return found ? found->to_string() : std::string();
}

// A harness error's own text, without its kind's prefix.
std::string bare_text(const harness::HarnessError& error) {
  // The explicit `std::string` return type gives every alternative the same result type, which
  // `std::visit` requires.
  return std::visit(
      [](const auto& value) -> std::string {
        // Chosen at compile time for each alternative: one with a `message` member gives that
        // text, and one without must have an `error` with a `message()` function. A new
        // alternative with neither stops the build here.
        if constexpr (requires { value.message; }) {
          return value.message;
        } else {
          return value.error.message();
        }
      },
      error.value());
}

std::string http_text(const LoginError& error) {
  const auto* failure = cause_if<util::http::Failure>(error);
  return failure ? failure->message : std::string();
}

std::string parse_text(const LoginError& error) {
  const auto* parse = cause_if<util::JsonReadError>(error);
  return parse ? parse->message : std::string();
}

// Reads both the harness and the provider, yet no factory sets harness and subject together, so
// whoever builds a `ProviderRefused` must assign the second field itself. Otherwise the text names
// the default harness or an empty provider.
std::string provider_refusal(HarnessKind harness, const std::string& provider) {
  const std::string tool = program_name(harness);
  // The family is looked up from the harness and provider together, not by comparing the
  // provider's spelling, so every id that maps to the Anthropic family gets this wording.
  if (stores::provider_kind(harness, provider) == stores::ProviderFamily::anthropic)
    return "Claude logins for " + member(harness) + " stay with " + tool +
           "'s own /login — rovedizi only mints Claude Code logins for Claude Code.";
  return "rovedizi can't add a " + provider + " login for " + tool + " — sign in with `" + tool +
         "` itself.";
}

std::string program_missing(const LoginError& error) {
  std::string text = "The `" + program_name(error.harness) +
                     "` CLI was not found on this device — install it first.";
  // The search error is optional: without it the install advice stands alone. With it, the reason
  // follows in brackets, as in "... install it first. (not in PATH)".
  const auto* found = cause_if<harness::HarnessError>(error);
  if (!found) return text;
  // For a missing binary only its bare message is quoted; any other harness error is written in
  // full by its own `to_string`.
  const auto* missing = found->as<harness::HarnessError::BinaryNotFound>();
  return text + " (" + (missing ? missing->message : found->to_string()) + ")";
}

}  // namespace

// Leaves the harness at `Mock`, the status at 0 and the cause empty, so it suits cases whose text
// is fixed or needs only the subject.
LoginError LoginError::of(Case what, std::string subject) {
  LoginError made;
  made.what = what;
  made.subject = std::move(subject);
  return made;
}

// An omitted cause stays `monostate`, which is enough for cases that name only the harness, such
// as `Unsupported`.
LoginError LoginError::for_harness(Case what, HarnessKind harness, Cause cause) {
  LoginError made = because(what, std::move(cause));
  made.harness = harness;
  return made;
}

LoginError LoginError::because(Case what, Cause cause) {
  LoginError made;
  made.what = what;
  made.cause = std::move(cause);
  return made;
}

// The number's meaning depends on the case: an HTTP status for the rejections, a port for
// `PortInUse`. For example, `PortInUse` with 8080 reads "Port 8080 is in use".
LoginError LoginError::with_status(Case what, long status) {
  LoginError made;
  made.what = what;
  made.status = status;
  return made;
}

LoginError LoginError::callback_failed(std::string label, std::string reason) {
  LoginError made = of(Case::CallbackFailed, std::move(label));
  made.detail = std::move(reason);
  return made;
}

LoginError LoginError::of_accounts(AccountError error) {
  return because(Case::Accounts, std::move(error));
}

// Wrapped twice: the store error becomes an `AccountError`, which becomes the cause of an
// `Accounts` case. `Cause` has no alternative for a bare store error, so its wording comes from
// the account error's `to_string`.
LoginError LoginError::of_store(stores::LoginStoreError error) {
  return of_accounts(AccountError::of_store(std::move(error)));
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// case added without its text.
std::string to_string(const LoginError& error) {
  using Case = LoginError::Case;
  switch (error.what) {
    case Case::Expired:
      return "This sign-in attempt expired — start again.";
    case Case::CodeMismatch:
      return "That code belongs to a different sign-in — start again.";
    case Case::CodeEmpty:
      return "That code looks empty — paste the whole code.";
    case Case::ProviderRefused:
      return provider_refusal(error.harness, error.subject);
    case Case::Unsupported:
      return "agent logins are not supported for " + member(error.harness);
    case Case::NotForCloud:
      return member(error.harness) + " sign-ins can't be connected to Cloud";
    case Case::NoDevinSignIn:
      return "Devin has no sign-in";
    case Case::NoAntigravitySignIn:
      return "Antigravity has no sign-in";
    case Case::ProgramMissing:
      return program_missing(error);
    case Case::ProgramNotStarted:
      return "Could not start the " + program_name(error.harness) + " sign-in: " + os_text(error);
    case Case::NoCliSignIn:
      return member(error.harness) + " has no CLI sign-in";
    case Case::CliUnresolved:
      return "Could not resolve the " + program_name(error.harness) + " CLI: " + search_text(error);
    case Case::CodexUnresolved:
      return "Could not resolve the codex CLI for login: " + search_text(error);
    case Case::CursorNotStarted: {
      const auto* install = cause_if<harness::HarnessError>(error);
      // Uses the message without its kind's prefix because this sentence already says what failed;
      // `search_text` would add the prefix.
      return "Could not start the Cursor login: " + (install ? bare_text(*install) : std::string());
    }
    case Case::HomeUnmade:
      // The operating system's text is the whole message here, so without an error code in the
      // cause the result is empty.
      return os_text(error);
    case Case::ProgramFailed:
      return error.subject;
    case Case::RelayRefused: {
      const auto* refusal = cause_if<preview::LoginRelayError>(error);
      return refusal ? preview::to_string(*refusal) : std::string();
    }
    case Case::HandedOver: {
      const auto* refusal = cause_if<engine::KeptError>(error);
      return refusal ? refusal->display() : std::string();
    }
    case Case::NoCredentials:
      return "The sign-in finished without credentials.";
    case Case::ApiKeyOnly:
      return "Codex signed in with an API key, which Cloud can't refresh — sign in with ChatGPT, "
             "or save the key as an OpenAI API key instead.";
    case Case::TimedOut:
      return "The sign-in timed out.";
    case Case::TimedOutStartAgain:
      return "The sign-in timed out — start again.";
    case Case::Accounts: {
      const auto* accounts = cause_if<AccountError>(error);
      // Overload resolution picks the `AccountError` version of `to_string`, so this is not a
      // recursive call.
      return accounts ? to_string(*accounts) : std::string();
    }
    case Case::CallbackFailed:
      return error.subject + " sign-in failed: " + error.detail;
    case Case::ExchangeUnsent:
      return "token exchange failed: " + http_text(error);
    case Case::ClaudeCodeRejected:
      return "Anthropic rejected the code (" + util::http::status_text(error.status) +
             ") — try again.";
    case Case::ChatGptRejected:
      return "OpenAI rejected the sign-in (" + util::http::status_text(error.status) +
             ") — try again.";
    case Case::ExchangeJunk:
      return "token exchange returned junk: " + parse_text(error);
    case Case::ClaudeNoTokens:
      return "Anthropic returned no usable tokens — try signing in again.";
    case Case::ClaudeUnidentified:
      return "Could not identify the signed-in account.";
    case Case::PortInUse:
      return "Port " + std::to_string(error.status) +
             " is in use — another ChatGPT sign-in (codex login, OpenCode or Pi) is running. "
             "Finish or cancel it, then try again.";
    case Case::CallbackUnopened: {
      const auto* open = cause_if<util::http::CallbackOpenError>(error);
      return "Could not open the sign-in callback: " + (open ? to_string(*open) : std::string());
    }
    case Case::CallbackNoPort: {
      const auto* open = cause_if<util::http::CallbackOpenError>(error);
      return "sign-in callback has no port: " + (open ? to_string(*open) : std::string());
    }
    case Case::ChatGptNoTokens:
      return "OpenAI returned no usable tokens — try signing in again.";
    case Case::ChatGptUnidentified:
      return "Could not identify the signed-in ChatGPT account.";
    case Case::GithubUnreachable:
      return "Couldn't reach GitHub: " + http_text(error);
    case Case::GithubRefused:
      return "GitHub refused the sign-in: " + util::http::status_text(error.status);
    case Case::GithubJunk:
      return "GitHub returned junk: " + parse_text(error);
    case Case::GithubNoCode:
      return "GitHub didn't return a sign-in code — try again.";
    case Case::Cancelled:
      return "cancelled";
    case Case::GithubCodeExpired:
      return "The GitHub code expired — start again.";
    case Case::GithubDeclined:
      return "The sign-in was declined on GitHub.";
    case Case::GithubFailed:
      return "GitHub sign-in failed: " + error.subject;
    case Case::GithubUnidentified:
      return "Could not identify the signed-in GitHub account.";
    case Case::NoCallbackWaiting:
      return "no sign-in is waiting for this callback";
    case Case::NotCallbackPath:
      return "not a sign-in callback path";
    case Case::CallbackUnreachable:
      return "couldn't reach the sign-in: " + os_text(error);
    case Case::CallbackSilent:
      return "the sign-in didn't answer its callback";
  }
  // Reached only by a value outside the listed enumerators, since each one returns above.
  return {};
}

}  // namespace rovedizi::agent_accounts

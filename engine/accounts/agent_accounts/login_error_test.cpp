#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>

#include <string>
#include <system_error>

#include "engine/accounts/agent_accounts/account_error.h"
#include "engine/accounts/agent_accounts/logins/login_error.h"
#include "engine/accounts/agent_accounts/stores/store_error.h"
#include "engine/accounts/agent_accounts/usage/cache.h"
#include "engine/error/engine_error.h"
#include "engine/error/wire_form.h"

namespace rovedizi::agent_accounts {
namespace {

using proto::HarnessKind;

// Held whole by the engine error, the reply carries the case's text as a plain message, as the
// account and sign-in calls have always answered.
template <class E>
void expect_answered_as(const E& error, const std::string& text) {
  EXPECT_EQ(to_string(error), text);
  const auto held = engine::EngineError::from(error);
  ASSERT_TRUE(held.template kept_if<E>());
  EXPECT_EQ(held.template kept_if<E>()->what, error.what);
  const auto wire = engine::to_rpc_error(held);
  EXPECT_EQ(wire.kind(), rpc::RpcClientError::Kind::Message);
  EXPECT_EQ(wire.display(), text);
}

// A login receiver's own refusal.
struct Refusal {
  std::string display() const { return "vault refused"; }
};

const std::error_code kDenied = std::make_error_code(std::errc::permission_denied);

TEST(LoginStoreError, EachCaseWritesItsFixedText) {
  using stores::LoginStoreError;
  using Case = LoginStoreError::Case;
  const std::string os = kDenied.message();
  const struct {
    LoginStoreError error;
    std::string text;
  } cases[] = {
      {LoginStoreError::io(kDenied), os},
      {LoginStoreError::of(Case::ClaudeAccountUnreadable),
       "~/.claude.json exists but could not be parsed — not switching to avoid wiping it. Fix or "
       "remove the file and try again."},
      {LoginStoreError::sign_out_blocked("keychain locked"),
       "Couldn't sign Claude out: keychain locked"},
      {LoginStoreError::devin_unwritable(stores::TomlFault::NotObject),
       "serialize devin credentials: credentials are not an object"},
      {LoginStoreError::devin_unwritable(stores::TomlFault::Null),
       "serialize devin credentials: null has no TOML form"},
      {LoginStoreError::devin_unwritable(stores::TomlFault::OutOfRange),
       "serialize devin credentials: integer out of range"},
      {LoginStoreError::devin_unwritable(stores::TomlFault::BadDatetime),
       "serialize devin credentials: bad datetime"},
      {LoginStoreError::of(Case::GrokNoIssuer), "That saved Grok login names no issuer."},
      {LoginStoreError::at(Case::Locked, "/h/.pi/auth.json.lock"),
       "/h/.pi/auth.json.lock is locked by the agent — try again in a moment."},
      {LoginStoreError::at(Case::Unparsable, "/h/auth.json"),
       "/h/auth.json exists but could not be parsed — not switching to avoid wiping it."},
      {LoginStoreError::at(Case::KeptChanging, "/h/auth.json"),
       "/h/auth.json kept changing while rovedizi was switching — try again in a moment."},
      {LoginStoreError::of(Case::ClaudeBusy),
       "Claude Code is still saving a refreshed login — try again in a moment."},
      {LoginStoreError::lock_failed(kDenied), "Couldn't lock Claude Code's login: " + os},
  };
  for (const auto& c : cases) expect_answered_as(c.error, c.text);
}

// A usage cache that does not read says why, only in the log.
TEST(UsageCacheError, EachCaseWritesItsFixedText) {
  using usage::UsageCacheError;
  auto not_json = usage::load_usage_cache("{");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().what, UsageCacheError::Case::NotJson);
  EXPECT_FALSE(to_string(not_json.error()).empty());
  auto malformed = usage::load_usage_cache(R"({"entries":[1]})");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().what, UsageCacheError::Case::Malformed);
  EXPECT_EQ(to_string(malformed.error()), "usage cache does not read");
}

TEST(AccountError, EachCaseWritesItsFixedText) {
  using Case = AccountError::Case;
  const struct {
    AccountError error;
    std::string text;
  } cases[] = {
      {AccountError::of_store(
           stores::LoginStoreError::of(stores::LoginStoreError::Case::ClaudeBusy)),
       "Claude Code is still saving a refreshed login — try again in a moment."},
      {AccountError::of(Case::SlotNoProvider), "That saved login names no provider."},
      {AccountError::unsupported(HarnessKind::Mock), "agent accounts are not supported for Mock"},
      {AccountError::of(Case::HermesReorder),
       "Hermes picks from its own credential pool — rovedizi doesn't reorder it. Use `hermes "
       "auth` to manage it."},
      {AccountError::of(Case::SlotGone),
       "That saved login no longer exists — refresh and try again."},
      {AccountError::claude_expired("a@example.com"),
       "The saved Claude login for a@example.com has expired. Sign in to it again with Add "
       "account, then switch."},
      {AccountError::of(Case::UnknownAccount), "Unknown account."},
      {AccountError::of(Case::HermesRemove),
       "Hermes keeps this login in its own credential pool — remove it with `hermes auth "
       "remove`."},
      {AccountError::of(Case::LiveChanged),
       "The live login changed while it was being removed — refresh and try again."},
      {AccountError::of(Case::GrokLiveMissing), "Couldn't find grok's live login to sign out."},
      {AccountError::of(Case::LiveNoProvider), "That login names no provider."},
      {AccountError::of(Case::LiveNotRemovable),
       "That's the live login — it can't be removed here."},
      {AccountError::of(Case::Unavailable), "agent accounts aren't available here"},
  };
  for (const auto& c : cases) expect_answered_as(c.error, c.text);
  // A store failure stays the store's value inside the account error.
  const auto held = AccountError::of_store(stores::LoginStoreError::io(kDenied));
  ASSERT_TRUE(held.store);
  EXPECT_EQ(held.store->error, kDenied);
}

TEST(LoginError, EachCaseWritesItsFixedText) {
  using Case = LoginError::Case;
  const std::string os = kDenied.message();
  const auto missing = harness::HarnessError::binary_not_found("codex not on PATH");
  const auto broken = harness::HarnessError::protocol("bad shim");
  const auto harness_of = [](Case what, HarnessKind harness, LoginError::Cause cause = {}) {
    return LoginError::for_harness(what, harness, std::move(cause));
  };
  LoginError refused_pi = harness_of(Case::ProviderRefused, HarnessKind::Pi);
  refused_pi.subject = "anthropic";
  LoginError refused_opencode = harness_of(Case::ProviderRefused, HarnessKind::Opencode);
  refused_opencode.subject = "xai";
  LoginError refused_hermes = harness_of(Case::ProviderRefused, HarnessKind::Hermes);
  refused_hermes.subject = "anthropic";
  const struct {
    LoginError error;
    std::string text;
  } cases[] = {
      {LoginError::of(Case::Expired), "This sign-in attempt expired — start again."},
      {LoginError::of(Case::CodeMismatch),
       "That code belongs to a different sign-in — start again."},
      {LoginError::of(Case::CodeEmpty), "That code looks empty — paste the whole code."},
      {refused_pi,
       "Claude logins for Pi stay with pi's own /login — rovedizi only mints Claude Code logins "
       "for Claude Code."},
      {refused_opencode,
       "rovedizi can't add a xai login for opencode — sign in with `opencode` itself."},
      {refused_hermes,
       "rovedizi can't add a anthropic login for hermes — sign in with `hermes` itself."},
      {harness_of(Case::Unsupported, HarnessKind::Mock), "agent logins are not supported for Mock"},
      {harness_of(Case::NotForCloud, HarnessKind::Grok),
       "Grok sign-ins can't be connected to Cloud"},
      {LoginError::of(Case::NoDevinSignIn), "Devin has no sign-in"},
      {LoginError::of(Case::NoAntigravitySignIn), "Antigravity has no sign-in"},
      {harness_of(Case::ProgramMissing, HarnessKind::Grok),
       "The `grok` CLI was not found on this device — install it first."},
      {harness_of(Case::ProgramMissing, HarnessKind::Codex, missing),
       "The `codex` CLI was not found on this device — install it first. (codex not on PATH)"},
      {harness_of(Case::ProgramNotStarted, HarnessKind::Cursor, kDenied),
       "Could not start the Cursor sign-in: " + os},
      {harness_of(Case::NoCliSignIn, HarnessKind::Hermes), "Hermes has no CLI sign-in"},
      {harness_of(Case::CliUnresolved, HarnessKind::Hermes, broken),
       "Could not resolve the hermes CLI: " + broken.to_string()},
      {LoginError::because(Case::CodexUnresolved, broken),
       "Could not resolve the codex CLI for login: " + broken.to_string()},
      {LoginError::because(Case::CursorNotStarted, broken),
       "Could not start the Cursor login: bad shim"},
      {LoginError::because(Case::HomeUnmade, kDenied), os},
      {LoginError::of(Case::ProgramFailed, "Error: login refused"), "Error: login refused"},
      {LoginError::of(Case::NoCredentials), "The sign-in finished without credentials."},
      {LoginError::of(Case::ApiKeyOnly),
       "Codex signed in with an API key, which Cloud can't refresh — sign in with ChatGPT, or "
       "save the key as an OpenAI API key instead."},
      {LoginError::of(Case::TimedOut), "The sign-in timed out."},
      {LoginError::of(Case::TimedOutStartAgain), "The sign-in timed out — start again."},
      {LoginError::because(Case::HandedOver, engine::KeptError(Refusal{})), "vault refused"},
      {LoginError::of_store(stores::LoginStoreError::of(stores::LoginStoreError::Case::ClaudeBusy)),
       "Claude Code is still saving a refreshed login — try again in a moment."},
      {LoginError::of_accounts(AccountError::of(AccountError::Case::SlotGone)),
       "That saved login no longer exists — refresh and try again."},
      {LoginError::callback_failed("ChatGPT", "access_denied"),
       "ChatGPT sign-in failed: access_denied"},
      {LoginError::because(Case::ExchangeUnsent,
                           util::http::Failure{util::http::Failure::Kind::Transport, "refused", 0}),
       "token exchange failed: refused"},
      {LoginError::with_status(Case::ClaudeCodeRejected, 400),
       "Anthropic rejected the code (400 Bad Request) — try again."},
      {LoginError::with_status(Case::ChatGptRejected, 403),
       "OpenAI rejected the sign-in (403 Forbidden) — try again."},
      {LoginError::because(Case::ExchangeJunk, util::JsonReadError{"syntax error"}),
       "token exchange returned junk: syntax error"},
      {LoginError::of(Case::ClaudeNoTokens),
       "Anthropic returned no usable tokens — try signing in again."},
      {LoginError::of(Case::ClaudeUnidentified), "Could not identify the signed-in account."},
      {LoginError::with_status(Case::PortInUse, 1455),
       "Port 1455 is in use — another ChatGPT sign-in (codex login, OpenCode or Pi) is running. "
       "Finish or cancel it, then try again."},
      {LoginError::because(
           Case::CallbackUnopened,
           util::http::CallbackOpenError{
               util::http::CallbackOpenError::Kind::Failed,
               boost::system::errc::make_error_code(boost::system::errc::address_not_available)}),
       "Could not open the sign-in callback: Cannot assign requested address"},
      {LoginError::because(
           Case::CallbackNoPort,
           util::http::CallbackOpenError{
               util::http::CallbackOpenError::Kind::NoLocalAddress,
               boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor)}),
       "sign-in callback has no port: Bad file descriptor"},
      {LoginError::of(Case::ChatGptNoTokens),
       "OpenAI returned no usable tokens — try signing in again."},
      {LoginError::of(Case::ChatGptUnidentified),
       "Could not identify the signed-in ChatGPT account."},
      {LoginError::because(Case::GithubUnreachable,
                           util::http::Failure{util::http::Failure::Kind::Timeout, "timed out", 0}),
       "Couldn't reach GitHub: timed out"},
      {LoginError::with_status(Case::GithubRefused, 503),
       "GitHub refused the sign-in: 503 Service Unavailable"},
      {LoginError::because(Case::GithubJunk, util::JsonReadError{"syntax error"}),
       "GitHub returned junk: syntax error"},
      {LoginError::of(Case::GithubNoCode), "GitHub didn't return a sign-in code — try again."},
      {LoginError::of(Case::Cancelled), "cancelled"},
      {LoginError::of(Case::GithubCodeExpired), "The GitHub code expired — start again."},
      {LoginError::of(Case::GithubDeclined), "The sign-in was declined on GitHub."},
      {LoginError::of(Case::GithubFailed, "unsupported_grant_type"),
       "GitHub sign-in failed: unsupported_grant_type"},
      {LoginError::of(Case::GithubUnidentified),
       "Could not identify the signed-in GitHub account."},
      {LoginError::because(Case::RelayRefused,
                           preview::LoginRelayError{preview::LoginRelayError::Case::OtherDevice}),
       "this sign-in callback belongs to another device"},
      {LoginError::because(
           Case::RelayRefused,
           preview::LoginRelayError{preview::LoginRelayError::Case::NoSignInWaiting}),
       "no sign-in is waiting for this callback"},
      {LoginError::of(Case::NoCallbackWaiting), "no sign-in is waiting for this callback"},
      {LoginError::of(Case::NotCallbackPath), "not a sign-in callback path"},
      {LoginError::because(Case::CallbackUnreachable, kDenied),
       "couldn't reach the sign-in: " + os},
      {LoginError::of(Case::CallbackSilent), "the sign-in didn't answer its callback"},
  };
  for (const auto& c : cases) expect_answered_as(c.error, c.text);
}

}  // namespace
}  // namespace rovedizi::agent_accounts

#pragma once

// Each agent family's plan usage as the usage probes and rows meet it: which usage its logins
// are asked for, the provider all its logins belong to, and what a refused session says. One
// record per family (`usage_family`), so the probes and the row texts ask the record instead of
// naming families.
//
// The records are made once, never changed, and read from any thread.

#include <cstdint>
#include <string_view>

#include "proto/harness_kind.h"

namespace rovedizi::agent_accounts::usage {

// The usage a family's logins are asked for.
enum class UsageProbe : std::uint8_t {
  // None: a probe answers "no credentials".
  None,
  // Anthropic's usage with Claude Code's token, refreshed once when refused.
  Claude,
  // ChatGPT's usage with the tokens of Codex's auth.json.
  Codex,
  Cursor,
  Devin,
  // xAI's billing with Grok's key, refreshed once when refused.
  Grok,
  // By the pooled login's provider: the Nous portal, or ChatGPT with its access token.
  Pool,
  // By the provider login's family (`stores::provider_kind`): ChatGPT, Anthropic or Copilot.
  Provider,
};

// What a refused session of a saved login says while it is not the live one.
enum class ExpiredSession : std::uint8_t {
  // "Signed out — sign in again".
  SignInAgain,
  // "Session expired — switch to it to refresh".
  SwitchToRefresh,
  // "Session expired — it refreshes the next time <program> uses it".
  RefreshesOnUse,
};

struct UsageFamily {
  UsageProbe probe = UsageProbe::None;
  // The provider all the family's logins belong to ("Anthropic", ...); empty when each login
  // names its own.
  std::string_view provider{};
  ExpiredSession expired = ExpiredSession::SignInAgain;
  // Whether the live login's refused session refreshes the next time its program runs; when
  // not, it says what a saved one says.
  bool live_refreshes = true;
};

const UsageFamily& usage_family(proto::HarnessKind kind);

}  // namespace rovedizi::agent_accounts::usage

#pragma once

// Each agent family's plan usage as the usage probes and rows meet it: which usage its logins
// are asked for, the provider all its logins belong to, and what a refused session says. One
// record per family (`usage_family`), so the probes and the row texts ask the record instead of
// naming families.
//
// The records are made once, never changed, and read from any thread.

#include <string_view>

#include "harness/family_traits.h"
#include "proto/harness_kind.h"

namespace rovedizi::agent_accounts::usage {

// The usage a family's logins are asked for and what a refused session says, as the family's
// record names them (`harness/family_traits.h`).
using harness::ExpiredSession;
using harness::UsageProbe;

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

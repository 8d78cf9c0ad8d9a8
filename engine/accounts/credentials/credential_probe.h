#pragma once

// The credentials side of a run: an optional object the engine installs (the credentials vault
// when it exists) that prepares an agent family's credentials for a run and tells when they
// changed. Engine-thread coroutines; an implementation sends its blocking work to the pool.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "harness/run_config.h"
#include "proto/harness_kind.h"

namespace rovedizi::credentials {

inline constexpr const char* kClaudeNotSignedIn =
    "Claude Code isn't signed in on Cloud. Sign in with Claude, pick an account or add an "
    "Anthropic API key in Settings \xE2\x86\x92 Providers \xE2\x86\x92 Cloud, then send again.";
inline constexpr const char* kCodexNotSignedIn =
    "Codex isn't signed in on Cloud. Sign in with ChatGPT, pick an account or add an OpenAI API "
    "key in Settings \xE2\x86\x92 Providers \xE2\x86\x92 Cloud, then send again.";

// Why the family's credentials refuse a run: neither Cloud nor the program has a login for it.
enum class RunRefusal { ClaudeNotSignedIn, CodexNotSignedIn };

// The text a refused start fails with.
inline std::string_view to_string(RunRefusal refusal) {
  switch (refusal) {
    case RunRefusal::ClaudeNotSignedIn:
      return kClaudeNotSignedIn;
    case RunRefusal::CodexNotSignedIn:
      return kCodexNotSignedIn;
  }
  return kCodexNotSignedIn;
}

class CredentialProbe {
 public:
  virtual ~CredentialProbe() = default;
  // Applies the family's credentials to the run's configuration; a refusal fails the start.
  virtual boost::asio::awaitable<std::optional<RunRefusal>> prepare_run(
      proto::HarnessKind kind, harness::RunConfig& config) = 0;
  // A text that changes whenever the family's credentials change; none when unknown.
  virtual boost::asio::awaitable<std::optional<std::string>> fingerprint(
      proto::HarnessKind kind) = 0;
};

}  // namespace rovedizi::credentials

// The credentials step of every run on a Cloud runner: the vault's grants for the run's agent
// written into git, gh, Claude Code's or Codex's files, the commit identity and the variables
// the run needs, or the reason the agent has no login on Cloud. Also the credential fingerprint
// that tells the sessions engine a parked session's login changed, and the loop that renews
// grants about to expire.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "engine/accounts/credentials/credential_probe.h"
#include "engine/accounts/credentials/state.h"

namespace rovedizi::credentials {

class CredentialsHook : public CredentialProbe {
 public:
  explicit CredentialsHook(CredentialsStatePtr state) : state_(std::move(state)) {}

  boost::asio::awaitable<std::optional<RunRefusal>> prepare_run(
      proto::HarnessKind kind, harness::RunConfig& config) override;
  boost::asio::awaitable<std::optional<std::string>> fingerprint(proto::HarnessKind kind) override;

  const CredentialsStatePtr& state() const { return state_; }

 private:
  CredentialsStatePtr state_;
};

// Every 60 s: renews the GitHub, Claude and Codex grants within 10 minutes of their expiry
// (GitHub also while none is known, at most every 5 minutes) and rewrites or removes their
// files. Ends when the state is gone or the task is cancelled.
boost::asio::awaitable<void> grant_refresh_loop(std::weak_ptr<CredentialsState> state);

}  // namespace rovedizi::credentials

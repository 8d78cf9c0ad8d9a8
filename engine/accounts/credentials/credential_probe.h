#pragma once

// The credentials side of a run: an optional object the engine installs (the credentials vault
// when it exists) that prepares an agent family's credentials for a run and tells when they
// changed. Engine-thread coroutines; an implementation sends its blocking work to the pool.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "harness/run_config.h"
#include "proto/harness_kind.h"

namespace rovedizi::credentials {

class CredentialProbe {
 public:
  virtual ~CredentialProbe() = default;
  // Applies the family's credentials to the run's configuration; an error text refuses the
  // start with that text.
  virtual boost::asio::awaitable<std::optional<std::string>> prepare_run(
      proto::HarnessKind kind, harness::RunConfig& config) = 0;
  // A text that changes whenever the family's credentials change; none when unknown.
  virtual boost::asio::awaitable<std::optional<std::string>> fingerprint(
      proto::HarnessKind kind) = 0;
};

}  // namespace rovedizi::credentials

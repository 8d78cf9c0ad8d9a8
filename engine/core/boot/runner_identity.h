// The identity of an engine that runs as a cloud runner: `runner.json` and `runner-key` in the
// data directory. An ordinary engine has neither.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/accounts/auth/runner_config.h"

namespace rovedizi::engine {

struct RunnerIdentity {
  auth::RunnerConfig config;
  std::string key_der;  // the Ed25519 key pair, PKCS#8 DER
};

// Nothing when there is no `runner.json`; the identity error text when the files are
// unusable. Blocking.
std::expected<std::optional<RunnerIdentity>, std::string> read_runner_identity(
    const std::filesystem::path& data_dir);

}  // namespace rovedizi::engine

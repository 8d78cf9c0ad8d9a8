// The identity of an engine that runs as a cloud runner: `runner.json` and `runner-key` in the
// data directory. An ordinary engine has neither.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "engine/accounts/auth/read_error.h"
#include "engine/accounts/auth/runner_config.h"
#include "util/json_error.h"
#include "util/json_read.h"

namespace rovedizi::engine {

struct RunnerIdentity {
  auth::RunnerConfig config;
  std::string key_der;  // the Ed25519 key pair, PKCS#8 DER
};

// Why the runner's files are unusable. `path` is the file the case names; the reader's or the
// operating system's error travels whole.
struct RunnerIdentityError {
  enum class Case {
    ConfigUnreadable,  // "invalid runner identity <path>: <os error>"
    ConfigInvalid,     // "invalid runner identity <path>: <the JSON reader's message>"
    KeyUnreadable,     // "runner key <path> is unreadable (<os error>); this Cloud device must
                       // be re-provisioned"
    KeyInvalid,        // "invalid runner key: <the key reader's error>"
  };
  using Cause = std::variant<std::monostate, std::error_code, util::JsonReadError, util::JsonError,
                             auth::ReadError>;
  Case what = Case::ConfigInvalid;
  std::filesystem::path path;
  Cause cause;
};

std::string to_string(const RunnerIdentityError& error);

// Nothing when there is no `runner.json`; why not when the files are unusable. Blocking.
std::expected<std::optional<RunnerIdentity>, RunnerIdentityError> read_runner_identity(
    const std::filesystem::path& data_dir);

}  // namespace rovedizi::engine

// The Cloud runner's signed requests: its Ed25519 key read from a PKCS#8 version 2 document,
// strictly increasing signing timestamps, and the runner-token request body.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/accounts/auth/read_error.h"
#include "engine/accounts/auth/runner_config.h"

namespace rovedizi::auth {

// The 32-byte seed of a PKCS#8 version 2 Ed25519 document (RFC 5958), whose public key, given
// as implicit [1] or as a constructed [1] around a BIT STRING, must be the seed's. Version 1
// documents (no public key) are refused.
std::expected<std::string, ReadError> read_runner_key(std::string_view der);

// The Ed25519 signature of `message`, URL-safe base64 without padding (86 characters).
std::string runner_sign(const std::string& seed, std::string_view message);

// The wall clock in milliseconds, but always greater than the last one handed out.
std::uint64_t next_runner_timestamp();

// {"orgId","userId","deviceId","ts","sig"} freshly timestamped and signed, as JSON text.
std::string runner_token_request_body(const RunnerConfig& runner);

// An edge refusal's {error, message} body; both are empty when absent or null, and both are
// empty when the body is no such object (not JSON, not an object, a field of another type).
struct RefusalBody {
  std::string error;
  std::string message;
};
RefusalBody read_refusal_body(std::string_view body);

// The detail of an edge refusal's body: "error: message", either alone, or "no detail".
std::string runner_error_detail(const RefusalBody& refusal);
std::string runner_error_detail(std::string_view body);

}  // namespace rovedizi::auth

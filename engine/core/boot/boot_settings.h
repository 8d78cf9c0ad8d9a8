// The settings the boot reads itself, beside the start-up configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/accounts/auth/auth_state.h"
#include "engine/core/boot/engine_config.h"
#include "util/env.h"

namespace rovedizi::engine {

// `ROVEDIZI_CALLBACK_PORT` taken unchanged: one optional "+" and decimal digits up to 65535;
// anything else gives 27641.
std::uint16_t parse_callback_port(const std::optional<std::string>& value);

// The product-account configuration of an ordinary engine.
auth::AuthConfig ordinary_auth_config(const EngineConfig& config, const util::EnvLookup& env);

// The development product-account state's configuration, for a core assembled without one:
// the development edge on 127.0.0.1:27640 without TLS, the system's temporary folder as its
// data directory (so a stored session is never looked for in the engine's), and the
// development credential from `REDUVUDA_ZAVA_VIRAZ` when it holds more than white space,
// else its default.
auth::AuthConfig development_auth_config(const EngineConfig& config);

inline constexpr std::string_view kDefaultDevCredential = "zqp-fcct";

}  // namespace rovedizi::engine

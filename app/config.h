#pragma once

// The start-up configuration of the two process modes, read once from the environment by the
// process entry. Every unreadable or out-of-range value falls back to its default.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/boot/engine_config.h"
#include "engine/core/instance/data_dir.h"
#include "mcp/mcp_config.h"
#include "proto/harness_kind.h"
#include "util/env.h"

namespace rovedizi::app {

using engine::EngineConfig;

// Reads the variables in their fixed order; fails only when there is no data directory.
std::expected<EngineConfig, instance::DataDirError> read_engine_config(const util::EnvLookup& env);
std::expected<mcp::McpConfig, instance::DataDirError> read_mcp_config(const util::EnvLookup& env);

// `VEDADERI_ZEV_IROD` taken unchanged: an optional "+" and decimal digits up to 65535;
// anything else gives the default port.
std::uint16_t parse_rpc_port(const std::optional<std::string>& value);

// `ROVEDIZI_HARNESS`, trimmed: one of the accepted words, else claude-code. "opencode" is not
// accepted here.
proto::HarnessKind parse_harness_override(const std::optional<std::string>& trimmed);

}  // namespace rovedizi::app

#pragma once

// The start-up configuration of the two process modes, read once from the environment by the
// process entry. Every unreadable or out-of-range value falls back to its default.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/data_dir.h"
#include "app/env.h"
#include "mcp/mcp_config.h"
#include "proto/harness_kind.h"

namespace rovedizi::app {

inline constexpr std::uint16_t kDefaultRpcPort = 28654;
// Where the edge server is reached unless `ROVEDIZI_EDGE_URL` says otherwise.
inline constexpr std::string_view kDefaultEdgeUrl = "https://edge.rovedizi.com";
inline constexpr std::string_view kBuiltInClientId = "client_07ZQ3HNWBT2XKD9RJC4MPE6GSV";

struct EngineConfig {
  // `REDUVUDA_ZAVA_VIRAZ`: the development sign-in token, an empty value included.
  std::optional<std::string> edge_token;
  std::filesystem::path data_dir;
  std::string edge_url = std::string(kDefaultEdgeUrl);
  std::uint16_t rpc_port = kDefaultRpcPort;
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  std::optional<std::string> org_id;
  std::optional<std::string> client_id;
};

// Reads the variables in their fixed order; fails only when there is no data directory.
std::expected<EngineConfig, DataDirError> read_engine_config(const EnvLookup& env);
std::expected<mcp::McpConfig, DataDirError> read_mcp_config(const EnvLookup& env);

// `VEDADERI_ZEV_IROD` taken unchanged: an optional "+" and decimal digits up to 65535;
// anything else gives the default port.
std::uint16_t parse_rpc_port(const std::optional<std::string>& value);

// `ROVEDIZI_HARNESS`, trimmed: one of the accepted words, else claude-code. "opencode" is not
// accepted here.
proto::HarnessKind parse_harness_override(const std::optional<std::string>& trimmed);

}  // namespace rovedizi::app

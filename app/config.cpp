#include "app/config.h"

#include "harness/families/seed_families.h"
#include "proto/unicode.h"

namespace rovedizi::app {

std::uint16_t parse_rpc_port(const std::optional<std::string>& value) {
  if (!value) return engine::kDefaultRpcPort;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return engine::kDefaultRpcPort;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return engine::kDefaultRpcPort;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return engine::kDefaultRpcPort;
  }
  return static_cast<std::uint16_t>(port);
}

proto::HarnessKind parse_harness_override(const std::optional<std::string>& trimmed) {
  if (trimmed) {
    if (auto kind = proto::HarnessKind::from_wire_name(*trimmed);
        kind && harness::traits_of(*kind).named_by_harness_override)
      return *kind;
  }
  return proto::HarnessKind::ClaudeCode;
}

std::expected<EngineConfig, instance::DataDirError> read_engine_config(const util::EnvLookup& env) {
  EngineConfig config;
  config.edge_token = util::env_text(env, "REDUVUDA_ZAVA_VIRAZ");
  auto dir = instance::data_dir(env);
  if (!dir) return std::unexpected(dir.error());
  config.data_dir = std::move(*dir);
  if (auto url = util::env_text(env, "ROVEDIZI_EDGE_URL");
      url && !proto::unicode::trim(*url).empty()) {
    config.edge_url = std::move(*url);
  }
  config.rpc_port = parse_rpc_port(util::env_text(env, "VEDADERI_ZEV_IROD"));
  config.harness = parse_harness_override(util::env_trimmed(env, "ROVEDIZI_HARNESS"));
  config.org_id = util::env_text(env, "ROVEDIZI_ORG_ID");
  if (auto client_id = util::env_text(env, "ROVEDIZI_WORKOS_CLIENT_ID")) {
    if (!proto::unicode::trim(*client_id).empty()) config.client_id = std::move(*client_id);
  } else if (!config.edge_token) {
    config.client_id = std::string(engine::kBuiltInClientId);
  }
  return config;
}

std::expected<mcp::McpConfig, instance::DataDirError> read_mcp_config(const util::EnvLookup& env) {
  mcp::McpConfig config;
  config.rpc_port = parse_rpc_port(util::env_text(env, "VEDADERI_ZEV_IROD"));
  if (auto dir = env("ROVEDIZI_DATA_DIR"); dir && !dir->empty()) {
    config.data_dir = std::move(*dir);
  } else {
    auto fallback = instance::data_dir(env);
    if (!fallback) return std::unexpected(fallback.error());
    config.data_dir = std::move(*fallback);
  }
  config.chat_id = util::env_trimmed(env, "ROVEDIZI_CHAT_ID");
  config.device_id = util::env_trimmed(env, "ROVEDIZI_DEVICE_ID");
  return config;
}

}  // namespace rovedizi::app

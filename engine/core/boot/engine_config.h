#pragma once

// The start-up configuration the engine boots with. The process entry reads it once from the
// environment; every unreadable or out-of-range value there falls back to these defaults.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "proto/harness_kind.h"

namespace rovedizi::engine {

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
  // The file the process's log lines also go to, when the process entry set one up.
  std::optional<std::filesystem::path> log_file;
};

}  // namespace rovedizi::engine

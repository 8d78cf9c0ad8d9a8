#pragma once

// What the `mcp` command is started with, read from its environment by the process entry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/env.h"

namespace rovedizi::mcp {

struct McpConfig {
  // The running engine's loopback RPC port.
  std::uint16_t rpc_port = 28654;
  std::filesystem::path data_dir;
  // The chat and device the agent that started this server works for, when known.
  std::optional<std::string> chat_id;
  std::optional<std::string> device_id;
  // Where the token variables and ROVEDIZI_AUTOMATION_RUN are read; none: the process's own.
  util::EnvLookup env;
};

}  // namespace rovedizi::mcp

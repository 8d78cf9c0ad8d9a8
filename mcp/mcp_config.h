#pragma once

// What the `mcp` command is started with, read from its environment by the process entry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace rovedizi::mcp {

struct McpConfig {
  // The running engine's loopback RPC port.
  std::uint16_t rpc_port = 28654;
  std::filesystem::path data_dir;
  // The chat and device the agent that started this server works for, when known.
  std::optional<std::string> chat_id;
  std::optional<std::string> device_id;
};

}  // namespace rovedizi::mcp

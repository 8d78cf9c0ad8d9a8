#pragma once

// What every request of one `mcp` process shares: the engine link and who the process speaks
// for. Built once by the stdio loop; used on the loop's strand only.

#include <memory>
#include <optional>
#include <string>

#include "mcp/engine/engine_link.h"
#include "util/env.h"

namespace rovedizi::mcp::tools {

struct McpContext {
  std::shared_ptr<engine::EngineLink> link;
  // The chat whose agent started this server, and the device it was started on.
  std::optional<std::string> chat_id;
  std::optional<std::string> device_id;
  // Read anew where the tools say so (ROVEDIZI_AUTOMATION_RUN).
  util::EnvLookup env;
};

// True when ROVEDIZI_AUTOMATION_RUN is set to any non-empty value.
bool is_automation_run(const util::EnvLookup& env);

}  // namespace rovedizi::mcp::tools

#pragma once

// A chat's transcript as the engine's WatchDocMessages stream gives it: frames applied to a
// local copy until the first reset frame, within 15 seconds.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat_doc/message_part.h"
#include "mcp/engine/engine_link.h"
#include "mcp/engine/tool_error.h"

namespace rovedizi::mcp::transcript {

boost::asio::awaitable<std::expected<std::vector<chat_doc::SessionMessageEntry>, engine::ToolError>>
watch_transcript(engine::EngineLink& link, std::string chat_id,
                 std::optional<std::string> target_device_id);

}  // namespace rovedizi::mcp::transcript

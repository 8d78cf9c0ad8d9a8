#pragma once

// A chat's transcript as the engine's WatchDocMessages stream gives it: frames applied to a
// local copy until the first reset frame, within 15 seconds.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "chat_doc/message_part.h"
#include "mcp/engine/engine_link.h"
#include "mcp/engine/tool_error.h"

namespace rovedizi::mcp::transcript {

// Frees `value` on `executor` once the running handler has finished, or here when `executor` is
// empty. A tool hands its read transcript (and the frame it came from) to the runtime's executor
// beside its strand: the other thread frees the megabytes while the strand writes the reply.
template <class T>
void release_on(const boost::asio::any_io_executor& executor, T&& value) {
  if (!executor) return;  // `value` is freed by its owner
  boost::asio::post(executor, [held = std::forward<T>(value)] {});
}

// `release`: where the received frame is freed (see release_on).
boost::asio::awaitable<std::expected<std::vector<chat_doc::SessionMessageEntry>, engine::ToolError>>
watch_transcript(engine::EngineLink& link, std::string chat_id,
                 std::optional<std::string> target_device_id,
                 boost::asio::any_io_executor release = {});

}  // namespace rovedizi::mcp::transcript

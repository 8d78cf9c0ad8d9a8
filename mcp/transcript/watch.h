#pragma once

// A chat's transcript as the engine's WatchDocMessages stream gives it: frames applied to a
// local copy until the first reset frame, within 15 seconds.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/value.hpp>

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

// A transcript read for a part of it: the reset frame as received, and its entries outlined
// (checked as watch_transcript checks them, but not built), pointing into the frame.
struct OutlinedTranscript {
  std::shared_ptr<const boost::json::value> frame;
  std::vector<chat_doc::EntryOutline> entries;
};

// The same stream read as watch_transcript reads it, with the same errors, for a reader that
// shows only some of the messages: an entry is built only when it is rendered. `release` frees
// the frames before the reset; the caller frees the result (see release_on).
boost::asio::awaitable<std::expected<OutlinedTranscript, engine::ToolError>>
watch_transcript_outline(engine::EngineLink& link, std::string chat_id,
                         std::optional<std::string> target_device_id,
                         boost::asio::any_io_executor release = {});

// The error of a frame that does not read as a transcript frame.
engine::ToolError bad_frame();

}  // namespace rovedizi::mcp::transcript

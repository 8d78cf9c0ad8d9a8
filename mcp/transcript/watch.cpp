#include "mcp/transcript/watch.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "chat_doc/transcript_delta.h"

namespace rovedizi::mcp::transcript {
namespace asio = boost::asio;
namespace json = boost::json;
using asio::experimental::awaitable_operators::operator||;
using engine::ToolError;

asio::awaitable<std::expected<std::vector<chat_doc::SessionMessageEntry>, ToolError>>
watch_transcript(engine::EngineLink& link, std::string chat_id,
                 std::optional<std::string> target_device_id, asio::any_io_executor release) {
  json::object params;
  params["chatId"] = chat_id;
  if (target_device_id) params["targetDeviceId"] = *target_device_id;
  std::string method = "WatchDocMessages";
  json::value request = std::move(params);
  auto stream = co_await link.open_stream(method, request);
  if (!stream) co_return std::unexpected(ToolError(stream.error()));
  const std::string late = "WatchDocMessages: no transcript within 15s";
  asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(15));
  std::vector<chat_doc::SessionMessageEntry> local;
  for (;;) {
    if (deadline.expiry() <= asio::steady_timer::clock_type::now())
      co_return std::unexpected(ToolError(late));
    auto next = co_await (stream->next() || deadline.async_wait(asio::use_awaitable));
    if (next.index() == 1) co_return std::unexpected(ToolError(late));
    auto item = std::get<0>(std::move(next));
    if (!item)
      co_return std::unexpected(
          ToolError("WatchDocMessages: stream ended before the transcript arrived"));
    const bool stop = item->is_object() && item->as_object().contains("reset");
    auto frame = chat_doc::transcript_delta::read_frame(*item);
    if (!frame)
      co_return std::unexpected(
          ToolError("WatchDocMessages: bad frame",
                    "data did not match any variant of untagged enum TranscriptFrame"));
    // A whole transcript is taken as it was read, not copied.
    if (auto* reset = std::get_if<chat_doc::TranscriptFrame::Reset>(&frame->frame.value)) {
      local = std::move(reset->entries);
    } else if (auto applied = chat_doc::transcript_delta::apply_frame(local, frame->frame);
               !applied) {
      co_return std::unexpected(ToolError("transcript: " + applied.error().reason));
    }
    release_on(release, std::move(*item));
    if (stop) co_return local;
  }
}

}  // namespace rovedizi::mcp::transcript

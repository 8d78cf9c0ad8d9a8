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

ToolError bad_frame() {
  return ToolError("WatchDocMessages: bad frame",
                   "data did not match any variant of untagged enum TranscriptFrame");
}

namespace {

// Applies the stream's frames to a local copy until the first reset frame, which `take_reset`
// turns into the result (it owns the frame from then on).
template <class Result, class TakeReset>
asio::awaitable<std::expected<Result, ToolError>> watch_until_reset(
    engine::EngineLink& link, std::string chat_id, std::optional<std::string> target_device_id,
    asio::any_io_executor release, TakeReset take_reset) {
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
    if (item->is_object() && item->as_object().contains("reset"))
      co_return take_reset(std::move(*item));
    auto frame = chat_doc::transcript_delta::read_frame(*item);
    if (!frame) co_return std::unexpected(bad_frame());
    if (auto applied = chat_doc::transcript_delta::apply_frame(local, frame->frame); !applied)
      co_return std::unexpected(ToolError("transcript: " + applied.error().reason));
    release_on(release, std::move(*item));
  }
}

}  // namespace

asio::awaitable<std::expected<std::vector<chat_doc::SessionMessageEntry>, ToolError>>
watch_transcript(engine::EngineLink& link, std::string chat_id,
                 std::optional<std::string> target_device_id, asio::any_io_executor release) {
  using Entries = std::vector<chat_doc::SessionMessageEntry>;
  auto take = [release](json::value item) -> std::expected<Entries, ToolError> {
    auto frame = chat_doc::transcript_delta::read_frame(item);
    if (!frame) return std::unexpected(bad_frame());
    // A whole transcript is taken as it was read, not copied.
    auto& reset = std::get<chat_doc::TranscriptFrame::Reset>(frame->frame.value);
    Entries entries = std::move(reset.entries);
    release_on(release, std::move(item));
    return entries;
  };
  return watch_until_reset<Entries>(link, std::move(chat_id), std::move(target_device_id),
                                    std::move(release), std::move(take));
}

asio::awaitable<std::expected<OutlinedTranscript, ToolError>> watch_transcript_outline(
    engine::EngineLink& link, std::string chat_id, std::optional<std::string> target_device_id,
    asio::any_io_executor release) {
  auto take = [](json::value item) -> std::expected<OutlinedTranscript, ToolError> {
    // Moved, not copied: the frame keeps its storage and its nodes their places.
    auto frame = std::make_shared<const json::value>(std::move(item));
    auto outline = chat_doc::transcript_delta::outline_reset(*frame);
    if (!outline || !*outline) return std::unexpected(bad_frame());
    return OutlinedTranscript{std::move(frame), std::move(**outline)};
  };
  return watch_until_reset<OutlinedTranscript>(
      link, std::move(chat_id), std::move(target_device_id), std::move(release), std::move(take));
}

}  // namespace rovedizi::mcp::transcript

#include "mcp/transcript/watch.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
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

// A copy the frames no longer fit, shown by its reason alone.
struct Desync {
  chat_doc::TranscriptDesync error;
};

std::string to_string(const Desync& desync) {
  return desync.error.reason;
}

// Applies the stream's frames to a local copy until the first frame with a "reset" member.
// `take_reset` turns a frame that reads as a whole transcript into the result (owning the frame
// from then on), or gives none for any other frame; `take_local` turns the local copy into the
// result when a frame with "reset" read as a delta instead.
template <class Result, class TakeReset, class TakeLocal>
asio::awaitable<std::expected<Result, ToolError>> watch_until_reset(
    engine::EngineLink& link, std::string chat_id, std::optional<std::string> target_device_id,
    asio::any_io_executor release, TakeReset take_reset, TakeLocal take_local) {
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
    if (!item) {
      // A stream the engine ended with an error says that error, not only that it ended; a
      // dropped connection is only an end.
      if (auto error = stream->error(); error && !error->connection_failed())
        co_return std::unexpected(ToolError(engine::EngineLinkError::of_call(method, *error)));
      co_return std::unexpected(
          ToolError("WatchDocMessages: stream ended before the transcript arrived"));
    }
    const bool last = item->is_object() && item->as_object().contains("reset");
    if (last) {
      std::optional<Result> whole = take_reset(*item);
      if (whole) co_return std::move(*whole);
    }
    auto frame = chat_doc::transcript_delta::read_untagged_frame(*item);
    if (!frame) co_return std::unexpected(bad_frame());
    if (auto applied = chat_doc::transcript_delta::apply_frame(local, *frame); !applied)
      co_return std::unexpected(ToolError("transcript", util::KeptError(Desync{applied.error()})));
    if (last) co_return take_local(std::move(local));
    release_on(release, std::move(*item));
  }
}

}  // namespace

asio::awaitable<std::expected<std::vector<chat_doc::SessionMessageEntry>, ToolError>>
watch_transcript(engine::EngineLink& link, std::string chat_id,
                 std::optional<std::string> target_device_id, asio::any_io_executor release) {
  using Entries = std::vector<chat_doc::SessionMessageEntry>;
  auto take = [release](json::value& item) -> std::optional<Entries> {
    auto frame = chat_doc::transcript_delta::read_untagged_frame(item);
    if (!frame) return std::nullopt;
    auto* reset = std::get_if<chat_doc::TranscriptFrame::Reset>(&frame->value);
    if (!reset) return std::nullopt;
    // A whole transcript is taken as it was read, not copied.
    Entries entries = std::move(reset->entries);
    release_on(release, std::move(item));
    return entries;
  };
  auto take_local = [](Entries local) { return local; };
  return watch_until_reset<Entries>(link, std::move(chat_id), std::move(target_device_id),
                                    std::move(release), std::move(take), std::move(take_local));
}

asio::awaitable<std::expected<OutlinedTranscript, ToolError>> watch_transcript_outline(
    engine::EngineLink& link, std::string chat_id, std::optional<std::string> target_device_id,
    asio::any_io_executor release) {
  auto outline = [](json::value& item) -> std::optional<OutlinedTranscript> {
    // Moved, not copied: the frame keeps its storage and its nodes their places.
    auto frame = std::make_shared<json::value>(std::move(item));
    auto entries = chat_doc::transcript_delta::outline_untagged_reset(*frame);
    if (!entries) {
      item = std::move(*frame);  // read again as a delta
      return std::nullopt;
    }
    return OutlinedTranscript{std::move(frame), std::move(*entries)};
  };
  // The transcript built from deltas, outlined as a reset frame of its own.
  auto take_local = [outline](std::vector<chat_doc::SessionMessageEntry> local) {
    json::array entries;
    for (const auto& entry : local)
      entries.push_back(chat_doc::SessionMessageEntry::serialize(entry));
    json::value frame = json::object{{"reset", std::move(entries)}};
    return *outline(frame);
  };
  return watch_until_reset<OutlinedTranscript>(link, std::move(chat_id),
                                               std::move(target_device_id), std::move(release),
                                               std::move(outline), std::move(take_local));
}

}  // namespace rovedizi::mcp::transcript

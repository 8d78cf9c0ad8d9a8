#pragma once

// The wire protocol with the voice media host: frames of a 4-byte big-endian length (1 to
// 131,072) and one JSON object, strictly one request then one reply. `MediaSession` owns the
// host's pipes and the session's token; dropping it cancels the token (the host's supervisor
// then kills it) and closes both pipes. Bodies are only parsed as JSON, never logged: they
// carry SDP texts.
//
// Engine-thread use: one exchange at a time per session.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "process/unique_fd.h"
#include "voice_media/media_token.h"
#include "voice_media/voice_reason.h"

namespace rovedizi::voice_media {

inline constexpr std::uint32_t kMaxFrameBytes = 131072;

// The frame of `message`: Overflow for a body over the limit.
std::expected<std::string, VoiceReason> encode_frame(const boost::json::object& message);
// The body length a 4-byte header announces: Overflow for 0 or more than the limit.
std::expected<std::uint32_t, VoiceReason> frame_length(const unsigned char header[4]);

class MediaSession {
 public:
  // Takes the engine's ends of the host's standard input (`to_host`) and output.
  MediaSession(boost::asio::any_io_executor executor, process::UniqueFd to_host,
               process::UniqueFd from_host, MediaToken token);
  MediaSession(MediaSession&&) noexcept;
  MediaSession& operator=(MediaSession&&) noexcept;
  ~MediaSession();

  const MediaToken& token() const { return token_; }
  struct Pipes;
  Pipes& pipes() { return *pipes_; }

 private:
  std::unique_ptr<Pipes> pipes_;
  MediaToken token_;
};

// One exchange within `limit_seconds`: Protocol for a cancelled token, a transport failure, an
// early end of stream, a body that is not a JSON object or the time running out; Overflow for a
// frame size out of bounds.
boost::asio::awaitable<std::expected<boost::json::object, VoiceReason>> exchange(
    std::shared_ptr<MediaSession> session, boost::json::object message,
    std::uint32_t limit_seconds);

// An exchange whose reply must have "type" `expected`; another type cancels the session's token
// (the host is stopped) and is Protocol.
boost::asio::awaitable<std::expected<void, VoiceReason>> request(
    std::shared_ptr<MediaSession> session, boost::json::object message, std::string expected,
    std::uint32_t limit_seconds);

}  // namespace rovedizi::voice_media

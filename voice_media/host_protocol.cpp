/*
 * Exchanges JSON messages with a host process over a pair of pipes, each message framed by a
 * four-byte big-endian length. request calls exchange and checks the reply's type; exchange
 * encodes the message and races exchange_once, which writes one frame and reads one back, against
 * a time limit and the session's token. Replies carry no identifier that is checked here and are
 * matched purely by order, so a session must run one exchange at a time. Failures come back as a
 * VoiceReason.
 */
#include "voice_media/host_protocol.h"

#include <array>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "util/json_write.h"

namespace rovedizi::voice_media {

namespace asio = boost::asio;
namespace json = boost::json;

// The descriptors own their file descriptors and close them on destruction.
struct MediaSession::Pipes {
  Pipes(asio::any_io_executor executor, int to_host, int from_host)
      : out(executor, to_host), in(executor, from_host) {}
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor in;
};

std::expected<std::string, VoiceReason> encode_frame(const json::object& message) {
  std::string body = util::json_compact(message);
  // A zero length is refused by frame_length as well, so an empty body must not be sent.
  if (body.empty()) return std::unexpected(VoiceReason::Protocol);
  if (body.size() > kMaxFrameBytes) return std::unexpected(VoiceReason::Overflow);
  std::string frame(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  // The most significant byte goes first: a body of 300 bytes gets the header 00 00 01 2C.
  frame[0] = static_cast<char>((n >> 24) & 0xff);
  frame[1] = static_cast<char>((n >> 16) & 0xff);
  frame[2] = static_cast<char>((n >> 8) & 0xff);
  frame[3] = static_cast<char>(n & 0xff);
  frame += body;
  return frame;
}

std::expected<std::uint32_t, VoiceReason> frame_length(const unsigned char header[4]) {
  // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (n == 0 || n > kMaxFrameBytes) return std::unexpected(VoiceReason::Overflow);
  return n;
}

// release gives up both descriptors, so from here on Pipes is their sole owner.
MediaSession::MediaSession(asio::any_io_executor executor, process::UniqueFd to_host,
                           process::UniqueFd from_host, MediaToken token)
    : pipes_(std::make_unique<Pipes>(executor, to_host.release(), from_host.release())),
      token_(std::move(token)) {}
MediaSession::MediaSession(MediaSession&&) noexcept = default;
// The session being replaced has its token cancelled before its pipes close. The moved-from
// session is left with null pipes, which tells its destructor that there is nothing to cancel.
MediaSession& MediaSession::operator=(MediaSession&& other) noexcept {
  if (this != &other) {
    if (pipes_) token_.cancel();
    pipes_ = std::move(other.pipes_);
    token_ = std::move(other.token_);
  }
  return *this;
}
MediaSession::~MediaSession() {
  if (pipes_) token_.cancel();
}

namespace {

// The exchange itself, without the time limit and the token.
asio::awaitable<std::expected<json::object, VoiceReason>> exchange_once(
    std::shared_ptr<MediaSession> session, std::string frame) {
  // The session and the frame are held by value in the coroutine, so the pipes and the bytes being
  // written outlive each suspension.
  MediaSession::Pipes& pipes = session->pipes();
  auto [wec, written] = co_await asio::async_write(pipes.out, asio::buffer(frame),
                                                   asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::unexpected(VoiceReason::Protocol);
  std::array<unsigned char, 4> header{};
  auto [hec, got] = co_await asio::async_read(pipes.in, asio::buffer(header),
                                              asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::unexpected(VoiceReason::Protocol);
  // The length is bounded before the body is allocated, so a corrupt header cannot ask for
  // gigabytes.
  auto length = frame_length(header.data());
  if (!length) co_return std::unexpected(length.error());
  std::string body(*length, '\0');
  auto [bec, read] =
      co_await asio::async_read(pipes.in, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (bec) co_return std::unexpected(VoiceReason::Protocol);  // early eof
  // The error_code overload reports malformed JSON as a value instead of throwing.
  json::error_code jec;
  json::value reply = json::parse(body, jec);
  if (jec || !reply.is_object()) co_return std::unexpected(VoiceReason::Protocol);
  co_return std::move(reply.get_object());
}

asio::awaitable<void> sleep_seconds(std::uint32_t seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
  // The wait's error code is dropped, because whoever races this timer looks at which branch
  // finished.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<std::expected<json::object, VoiceReason>> exchange(
    std::shared_ptr<MediaSession> session, json::object message, std::uint32_t limit_seconds) {
  using namespace asio::experimental::awaitable_operators;
  // Checked before encoding, so a cancelled session gets no further bytes written.
  if (session->token().cancelled()) co_return std::unexpected(VoiceReason::Protocol);
  auto frame = encode_frame(message);
  if (!frame) co_return std::unexpected(frame.error());
  // These three calls create suspended coroutines; they start together at the co_await below, so
  // the time limit runs from there and does not include encoding.
  auto once = exchange_once(session, std::move(*frame));
  auto timer = sleep_seconds(limit_seconds);
  auto cancelled = session->token().wait();
  // The first branch to finish wins and the others are cancelled. Index 0 is the exchange, and its
  // own failure also arrives there as a value; 1 is the time limit and 2 the token.
  auto outcome = co_await (std::move(once) || std::move(timer) || std::move(cancelled));
  if (outcome.index() != 0) co_return std::unexpected(VoiceReason::Protocol);
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<std::expected<void, VoiceReason>> request(std::shared_ptr<MediaSession> session,
                                                          json::object message,
                                                          std::string expected,
                                                          std::uint32_t limit_seconds) {
  auto exchanging = exchange(session, std::move(message), limit_seconds);
  auto reply = co_await std::move(exchanging);
  if (!reply) co_return std::unexpected(reply.error());
  const json::value* type = reply->if_contains("type");
  // The order matters: get_string may be called after is_string has confirmed the kind.
  if (!type || !type->is_string() || type->get_string() != expected) {
    // An unexpected type means the two sides no longer agree on the conversation, so the whole
    // session is cancelled and not just this request.
    session->token().cancel();
    co_return std::unexpected(VoiceReason::Protocol);
  }
  co_return std::expected<void, VoiceReason>{};
}

}  // namespace rovedizi::voice_media

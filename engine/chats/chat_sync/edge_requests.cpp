/*
 * Builds the URLs, headers and bodies of a chat room's calls to its edge server, sends them as
 * coroutines and turns failures into typed errors or outcomes. Row pushes and pulls go through
 * send, which gets its admission and token from admit; the checkpoint download calls admit itself
 * for each attempt, because it streams the body and keeps partial bytes between attempts. The two
 * uploads share send_upload, which asks for the token first and reports only that nothing was
 * sent. In each path the admission is a local of the coroutine that waits for the reply, so
 * leaving that scope gives the slot back.
 */
#include "engine/chats/chat_sync/edge_requests.h"

#include <spdlog/spdlog.h>

#include "engine/chats/dochost/edge_http.h"
#include "sync/budget/sync_budget.h"
#include "util/base64.h"
#include "util/http/client.h"
#include "util/http/status.h"
#include "util/kept_error.h"
#include "util/percent_encode.h"

namespace rovedizi::chat_sync {

namespace asio = boost::asio;
using sync::ChatClientError;

namespace {

// Counts requests, not retries: the first try is one of the four, and so is an attempt whose bytes
// were dropped because the checkpoint changed.
constexpr int kCheckpointAttempts = 4;

// The chat client's error for a failed request: a WebSocket failure when it got no answer, a
// protocol failure otherwise.
std::unexpected<ChatClientError> request_failed(EdgeRequestError error) {
  // Exhausted counts as Protocol even when the failure it carries is a lost connection; only a
  // single request without an answer maps to WebSocket.
  const auto kind = error.which() == EdgeRequestError::Case::Unanswered
                        ? ChatClientError::Kind::WebSocket
                        : ChatClientError::Kind::Protocol;
  // The typed error travels inside as the cause, so a caller can still read its case and status
  // with get_if instead of parsing the text.
  return std::unexpected(ChatClientError::of(kind, util::KeptError(std::move(error))));
}

// Takes the request's HTTP admission, which the caller holds until the request has ended, then
// the edge token for its Authorization header.
asio::awaitable<std::expected<sync::budget::Admission, ChatClientError>> admit(
    const RoomAddress& room, util::http::Request& request, bool bulk) {
  // The admission comes before the token, so a request that is refused a slot asks for no token.
  // If the token then fails, the local admission is destroyed on return and its slot is free
  // again.
  auto admitting = sync::budget::SyncBudget::global().admit_http(bulk);
  auto admission = co_await std::move(admitting);
  if (!admission) co_return std::unexpected(ChatClientError::not_admitted(admission.error()));
  auto asking = dochost::edge_token(room.tokens);
  auto token = co_await std::move(asking);
  if (!token) co_return std::unexpected(token.error());
  request.headers.emplace_back("authorization", "Bearer " + *token);
  // With no redirects allowed, a 3xx reply comes back as an ordinary status and the bearer token
  // is not carried on to another address.
  request.max_redirects = 0;
  co_return std::move(*admission);
}

asio::awaitable<std::expected<util::http::Response, ChatClientError>> send(
    const RoomAddress& room, util::http::Request request, bool bulk) {
  // admit takes the request by reference and adds the Authorization header to it, so the request
  // has to stay in this frame, unmoved, until the await is over.
  auto admitting = admit(room, request, bulk);
  auto admission = co_await std::move(admitting);  // held until the request ends
  if (!admission) co_return std::unexpected(admission.error());
  // Copied before the request is moved into the client, since a failure is reported with the URL
  // it was for.
  std::string url = request.url;
  dochost::limit_edge_request(request);
  util::http::Options options;
  auto sending = util::http::send(std::move(request), std::move(options));
  auto sent = co_await std::move(sending);
  // Only a request without a reply is an error here. A reply with any status, 500 included, is
  // returned as a value, and the caller checks for 2xx.
  if (!sent) {
    co_return request_failed(EdgeRequestError::unanswered(
        dochost::edge_failure(std::move(sent.error()), std::move(url))));
  }
  co_return std::move(*sent);
}

// The checkpoint's sequence header; a value of anything but visible ASCII (and tabs) counts as
// none.
std::optional<std::string> checkpoint_seq(const util::http::Response& head) {
  auto value = head.header("x-chat2-checkpoint-seq");
  if (!value) return std::nullopt;
  // "5" (0x35) passes, while the bytes C3 A9 lie above 0x7e and make the whole value count as
  // absent. The download then sees no sequence in that reply and cannot take it for a replacement.
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string(*value);
}

// An upload after the edge token and then an HTTP admission, held until the reply has arrived;
// nothing when there is no token or no admission (nothing was sent).
asio::awaitable<std::optional<std::expected<util::http::Response, util::http::Failure>>>
send_upload(const RoomAddress& room, util::http::Request request) {
  // The reverse of the order in admit: no slot is occupied while the token is being fetched, but
  // the token is already in the request while it waits for its admission.
  auto asking = dochost::edge_token(room.tokens);
  auto token = co_await std::move(asking);
  // The outer optional tells whether anything was sent, the inner expected whether a reply came.
  // The token's own error is dropped here.
  if (!token) co_return std::nullopt;
  request.headers.emplace_back("authorization", "Bearer " + *token);
  request.max_redirects = 0;
  auto admitting = sync::budget::SyncBudget::global().admit_http(false);
  auto admission = co_await std::move(admitting);  // held until the reply
  if (!admission) co_return std::nullopt;
  dochost::limit_edge_request(request);
  util::http::Options options;
  auto sending = util::http::send(std::move(request), std::move(options));
  co_return co_await std::move(sending);
}

}  // namespace

std::string to_string(const EdgeRequestError& error) {
  using Case = EdgeRequestError::Case;
  // Without a default label a compiler can warn about a new case that has no text; the empty
  // string after the switch serves values outside the enum.
  switch (error.which()) {
    case Case::Unanswered:
      // Dereferenced without a check because the unanswered factory, the one way to build this
      // case, requires a failure.
      return to_string(*error.failure());
    case Case::Exhausted: {
      std::string text = "checkpoint fetch exhausted resume attempts";
      if (error.failure()) text += ": " + to_string(*error.failure());
      return text;
    }
    case Case::NoCheckpoint:
      return "no checkpoint";
    case Case::RangeBeyondEnd:
      return "checkpoint range beyond end";
    case Case::CheckpointStatus:
      return "checkpoint HTTP " + std::to_string(error.status());
    case Case::PushStatus:
      return "chat push http " + row_status_text(error.status());
    case Case::PullStatus:
      return "chat pull http " + row_status_text(error.status());
  }
  return {};
}

std::string row_status_text(long status) {
  // Codes without a reason phrase still need a readable text: 599 becomes "599 <unknown status
  // code>", while 500 takes the other branch and becomes "500 Internal Server Error".
  if (!util::http::reason_phrase(status)) return std::to_string(status) + " <unknown status code>";
  return util::http::status_text(status);
}

std::string chat_route(std::string_view edge_base, std::string_view chat_id,
                       std::string_view leaf) {
  return dochost::edge_base_trimmed(edge_base) + "/chat2/" + util::percent_encode_segment(chat_id) +
         std::string(leaf);
}

std::string room_ws_url(std::string_view edge_base, std::string_view chat_id,
                        std::string_view token, std::string_view device,
                        std::optional<std::string_view> host_device) {
  std::string base = dochost::edge_base_trimmed(edge_base);
  if (base.starts_with("http")) base = "ws" + base.substr(4);
  std::string url = base + "/chat2/" + util::percent_encode_segment(chat_id) +
                    "/ws?token=" + util::percent_encode(token);
  if (!device.empty()) url += "&device=" + util::percent_encode(device);
  // Unlike an empty device, an empty but present host device still adds its "&hostDevice=" pair.
  if (host_device) url += "&hostDevice=" + util::percent_encode(*host_device);
  return url;
}

// The room is taken by value because the coroutine body starts only when awaited or spawned; a
// caller may pass a temporary that is gone by then.
asio::awaitable<std::expected<std::string, ChatClientError>> download_checkpoint(RoomAddress room,
                                                                                 bool bulk) {
  // Four attempts in all. A request without a reply, or whose body broke off, is tried again,
  // keeping the bytes that arrived: the next attempt asks for the rest with a Range header. A
  // checkpoint replaced on the edge meanwhile (its sequence header changed) starts again from
  // its first byte. Any other status ends the download.
  std::string received;
  // Outlives the attempts, since a replacement can only be noticed by comparing a reply with an
  // earlier one.
  std::optional<std::string> seen_seq;
  // Set by the time the attempts run out: the first attempt has no earlier sequence to differ
  // from, so it either ends the download or records a failure here. A later replacement leaves the
  // older failure in place.
  std::optional<dochost::EdgeFailure> last_failure;
  for (int attempt = 0;; ++attempt) {
    // Checked before a request is built, so attempts 0 to 3 are sent and the fifth pass turns the
    // fourth failure into Exhausted.
    if (attempt == kCheckpointAttempts)
      co_return request_failed(EdgeRequestError::exhausted(std::move(last_failure)));
    util::http::Request request;
    request.url = chat_route(room.edge_base, room.chat_id, "/checkpoint");
    // Range offsets are computed from the bytes received, so they must count stored bytes; a
    // compressed reply would make the two disagree.
    request.headers.emplace_back("accept-encoding", "identity");
    // Offsets start at zero, so the size is also the first byte still wanted: 10 bytes received
    // ask for "bytes=10-".
    if (!received.empty()) {
      request.headers.emplace_back("range", "bytes=" + std::to_string(received.size()) + "-");
    }
    request.total_timeout = std::chrono::seconds(300);
    const std::string url = request.url;
    // Each attempt asks anew for admission and token. The previous admission ended with its loop
    // pass, so a download does not keep a slot between attempts.
    auto admitting = admit(room, request, bulk);
    auto admission = co_await std::move(admitting);  // held until the body has been read
    if (!admission) co_return std::unexpected(admission.error());

    // The sink runs on the pool thread while this coroutine waits for the stream.
    long status = 0;
    std::optional<std::size_t> discarded;  // set when the checkpoint was replaced
    util::http::Sink sink;
    // Runs before any body chunk, so it can still refuse a body that must not be added to the
    // bytes already received.
    sink.on_head = [&](const util::http::Response& head) {
      status = head.status;
      if (auto seq = checkpoint_seq(head)) {
        // Compared before the status is looked at, so a 416 that comes with a new sequence
        // restarts rather than ending the download. With 10 bytes of sequence 5 held, a 206 of
        // sequence 9 sets discarded to 10, empties the buffer and makes the next attempt ask
        // without a Range.
        if (seen_seq && *seen_seq != *seq) {
          discarded = received.size();
          received.clear();
          seen_seq = std::move(seq);
          return false;
        }
        if (!seen_seq) seen_seq = std::move(seq);
      }
      // A 200 brings the body from byte 0. Without clearing, 10 kept bytes plus a full 20-byte
      // body would give 30.
      if (status == 200) received.clear();
      // Refusing other statuses keeps an error page's body out of the received bytes; the stream
      // then ends as a failure and the switch below decides by status.
      return status == 200 || status == 206;
    };
    sink.on_chunk = [&received](std::string_view chunk) {
      received.append(chunk);
      return true;
    };
    util::http::Options options;
    auto streaming = util::http::stream(std::move(request), std::move(options), std::move(sink));
    auto streamed = co_await std::move(streaming);
    if (streamed) co_return std::move(received);
    // Tested before the switch because the refused reply may well have been a 200 or 206, which
    // would otherwise be recorded as a dropped stream.
    if (discarded) {
      spdlog::info("chat2 checkpoint replaced mid-download; restarting from 0 chat={} discarded={}",
                   room.chat_id, *discarded);
      continue;
    }
    switch (status) {
      // Zero means that no response head arrived. Bytes from earlier attempts stay, so the next
      // one still resumes.
      case 0:
        last_failure = dochost::edge_failure(std::move(streamed.error()), url);
        spdlog::warn("chat2 checkpoint fetch attempt failed chat={} error={}", room.chat_id,
                     to_string(*last_failure));
        continue;
      case 200:
      case 206:
        last_failure = dochost::edge_failure(std::move(streamed.error()), url);
        spdlog::warn("chat2 checkpoint stream dropped; resuming chat={} error={} received={}",
                     room.chat_id, to_string(*last_failure), received.size());
        continue;
      case 404:
        co_return request_failed(EdgeRequestError::no_checkpoint());
      case 416:
        co_return request_failed(EdgeRequestError::range_beyond_end());
      default:
        co_return request_failed(EdgeRequestError::checkpoint_status(status));
    }
  }
}

asio::awaitable<std::expected<std::string, ChatClientError>> push_rows(RoomAddress room,
                                                                       std::string batch_id,
                                                                       std::string bytes,
                                                                       bool bulk) {
  util::http::Request request;
  request.method = "POST";
  request.url = chat_route(room.edge_base, room.chat_id, "/rows") +
                "?batchId=" + util::percent_encode(batch_id) +
                "&device=" + util::percent_encode(room.device_id);
  if (room.host_device) request.url += "&hostDevice=" + util::percent_encode(*room.host_device);
  request.body = std::move(bytes);
  // Keeps the HTTP client from adding a content type of its own to the raw batch bytes.
  request.untyped_body = true;
  request.total_timeout = std::chrono::seconds(60);
  auto sending = send(room, std::move(request), bulk);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  // Redirects are not followed, so a 3xx lands here too and fails with its own status.
  if (sent->status < 200 || sent->status > 299)
    co_return request_failed(EdgeRequestError::push_status(sent->status));
  co_return std::move(sent->body);
}

asio::awaitable<std::expected<std::string, ChatClientError>> pull_rows(RoomAddress room,
                                                                       std::uint64_t after,
                                                                       bool bulk) {
  util::http::Request request;
  // The room's host device is not sent on a pull, even when there is one; only pushes and the
  // WebSocket URL name it.
  request.url = chat_route(room.edge_base, room.chat_id, "/rows") +
                "?after=" + std::to_string(after) +
                "&device=" + util::percent_encode(room.device_id);
  request.total_timeout = std::chrono::seconds(60);
  auto sending = send(room, std::move(request), bulk);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  if (sent->status < 200 || sent->status > 299)
    co_return request_failed(EdgeRequestError::pull_status(sent->status));
  co_return std::move(sent->body);
}

util::http::Request checkpoint_request(std::string_view edge_base, std::string_view chat_id,
                                       std::uint64_t seq_covered, std::string snapshot,
                                       std::string_view frontier) {
  util::http::Request request;
  request.method = "POST";
  request.url =
      chat_route(edge_base, chat_id, "/checkpoint") + "?seqCovered=" + std::to_string(seq_covered);
  // The frontier is arbitrary bytes, which a header value cannot carry as they are.
  request.headers.emplace_back("x-chat2-frontier", util::base64_encode(frontier));
  request.body = std::move(snapshot);
  request.untyped_body = true;
  request.total_timeout = std::chrono::seconds(300);
  request.max_redirects = 0;
  return request;
}

asio::awaitable<CheckpointOutcome> post_checkpoint(RoomAddress room, std::uint64_t seq_covered,
                                                   std::string snapshot, std::string frontier) {
  CheckpointOutcome outcome;
  auto request =
      checkpoint_request(room.edge_base, room.chat_id, seq_covered, std::move(snapshot), frontier);
  const std::string url = request.url;
  auto sending = send_upload(room, std::move(request));
  auto sent = co_await std::move(sending);
  // No token or no admission: the outcome still has its initial kind, not_sent.
  if (!sent) co_return outcome;
  // The second level of the result: the request was sent but got no reply, so there is a failure
  // to keep and no status.
  if (!*sent) {
    outcome.kind = CheckpointOutcome::Kind::failed;
    outcome.failure = dochost::edge_failure(std::move(sent->error()), url);
  } else if ((*sent)->status >= 200 && (*sent)->status <= 299) {
    outcome.kind = CheckpointOutcome::Kind::posted;
    outcome.status = (*sent)->status;
  } else {
    outcome.kind = CheckpointOutcome::Kind::rejected;
    outcome.status = (*sent)->status;
  }
  co_return outcome;
}

util::http::Request tail_request(std::string_view edge_base, std::string_view chat_id,
                                 std::string summary) {
  util::http::Request request;
  request.method = "PUT";
  request.url = chat_route(edge_base, chat_id, "/tail");
  request.headers.emplace_back("content-type", "application/json");
  request.body = std::move(summary);
  request.total_timeout = kTailTimeout;
  request.max_redirects = 0;
  return request;
}

asio::awaitable<bool> put_tail(RoomAddress room, std::string summary) {
  auto request = tail_request(room.edge_base, room.chat_id, std::move(summary));
  auto sending = send_upload(room, std::move(request));
  auto sent = co_await std::move(sending);
  // True as soon as the request went out, so a 500 or a broken connection also gives true.
  co_return sent.has_value();
}

}  // namespace rovedizi::chat_sync

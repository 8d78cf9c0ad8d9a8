/*
 * Makes the HTTP requests and addresses for one chat's room on the edge: fetching and posting
 * checkpoints, pushing and pulling rows, and the web socket URL. Requests are made under an
 * admission from the global sync budget and with a bearer token. Downloads, pushes and pulls share
 * one send path, while posting a checkpoint runs the same steps itself so that it can report an
 * outcome instead of an error. Only the checkpoint download retries.
 */
#include "engine/dochost/chat2/edge_requests.h"

#include <spdlog/spdlog.h>

#include "engine/dochost/edge_http.h"
#include "sync/budget/sync_budget.h"
#include "util/http/client.h"
#include "util/base64.h"
#include "util/http/status.h"
#include "util/percent_encode.h"

namespace rovedizi::dochost::chat2 {

namespace asio = boost::asio;
using sync::ChatClientError;

namespace {

constexpr int kCheckpointAttempts = 4;

// Takes an admission, then a token, then sends, and stops at the first that fails. A reply with
// any status counts as success here, so callers must judge the status themselves. `room` is a
// reference, which holds because each caller keeps its own copy and awaits this before returning.
asio::awaitable<std::expected<util::http::Response, ChatClientError>> send(
    const RoomAddress& room, util::http::Request request, bool bulk) {
  auto& budget = sync::budget::SyncBudget::global();
  auto admitting = budget.admit_http(bulk);
  auto admission = co_await std::move(admitting);  // held until the request ends
  if (!admission) co_return std::unexpected(admission.error());
  auto asking = edge_token(room.tokens);
  auto token = co_await std::move(asking);
  if (!token) co_return std::unexpected(token.error());
  request.headers.emplace_back("authorization", "Bearer " + *token);
  // The request carries the bearer token, so redirects are not followed.
  request.max_redirects = 0;
  // Copied first because the request is moved into the send, and the error text still needs the
  // address.
  const std::string url = request.url;
  util::http::Options options;
  auto sending = util::http::send(std::move(request), std::move(options));
  auto sent = co_await std::move(sending);
  // A failed request gets the web socket kind. download_checkpoint relies on this to tell it from
  // a missing token or admission, so changing the kind would stop its retries.
  if (!sent)
    co_return std::unexpected(ChatClientError::web_socket(edge_error_text(sent.error(), url)));
  co_return std::move(*sent);
}

}  // namespace

// The chat id is encoded as one path segment, while the leaf is appended as it is and must bring
// its own slash: chat "c1" with "/rows" ends in "/chat2/c1/rows".
std::string chat_route(std::string_view edge_base, std::string_view chat_id,
                       std::string_view leaf) {
  return edge_base_trimmed(edge_base) + "/chat2/" + util::percent_encode_segment(chat_id) +
         std::string(leaf);
}

std::string room_ws_url(std::string_view edge_base, std::string_view chat_id,
                        std::string_view token, std::string_view device,
                        std::optional<std::string_view> host_device) {
  std::string base = edge_base_trimmed(edge_base);
  // Only the first four letters are replaced, so "http" becomes "ws" and "https" keeps its s and
  // becomes "wss". A base with another scheme is left alone.
  if (base.starts_with("http")) base = "ws" + base.substr(4);
  std::string url = base + "/chat2/" + util::percent_encode_segment(chat_id) +
                    "/ws?token=" + util::percent_encode(token) +
                    "&device=" + util::percent_encode(device);
  // Left out entirely when there is no host device, rather than sent empty.
  if (host_device) url += "&hostDevice=" + util::percent_encode(*host_device);
  return url;
}

asio::awaitable<std::expected<std::string, ChatClientError>> download_checkpoint(RoomAddress room,
                                                                                 bool bulk) {
  // A reply that never came (refused, dropped, timed out) is tried again, four attempts in
  // all; a reply with a status ends the download. The client hands over a body whole or not
  // at all, so every attempt asks for the whole checkpoint.
  std::optional<std::string> last_failure;
  // Attempts 0 to 3 send a request, and the round with 4 only reports the last failure. Every
  // status below returns, so a failed request is the only way round the loop.
  for (int attempt = 0;; ++attempt) {
    if (attempt == kCheckpointAttempts) {
      std::string text = "checkpoint fetch exhausted resume attempts";
      if (last_failure) text += ": " + *last_failure;
      co_return std::unexpected(ChatClientError::protocol(std::move(text)));
    }
    util::http::Request request;
    request.url = chat_route(room.edge_base, room.chat_id, "/checkpoint");
    // Asks for the body without compression.
    request.headers.emplace_back("accept-encoding", "identity");
    // The limit applies to each attempt, so four that all time out take up to 20 minutes, not
    // counting the waits for admission and token.
    request.total_timeout = std::chrono::seconds(300);
    auto sending = send(room, std::move(request), bulk);
    auto sent = co_await std::move(sending);
    if (!sent) {
      // No token or no admission ends the download; only the request itself is retried.
      if (sent.error().kind != ChatClientError::Kind::WebSocket) {
        co_return std::unexpected(sent.error());
      }
      spdlog::warn("chat2 checkpoint fetch attempt failed chat={} error={}", room.chat_id,
                   sent.error().text);
      last_failure = sent.error().text;
      // The next attempt starts without a pause, and goes through admission and token again.
      continue;
    }
    switch (sent->status) {
      // Only 200 counts as the whole checkpoint. Another success status, such as 206 for a partial
      // body, falls to the default and is an error.
      case 200:
        co_return std::move(sent->body);
      case 404:
        co_return std::unexpected(ChatClientError::protocol("no checkpoint"));
      case 416:
        co_return std::unexpected(ChatClientError::protocol("checkpoint range beyond end"));
      default:
        co_return std::unexpected(
            ChatClientError::protocol("checkpoint HTTP " + std::to_string(sent->status)));
    }
  }
}

// Sends one batch of rows and returns the body of a 2xx reply. There is no retry here and the
// bytes are moved into the request, so a caller that wants to try again must keep its own copy and
// can reuse the batch id.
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
  request.total_timeout = std::chrono::seconds(60);
  auto sending = send(room, std::move(request), bulk);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  if (sent->status < 200 || sent->status > 299) {
    co_return std::unexpected(
        ChatClientError::protocol("chat push http " + util::http::status_text(sent->status)));
  }
  co_return std::move(sent->body);
}

// Asks for the rows beyond `after` and returns the raw body for the caller to decode. Unlike a
// push, it names this device but not the host device.
asio::awaitable<std::expected<std::string, ChatClientError>> pull_rows(RoomAddress room,
                                                                       std::uint64_t after,
                                                                       bool bulk) {
  util::http::Request request;
  request.url = chat_route(room.edge_base, room.chat_id, "/rows") +
                "?after=" + std::to_string(after) +
                "&device=" + util::percent_encode(room.device_id);
  request.total_timeout = std::chrono::seconds(60);
  auto sending = send(room, std::move(request), bulk);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  if (sent->status < 200 || sent->status > 299) {
    co_return std::unexpected(
        ChatClientError::protocol("chat pull http " + util::http::status_text(sent->status)));
  }
  co_return std::move(sent->body);
}

// Only builds the request and leaves out the authorization header, which the sender has to add.
// The snapshot is moved into the body, while the covered sequence number travels in the query.
util::http::Request checkpoint_request(std::string_view edge_base, std::string_view chat_id,
                                       std::uint64_t seq_covered, std::string snapshot,
                                       std::string_view frontier) {
  util::http::Request request;
  request.method = "POST";
  request.url = chat_route(edge_base, chat_id, "/checkpoint") +
                "?seqCovered=" + std::to_string(seq_covered);
  // The frontier is raw bytes, which a header can't carry as they are, so it goes as base64.
  request.headers.emplace_back("x-chat2-frontier", util::base64_encode(frontier));
  request.body = std::move(snapshot);
  request.total_timeout = std::chrono::seconds(300);
  request.max_redirects = 0;
  return request;
}

// Never returns an error: the result is told by the outcome's kind. Without a token or an
// admission nothing is sent, and the outcome goes back just as it was constructed.
asio::awaitable<CheckpointOutcome> post_checkpoint(RoomAddress room, std::uint64_t seq_covered,
                                                   std::string snapshot, std::string frontier) {
  CheckpointOutcome outcome;
  auto asking = edge_token(room.tokens);
  auto token = co_await std::move(asking);
  if (!token) co_return outcome;
  auto request =
      checkpoint_request(room.edge_base, room.chat_id, seq_covered, std::move(snapshot), frontier);
  request.headers.emplace_back("authorization", "Bearer " + *token);
  // Taken after the token, the other way round from `send`, so no admission is held while the
  // token is fetched.
  auto admitting = sync::budget::SyncBudget::global().admit_http(false);
  auto admission = co_await std::move(admitting);  // held until the reply
  if (!admission) co_return outcome;
  const std::string url = request.url;
  util::http::Options options;
  auto sending = util::http::send(std::move(request), std::move(options));
  auto sent = co_await std::move(sending);
  // `failed` means no reply came and has an error text but no status set. `rejected` means the
  // edge did answer, outside 200 to 299, and has the status but no text.
  if (!sent) {
    outcome.kind = CheckpointOutcome::Kind::failed;
    outcome.error = edge_error_text(sent.error(), url);
  } else if (sent->status >= 200 && sent->status <= 299) {
    outcome.kind = CheckpointOutcome::Kind::posted;
    outcome.status = sent->status;
  } else {
    outcome.kind = CheckpointOutcome::Kind::rejected;
    outcome.status = sent->status;
  }
  co_return outcome;
}

}  // namespace rovedizi::dochost::chat2

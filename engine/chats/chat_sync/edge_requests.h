#pragma once

// The chat room's addresses and HTTP requests to the edge server. Chat ids and device ids come
// from the registry, which other devices write, so every one is percent-encoded in paths and
// queries: an id holding "/", "?" or "&" cannot retarget a request that carries the account's
// token. The WebSocket URL carries the token and is never logged; request failures name the
// edge's origin only.
//
// Every request first takes an HTTP admission from the sync budget (sync/budget), and a bulk
// one when `bulk` says so, holding it until the request ends; a full admission queue is the
// request's error. A transfer that failed for want of file descriptors pauses the budget.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/chats/dochost/edge_http.h"
#include "sync/chat_room/chat_client_error.h"
#include "util/http/types.h"

namespace rovedizi::chat_sync {

using TokenSource = dochost::EdgeTokens;

// A status of the rows routes as their failures show it: the code, a blank and its reason
// phrase ("<unknown status code>" for a code without one).
std::string row_status_text(long status);

// The edge base with trailing "/" removed, then "/chat2/<chat>" and `leaf` ("/rows",
// "/checkpoint").
std::string chat_route(std::string_view edge_base, std::string_view chat_id, std::string_view leaf);

// The room's WebSocket URL: the edge base in WebSocket form, "/chat2/<chat>/ws?token=…",
// "&device=…" unless the device is empty, and "&hostDevice=…" when a host device is given.
std::string room_ws_url(std::string_view edge_base, std::string_view chat_id,
                        std::string_view token, std::string_view device,
                        std::optional<std::string_view> host_device);

// Why a request of the room's HTTP transport failed: no answer (the client's failure, kept
// whole), or a reply that ends it. The chat client's error carries it as its cause, a
// WebSocket failure for `Unanswered` and a protocol failure otherwise; `to_string` writes every
// text.
struct EdgeRequestError {
  enum class Case {
    Unanswered,        // the request's failure, naming the edge's origin only
    Exhausted,         // "checkpoint fetch exhausted resume attempts[: <the last failure>]"
    NoCheckpoint,      // "no checkpoint" (404)
    RangeBeyondEnd,    // "checkpoint range beyond end" (416)
    CheckpointStatus,  // "checkpoint HTTP <status>"
    PushStatus,        // "chat push http <status text>" (`row_status_text`)
    PullStatus,        // "chat pull http <status text>"
  };

  static EdgeRequestError unanswered(dochost::EdgeFailure failure) {
    return {Case::Unanswered, std::move(failure), 0};
  }
  static EdgeRequestError exhausted(std::optional<dochost::EdgeFailure> last) {
    return {Case::Exhausted, std::move(last), 0};
  }
  static EdgeRequestError no_checkpoint() { return {Case::NoCheckpoint, std::nullopt, 0}; }
  static EdgeRequestError range_beyond_end() { return {Case::RangeBeyondEnd, std::nullopt, 0}; }
  static EdgeRequestError checkpoint_status(long status) {
    return {Case::CheckpointStatus, std::nullopt, status};
  }
  static EdgeRequestError push_status(long status) {
    return {Case::PushStatus, std::nullopt, status};
  }
  static EdgeRequestError pull_status(long status) {
    return {Case::PullStatus, std::nullopt, status};
  }

  Case which() const { return which_; }
  // Unanswered: the request's failure, always there; Exhausted: the last attempt's, if it had
  // one; nothing for the other cases.
  const std::optional<dochost::EdgeFailure>& failure() const { return failure_; }
  // CheckpointStatus, PushStatus, PullStatus: the reply's status; 0 otherwise.
  long status() const { return status_; }

 private:
  EdgeRequestError(Case which, std::optional<dochost::EdgeFailure> failure, long status)
      : which_(which), failure_(std::move(failure)), status_(status) {}

  Case which_;
  std::optional<dochost::EdgeFailure> failure_;
  long status_;
};

std::string to_string(const EdgeRequestError& error);

struct RoomAddress {
  std::string edge_base;
  std::string chat_id;
  std::string device_id;
  std::optional<std::string> host_device;
  TokenSource tokens;
};

// The room's checkpoint (GET …/checkpoint, Accept-Encoding identity, 300 s per attempt), four
// attempts in all. A request without a reply is tried again; a body that broke off keeps what
// arrived, and the next attempt asks for the rest ("Range: bytes=<received>-"): a 206 reply is
// appended, a 200 reply replaces it. A checkpoint whose x-chat2-checkpoint-seq changed between
// attempts was replaced on the edge: the bytes are dropped and the next attempt starts from the
// first byte. After four attempts the download fails (Exhausted, with the last failure); 404
// (NoCheckpoint), 416 (RangeBeyondEnd) and any other status (CheckpointStatus) end it at once.
// No token or no admission fails at once with the token source's or the budget's error.
boost::asio::awaitable<std::expected<std::string, sync::ChatClientError>> download_checkpoint(
    RoomAddress room, bool bulk);
// One batch over HTTP: POST …/rows?batchId&device[&hostDevice] with the bytes as they are; a
// reply outside 2xx is PushStatus.
boost::asio::awaitable<std::expected<std::string, sync::ChatClientError>> push_rows(
    RoomAddress room, std::string batch_id, std::string bytes, bool bulk);
// The rows after `after`: GET …/rows?after&device; a reply outside 2xx is PullStatus.
boost::asio::awaitable<std::expected<std::string, sync::ChatClientError>> pull_rows(
    RoomAddress room, std::uint64_t after, bool bulk);

// A checkpoint upload: POST …/checkpoint?seqCovered=<decimal> with the frontier bytes in
// standard padded Base64 in x-chat2-frontier, the snapshot as the body (no content type) and
// 300 s for the whole request. The Authorization header is added when it is sent.
util::http::Request checkpoint_request(std::string_view edge_base, std::string_view chat_id,
                                       std::uint64_t seq_covered, std::string snapshot,
                                       std::string_view frontier);

// How a checkpoint upload ended. `not_sent`: no token or no sync admission (nothing to log);
// `failed`: no reply, `failure` the request's; `rejected`: a reply outside 2xx with its
// `status`; `posted`: a 2xx reply (its body is not read).
struct CheckpointOutcome {
  enum class Kind { not_sent, failed, rejected, posted };
  Kind kind = Kind::not_sent;
  long status = 0;
  std::optional<dochost::EdgeFailure> failure;  // failed
};

// Sends the upload: the edge token first, then an HTTP admission held until the reply.
boost::asio::awaitable<CheckpointOutcome> post_checkpoint(RoomAddress room,
                                                          std::uint64_t seq_covered,
                                                          std::string snapshot,
                                                          std::string frontier);

// The tail upload's limit for the whole request: without one, an edge that stops answering
// would hold an HTTP admission of the sync budget until the engine stops.
inline constexpr std::chrono::seconds kTailTimeout{300};

// The chat's transcript summary for its room: PUT …/tail with the summary as the body
// ("content-type: application/json") and `kTailTimeout` for the whole request. The
// Authorization header is added when it is sent.
util::http::Request tail_request(std::string_view edge_base, std::string_view chat_id,
                                 std::string summary);

// Sends the tail upload: the edge token first, then an HTTP admission held until the reply.
// Its reply, whatever it is, and its failure are ignored; false when nothing was sent (no
// token or no admission).
boost::asio::awaitable<bool> put_tail(RoomAddress room, std::string summary);

}  // namespace rovedizi::chat_sync

#pragma once

// Tool sidecars: text of a chat's tool activity kept outside the chat document, as a blob on the
// edge server at "<edge base>/blob/<chat id>/<name>". The sessions engine uploads one in the
// background (`upload_tool_sidecar`, best effort, nobody waits for it); FetchToolBlob reads one
// back by its blob reference "<chat id>/<name>" (`handle_fetch_tool_blob`).
//
// Both requests carry the edge session token in their Authorization header only; the URL holds
// no credential, and logs and errors name the edge's origin alone (`dochost/edge_http.h`).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "engine/chats/dochost/edge_http.h"
#include "engine/chats/dochost/host_port.h"
#include "engine/wire/rpc_types/chat_params.h"
#include "sync/chat_room/chat_client_error.h"
#include "util/cancel_token.h"

namespace rovedizi::dochost {
class DocHost;
}  // namespace rovedizi::dochost

namespace rovedizi::tool_sidecars {

// A sidecar's address: the edge base without its trailing "/", "/blob/", the chat id and "/",
// then the name; both percent-encoded as path segments (A-Z, a-z, 0-9, "-", ".", "_", "~" kept,
// dot-only segments encoded too), so no id can retarget a request that carries the token.
std::string sidecar_url(std::string_view edge_base, std::string_view chat_id,
                        std::string_view name);

// A blob reference split at its first "/": the chat id (1 to 128 of A-Z, a-z, 0-9, "-", "_")
// and the name (1 to 200 of A-Z, a-z, 0-9, ".", "_", ":", "#", "~", "-"; so no second "/").
struct BlobRef {
  std::string chat_id;
  std::string name;
};
std::optional<BlobRef> parse_blob_ref(std::string_view ref);

// Uploads one sidecar: awaits a token (none: ends without a request or a log), then, when there
// is a text, PUTs it as "text/plain; charset=utf-8" to `url`, once. A transport failure logs
// "tool sidecar upload failed (best-effort)", a status outside 200-299 "tool sidecar upload
// rejected"; the answer's body is dropped. `cancel` (the engine's) stops the request in flight.
boost::asio::awaitable<void> upload_tool_sidecar(std::string url, std::optional<std::string> text,
                                                 dochost::EdgeTokens tokens,
                                                 util::CancelToken cancel);

// Why FetchToolBlob reads no sidecar. One text per case (`to_string`): "bad blob ref: <ref>",
// "offline: no edge configured" (the host has no edge server settings), the token source's
// error text, "sidecar fetch failed: <origin: error>" or "sidecar fetch: HTTP <status>".
struct SidecarError {
  enum class Case { BadBlobRef, NoEdge, Token, FetchFailed, HttpStatus, BodyUnread };
  Case which;
  std::string ref;                             // BadBlobRef
  int status = 0;                              // HttpStatus
  std::optional<sync::ChatClientError> token;  // Token
  // FetchFailed, BodyUnread: the request's failure, kept whole
  std::optional<dochost::EdgeFailure> failure;

  static SidecarError bad_blob_ref(std::string ref) {
    return {Case::BadBlobRef, std::move(ref), 0, std::nullopt, std::nullopt};
  }
  static SidecarError no_edge() { return {Case::NoEdge, {}, 0, std::nullopt, std::nullopt}; }
  static SidecarError of_token(sync::ChatClientError error) {
    return {Case::Token, {}, 0, std::move(error), std::nullopt};
  }
  static SidecarError fetch_failed(dochost::EdgeFailure failure) {
    return {Case::FetchFailed, {}, 0, std::nullopt, std::move(failure)};
  }
  static SidecarError body_unread(dochost::EdgeFailure failure) {
    return {Case::BodyUnread, {}, 0, std::nullopt, std::move(failure)};
  }
  static SidecarError http_status(int status) {
    return {Case::HttpStatus, {}, status, std::nullopt, std::nullopt};
  }
};

std::string to_string(const SidecarError& error);

// FetchToolBlob: {"text": the blob, lossy UTF-8}, or a SidecarError.
boost::asio::awaitable<dochost::HostResult<boost::json::value>> handle_fetch_tool_blob(
    dochost::DocHost& host, rpc_types::FetchToolBlobParams params);

}  // namespace rovedizi::tool_sidecars

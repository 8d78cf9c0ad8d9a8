/*
 * Uploads tool output as text to the edge server under a chat id and a blob name, and fetches it
 * back for a client's request. Both directions first obtain an edge token, refuse redirects and
 * apply the shared edge request limits. They differ in how they fail: an upload is best-effort and
 * at most logs a warning, while a fetch turns each failure into a SidecarError that the caller
 * receives as an engine error.
 */
#include "engine/chats/tool_sidecars/tool_sidecar.h"

#include <spdlog/spdlog.h>
#include <boost/json/object.hpp>

#include "engine/chats/dochost/doc_host.h"
#include "proto/path_rules.h"
#include "util/ascii.h"
#include "util/http/client.h"
#include "util/percent_encode.h"
#include "util/utf8.h"

namespace rovedizi::tool_sidecars {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::size_t kChatIdLimit = 128;
constexpr std::size_t kNameLimit = 200;

dochost::HostResult<json::value> refuse(SidecarError error) {
  return std::unexpected(engine::EngineError::from(std::move(error)));
}

bool chat_id_char(char c) {
  return util::is_ascii_alnum(c) || c == '-' || c == '_';
}

// Unlike std::all_of, this rejects empty text. The limit counts bytes and is inclusive: a chat id
// of 128 passes, one of 129 does not.
template <class Pred>
bool all_of(std::string_view text, std::size_t limit, Pred pred) {
  if (text.empty() || text.size() > limit) return false;
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool blob_name_ok(std::string_view name) {
  return !name.empty() && name.size() <= kNameLimit && !proto::blob_ref_has_bad_byte(name);
}

}  // namespace

// The two parts are encoded one by one and the slash between them is added afterwards, so it stays
// a separator.
std::string sidecar_url(std::string_view edge_base, std::string_view chat_id,
                        std::string_view name) {
  return dochost::edge_base_trimmed(edge_base) + "/blob/" + util::percent_encode_segment(chat_id) +
         "/" + util::percent_encode_segment(name);
}

std::optional<BlobRef> parse_blob_ref(std::string_view ref) {
  // The first slash divides the reference; a later one becomes part of the name and is left to
  // blob_name_ok. "c1/out" gives chat "c1" and name "out", while "c1/" and "/out" fail because one
  // part is empty.
  const auto slash = ref.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view chat = ref.substr(0, slash);
  const std::string_view name = ref.substr(slash + 1);
  if (!all_of(chat, kChatIdLimit, chat_id_char) || !blob_name_ok(name)) {
    return std::nullopt;
  }
  return BlobRef{std::string(chat), std::string(name)};
}

std::string to_string(const SidecarError& error) {
  using Case = SidecarError::Case;
  switch (error.which) {
    case Case::BadBlobRef:
      return "bad blob ref: " + error.ref;
    case Case::NoEdge:
      return "offline: no edge configured";
    case Case::Token:
      // The token's own message is passed on without a prefix.
      return error.token ? error.token->detail() : std::string();
    case Case::FetchFailed:
      return "sidecar fetch failed: " + (error.failure ? to_string(*error.failure) : std::string());
    case Case::HttpStatus:
      return "sidecar fetch: HTTP " + std::to_string(error.status);
    case Case::BodyUnread:
      return "sidecar body read failed: " +
             (error.failure ? to_string(*error.failure) : std::string());
  }
  return "sidecar fetch failed";
}

// The parameters are taken by value because the coroutine still needs them after it has been
// suspended.
asio::awaitable<void> upload_tool_sidecar(std::string url, std::optional<std::string> text,
                                          dochost::EdgeTokens tokens, util::CancelToken cancel) {
  if (cancel.cancelled()) co_return;
  auto asking = dochost::edge_token(std::move(tokens));
  auto token = co_await std::move(asking);
  // Cancellation is checked again, as it may have come while the token was awaited. A missing text
  // sends nothing, but an empty one is still uploaded.
  if (!token || !text || cancel.cancelled()) co_return;
  util::http::Request request;
  request.method = "PUT";
  // Copied, not moved, since the warnings below still need the address.
  request.url = url;
  // The token travels in this header only, which nothing logs.
  request.headers.emplace_back("authorization", "Bearer " + *token);
  request.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  request.body = std::move(*text);
  request.max_redirects = 0;
  dochost::limit_edge_request(request);
  util::http::Options options;
  options.cancel = cancel;
  auto sending = util::http::send(std::move(request), std::move(options));
  auto sent = co_await std::move(sending);
  if (!sent) {
    // A cancelled upload is an expected end and is not logged.
    if (sent.error().kind == util::http::Failure::Kind::Cancelled) co_return;
    spdlog::warn("tool sidecar upload failed (best-effort) url={} error={}",
                 util::http::loggable_url(url), dochost::edge_error_text(sent.error(), url));
    co_return;
  }
  if (sent->status < 200 || sent->status > 299) {
    spdlog::warn("tool sidecar upload rejected url={} status={}", util::http::loggable_url(url),
                 sent->status);
  }
}

asio::awaitable<dochost::HostResult<json::value>> handle_fetch_tool_blob(
    dochost::DocHost& host, rpc_types::FetchToolBlobParams params) {
  auto ref = parse_blob_ref(params.blobRef);
  if (!ref) co_return refuse(SidecarError::bad_blob_ref(params.blobRef));
  // The settings are read before the first co_await and not touched after it, so the pointer is
  // not kept across a suspension.
  const dochost::EdgeSyncSettings* edge = host.edge_sync();
  if (!edge) co_return refuse(SidecarError::no_edge());
  const std::string url = sidecar_url(edge->edge_base, ref->chat_id, ref->name);
  auto asking = dochost::edge_token(edge->tokens);
  auto token = co_await std::move(asking);
  if (!token) co_return refuse(SidecarError::of_token(std::move(token.error())));
  util::http::Request request;
  request.url = url;
  request.headers.emplace_back("authorization", "Bearer " + *token);
  request.max_redirects = 0;
  dochost::limit_edge_request(request);
  util::http::Options options;
  // Streamed, so that a body that breaks off after the answer is told from no answer. The sink
  // runs on the pool thread while this coroutine waits for the stream.
  long status = 0;
  std::string body;
  util::http::Sink sink;
  // Records the status, which stays 0 if no answer arrives, and declines the body of an answer
  // outside 200 to 299.
  sink.on_head = [&status](const util::http::Response& head) {
    status = head.status;
    return status >= 200 && status <= 299;
  };
  sink.on_chunk = [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto streaming = util::http::stream(std::move(request), std::move(options), std::move(sink));
  auto streamed = co_await std::move(streaming);
  // Checked before `streamed`, because declining the body may make the stream itself report a
  // failure. A 404 is thus reported as HTTP 404 and not as a broken transfer.
  if (status != 0 && (status < 200 || status > 299)) {
    co_return refuse(SidecarError::http_status(static_cast<int>(status)));
  }
  if (!streamed) {
    dochost::EdgeFailure failure = dochost::edge_failure(std::move(streamed.error()), url);
    // Without a status no answer came at all; with one, such as 200, the body broke off and the
    // part already collected is dropped.
    if (status == 0) co_return refuse(SidecarError::fetch_failed(std::move(failure)));
    co_return refuse(SidecarError::body_unread(std::move(failure)));
  }
  // Converted only once the body is complete, so a character split between two chunks survives;
  // invalid bytes are replaced because JSON text must be valid UTF-8.
  co_return json::value(json::object{{"text", util::utf8_lossy(body)}});
}

}  // namespace rovedizi::tool_sidecars

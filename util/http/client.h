#pragma once

// The engine's one client for outgoing HTTP(S) requests, over libcurl, run on the blocking
// pool. Every subsystem that talks to a web service goes through it.
//
// - TLS is verified; `SSL_CERT_FILE`, when set, is the CA bundle. Proxies come from the usual
//   environment variables (libcurl reads them).
// - Redirects are followed (up to the request's limit) unless the request carries an
//   Authorization header: an authenticated request never follows one, so its credential cannot
//   leak to another host.
// - A request ends early when its cancel token is cancelled, when no byte arrives for the
//   silence limit, when the whole request passes its time limit, when the body passes its
//   size limit, or when a streaming sink refuses a chunk.
// - Failure texts never hold a URL's user name, query or fragment (`loggable_url`).
//
// The blocking calls are thread-safe; the awaitable forms resume on the caller's executor.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/cancel_token.h"
#include "util/http/types.h"

namespace rovedizi::util::http {

struct Options {
  // Empty: the request carries no User-Agent header.
  std::string user_agent = "rovedizi/0.4.0";
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  // No byte received for this long ends the request (Failure::Kind::Silence).
  std::optional<std::chrono::milliseconds> silence_limit;
  CancelToken cancel;
  // When set, redirects are followed here one hop at a time instead of by libcurl: the policy
  // sees each target and every URL requested so far (the first request first) and answers an
  // error text to refuse the hop (Kind::Refused with that text). The request's max_redirects
  // does not apply; the total time limit spans the whole chain.
  std::function<std::optional<std::string>(std::string_view target,
                                           const std::vector<std::string>& requested)>
      redirect_policy;
};

// Any reply, whatever its status, is a Response: callers decide what a status means.
std::expected<Response, Failure> send_blocking(const Request& request, const Options& options);
boost::asio::awaitable<std::expected<Response, Failure>> send(Request request, Options options);

// A streamed reply. `on_head` sees the final reply's status and headers (its body empty) once,
// whatever the status: before the body's first chunk, or after the transfer when the body is
// empty. Then `on_start` gets the declared length (when the reply states one) and `on_chunk`
// each chunk. Any of them returning false ends the request with Kind::Refused.
struct Sink {
  std::function<bool(const Response& head)> on_head;
  std::function<bool(std::optional<std::uint64_t> declared_length)> on_start;
  std::function<bool(std::string_view chunk)> on_chunk;
};

// A streaming GET: a reply status of 400 and above is a failure (Kind::Status).
std::expected<void, Failure> get_blocking(const std::string& url, const Options& options,
                                          const Sink& sink);
// The same for a request of the caller's (its method, headers and limits): a status of 400 and
// above fails and its body is not handed to the sink. The chunks handed over before a transfer
// broke off are the sink's to keep (a resumable download asks for the rest).
std::expected<void, Failure> stream_blocking(const Request& request, const Options& options,
                                             const Sink& sink);
// `stream_blocking` on the blocking pool: the sink's calls run on a pool thread while the
// caller waits.
boost::asio::awaitable<std::expected<void, Failure>> stream(Request request, Options options,
                                                            Sink sink);

// The whole body as text (a reply status of 400 and above fails).
std::expected<std::string, Failure> get_text_blocking(const std::string& url,
                                                      const Options& options);
boost::asio::awaitable<std::expected<std::string, Failure>> get_text(std::string url,
                                                                     Options options);

// The standard reason phrase of an HTTP status ("Not Found" for 404), none for a code without one.
std::optional<std::string_view> reason_phrase(long status);

// Joins a base address setting and a path: one "/" between them.
std::string join_url(std::string_view base, std::string_view path);

// The URL as it may appear in a log or an error: no user information, query or fragment.
std::string loggable_url(std::string_view url);

// The URL's origin: scheme, "://" and host, then ":" and the port when the URL names one that
// is not the scheme's default (80 for http and ws, 443 for https and wss). Nothing for a URL
// without a host (an opaque origin) or one that does not parse.
std::optional<std::string> url_origin(std::string_view url);

// `text` (an error's description) with every form of `url` in it, as given and as
// `loggable_url` writes it, replaced by `origin`: the path and query never remain.
std::string origin_only(std::string text, std::string_view url, std::string_view origin);

}  // namespace rovedizi::util::http

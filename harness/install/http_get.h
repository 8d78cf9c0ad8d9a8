#pragma once

// Outgoing HTTP GET requests of the install and update machinery: one small client over
// libcurl, run on the blocking pool. Redirects are followed; TLS is verified; the body is
// handed over chunk by chunk as it arrives so that downloads stream to disk.
//
// A request ends early when its cancel token is cancelled ("cancelled"), when no byte arrives
// for the silence limit, when the whole request passes its time limit, or when the chunk
// callback refuses a chunk. The blocking calls are thread-safe; the awaitable forms resume on
// the caller's executor.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "harness/install/cancel_token.h"

namespace rovedizi::harness::install {

struct HttpOptions {
  std::string user_agent = "rovedizi/0.4.0";
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> silence_limit;
  CancelToken cancel;
};

// Why a request failed.
struct HttpFailure {
  enum class Kind { Transport, Status, Silence, Timeout, Cancelled, Refused };
  Kind kind;
  std::string message;  // the client's error text ("HTTP status 404 Not Found", ...)
};

// Called with the declared length (when the reply states one) before the first chunk, then
// with each chunk; returning false ends the request with Kind::Refused.
struct HttpSink {
  std::function<bool(std::optional<std::uint64_t> declared_length)> on_start;
  std::function<bool(std::string_view chunk)> on_chunk;
};

// A reply status of 400 and above is a failure (Kind::Status).
std::expected<void, HttpFailure> http_get_blocking(const std::string& url,
                                                   const HttpOptions& options,
                                                   const HttpSink& sink);

// The whole body as text (a reply status of 400 and above fails).
std::expected<std::string, HttpFailure> http_get_text_blocking(const std::string& url,
                                                               const HttpOptions& options);

boost::asio::awaitable<std::expected<std::string, HttpFailure>> http_get_text(std::string url,
                                                                              HttpOptions options);

// Joins a base address setting and a path: one "/" between them.
std::string join_url(std::string_view base, std::string_view path);

}  // namespace rovedizi::harness::install

#pragma once

// The records both forms of the engine's HTTP client share: the blocking client of
// `client.h` and the io_context driver of `http_client.h` take the same `Request` and answer
// the same `Response` or `Failure`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rovedizi::util::http {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Sent as the request body when set (with the method as given, POST by convention).
  std::optional<std::string> body;
  // Sends the body with no Content-Type header at all: without a type of its own in `headers`
  // a body would otherwise go out typed as a form (libcurl's default), which it is not.
  bool untyped_body = false;
  // When set, these take the place of the client options' limits for this request.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The whole exchange, head and body.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Ignores proxy settings, the environment's included (for loopback servers).
  bool no_proxy = false;
  // The User-Agent this request carries, none when empty; unset, the client's own (the blocking
  // client's `Options::user_agent`, the driver's "rovedizi/0.4.0").
  std::optional<std::string> user_agent;
  long max_redirects = 10;
  // A reply body longer than this fails with Kind::TooLarge; 0 means no limit. (A stream of the
  // driver's is bounded by its reader instead.)
  std::uint64_t max_body_bytes = 0;
};

struct Response {
  long status = 0;
  // Reply headers of the final reply, names lower-cased, in arrival order.
  std::vector<Header> headers;
  std::string body;

  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view lower_name) const;
  // `retry-after` as a delay: delta seconds, or an HTTP date measured from `now`.
  std::optional<std::chrono::seconds> retry_after(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

// Why a request failed.
struct Failure {
  enum class Kind { Transport, Status, Silence, Timeout, Cancelled, Refused, TooLarge };
  Kind kind = Kind::Transport;
  std::string message;  // the client's error text ("HTTP status 404 for url (...)", ...)
  // The OS error number behind a failed transfer (libcurl's CURLINFO_OS_ERRNO: EMFILE,
  // ECONNREFUSED, ...), 0 when there was none.
  int os_errno = 0;
  // A failed transfer that ended before the connection (and its TLS handshake) was made.
  bool connecting = false;
  // A failed transfer that ended after the reply's head had arrived: its body was cut off.
  bool after_head = false;

  bool timed_out() const { return kind == Kind::Timeout; }
};

}  // namespace rovedizi::util::http

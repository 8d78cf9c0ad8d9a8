#pragma once

// The one small HTTP server the engine runs for sign-in redirects: a browser comes back to
// http://localhost:<port>/<path>?… with a code and a state, and the flow that opened the
// server answers it with a page. Each connection brings one request and gets one reply, then
// closes; the flow decides what a request means (its path, its state check) and when the
// server closes. `next` reads every connection on its own, so one that sends nothing holds up
// none that comes after it; at most kCallbackConnectionsAtOnce are held at once (being read or
// read and not handed out yet), and a connection past that is closed as soon as it is accepted.
// One `next` waits at a time: a second one while the first waits ends at once with Busy.
//
// Engine-thread use: the server and its connections live on the executor given to `open`,
// and every member is called there. Closing the server ends a waiting `accept` or `next` with
// none and drops the connections not handed out yet; those handed out stay answerable.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace rovedizi::util::http {

// What a browser asked for.
struct CallbackRequest {
  std::string method;
  // The request target as sent ("/callback?code=…&state=…").
  std::string target;
  // The target up to its query or fragment.
  std::string path;
  // The text between "?" and "#", undecoded; empty without one.
  std::string query;
  // The query's parameters as a browser's form reads them: names and values form-decoded (a "%"
  // that begins no escape stays as it is) with malformed UTF-8 replaced, the first value of each
  // name, and an empty value for a name without "=".
  std::map<std::string, std::string, std::less<>> params;

  // The value of parameter `name`, or none.
  std::optional<std::string> param(std::string_view name) const;
};

// A request as the server reads it: `target` split at its query and fragment, the query read.
CallbackRequest callback_request(std::string method, std::string_view target);

// A request read from a raw head as a plain-text reader takes it, without an HTTP parser: the
// head decoded as UTF-8 (malformed sequences replaced), its first line split at white space, the
// second word the target (empty when there is none), split at its first "?" into path and query.
// In the query a piece without "=" is ignored, a name is taken as written, a value is
// form-decoded leniently with malformed UTF-8 replaced, and the last value of a name counts.
// The method is left empty.
CallbackRequest raw_callback_request(std::string_view head);

// The answer: a status (sent with its standard reason), the headers in order, and the body.
// The server adds Content-Length and "Connection: close" after the headers; a caller that lists
// either keeps its spelling and place (the length's value is always the body's).
struct CallbackReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Why a server could not listen: the kind a flow tells apart, and the system's error.
struct CallbackOpenError {
  // NoLocalAddress: the listener was bound but its local address could not be read.
  enum class Kind { InvalidAddress, AddressInUse, Failed, NoLocalAddress };
  Kind kind = Kind::Failed;
  boost::system::error_code code;
};
// The system error's description.
std::string to_string(const CallbackOpenError& error);

// Why `next` handed out no connection.
struct CallbackWaitError {
  enum class Case { Closed, Busy };
  Case what = Case::Closed;
};
// "the callback server is closed", "another caller already waits for the callback server's next
// connection".
std::string_view to_string(const CallbackWaitError& error);

// The time a browser gets to send its request head, all of it.
inline constexpr std::chrono::seconds kCallbackHeadLimit{10};
// A raw head is read in pieces of at most this many bytes, and no further once this many or
// more have come.
inline constexpr std::size_t kRawHeadRead = 1024;
inline constexpr std::size_t kRawHeadStop = 16385;
// The connections `next` holds at once, and those `accept` hands out that are alive at once: a
// browser's redirect needs one.
inline constexpr std::size_t kCallbackConnectionsAtOnce = 8;

// Why reading a request head or writing a reply failed: the time ran out, or the socket failed
// with `code`.
struct CallbackIoError {
  enum class Case { TimedOut, Failed };
  Case what = Case::Failed;
  boost::system::error_code code;
};
// "timed out", or the socket error's description.
std::string to_string(const CallbackIoError& error);

// One accepted connection. Answer it once; dropping it unanswered closes it.
class CallbackConnection {
 public:
  struct Impl;
  explicit CallbackConnection(std::unique_ptr<Impl> impl);
  CallbackConnection(CallbackConnection&&) noexcept;
  CallbackConnection& operator=(CallbackConnection&&) noexcept;
  ~CallbackConnection();

  // Reads the request head within `limit`; false when the browser sent none in time, closed
  // early, or sent something that is not an HTTP request (the connection is then closed).
  boost::asio::awaitable<bool> read_request(std::chrono::seconds limit = kCallbackHeadLimit);
  // Reads the head as raw bytes, at most kRawHeadRead a read, all of them within `limit`:
  // reading stops at a blank line, when the browser closes its side, or once kRawHeadStop bytes
  // or more have come, and what arrived is read by `raw_callback_request`. Fails when a read
  // failed or the time ran out (the connection is then closed).
  boost::asio::awaitable<std::expected<void, CallbackIoError>> read_raw_head(
      std::chrono::seconds limit = kCallbackHeadLimit);
  // The request `read_request` or `read_raw_head` read.
  const CallbackRequest& request() const;
  // Writes the reply (within kCallbackHeadLimit) and closes the connection; the failed write
  // of a browser that left is told, for the flow to log or not.
  boost::asio::awaitable<std::expected<void, CallbackIoError>> reply(CallbackReply reply);

 private:
  std::unique_ptr<Impl> impl_;
};

class CallbackServer {
 public:
  struct Impl;
  struct Shared;
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // Listens on `address` (an IP address text: "127.0.0.1", "::1") and `port` (0: the system
  // picks one), with the address reused when `reuse_address` is set.
  static std::expected<std::shared_ptr<CallbackServer>, CallbackOpenError> open(
      boost::asio::any_io_executor executor, std::string_view address, std::uint16_t port,
      bool reuse_address = true);

  // The port it listens on.
  std::uint16_t port() const;

  // The next connection, unread; none once the server is closed. A failed accept is retried
  // after a short pause. At most kCallbackConnectionsAtOnce of the connections it handed out
  // are alive at once: one past them is closed as soon as it is accepted.
  boost::asio::awaitable<std::optional<CallbackConnection>> accept();
  // The next connection that brings a request head within `limit`, in the order the heads
  // arrive; the others are dropped. From the first call on, the server accepts connections
  // and reads each on its own task, with the `limit` of that first call. Closed once the server
  // is closed; Busy while another `next` waits.
  boost::asio::awaitable<std::expected<CallbackConnection, CallbackWaitError>> next(
      std::chrono::seconds limit = kCallbackHeadLimit);

  // Stops listening at once, so the port is free; idempotent.
  void close();
  bool is_open() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace rovedizi::util::http

#pragma once

// The one dialer of every sync WebSocket to the edge server: resolves the URL's host to all its
// addresses, alternates the two address families, races TCP attempts 250 ms apart, stamps
// every read and write of the winning connection (progress.h), adds TLS for "wss" (the system
// trust store; certificate and host-name checks always on) and performs the opening handshake
// with only the standard headers. Credentials ride in the URL's query, so no URL is ever put
// in a log or an error: failures carry the host and port only.
//
// A successful dial sends the network wake signal (wake::notify_network) once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "sync/socket/progress.h"

namespace rovedizi::sync::socket {

inline constexpr std::chrono::seconds kDialTimeout{20};
inline constexpr std::chrono::milliseconds kConnectStagger{250};

// The WebSocket client's error. Displayed with its category's prefix: "IO error: ",
// "TLS error: ", "URL error: ", "HTTP error: ", "HTTP format error: ",
// "WebSocket protocol error: ". A failed connection names the host and port it was made to,
// before the underlying error's text.
struct DialError {
  enum class Category { Io, Tls, Url, Http, HttpFormat, Protocol };
  enum class Case {
    Code,               // Io, HttpFormat, Protocol: the underlying error in `code`
    Resolve,            // Io: getaddrinfo's failure, its return value in `resolve_code`
    NoAddresses,        // Io: the host resolved to no address
    TimedOut,           // Io: the dial's deadline passed
    TlsEof,             // Io: the connection ended during the TLS handshake
    InvalidDnsName,     // Tls: the host is neither an IP address nor a DNS name
    NoHost,             // Url
    EmptyHost,          // Url
    SchemeUnsupported,  // Url: neither ws nor wss
    Declined,           // Http: the upgrade's answer, `status` and `reason`
  };
  Category category = Category::Io;
  Case which = Case::Code;
  boost::system::error_code code;  // Code
  int resolve_code = 0;            // Resolve
  unsigned status = 0;             // Declined
  std::string reason;              // Declined: the status line's reason, when it has one
  // The host and port the connection was made to, when it was (empty host: none).
  std::string host;
  std::uint16_t port = 0;
  // For I/O errors: the OS error number the system reported (EMFILE, ECONNREFUSED, ...), 0 when
  // none did.
  int os_errno = 0;

  std::string display() const;
  static DialError of(Category category, Case which);
  // An I/O error from Asio, with the OS error number when it is one.
  static DialError io(boost::system::error_code code);
};

// One resolved address: an IP literal and its family.
struct Address {
  std::string ip;
  bool v6 = false;
  friend bool operator==(const Address&, const Address&) = default;
};

// The attempt order: the addresses of the first address's family and of the other family,
// taken alternately, each list in the resolver's order.
std::vector<Address> order_addresses(const std::vector<Address>& resolved);

// Resolves (host, port) to addresses; the default runs getaddrinfo on the blocking pool.
using Resolver =
    std::function<boost::asio::awaitable<std::expected<std::vector<Address>, DialError>>(
        std::string host, std::uint16_t port)>;

struct DialOptions {
  Resolver resolver;  // empty: the system resolver
  // Told the address of each connection attempt as it starts (tests watch the stagger).
  std::function<void(const Address&)> on_attempt;
  std::chrono::nanoseconds timeout = kDialTimeout;
};

// An open client WebSocket (over TLS for "wss") with its progress record. Owned by the caller;
// moved into the socket driver.
class WsStream;
struct DialedSocket {
  std::unique_ptr<WsStream> stream;
  ProgressPtr progress;
  DialedSocket();
  DialedSocket(std::unique_ptr<WsStream> s, ProgressPtr p);
  DialedSocket(DialedSocket&&) noexcept;
  DialedSocket& operator=(DialedSocket&&) noexcept;
  ~DialedSocket();
};

// The dial under the options' deadline (20 s): when it passes first, everything of the dial is
// closed and the error is the I/O error "WebSocket dial timed out" (Case::TimedOut). Every
// sync socket is dialed this way.
boost::asio::awaitable<std::expected<DialedSocket, DialError>> connect_with_timeout(
    std::string url, DialOptions options = {});

}  // namespace rovedizi::sync::socket

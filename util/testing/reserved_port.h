// A port of 127.0.0.1 for a program a test starts later, which no other test takes meanwhile.
//
// A port learned from a socket bound to port 0 and then closed is free for anyone: another
// test's bind to port 0, or the source port of its outgoing connection, may take it before the
// program binds it. A port that holds a closed connection waiting out its close (TIME_WAIT)
// is handed to neither for about a minute, while a listener that sets SO_REUSEADDR (this
// system's listeners do, and so do Node's) binds it at once. So the reservation makes one
// connection to the port and closes its accepted end first.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace rovedizi::util::testing {

namespace detail {

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Binds `fd` to a free port of 127.0.0.1 and answers it; 0 when that failed.
inline std::uint16_t bind_loopback(int fd) {
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

}  // namespace detail

// Connects to `listener` (listening on 127.0.0.1:`port`, SO_REUSEADDR set) and closes the
// accepted end first, which leaves it in TIME_WAIT on the port. False when a step failed.
inline bool leave_port_reserved(int listener, std::uint16_t port) {
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return false;
  const sockaddr_in address = detail::loopback(port);
  bool reserved = false;
  if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) {
      ::close(accepted);  // the active close: this end waits out TIME_WAIT on the port
      reserved = true;
    }
  }
  ::close(client);
  return reserved;
}

// A port reserved as above; 0 when no socket could be had.
inline std::uint16_t reserved_port() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return 0;
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  std::uint16_t port = detail::bind_loopback(listener);
  if (port != 0 && (::listen(listener, 1) != 0 || !leave_port_reserved(listener, port))) port = 0;
  ::close(listener);
  return port;
}

// A port of 127.0.0.1 that refuses every connection for as long as this process runs: a socket
// of this process stays bound to it and never listens, so a connection gets a reset and no
// other program can bind the port (a port that was only closed may be taken by anyone, and a
// connection to it then reaches whatever took it). 0 when no socket could be had.
inline std::uint16_t refusing_port() {
  static const std::uint16_t port = [] {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (holder < 0) return std::uint16_t{0};
    const std::uint16_t bound = detail::bind_loopback(holder);
    if (bound == 0) ::close(holder);
    return bound;  // the holder stays open
  }();
  return port;
}

}  // namespace rovedizi::util::testing

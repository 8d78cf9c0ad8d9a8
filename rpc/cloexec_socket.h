// TCP sockets that are close-on-exec from the moment they exist, so that no child process ever
// holds a copy of the engine's listener or of any connection.
//
// Asio opens sockets without SOCK_CLOEXEC and accepts with plain accept(2); marking a socket
// afterwards leaves a window in which a child spawned on another thread inherits it. Every
// socket the rpc library opens or accepts goes through these functions instead. They are used
// on the executor the sockets belong to; none blocks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace rovedizi::rpc {

// A listener on 127.0.0.1:`port` (0 picks a free port), opened with SOCK_CLOEXEC, with
// SO_REUSEADDR, bound and listening.
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> listen_loopback(
    const boost::asio::any_io_executor& executor, std::uint16_t port);

// A TCP socket of `protocol`, opened with SOCK_CLOEXEC and not yet connected.
std::expected<boost::asio::ip::tcp::socket, boost::system::error_code> open_cloexec(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp& protocol);

// Waits for the next connection on `listener` and takes it with accept4(SOCK_CLOEXEC). Fails
// with the accept error, or operation_aborted when the awaiting coroutine is cancelled (it
// does not throw). The listener is switched to non-blocking mode.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, boost::system::error_code>>
accept_cloexec(boost::asio::ip::tcp::acceptor& listener);

// Resolves `host` and connects to each address in turn, every attempt on a socket of its own
// from open_cloexec (Asio's range connect would reopen it without close-on-exec). Fails with
// the resolver's error or the last connect error (host_not_found when nothing resolved).
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, boost::system::error_code>>
connect_cloexec(std::string host, std::string port);

}  // namespace rovedizi::rpc

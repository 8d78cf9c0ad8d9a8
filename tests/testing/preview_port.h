#pragma once

// A browser's side of the preview port: one HTTP request on a connection of its own, and a
// WebSocket whose messages the server sends back, each to 127.0.0.1 at the port its host names
// (7331 when it names none). Blocking; every connection is bounded to a minute so that a stuck
// proxy fails the test instead of hanging it.
//
// Test engines run side by side, and each would take 7331: each is given a free port of its own
// (`kOwnPreviewPort` in engine_process.h), which its WatchPreviews items show.

#include <boost/asio.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/testing/engine_process.h"

namespace rovedizi::tests {

inline constexpr std::uint16_t kPreviewPort = 7331;

// Whether a WatchPreviews item shows the engine listening on the port it was given: the snapshot
// shows 7331 until the listener is bound, and a free port is never 7331 (it lies in the
// system's ephemeral range).
inline bool listens_on_own_port(const boost::json::value& item) {
  return item.at("error").is_null() && item.at("proxyPort").is_number() &&
         item.at("proxyPort") != kPreviewPort;
}

// The preview host `name` at the port of the WatchPreviews item `item`.
inline std::string preview_host(const std::string& name, const boost::json::value& item) {
  return name + ":" + std::to_string(item.at("proxyPort").to_number<std::uint16_t>());
}

// The port `host` ("name:port") names, 7331 when it names none.
inline std::uint16_t port_of(const std::string& host) {
  const auto colon = host.rfind(':');
  if (colon == std::string::npos) return kPreviewPort;
  return static_cast<std::uint16_t>(std::stoi(host.substr(colon + 1)));
}

struct ProxyReply {
  unsigned status = 0;
  std::string body;
  std::string error;
};

// `method` `target` with `host` as its Host header and `body` (sent when not empty).
inline ProxyReply proxy_request(const std::string& host, const std::string& target,
                                const std::string& body = {},
                                boost::beast::http::verb method = boost::beast::http::verb::get) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  ProxyReply out;
  boost::system::error_code ec;
  stream.expires_after(std::chrono::seconds(60));
  stream.socket().connect({boost::asio::ip::make_address("127.0.0.1"), port_of(host)}, ec);
  if (!ec) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, host);
    request.set(http::field::connection, "close");
    request.body() = body;
    if (!body.empty() || method == http::verb::post) request.prepare_payload();
    http::write(stream, request, ec);
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  if (!ec) http::read(stream, buffer, parser, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  out.status = parser.get().result_int();
  out.body = std::move(parser.get().body());
  return out;
}

// Opens a WebSocket at `target` and sends each message (binary when `binary`) in turn, keeping
// what comes back for it; `error` says where it stopped when it did.
inline std::vector<std::string> websocket_echoes(const std::string& host, const std::string& target,
                                                 const std::vector<std::string>& messages,
                                                 bool binary, std::string& error) {
  namespace beast = boost::beast;
  boost::asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> socket(io);
  boost::system::error_code ec;
  std::vector<std::string> echoes;
  beast::get_lowest_layer(socket).expires_after(std::chrono::seconds(60));
  beast::get_lowest_layer(socket).socket().connect(
      {boost::asio::ip::make_address("127.0.0.1"), port_of(host)}, ec);
  if (!ec) socket.handshake(host, target, ec);
  for (const auto& message : messages) {
    if (ec) break;
    socket.binary(binary);
    socket.write(boost::asio::buffer(message), ec);
    beast::flat_buffer buffer;
    if (!ec) socket.read(buffer, ec);
    if (!ec) echoes.push_back(beast::buffers_to_string(buffer.data()));
  }
  if (!ec) socket.close(beast::websocket::close_code::normal, ec);
  if (ec) error = ec.message();
  return echoes;
}

}  // namespace rovedizi::tests

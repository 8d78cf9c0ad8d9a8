#pragma once

// A paired device played by the test: a WebSocket to the engine's Direct Link on 127.0.0.1,
// the prelude, the Noise handshake of either mode, then sealed messages both ways. Blocking
// calls with a receive timeout, so a silent engine fails the test instead of hanging it.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <expected>
#include <optional>
#include <string>

#include "remote/link/frame.h"
#include "remote/link/identity.h"
#include "remote/link/noise.h"
#include "remote/link/offer.h"

namespace rovedizi::tests {

class LinkDevice {
 public:
  using Key32 = remote_link::Key32;

  // `source` is the loopback address the device connects from (any of 127.0.0.0/8).
  explicit LinkDevice(std::uint16_t port, std::string target = "/link",
                      std::string source = "127.0.0.1")
      : ws_(io_) {
    auto& socket = ws_.next_layer();
    socket.open(boost::asio::ip::tcp::v4());
    socket.bind({boost::asio::ip::make_address(source), 0});
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // As the engine's own client: the prelude and the first handshake message go out back to
    // back, and must not wait for the first one's acknowledgement.
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    timeval tv{30, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.read_message_max(remote_link::kMaxWireMessage);
    ws_.auto_fragment(false);
    boost::beast::error_code ec;
    ws_.handshake("127.0.0.1", target, ec);
    upgrade_error_ = ec;
  }

  const boost::beast::error_code& upgrade_error() const { return upgrade_error_; }

  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes));
  }
  // The next message, or the error's text ("closed" for a Close frame or end of stream).
  std::expected<std::string, std::string> read_raw() {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec == boost::beast::websocket::error::closed || ec == boost::asio::error::eof ||
        ec == boost::asio::error::connection_reset) {
      return std::unexpected(std::string("closed"));
    }
    if (ec) return std::unexpected(ec.message());
    return boost::beast::buffers_to_string(buffer.data());
  }

  // Resume: IK with this device's key and the host's key on record.
  bool resume(const Key32& device_key, const Key32& host_public) {
    send_text(remote_link::frame::write_prelude({1, remote_link::LinkMode::resume, std::nullopt}));
    auto state = remote_link::noise::resume_initiator(device_key, host_public);
    send_binary(*remote_link::noise::write_handshake(state));
    auto m2 = read_raw();
    if (!m2 || !remote_link::noise::read_handshake(state, *m2)) return false;
    transport_ = *remote_link::noise::into_transport(state);
    return true;
  }

  // Pair: XXpsk3 keyed by the link's secret or the typed code.
  bool pair(const Key32& device_key, remote_link::PairVia via, const Key32& psk) {
    send_text(remote_link::frame::write_prelude({1, remote_link::LinkMode::pair, via}));
    auto state = remote_link::noise::pairing_initiator(device_key, psk, std::nullopt);
    send_binary(*remote_link::noise::write_handshake(state));
    auto m2 = read_raw();
    if (!m2 || !remote_link::noise::read_handshake(state, *m2)) return false;
    send_binary(*remote_link::noise::write_handshake(state));
    transport_ = *remote_link::noise::into_transport(state);
    return true;
  }

  // The fragments sent for `message`, each its wire size.
  std::vector<std::size_t> send(const std::string& message) {
    std::vector<std::size_t> sizes;
    const auto sealed = remote_link::frame::seal_message(*transport_, message);
    for (const auto& fragment : *sealed) {
      sizes.push_back(fragment.size());
      send_binary(fragment);
    }
    return sizes;
  }
  // The next whole message; the sizes of its fragments go to `sizes` when given.
  std::expected<std::string, std::string> receive(std::vector<std::size_t>* sizes = nullptr) {
    for (;;) {
      auto wire = read_raw();
      if (!wire) return wire;
      if (sizes) sizes->push_back(wire->size());
      auto opened = remote_link::frame::open_fragment(*transport_, *wire);
      if (!opened) return std::unexpected(opened.error().display());
      if (*opened) return std::move(**opened);
    }
  }

  const Key32& host_key() const { return transport_->remote_static; }

  // A Ping, then its Pong read straight off the socket: only for a moment when the host has
  // nothing else to send (a pairing request waiting for its decision).
  bool ping_and_read_pong(const std::string& payload) {
    ws_.ping(boost::beast::websocket::ping_data(payload.c_str()));
    std::string frame(2 + payload.size(), '\0');
    boost::beast::error_code ec;
    boost::asio::read(ws_.next_layer(), boost::asio::buffer(frame), ec);
    return !ec && static_cast<unsigned char>(frame[0]) == 0x8A &&
           static_cast<std::size_t>(frame[1]) == payload.size() && frame.substr(2) == payload;
  }

  // Ends the link as a device leaving does: a Close frame without a code, then the host's.
  void close() {
    boost::beast::error_code ec;
    ws_.close(boost::beast::websocket::close_reason{}, ec);
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::error_code upgrade_error_;
  std::optional<remote_link::noise::LinkTransport> transport_;
};

}  // namespace rovedizi::tests

#pragma once

// A WebRTC peer connection that carries data channels only: ICE (libnice, full mode, the
// offerer controlling, every candidate in the description, no trickle), DTLS 1.2 with the
// peer's certificate held to its signalled fingerprint, SCTP (usrsctp over DTLS) and the data
// channel establishment protocol.
//
// Thread model: every operation is called on the stack's executor (the engine's), and every
// event (handler calls, channel events) arrives there. Internally the ICE agent, DTLS input and
// the hand-over to SCTP run on the stack's "preview-ice" thread, and usrsctp runs timers and
// output on threads of its own; they only post to the executor.
//
// Connection states: connecting once both descriptions are set; connected when the SCTP
// association is up; failed when ICE finds no working pair or DTLS fails (a wrong fingerprint
// among causes); closed on close(), the peer's DTLS close or an SCTP abort or shutdown;
// disconnected when the peer stops answering ICE consent checks.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "preview/webrtc/error.h"
#include "preview/webrtc/sdp.h"

namespace rovedizi::preview::webrtc {

class Stack;
class DataChannel;

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port"
  std::string username;
  std::string credential;
};

struct Configuration {
  std::vector<IceServer> ice_servers;
};

enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class GatheringState { New, Gathering, Complete };

std::string_view state_name(ConnectionState state);

struct DataChannelOptions {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::uint32_t> max_packet_lifetime_ms;
};

struct ChannelOpened {};
struct ChannelMessage {
  std::string bytes;
  bool binary = true;
};
struct ChannelClosed {};
using ChannelEvent = std::variant<ChannelOpened, ChannelMessage, ChannelClosed>;

// Called on the executor. The handler is held by the connection until it closes.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void on_ice_gathering_state_change(GatheringState) {}
  virtual void on_connection_state_change(ConnectionState) {}
  // A channel the peer opened; its first event is ChannelOpened.
  virtual void on_data_channel(std::shared_ptr<DataChannel>) {}
};

class PeerConnection {
 public:
  // Builds a connection whose ICE agent gathers on `local_udp_addresses` ("0.0.0.0:0": every
  // non-loopback interface; "127.0.0.1:0": one loopback host candidate; a port other than 0
  // is used as it is). Errors: NoEventHandler, DriverStopped (the stack has stopped),
  // InvalidLocalAddress, IceAgentFailed.
  static boost::asio::awaitable<std::expected<std::shared_ptr<PeerConnection>, Error>> create(
      std::shared_ptr<Stack> stack, Configuration configuration,
      std::shared_ptr<EventHandler> handler, std::vector<std::string> local_udp_addresses);

  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  boost::asio::awaitable<std::expected<SessionDescription, Error>> create_offer();
  // After a remote offer has been set.
  boost::asio::awaitable<std::expected<SessionDescription, Error>> create_answer();
  // Starts gathering; the local description then lists the candidates gathered so far.
  boost::asio::awaitable<std::expected<void, Error>> set_local_description(
      SessionDescription description);
  boost::asio::awaitable<std::expected<void, Error>> set_remote_description(
      SessionDescription description);
  std::optional<SessionDescription> local_description() const;

  // A channel opened by this side once the association is up. Errors: PeerConnectionClosed,
  // InvalidLabel.
  std::expected<std::shared_ptr<DataChannel>, Error> create_data_channel(
      std::string label, DataChannelOptions options);

  ConnectionState connection_state() const;

  // Closes every channel, the association, DTLS and ICE, and waits until they are released.
  // Idempotent; the handler sees Closed unless the connection had already ended.
  boost::asio::awaitable<void> close();

  struct Core;

 private:
  explicit PeerConnection(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

class DataChannel {
 public:
  struct State;
  DataChannel(std::shared_ptr<State> state, std::weak_ptr<PeerConnection::Core> core);
  ~DataChannel();

  const std::string& label() const;
  bool ordered() const;
  std::optional<std::uint16_t> max_retransmits() const;
  std::optional<std::uint32_t> max_packet_lifetime_ms() const;

  // One binary message, queued to SCTP (waiting while its send buffer is full). Errors:
  // ChannelNotOpen, MessageTooLarge (above the peer's max-message-size), SendFailed,
  // PeerConnectionClosed.
  boost::asio::awaitable<std::expected<void, Error>> send(std::string bytes);

  // The next event; nothing once ChannelClosed has been returned. Cancelling the awaiting
  // coroutine throws boost::system::system_error (operation_aborted).
  boost::asio::awaitable<std::optional<ChannelEvent>> next_event();

  // Resets the channel's streams; the channel's next event is ChannelClosed.
  void close();

 private:
  std::shared_ptr<State> state_;
  std::weak_ptr<PeerConnection::Core> core_;
};

}  // namespace rovedizi::preview::webrtc

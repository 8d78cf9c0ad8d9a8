#pragma once

// The peer hub: this device's WebRTC links to other devices, one peer connection per device,
// negotiated through the coordinator's signals, each carrying one data channel
// ("rovedizi-preview-v1", ordered, reliable) with a stream multiplexer over it.
//
// Negotiation rules (device ids compared byte-wise): the smaller id offers and is the odd side
// of the multiplexer, so an "offer" is taken only from a smaller id, an "answer" only from a
// larger one, and "connect" (a request that this device offer) only from a larger one and
// without a description. A signal from this device's own id or with a session id outside 1 to
// 128 bytes is refused. Refusals are returned to the coordinator, which logs them at debug
// level ("preview negotiation failed"); nothing is answered.
//
// open_peer_stream finds or builds the link to a device and opens a stream on it, within 30
// seconds; it re-checks every 100 ms and asks the device again (an offer, or "connect" to a
// smaller id) at most once every 10 seconds. At most 16 devices have a peer entry; ended
// entries stay (and count) until replaced, forgotten or torn down.
//
// Engine-thread object, made with std::make_shared. The WebRTC stack (its "preview-ice"
// thread and certificate) starts with the first peer and stops at shutdown().

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "preview/coordinator.h"
#include "preview/mux.h"
#include "preview/webrtc/error.h"
#include "preview/webrtc/peer_connection.h"
#include "preview/webrtc/settings.h"
#include "util/async_mutex.h"
#include "util/kept_error.h"
#include "util/notifier.h"

namespace rovedizi::preview {

namespace webrtc {
class Stack;
}

inline constexpr std::size_t kMaxPeers = 16;
inline constexpr std::string_view kPreviewChannelLabel = "rovedizi-preview-v1";
inline constexpr std::string_view kUnreachableDevice =
    "Could not connect directly to this device. Check that both devices are online and their "
    "networks allow WebRTC.";

// Why a signal was not acted on or a link not built; `to_string` writes each text.
struct PeerError {
  enum class Case {
    BadPairing,        // "invalid preview pairing"
    BadOfferSender,    // "invalid preview offer sender"
    BadAnswerSender,   // "invalid preview answer sender"
    BadInitiator,      // "invalid preview initiator"
    UnknownSignal,     // "unknown preview signaling message"
    Stopped,           // "preview networking stopped"
    Outbox,            // the signal queue's error, as it reads
    WebRtc,            // the WebRTC stack's error, as it reads
    TooManyPeers,      // "too many preview peers"
    GatheringStopped,  // "preview candidate gathering stopped"
    NoLocalSdp,        // "missing local preview SDP"
    NoCandidates,      // "No local preview connection candidates are available"
    UnexpectedAnswer,  // "unexpected preview answer"
    StaleAnswer,       // "stale preview answer"
    MissingAnswer,     // "missing answer"
    MissingOffer,      // "missing offer"
    Unreachable,       // kUnreachableDevice: no link within the open limit
  };
  Case which;
  webrtc::Error webrtc = {};          // WebRtc
  boost::system::error_code io = {};  // Outbox
};
std::string to_string(const PeerError& error);

// The refusal of a signal from `from` to `own`, or nothing when it may be acted on. Pure.
std::expected<void, PeerError> check_signal(std::string_view own, std::string_view from,
                                            const Signal& signal);

struct HubSettings {
  webrtc::NetworkSettings network;
  std::chrono::steady_clock::duration open_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration request_interval = std::chrono::seconds(10);
  std::chrono::steady_clock::duration recheck = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration gathering = std::chrono::seconds(3);
};

class PeerHub : public SignalPeers,
                public PeerStreams,
                public std::enable_shared_from_this<PeerHub> {
 public:
  struct Peer;
  class Events;

  // `connector` reaches this device's services for the streams other devices open; each peer
  // binds it to its device.
  PeerHub(boost::asio::any_io_executor executor, std::string device_id,
          std::shared_ptr<SignalOutbox> outbox, std::shared_ptr<ServiceConnector> connector,
          HubSettings settings = {});
  ~PeerHub() override;

  // The error holds a PeerError.
  boost::asio::awaitable<std::expected<void, util::KeptError>> handle_signal(
      std::string from, Signal signal) override;
  // Forgets the device's last request and closes and removes its peer.
  boost::asio::awaitable<void> forget_device(std::string device) override;
  // Empties both tables, closing every peer.
  boost::asio::awaitable<void> close_all_peers() override;

  // A stream to `service` on `device`. Errors: kUnreachableDevice after the limit (the device is
  // forgotten), the PeerError that stopped the link, kept as the stream error's link error, or
  // the multiplexer's error.
  boost::asio::awaitable<std::expected<MuxStream, StreamError>> open_peer_stream(
      std::string device, std::string service, bool upgrade) override;

  // Stops preview networking: every wait of the hub ends with "preview networking stopped" and
  // no peer is made any more.
  void stop() { token_.stop(); }
  // Stops preview networking, closes every peer and stops the stack.
  boost::asio::awaitable<void> shutdown();

  const std::string& device_id() const { return device_id_; }
  const std::shared_ptr<SignalOutbox>& outbox() const { return outbox_; }

  // What tests look at.
  std::size_t peer_count() const { return peers_.size(); }
  bool has_peer(const std::string& device) const { return peers_.contains(device); }
  bool usable(const std::string& device) const;
  bool has_request(const std::string& device) const { return last_requests_.contains(device); }

 private:
  boost::asio::awaitable<std::expected<void, PeerError>> answer_signal(std::string from,
                                                                       Signal signal);
  boost::asio::awaitable<std::expected<void, PeerError>> initiate_peer(std::string session,
                                                                       std::string device,
                                                                       bool compare_sessions);
  boost::asio::awaitable<std::expected<std::shared_ptr<Peer>, PeerError>> create_peer(
      std::string session, std::string device, bool initiator);
  boost::asio::awaitable<std::expected<webrtc::SessionDescription, PeerError>> create_description(
      std::shared_ptr<Peer> peer, bool offer);
  static boost::asio::awaitable<void> close_peer(std::shared_ptr<Peer> peer);
  boost::asio::awaitable<std::expected<void, PeerError>> send_signal(std::string device,
                                                                     Signal signal);
  boost::asio::awaitable<std::expected<MuxStream, StreamError>> open_steps(std::string device,
                                                                           std::string service,
                                                                           bool upgrade);
  void notify_changes();

  boost::asio::any_io_executor executor_;
  const std::string device_id_;
  std::shared_ptr<SignalOutbox> outbox_;
  std::shared_ptr<ServiceConnector> connector_;
  const HubSettings settings_;
  StopToken token_;
  std::shared_ptr<webrtc::Stack> stack_;  // from the first peer on

  std::map<std::string, std::shared_ptr<Peer>> peers_;
  util::AsyncMutex peers_lock_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_requests_;
  util::AsyncMutex requests_lock_;
  // Wakes open_peer_stream's waiters when a link comes up or goes away; the generation tells
  // a waiter whether it missed a wake-up while it looked.
  std::shared_ptr<util::Notifier> changes_;
  std::shared_ptr<std::uint64_t> generation_;
};

}  // namespace rovedizi::preview

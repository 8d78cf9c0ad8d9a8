#pragma once

// The preview coordinator task: one WebSocket session at a time to the coordinator, which
// advertises this device's services (the catalog first, then on every change of the local
// list), sends the signals the peer side queues, starts one negotiation per signal another
// device sends (at most 16 at once), applies other devices' advertisements and departures to
// the catalog and keeps a 40-second lease with a "ping" every 10 seconds. Whatever ends a
// session is logged at debug level as "preview coordinator disconnected" (never with the
// bearer); the other devices' services leave the catalog, every peer is closed, queued signals
// are dropped and a new session starts 3 seconds later, until the task is cancelled.
//
// Engine-thread use: the task, its sessions and its negotiations run on the catalog's executor.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/system/error_code.hpp>

#include "preview/catalog.h"
#include "preview/messages.h"
#include "preview/signaling.h"
#include "util/kept_error.h"

namespace rovedizi::preview {

// One signal queued for another device.
struct OutgoingSignal {
  std::string to;
  Signal signal;
};

// The queue from the peer side to the coordinator session; senders wait while 64 are queued,
// and fail once the coordinator task is gone (or never started: the queue is closed at once).
using SignalOutbox =
    boost::asio::experimental::channel<void(boost::system::error_code, OutgoingSignal)>;
inline constexpr std::size_t kSignalOutboxSize = 64;
std::shared_ptr<SignalOutbox> make_signal_outbox(boost::asio::any_io_executor executor);

// What the coordinator needs of the peer side.
class SignalPeers {
 public:
  virtual ~SignalPeers() = default;
  // One signal from `from`; runs as its own task, stopped at any suspension point when the
  // session ends. The error, the peer side's own, is logged at debug level and nothing is
  // answered.
  virtual boost::asio::awaitable<std::expected<void, util::KeptError>> handle_signal(
      std::string from, Signal signal) = 0;
  // A device left the coordinator: its peer is closed.
  virtual boost::asio::awaitable<void> forget_device(std::string device) = 0;
  virtual boost::asio::awaitable<void> close_all_peers() = 0;
};

struct CoordinatorTimings {
  std::chrono::steady_clock::duration ping = std::chrono::seconds(10);
  std::chrono::seconds lease{40};
  // The clock the lease is measured on.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::chrono::steady_clock::duration retry = std::chrono::seconds(3);
  std::chrono::steady_clock::duration dial = std::chrono::seconds(10);
};

inline constexpr std::size_t kMaxNegotiations = 16;

// Why a session ended; `to_string` writes each text (the logged end of the session).
struct SessionEnd {
  enum class Case {
    NoToken,              // the token source's error, as it reads
    BadAddress,           // the dial address's refusal, as it reads
    BadBearer,            // "invalid HTTP header value"
    DialTimedOut,         // "preview coordinator dial timed out"
    NoAddress,            // "could not resolve to any address"
    ServerNameRefused,    // "TLS server name refused"
    Io,                   // a resolver, socket, TLS or WebSocket error, as it reads
    Closed,               // "preview coordinator closed"
    LeaseExpired,         // "preview coordinator lease expired"
    Binary,               // "application traffic is not allowed on preview signaling"
    Oversized,            // "oversized preview coordinator message"
    BadMessage,           // the message reader's refusal, as it reads
    TooManyNegotiations,  // "too many concurrent preview negotiations"
    CatalogRefused,       // the catalog's refusal of an advertisement, as it reads
  };
  Case which;
  boost::system::error_code io = {};                // Io
  std::optional<util::KeptError> token = {};        // NoToken: the token source's own error
  std::optional<AddressError> address = {};         // BadAddress
  std::optional<MessageError> message = {};         // BadMessage: the reader's refusal
  std::optional<PreviewCatalogError> catalog = {};  // CatalogRefused: the catalog's own refusal
};
std::string to_string(const SessionEnd& end);

// One session; it never ends in success.
boost::asio::awaitable<SessionEnd> run_coordinator(const CoordinatorSettings& settings,
                                                   std::shared_ptr<PreviewCatalog> catalog,
                                                   std::shared_ptr<SignalPeers> peers,
                                                   SignalOutbox& outbox,
                                                   const CoordinatorTimings& timings);

// Sessions, one after another, until cancelled; then the catalog's other devices are cleared
// and every peer is closed, and the outbox is closed.
boost::asio::awaitable<void> run_coordinator_task(CoordinatorSettings settings,
                                                  std::shared_ptr<PreviewCatalog> catalog,
                                                  std::shared_ptr<SignalPeers> peers,
                                                  std::shared_ptr<SignalOutbox> outbox,
                                                  CoordinatorTimings timings = {});

}  // namespace rovedizi::preview

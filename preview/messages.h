#pragma once

// The messages on the preview coordinator's WebSocket: the catalog and signal messages this
// device sends, the `Incoming` messages it receives (catalog, signal, gone) and the `Signal`
// with its session description. Every message is one compact JSON object in a text message;
// the keep-alive words "ping" and "pong" are not JSON and are handled by the connection.
// Pure and thread-safe.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "preview/catalog.h"

namespace rovedizi::preview {

// Received texts longer than this end the connection before they are read.
inline constexpr std::size_t kMaxIncomingMessage = 1048576;

// The session description's type, written as "offer", "pranswer", "answer", "rollback" and
// "Unspecified".
enum class SdpType { Offer, Pranswer, Answer, Rollback, Unspecified };

struct SignalDescription {
  SdpType type = SdpType::Unspecified;
  std::string sdp;
  bool operator==(const SignalDescription&) const = default;
};

// One negotiation step: "connect", "offer" or "answer" (any word travels).
struct Signal {
  std::string kind;
  std::string session;
  std::optional<SignalDescription> sdp;
  bool operator==(const Signal&) const = default;
};

struct IncomingCatalog {
  std::string device;
  std::vector<PreviewService> services;
};
struct IncomingSignal {
  std::string from;
  Signal signal;
};
struct IncomingGone {
  std::string device;
};
using Incoming = std::variant<IncomingCatalog, IncomingSignal, IncomingGone>;

// One received text; the error is the reader's text. Nothing is partly read.
std::expected<Incoming, std::string> read_incoming(std::string_view text);

// {"type":"catalog","services":[...]} with every record's 13 keys.
std::string write_catalog_message(const std::vector<PreviewService>& services);

// {"type":"signal","to":...,"signal":{"kind":...,"session":...,"sdp":{...}}}.
std::string write_signal_message(std::string_view to, const Signal& signal);

// The parts, for the readers and writers above and their tests.
boost::json::value signal_json(const Signal& signal);
std::expected<Signal, std::string> read_signal(const boost::json::value& value);
// All 13 keys required and typed; unknown keys ignored.
std::expected<PreviewService, std::string> read_service_record(const boost::json::value& value);

}  // namespace rovedizi::preview

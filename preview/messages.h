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
#include "util/json_read.h"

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

// Why a received text is not a message.
struct MessageError {
  enum class Kind {
    Syntax,          // the JSON reader's own text
    NotRecord,       // "invalid type: expected an object", with a key
                     // "invalid type for `<key>`: expected an object"
    NoType,          // "missing field `type`, expected one of `catalog`, `signal`, `gone`"
    TypeNotText,     // "invalid type for `type`, expected one of ..."
    UnknownType,     // "unknown variant `<word>`, expected one of ..."
    Missing,         // "missing field `<key>`"
    NotText,         // "invalid type for `<key>`: expected a string"
    NotUnsigned,     // "invalid type for `<key>`: expected an unsigned integer"
    OutOfRange,      // "invalid value for `<key>`: out of range"
    NotBoolean,      // "invalid type for `<key>`: expected a boolean"
    NotSequence,     // "invalid type for `<key>`: expected a sequence"
    UnknownField,    // "unknown field `<key>`, expected one of \"kind\", \"session\" or \"sdp\""
    UnknownSdpType,  // "unknown variant `<word>`, expected one of `offer`, ..., `Unspecified`"
    Length,          // "invalid length <count>, expected 13 elements"
    NotService,      // "invalid type: expected a preview service"
    Duplicate,       // "duplicate field `<key>`"
  };
  Kind kind = Kind::Syntax;
  std::string key = {};             // the field's name
  std::string word = {};            // UnknownType, UnknownSdpType: the word it held
  std::size_t count = 0;            // Length
  util::JsonReadError syntax = {};  // Syntax
};
std::string to_string(const MessageError& error);

// One received text. Nothing is partly read.
std::expected<Incoming, MessageError> read_incoming(std::string_view text);

// {"type":"catalog","services":[...]} with every record's 13 keys.
std::string write_catalog_message(const std::vector<PreviewService>& services);

// {"type":"signal","to":...,"signal":{"kind":...,"session":...,"sdp":{...}}}.
std::string write_signal_message(std::string_view to, const Signal& signal);

// The parts, for the readers and writers above and their tests.
boost::json::value signal_json(const Signal& signal);
std::expected<Signal, MessageError> read_signal(const boost::json::value& value);
// All 13 keys required and typed; unknown keys ignored.
std::expected<PreviewService, MessageError> read_service_record(const boost::json::value& value);

}  // namespace rovedizi::preview

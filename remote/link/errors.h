#pragma once

// The errors of the remote link and of the host's pairing offer, why an established link
// ended, and the cleaning of names, platform words and versions that peers supply.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/kept_error.h"

namespace rovedizi::remote_link {

struct OfferError {
  enum class Kind {
    NoOffer,
    Expired,
    Claimed,
    UnknownRequest,
    InvalidRequest,
    FingerprintNotConfirmed
  };
  Kind kind = Kind::NoOffer;
  std::string field;  // InvalidRequest: name, platform or appVersion

  static OfferError invalid(std::string field) { return {Kind::InvalidRequest, std::move(field)}; }
  std::string display() const;
};

struct LinkError {
  enum class Kind {
    Noise,
    Prelude,
    Frame,
    TooLarge,
    HostKeyMismatch,
    Offer,
    Pairing,
    Io,
    Json,
    WebSocket,
    Closed,
    Timeout,
    UnknownDevice
  };
  Kind kind = Kind::Closed;
  std::string text;         // Noise, Prelude, Frame, Offer, Io, Json, WebSocket: the link's words
  std::uint64_t count = 0;  // TooLarge
  OfferError offer;         // Pairing
  // Io: the file it concerns, when named.
  std::filesystem::path file = {};
  // Io, WebSocket, Json: the system's, the socket's or the reader's error.
  std::error_code code = {};
  // Io, Json, Prelude, Offer, WebSocket: a lower module's own error.
  std::optional<util::KeptError> cause = {};

  static LinkError noise(std::string text) { return {Kind::Noise, std::move(text), 0, {}}; }
  static LinkError prelude(std::string text) { return {Kind::Prelude, std::move(text), 0, {}}; }
  // The prelude reader's own error.
  static LinkError prelude(util::KeptError cause) {
    return {Kind::Prelude, {}, 0, {}, {}, {}, std::move(cause)};
  }
  static LinkError frame(std::string text) { return {Kind::Frame, std::move(text), 0, {}}; }
  static LinkError too_large(std::uint64_t limit) { return {Kind::TooLarge, {}, limit, {}}; }
  static LinkError io(std::string text) { return {Kind::Io, std::move(text), 0, {}}; }
  static LinkError json(std::string text) { return {Kind::Json, std::move(text), 0, {}}; }
  static LinkError websocket(std::string text) { return {Kind::WebSocket, std::move(text), 0, {}}; }
  // The system's error, about `file` when one is named.
  static LinkError io(std::error_code code, std::filesystem::path file = {}) {
    return {Kind::Io, {}, 0, {}, std::move(file), code};
  }
  // The socket's error, followed by the link's words when there are any.
  static LinkError websocket(std::error_code code, std::string words = {}) {
    return {Kind::WebSocket, std::move(words), 0, {}, {}, code};
  }
  // A lower module's own error on the link, such as a call the peer would not start.
  static LinkError websocket(util::KeptError cause) {
    return {Kind::WebSocket, {}, 0, {}, {}, {}, std::move(cause)};
  }
  // A lower module's own error, shown by its type.
  static LinkError io(util::KeptError cause) {
    return {Kind::Io, {}, 0, {}, {}, {}, std::move(cause)};
  }
  // The link's words about `file`.
  static LinkError io_in(std::filesystem::path file, std::string words) {
    return {Kind::Io, std::move(words), 0, {}, std::move(file), {}};
  }
  // A lower module's own error about `file`, such as a record it could not read.
  static LinkError io_in(std::filesystem::path file, util::KeptError cause) {
    return {Kind::Io, {}, 0, {}, std::move(file), {}, std::move(cause)};
  }
  // The JSON reader's error.
  static LinkError json(std::error_code code) { return {Kind::Json, {}, 0, {}, {}, code}; }
  // A lower module's own error about the JSON read, such as a field it could not read.
  static LinkError json(util::KeptError cause) {
    return {Kind::Json, {}, 0, {}, {}, {}, std::move(cause)};
  }
  // The offer reader's own error.
  static LinkError bad_offer(util::KeptError cause) {
    return {Kind::Offer, {}, 0, {}, {}, {}, std::move(cause)};
  }
  static LinkError pairing(OfferError error) { return {Kind::Pairing, {}, 0, std::move(error)}; }
  static LinkError of(Kind kind) { return {kind, {}, 0, {}}; }

  // The kind's prefix, then (Io, WebSocket, Json, Prelude, Offer) the file, the system's,
  // socket's or reader's error, the lower module's error and the link's words, each when
  // present, joined by ": ".
  std::string display() const;
  // The case's name, for log lines.
  std::string_view case_name() const;
};

// Why an established link ended.
struct CloseReason {
  enum class Kind { Failed, Closed, Revoked, Silent, Kicked };
  Kind kind = Kind::Closed;
  std::optional<LinkError> error;  // Failed
  // The case name, Failed followed by the error's case and text.
  std::string display() const;
};

// Drops code points below 32 and from 127 to 159, trims Unicode white space and refuses an
// empty result or one longer than `max_bytes`.
std::optional<std::string> sanitize_name(std::string_view text, std::size_t max_bytes);

// The longest prefix of at most `max_bytes` that ends on a character boundary.
std::string cut_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace rovedizi::remote_link

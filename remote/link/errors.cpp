/*
 * Turns the link's error values into text and cleans strings that come from peers. An error stays
 * a structured value until display() runs: the kind picks the prefix, and five kinds append what
 * detail_of gathers from the fields. A pairing error hands over to the offer error it carries, and
 * a close reason wraps a link error's text with its case name. The two string functions at the end
 * share nothing with the errors.
 */
#include "remote/link/errors.h"

#include "util/utf8.h"

namespace rovedizi::remote_link {

std::string OfferError::display() const {
  switch (kind) {
    case Kind::NoOffer:
      return "no pairing offer is open";
    case Kind::Expired:
      return "the pairing offer expired";
    case Kind::Claimed:
      return "the pairing offer was already used";
    case Kind::UnknownRequest:
      return "no such pairing request";
    case Kind::InvalidRequest:
      return "invalid pairing request: " + field;
    case Kind::FingerprintNotConfirmed:
      return "confirm that the other device shows this computer's key before approving";
  }
  // Reached only by a value outside the enumerators, which gives an empty text.
  return {};
}

namespace {

// The file, the lower errors and the words of an Io, WebSocket, Json, Prelude or Offer error,
// joined by ": ".
std::string detail_of(const LinkError& error) {
  std::string out = error.file.string();
  // Skipping empty parts leaves no stray separator: a file "/k" and the text "bad", with no code
  // or cause, give "/k: bad".
  auto add = [&out](const std::string& part) {
    if (part.empty()) return;
    if (!out.empty()) out += ": ";
    out += part;
  };
  // A default error_code tests false, so an error without one does not gain a success message.
  if (error.code) add(error.code.message());
  if (error.cause) add(error.cause->display());
  add(error.text);
  return out;
}

}  // namespace

std::string LinkError::display() const {
  switch (kind) {
    case Kind::Noise:
      return "noise: " + text;
    case Kind::Prelude:
      return "invalid prelude: " + detail_of(*this);
    case Kind::Frame:
      return "invalid frame: " + text;
    case Kind::TooLarge:
      // count is the limit, not the size that arrived: too_large(65535) reads "message exceeds
      // 65535 bytes".
      return "message exceeds " + std::to_string(count) + " bytes";
    case Kind::HostKeyMismatch:
      return "host key does not match the pairing offer";
    case Kind::Offer:
      return "invalid pairing offer: " + detail_of(*this);
    case Kind::Pairing:
      return offer.display();
    case Kind::Io:
      return "io: " + detail_of(*this);
    case Kind::Json:
      return "invalid json: " + detail_of(*this);
    case Kind::WebSocket:
      return "websocket: " + detail_of(*this);
    case Kind::Closed:
      return "connection closed";
    case Kind::Timeout:
      return "timed out";
    case Kind::UnknownDevice:
      return "unknown device";
  }
  return {};
}

std::string_view LinkError::case_name() const {
  // Indexed by the enumerator's number, so the order must match LinkError::Kind: Closed is 10 and
  // names[10] is "Closed". A kind added or moved there must change here too.
  static constexpr std::string_view names[] = {
      "Noise", "Prelude", "Frame",     "TooLarge", "HostKeyMismatch", "Offer",        "Pairing",
      "Io",    "Json",    "WebSocket", "Closed",   "Timeout",         "UnknownDevice"};
  return names[static_cast<int>(kind)];
}

std::string CloseReason::display() const {
  switch (kind) {
    case Kind::Failed:
      return error ? "Failed(" + std::string(error->case_name()) + ": " + error->display() + ")"
                   : "Failed";
    case Kind::Closed:
      return "Closed";
    case Kind::Revoked:
      return "Revoked";
    case Kind::Silent:
      return "Silent";
    case Kind::Kicked:
      return "Kicked";
  }
  return {};
}

std::optional<std::string> sanitize_name(std::string_view text, std::size_t max_bytes) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto decoded = util::decode_at(text, at);
    const char32_t c = decoded.code_point;
    if (c >= 32 && !(c >= 127 && c <= 159)) util::append_utf8(kept, c);
    // A decoded length of zero still moves on one byte, so the loop ends.
    at += decoded.length == 0 ? 1 : decoded.length;
  }
  // Trimming follows the dropping, so a space behind a control character goes too: "\x01 pad"
  // becomes " pad", then "pad". The limit applies to the trimmed bytes.
  const std::string_view trimmed = util::trim(kept);
  if (trimmed.empty() || trimmed.size() > max_bytes) return std::nullopt;
  return std::string(trimmed);
}

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[end] is the first byte cut off. While it is a continuation byte, the cut would split a
  // character, so end steps back: bytes 61 C3 A9 with a limit of 2 keep only 61.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace rovedizi::remote_link

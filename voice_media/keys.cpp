/*
 * Turns text sent by a client into a checked value or a `KeyError`. `uuid_digits` reduces each
 * accepted spelling to 32 lower-case digits; `parse_attempt_key` then checks the version and puts
 * the hyphens back, so two spellings of one UUID come out equal.
 */
#include "voice_media/keys.h"

#include <optional>

#include "util/hex.h"

namespace rovedizi::voice_media {
namespace {

// The 32 digits of a UUID in its plain, hyphenated, braced or URN form, or nothing.
std::optional<std::string> uuid_digits(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
    // Without this check the prefix followed by 32 plain digits would pass the branch further
    // down.
    if (text.size() != 36) return std::nullopt;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses both a missing hyphen at its place and a stray one elsewhere.
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  // Read as bytes and written again, so the digits come out lower case.
  auto bytes = util::from_hex(digits);
  if (!bytes) return std::nullopt;
  return util::to_hex(*bytes);
}

}  // namespace

std::string to_string(KeyError error) {
  switch (error) {
    case KeyError::NotUuid:
      return "invalid attempt key";
    case KeyError::NotVersion4:
      return "attempt key must be random UUID v4";
    case KeyError::BadSdpLength:
      return "invalid SDP length";
  }
  return "invalid attempt key";
}

std::expected<std::string, KeyError> parse_attempt_key(std::string_view text) {
  auto digits = uuid_digits(text);
  if (!digits) return std::unexpected(KeyError::NotUuid);
  if ((*digits)[12] != '4') return std::unexpected(KeyError::NotVersion4);
  std::string canonical;
  canonical.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    // These offsets count digits only, giving groups of 8-4-4-4-12; the places in `uuid_digits`
    // (8, 13, 18, 23) also count the hyphens already passed.
    if (i == 8 || i == 12 || i == 16 || i == 20) canonical += '-';
    canonical += (*digits)[i];
  }
  return canonical;
}

std::expected<std::string, KeyError> parse_sdp(std::string_view text) {
  if (!sdp_length_ok(text.size())) return std::unexpected(KeyError::BadSdpLength);
  return std::string(text);
}

}  // namespace rovedizi::voice_media

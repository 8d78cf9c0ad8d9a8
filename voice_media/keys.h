#pragma once

// The readers of the random keys and SDP texts a voice client sends: attempt keys and
// negotiation ids (a random UUID version 4, kept in lower-case hyphenated form) and SDP offers
// (1 to 65,536 bytes). The error's text (`to_string`) is what the call's bad-params error
// carries; the JSON type check (a string) is the params reader's.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace rovedizi::voice_media {

inline constexpr std::size_t kMaxSdpBytes = 65536;

enum class KeyError {
  NotUuid,       // no UUID text in its plain, hyphenated, braced or URN form
  NotVersion4,   // a UUID of another version
  BadSdpLength,  // an SDP text empty or longer than 65,536 bytes
};

// "invalid attempt key", "attempt key must be random UUID v4", "invalid SDP length".
std::string to_string(KeyError error);

// The key in lower-case hyphenated form, or NotUuid or NotVersion4.
std::expected<std::string, KeyError> parse_attempt_key(std::string_view text);

// The SDP text, or BadSdpLength.
std::expected<std::string, KeyError> parse_sdp(std::string_view text);
inline bool sdp_length_ok(std::size_t bytes) {
  return bytes >= 1 && bytes <= kMaxSdpBytes;
}

}  // namespace rovedizi::voice_media

#pragma once

// The readers of the random keys and SDP texts a voice client sends: attempt keys and
// negotiation ids (a random UUID version 4, kept in lower-case hyphenated form) and SDP offers
// (1 to 65,536 bytes). The error texts are what the call's bad-params error carries; the JSON
// type check (a string) is the params reader's.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace rovedizi::voice_media {

inline constexpr std::size_t kMaxSdpBytes = 65536;

// The key in lower-case hyphenated form, or "invalid attempt key" (no UUID text in its plain,
// hyphenated, braced or URN form) or "attempt key must be random UUID v4".
std::expected<std::string, std::string> parse_attempt_key(std::string_view text);

// The SDP text, or "invalid SDP length" when it is empty or longer than 65,536 bytes.
std::expected<std::string, std::string> parse_sdp(std::string_view text);
inline bool sdp_length_ok(std::size_t bytes) {
  return bytes >= 1 && bytes <= kMaxSdpBytes;
}

}  // namespace rovedizi::voice_media

#pragma once

// The subset of SDP a data-channel-only peer speaks: one application section over
// UDP/DTLS/SCTP with ICE credentials, a DTLS fingerprint, the SCTP port, the largest message
// and every gathered candidate (no trickle). Reading accepts what browsers and libwebrtc
// write (BUNDLE groups, media sections beside ours, extmap-allow-mixed, session-level
// attributes, TCP candidates, which are skipped). Pure and thread-safe.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "preview/webrtc/error.h"

namespace rovedizi::preview::webrtc {

enum class SdpType { Offer, Answer };

// "actpass" in offers, "active" in our answers; a remote answer may say "passive".
enum class DtlsSetup { ActPass, Active, Passive };

inline constexpr std::uint16_t kSctpPort = 5000;
inline constexpr std::uint32_t kMaxMessageSize = 262144;
// What a peer that names no a=max-message-size accepts.
inline constexpr std::uint32_t kDefaultRemoteMaxMessageSize = 65536;

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

// The fields of the data section that the connection needs.
struct DataSection {
  std::string mid = "0";
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;  // the 32 digest bytes of sha-256
  DtlsSetup setup = DtlsSetup::ActPass;
  std::uint16_t sctp_port = kSctpPort;
  std::uint32_t max_message_size = kMaxMessageSize;
  // "candidate:..." values (no "a=" and no line end), UDP only.
  std::vector<std::string> candidates;
};

// Writes a whole description. `session_id` is the o= line's session id (decimal digits).
std::string write_sdp(const DataSection& section, std::string_view session_id);

// Reads the first data section of `sdp`, with session-level ICE, fingerprint and setup
// attributes as fallbacks. Errors: InvalidSdp (no v= line, or a malformed attribute we need),
// NoDataSection, MissingIceCredentials, MissingFingerprint, UnsupportedFingerprint.
std::expected<DataSection, Error> read_sdp(std::string_view sdp);

// "AB:CD:..." for bytes, and back (either case); empty on a malformed text.
std::string fingerprint_text(std::string_view digest);
std::string fingerprint_bytes(std::string_view text);

}  // namespace rovedizi::preview::webrtc

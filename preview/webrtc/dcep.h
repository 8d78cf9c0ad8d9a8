#pragma once

// The data channel establishment protocol (RFC 8832) and the payload protocol identifiers of
// data channels (RFC 8831). Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::preview::webrtc {

// Payload protocol identifiers.
inline constexpr std::uint32_t kPpidDcep = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

enum class Reliability : std::uint8_t {
  Reliable = 0x00,
  Retransmits = 0x01,  // the parameter is the retransmission limit
  Lifetime = 0x02,     // the parameter is the packet lifetime in milliseconds
};

struct ChannelOpen {
  bool ordered = true;
  Reliability reliability = Reliability::Reliable;
  std::uint32_t reliability_parameter = 0;
  std::uint16_t priority = 0;
  std::string label;
  std::string protocol;
};

inline constexpr std::uint8_t kDcepOpen = 0x03;
inline constexpr std::uint8_t kDcepAck = 0x02;

// DATA_CHANNEL_OPEN; nullopt when the label or protocol exceeds 65,535 bytes.
std::optional<std::string> write_open(const ChannelOpen& open);
std::string write_ack();

// DATA_CHANNEL_OPEN read back; nullopt for a message that is not one or is cut short or has an
// unknown channel type.
std::optional<ChannelOpen> read_open(std::string_view message);
bool is_ack(std::string_view message);

}  // namespace rovedizi::preview::webrtc

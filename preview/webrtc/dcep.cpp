/*
 * Writes and reads the data channel open and acknowledge messages as byte strings, holding no
 * state. An open message is a fixed 12-byte head in big-endian order followed by the label and the
 * protocol, whose lengths the head carries. The reader undoes the writer field by field, and both
 * signal refusal with nullopt.
 */
#include "preview/webrtc/dcep.h"

namespace rovedizi::preview::webrtc {
namespace {

constexpr std::uint8_t kUnorderedBit = 0x80;

void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value & 0xffff));
}

// Reads width bytes, most significant first: 0x01 0xf4 gives 500. It checks no bounds, so the
// caller must have checked the size, and width may be at most 4.
std::uint32_t get(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

}  // namespace

std::optional<std::string> write_open(const ChannelOpen& open) {
  // Both lengths travel in 16-bit fields; a longer text would have its length cut by the casts
  // below.
  if (open.label.size() > 0xffff || open.protocol.size() > 0xffff) return std::nullopt;
  std::string out;
  out += static_cast<char>(kDcepOpen);
  auto type = static_cast<std::uint8_t>(open.reliability);
  // The order flag shares the byte with the reliability: unordered Lifetime is 0x02 | 0x80 = 0x82.
  if (!open.ordered) type |= kUnorderedBit;
  out += static_cast<char>(type);
  put16(out, open.priority);
  // A reliable channel has no limit to state, so its parameter goes out as 0 whatever the field
  // holds.
  put32(out, open.reliability == Reliability::Reliable ? 0 : open.reliability_parameter);
  put16(out, static_cast<std::uint16_t>(open.label.size()));
  put16(out, static_cast<std::uint16_t>(open.protocol.size()));
  out += open.label;
  out += open.protocol;
  return out;
}

std::string write_ack() {
  return std::string(1, static_cast<char>(kDcepAck));
}

std::optional<ChannelOpen> read_open(std::string_view message) {
  // Two type bytes, priority 2, parameter 4 and two lengths of 2 each make 12.
  constexpr std::size_t kHead = 12;
  if (message.size() < kHead || static_cast<std::uint8_t>(message[0]) != kDcepOpen) {
    return std::nullopt;
  }
  auto type = static_cast<std::uint8_t>(message[1]);
  std::uint8_t base = type & ~kUnorderedBit;
  // The known values run from 0 to 2 without a gap, so one comparison guards the cast to the enum;
  // 0x03 and 0x83 are both refused.
  if (base > static_cast<std::uint8_t>(Reliability::Lifetime)) return std::nullopt;
  ChannelOpen open;
  open.ordered = (type & kUnorderedBit) == 0;
  open.reliability = static_cast<Reliability>(base);
  open.priority = static_cast<std::uint16_t>(get(message, 2, 2));
  open.reliability_parameter = get(message, 4, 4);
  std::size_t label_size = get(message, 8, 2);
  std::size_t protocol_size = get(message, 10, 2);
  // Bytes beyond the stated lengths are ignored; only a shortage is refused.
  if (message.size() < kHead + label_size + protocol_size) return std::nullopt;
  open.label = std::string(message.substr(kHead, label_size));
  open.protocol = std::string(message.substr(kHead + label_size, protocol_size));
  return open;
}

bool is_ack(std::string_view message) {
  return !message.empty() && static_cast<std::uint8_t>(message[0]) == kDcepAck;
}

}  // namespace rovedizi::preview::webrtc

#pragma once

// The device room's wire: one device frame per binary WebSocket message (an unsigned LEB128
// length, a compact JSON header, then an opaque payload running to the end of the message),
// the payload records of nudges and relay errors, and the room URL. Pure and thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/rpc_error.h"
#include "util/json_error.h"

namespace rovedizi::device_room {

// The frame kinds, compared byte for byte. The relay kind begins with a space.
inline constexpr std::string_view kRpcKind = "rpc";
inline constexpr std::string_view kEchoKind = "echo";
inline constexpr std::string_view kNudgeKind = "nudge";
inline constexpr std::string_view kNudgeAckKind = "nudgeAck";
inline constexpr std::string_view kRelayKind = " relay";

struct DeviceFrameHeader {
  std::string s;
  std::string k;
  std::optional<std::string> to;    // the client connection a host's frame is for
  std::optional<std::string> from;  // the client connection a relayed frame came from

  // A header with neither `to` nor `from`.
  static DeviceFrameHeader make(std::string s, std::string k) {
    return {std::move(s), std::move(k), std::nullopt, std::nullopt};
  }
  bool operator==(const DeviceFrameHeader&) const = default;
};

struct DeviceFrame {
  DeviceFrameHeader header;
  std::string payload;
};

// LEB128(header length), the header as compact JSON (`s`, `k`, then `to` and `from` when
// present) and the payload, allocated once at its final size.
std::expected<std::string, rpc::RpcClientError> encode_frame(const DeviceFrameHeader& header,
                                                             std::string_view payload);

// Why a message is not a device frame; the header reader's error kept whole.
struct DeviceFrameError {
  enum class Case {
    TruncatedLength,       // "truncated uleb128"
    LengthOverflow,        // "uleb128 overflow"
    HeaderLengthOverflow,  // "header length overflow"
    TruncatedHeader,       // "truncated header"
    BadHeader,             // "bad header JSON: <the reader's message>"
  };
  Case which = Case::TruncatedLength;
  util::JsonError header = {};  // BadHeader
};

// As the log shows it, in the words of a transport failure: "transport: device frame: " and the
// case's words.
std::string to_string(const DeviceFrameError& error);

// The inverse. Never reads past the message.
std::expected<DeviceFrame, DeviceFrameError> decode_frame(std::string_view message);

// A nudge from the edge: the chat (or "*") and, when the edge wants an acknowledgement, a token.
struct Nudge {
  std::string chat_id;
  std::optional<std::string> token;
};
std::expected<Nudge, util::JsonError> read_nudge(std::string_view payload);

// The `error` code of a relay frame's payload.
std::expected<std::string, util::JsonError> read_relay_error(std::string_view payload);

// The room of `device_id` as `role` ("host" or "client"): the base with its first "http" made
// "ws" and trailing "/" removed, then "/device/<id>/ws?role=<role>", "&connId=<id>" when given
// and "&token=<token>". The device id comes from the registry, which other devices write, so
// the path segment and every query value are percent-encoded (unreserved characters kept: the
// UUIDs and tokens in use go out unchanged). The URL carries the token: never log it.
std::string room_url(std::string_view base, std::string_view device_id, std::string_view role,
                     std::optional<std::string_view> conn_id, std::string_view token);

}  // namespace rovedizi::device_room

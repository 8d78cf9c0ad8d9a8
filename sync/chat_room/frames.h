#pragma once

// The chat room's frames: one kind byte, a 32-bit little-endian header length, a JSON object
// header and an opaque payload of document bytes. The same frames travel one per binary
// WebSocket message and, behind a length prefix each, in the HTTP rows reply. Pure; no Asio.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace rovedizi::sync::chat_room {

inline constexpr std::size_t kMaxHeaderLen = 4096;

enum FrameKind : std::uint8_t {
  kHello = 1,
  kState = 2,
  kSubscribe = 3,
  kRow = 4,
  kRowsDone = 5,
  kPush = 6,
  kAck = 7,
  kNotice = 8,
  kProbe = 9,
  kProbeOk = 10,
  kError = 11,
};

// A decoded server frame; owns its bytes.
struct ChatFrame {
  std::uint8_t kind = 0;
  boost::json::object header;
  std::string payload;
  // The header's own keys given more than once (the last value of each is in `header`): a typed
  // header read that reads one of them fails; other keys may repeat.
  std::vector<std::string> repeated_keys;
};

struct StateHeader {
  std::uint64_t head_seq = 0;
  std::uint64_t seq_floor = 0;
  std::uint64_t checkpoint_seq = 0;
  std::uint64_t checkpoint_size = 0;
  std::uint64_t row_count = 0;
  std::uint64_t row_bytes = 0;
  bool operator==(const StateHeader&) const = default;
};
struct RowHeader {
  std::uint64_t seq = 0;
  std::string device;
  std::string batch_id;
  bool operator==(const RowHeader&) const = default;
};
struct RowsDoneHeader {
  std::uint64_t head_seq = 0;
};
struct AckHeader {
  std::string batch_id;
  std::uint64_t seq = 0;
  bool dup = false;
};
struct ProbeOkHeader {
  std::uint64_t head_seq = 0;
};
// The error frame's code, message and batch id ("?" for a code, an empty text for the others,
// when absent or not a string), and the code read as a case (`refusal`): a batch the server
// refuses for good ("too_large", "bad_push", "empty"), the quota reached ("quota"), or any other
// code.
struct ErrorFields {
  enum class Refusal { Other, TooLarge, BadPush, Empty, Quota };
  Refusal refusal = Refusal::Other;
  std::string code;
  std::string message;
  std::string batch_id;
};

namespace chat_frames {
std::string encode_hello(std::uint64_t cursor, std::string_view device);
std::string encode_subscribe(std::uint64_t after, bool exclude_own);
std::string encode_push(std::string_view batch_id, std::string_view update);
std::string encode_probe();
}  // namespace chat_frames

// One server frame, or nothing when the bytes are shorter than 5, the header length is above
// 4096 or runs past the end, or the header is not exactly one JSON object.
std::optional<ChatFrame> parse_pulled_frame(std::string_view bytes);

// The records of an HTTP rows reply (a 4-byte little-endian length before each frame): the
// frames that parse, in order; a record running past the end stops the split.
std::vector<ChatFrame> split_pulled_frames(std::string_view body);

// Why a typed header read failed: the header held a key of the record twice, or its first
// faulty field is missing or of the wrong type (numbers must be non-negative integers).
struct HeaderError {
  enum class Kind { RepeatedKey, Missing, NotUnsigned, NotString, NotBoolean };
  Kind kind = Kind::Missing;
  std::string key;  // the faulty field; empty for RepeatedKey
  bool operator==(const HeaderError&) const = default;
};

// "repeated key in header", or the quoted key followed by "is missing", "is not an unsigned
// integer", "is not a string" or "is not a boolean".
std::string to_string(const HeaderError& error);

std::expected<StateHeader, HeaderError> read_state_header(const ChatFrame& frame);
std::expected<RowHeader, HeaderError> read_row_header(const ChatFrame& frame);
std::expected<RowsDoneHeader, HeaderError> read_rows_done(const ChatFrame& frame);
std::expected<AckHeader, HeaderError> read_ack_header(const ChatFrame& frame);
std::expected<ProbeOkHeader, HeaderError> read_probe_ok(const ChatFrame& frame);
ErrorFields read_error_fields(const ChatFrame& frame);

}  // namespace rovedizi::sync::chat_room

/*
 * Checks the frame codec, the nudge and relay payload readers and the room URL against literal
 * bytes and strings, so a change to the wire or to the error text shows up here. Most decoding
 * cases build their message with framed or by hand, without encode_frame, which tests the decoder
 * apart from the encoder; decode_error reduces a result to one comparable string. The tests share
 * no state and can run in any order.
 */
#include "sync/device_room/frames.h"

#include <gtest/gtest.h>

namespace rovedizi::device_room {
namespace {

using namespace std::string_literals;

// Writes the header's size as a single byte, which is a complete length up to 127. From 128 the
// high bit would announce a second byte, so longer headers need encode_frame or a prefix written
// by hand.
std::string framed(const std::string& header, const std::string& payload = "") {
  return std::string(1, static_cast<char>(header.size())) + header + payload;
}

// "ok" stands for a message that decoded, so a case that wrongly succeeds shows up as a plain
// mismatch.
std::string decode_error(const std::string& message) {
  auto frame = decode_frame(message);
  return frame ? "ok" : to_string(frame.error());
}

TEST(DeviceFrames, DecodingFailuresNameTheirCause) {
  struct Case {
    std::string message;
    std::string error;
  };
  // Five continuation bytes alone are truncated, and the same five with a sixth byte overflow,
  // which pins the order of those two checks. 0x10 declares 16 bytes where 2 follow.
  const std::vector<Case> cases{
      {"", "transport: device frame: truncated uleb128"},
      {"\x80\x80\x80\x80\x80"s, "transport: device frame: truncated uleb128"},
      {"\x80\x80\x80\x80\x80\x01"s, "transport: device frame: uleb128 overflow"},
      {"\x10{}"s, "transport: device frame: truncated header"},
      {framed(R"({"s":"rpc"})"), "transport: device frame: bad header JSON: missing field `k`"},
      {framed(R"({"k":"rpc"})"), "transport: device frame: bad header JSON: missing field `s`"},
      {framed(R"(["rpc"])"),
       "transport: device frame: bad header JSON: invalid length 1, expected struct "
       "DeviceFrameHeader with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.message), c.error) << c.message;
  // An empty header, a repeated key and a second value inside the header all fail as JSON.
  for (const std::string& header :
       {""s, R"({"s":"a","s":"b","k":"rpc"})"s, R"({"s":"rpc","k":"rpc"} {})"s}) {
    // Just the prefix is compared, because the rest is the JSON reader's own wording.
    EXPECT_TRUE(
        decode_error(framed(header)).starts_with("transport: device frame: bad header JSON: "))
        << header << ": " << decode_error(framed(header));
  }
}

TEST(DeviceFrames, DecodingFailuresAreTheirCases) {
  using Case = DeviceFrameError::Case;
  const struct {
    std::string message;
    Case which;
  } rows[] = {
      {"", Case::TruncatedLength},
      {"\x80\x80\x80\x80\x80\x01"s, Case::LengthOverflow},
      {"\x10{}"s, Case::TruncatedHeader},
      {framed(R"({"s":"rpc"})"), Case::BadHeader},
  };
  for (const auto& row : rows) {
    auto frame = decode_frame(row.message);
    // An ASSERT, because calling error() on a frame that decoded is undefined behaviour.
    ASSERT_FALSE(frame) << row.message;
    EXPECT_EQ(frame.error().which, row.which) << row.message;
  }
  // The header reader's own error stays whole.
  auto frame = decode_frame(framed(R"({"s":"rpc"})"));
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().header, util::missing_field("k"));
}

TEST(DeviceFrames, HeadersRoundTripAndPayloadsAreCopiedWhole) {
  const auto header = DeviceFrameHeader::make("rpc", "rpc");
  auto encoded = encode_frame(header, "");
  ASSERT_TRUE(encoded);
  // 0x15 is 21, the length of the JSON text after it. The literal also fixes the key order, s
  // before k, and the absence of `to` and `from` when they are unset.
  EXPECT_EQ(*encoded, "\x15{\"s\":\"rpc\",\"k\":\"rpc\"}"s);
  auto decoded = decode_frame(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header, header);
  EXPECT_EQ(decoded->payload, "");

  DeviceFrameHeader full{"echo", "echo", "c-1", "c-2"};
  // The s suffix keeps the leading NUL, at which a plain C string would end. 0xff is not valid
  // UTF-8, so this payload survives just if it is carried as bytes.
  const std::string payload = "\x00\xff binary"s;
  encoded = encode_frame(full, payload);
  ASSERT_TRUE(encoded);
  decoded = decode_frame(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header, full);
  EXPECT_EQ(decoded->payload, payload);

  // Null `to`, other keys, surrounding whitespace and the array form are all read.
  decoded = decode_frame(framed(R"( {"s":"x","k":"rpc","to":null,"extra":[1]} )", "p"));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->header.to);
  EXPECT_EQ(decoded->payload, "p");
  // The null holds the place of `to`, so "c-9" lands in `from`.
  decoded = decode_frame(framed(R"(["x"," relay",null,"c-9"])"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header.k, kRelayKind);
  EXPECT_EQ(decoded->header.from, "c-9");

  // Non-minimal two-byte prefixes: 85 00 declares 5 bytes, 89 00 nine.
  EXPECT_EQ(decode_error("\x85\x00"
                         "12345"
                         "payload"s),
            "transport: device frame: bad header JSON: invalid type: integer `12345`, expected "
            "struct DeviceFrameHeader");
  // Nine is the exact length of the array text, so nothing is left for the payload. The s suffix
  // is needed here to keep the zero byte of the prefix.
  decoded = decode_frame("\x89\x00"s + R"(["a","b"])");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header.k, "b");
  EXPECT_EQ(decoded->payload, "");

  // A header longer than 127 bytes gets a two-byte prefix.
  DeviceFrameHeader longer = DeviceFrameHeader::make(std::string(200, 'x'), "rpc");
  // The JSON around the 200 letters adds 18 bytes, so the length is 218 and goes out as 0xda 0x01.
  encoded = encode_frame(longer, "tail");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(static_cast<unsigned char>((*encoded)[0]) & 0x80, 0x80);
  decoded = decode_frame(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header, longer);
  EXPECT_EQ(decoded->payload, "tail");
}

TEST(DeviceFrames, NudgeAndRelayPayloads) {
  auto nudge = read_nudge(R"({"chatId":"*","token":"t-1","more":1})");
  ASSERT_TRUE(nudge);
  EXPECT_EQ(nudge->chat_id, "*");
  EXPECT_EQ(nudge->token, "t-1");
  nudge = read_nudge(R"({"chatId":"c","token":null})");
  ASSERT_TRUE(nudge);
  EXPECT_FALSE(nudge->token);
  EXPECT_EQ(read_nudge(R"({"token":"t"})").error().message, "missing field `chatId`");
  // A repeated key fails the read instead of resolving to the first or the last value.
  EXPECT_FALSE(read_nudge(R"({"chatId":"a","chatId":"b"})"));
  EXPECT_EQ(read_relay_error(R"({"error":"host_gone"})").value(), "host_gone");
  EXPECT_FALSE(read_relay_error("not json"));
  // Well-formed JSON is not enough: the `error` member is required.
  EXPECT_FALSE(read_relay_error(R"({"code":"x"})"));
}

TEST(DeviceFrames, RoomUrls) {
  EXPECT_EQ(room_url("https://edge.test//", "D", "host", std::nullopt, "T"),
            "wss://edge.test/device/D/ws?role=host&token=T");
  EXPECT_EQ(room_url("http://127.0.0.1:9", "D", "client", "C", "T"),
            "ws://127.0.0.1:9/device/D/ws?role=client&connId=C&token=T");
  // Ids written by other devices cannot retarget the request; the ids in use go out unchanged.
  EXPECT_EQ(room_url("https://e", "../x?y=1&z", "client", "a/b", "t&u=v"),
            "wss://e/device/..%2Fx%3Fy%3D1%26z/ws?role=client&connId=a%2Fb&token=t%26u%3Dv");
  // A bare ".." has its dots encoded, though the dots of "../x" above stay as they are, since
  // there the encoded slash already keeps the segment from being a dot segment.
  EXPECT_EQ(room_url("https://e", "..", "host", std::nullopt, "t"),
            "wss://e/device/%2E%2E/ws?role=host&token=t");
  const std::string uuid = "0b4a52c3-7d1e-4f7a-9c2b-1d2e3f4a5b6c";
  EXPECT_EQ(room_url("https://e", uuid, "client", uuid, "h.eyJ0_-.s1"),
            "wss://e/device/" + uuid + "/ws?role=client&connId=" + uuid + "&token=h.eyJ0_-.s1");
}

}  // namespace
}  // namespace rovedizi::device_room

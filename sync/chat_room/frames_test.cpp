/*
 * Checks the encoders byte for byte and the decoder against frames built by hand. raw_frame lays
 * out the bytes independently of the encoders, so a mistake in their layout cannot hide behind the
 * same mistake here. The reader tests send each header through parse_pulled_frame first, because
 * that step records the repeated keys the readers rely on. Most tests are tables of cases, with
 * the name or header printed on failure.
 */
#include "sync/chat_room/frames.h"

#include <gtest/gtest.h>

#include <string>

namespace rovedizi::sync::chat_room {
namespace {

// `declared` replaces the true header length, which lets a case claim more header than it holds.
std::string raw_frame(std::uint8_t kind, std::string_view header, std::string_view payload = {},
                      std::optional<std::uint32_t> declared = std::nullopt) {
  const std::uint32_t h = declared.value_or(static_cast<std::uint32_t>(header.size()));
  std::string f(1, static_cast<char>(kind));
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((h >> (8 * i)) & 0xff));
  f += header;
  f += payload;
  return f;
}

TEST(ChatFrames, EncodersWriteKindLengthCompactHeaderAndPayload) {
  const std::string sub = chat_frames::encode_subscribe(42, false);
  EXPECT_EQ(sub, raw_frame(3, R"({"after":42,"excludeOwn":false})"));
  // 0x1f is 31, the length of {"after":42,"excludeOwn":false}. The explicit size of 5 is needed
  // because the literal holds zero bytes, at which a plain conversion would stop.
  EXPECT_EQ(sub.substr(0, 5), std::string("\x03\x1f\x00\x00\x00", 5));
  EXPECT_EQ(chat_frames::encode_probe(), std::string("\x09\x02\x00\x00\x00{}", 7));
  // The quote inside the device must come out escaped, or it would end the JSON string early.
  EXPECT_EQ(chat_frames::encode_hello(7, "d\"1"), raw_frame(1, R"({"cursor":7,"device":"d\"1"})"));
  EXPECT_EQ(chat_frames::encode_push("b1", ""), raw_frame(6, R"({"batchId":"b1"})"));
  // The update starts with a zero byte, which must reach the payload unchanged.
  EXPECT_EQ(chat_frames::encode_push("b1", std::string("\0u", 2)),
            raw_frame(6, R"({"batchId":"b1"})", std::string("\0u", 2)));
}

TEST(ChatFrames, DecoderEdgeCases) {
  // One brace, 4094 spaces and one brace make 4096 bytes, exactly the limit. JSON ignores the
  // spaces, so one more byte fails on length alone.
  const std::string max_header = "{" + std::string(4094, ' ') + "}";
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // The sizes sit on either side of each limit: 4096 against 4097 for the header, and four bytes
  // against the five a frame needs. The array, string and number are valid JSON, so they are
  // refused for not being objects.
  const Case cases[] = {
      {"header of 4096 bytes, nothing after", raw_frame(2, max_header), true},
      {"header length 4097", raw_frame(2, max_header + " "), false},
      {"four bytes only", std::string("\x02\x00\x00\x00", 4), false},
      {"header runs past the end", raw_frame(2, "{}", {}, 3), false},
      {"array header", raw_frame(2, "[]"), false},
      {"string header", raw_frame(2, "\"x\""), false},
      {"number header", raw_frame(2, "5"), false},
      {"empty object", raw_frame(2, "{}"), true},
      {"second value in the header", raw_frame(2, "{} {}"), false},
      {"trailing spaces in the header", raw_frame(2, "{}   "), true},
      {"not json", raw_frame(2, "{x"), false},
  };
  for (const auto& c : cases) {
    auto frame = parse_pulled_frame(c.bytes);
    EXPECT_EQ(frame.has_value(), c.ok) << c.name;
  }
  auto with_payload = parse_pulled_frame(raw_frame(4, "{}", "abc"));
  ASSERT_TRUE(with_payload);
  EXPECT_EQ(with_payload->kind, 4);
  EXPECT_EQ(with_payload->payload, "abc");
  // With the largest header and nothing after it, the payload starts exactly at the end of the
  // bytes and must be empty.
  EXPECT_TRUE(parse_pulled_frame(raw_frame(2, max_header))->payload.empty());
}

TEST(ChatFrames, HeaderReaders) {
  // Dereferences at once, so each header given here must parse. Kind 2 serves for all of them
  // because the typed readers do not look at the kind.
  auto frame = [](std::string_view header) { return *parse_pulled_frame(raw_frame(2, header)); };
  auto state = read_state_header(
      frame(R"({"headSeq":5,"seqFloor":1,"checkpointSeq":2,"checkpointSize":3})"));
  ASSERT_TRUE(state);
  // The last two zeros are the row totals, which this header leaves out.
  EXPECT_EQ(*state, (StateHeader{5, 1, 2, 3, 0, 0}));
  // "seqFloor" is missing here. The next three keep every field but give "headSeq" as a negative,
  // a fraction and a string, none of which may be coerced to a number.
  EXPECT_FALSE(read_state_header(frame(R"({"headSeq":5,"checkpointSeq":2,"checkpointSize":3})")));
  EXPECT_FALSE(read_state_header(
      frame(R"({"headSeq":-1,"seqFloor":1,"checkpointSeq":2,"checkpointSize":3})")));
  EXPECT_FALSE(read_state_header(
      frame(R"({"headSeq":1.5,"seqFloor":1,"checkpointSeq":2,"checkpointSize":3})")));
  EXPECT_FALSE(read_state_header(
      frame(R"({"headSeq":"1","seqFloor":1,"checkpointSeq":2,"checkpointSize":3})")));
  // The largest 64-bit value must come through exactly; passing it through a signed integer or a
  // double would change it.
  EXPECT_EQ(
      read_state_header(frame(R"({"headSeq":18446744073709551615,"seqFloor":0,)"
                              R"("checkpointSeq":0,"checkpointSize":0,"rowCount":4,"rowBytes":9})"))
          ->head_seq,
      18446744073709551615ull);

  auto row = read_row_header(frame(R"({"seq":3,"device":"d","batchId":"b","extra":[1]})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (RowHeader{3, "d", "b"}));
  // Both values of "seq" are valid, so the repeat alone causes the failure.
  EXPECT_FALSE(read_row_header(frame(R"({"seq":3,"seq":4,"device":"d","batchId":"b"})")));
  EXPECT_FALSE(read_row_header(frame(R"({"seq":3,"device":"d"})")));

  auto ack = read_ack_header(frame(R"({"batchId":"b","seq":9})"));
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->dup);
  EXPECT_TRUE(read_ack_header(frame(R"({"batchId":"b","seq":9,"dup":true})"))->dup);
  // A number is not taken for a boolean, even in an optional field.
  EXPECT_FALSE(read_ack_header(frame(R"({"batchId":"b","seq":9,"dup":1})")));
  EXPECT_EQ(read_rows_done(frame(R"({"headSeq":8})"))->head_seq, 8u);
  EXPECT_FALSE(read_probe_ok(frame(R"({})")));

  // A numeric code counts as no code: it reads as "?", which matches no known word, while the
  // message beside it is still read.
  const ErrorFields e = read_error_fields(frame(R"({"code":5,"message":"m"})"));
  EXPECT_EQ(e.code, "?");
  EXPECT_EQ(e.message, "m");
  EXPECT_EQ(e.batch_id, "");
  EXPECT_EQ(e.refusal, ErrorFields::Refusal::Other);

  using Refusal = ErrorFields::Refusal;
  const std::pair<std::string, Refusal> codes[] = {
      {"too_large", Refusal::TooLarge}, {"bad_push", Refusal::BadPush}, {"empty", Refusal::Empty},
      {"quota", Refusal::Quota},        {"Quota", Refusal::Other},      {"busy", Refusal::Other},
  };
  for (const auto& [code, refusal] : codes) {
    const ErrorFields read =
        read_error_fields(frame(R"({"code":")" + code + R"(","batchId":"b"})"));
    EXPECT_EQ(read.refusal, refusal) << code;
    // An unrecognised code is classed as Other but its text is kept.
    EXPECT_EQ(read.code, code);
    EXPECT_EQ(read.batch_id, "b");
  }
}

// The typed reader of each kind's header, as the room reads them.
std::optional<HeaderError> read_fault(const ChatFrame& frame) {
  // Generic because each reader returns a different expected type; only the error type is common.
  auto fault = [](const auto& read) -> std::optional<HeaderError> {
    if (read) return std::nullopt;
    return read.error();
  };
  switch (frame.kind) {
    case kState:
      return fault(read_state_header(frame));
    case kRow:
      return fault(read_row_header(frame));
    case kRowsDone:
      return fault(read_rows_done(frame));
    case kAck:
      return fault(read_ack_header(frame));
    default:
      return fault(read_probe_ok(frame));
  }
}

// Only a key that the kind's reader reads may not repeat; its other keys and the keys inside
// their values may.
TEST(ChatFrames, ARepeatedKeyFailsOnlyTheReaderThatReadsIt) {
  // Left without its braces so that cases can add fields inside the same object.
  const std::string state = R"("headSeq":5,"seqFloor":1,"checkpointSeq":2,"checkpointSize":3)";
  struct Case {
    std::uint8_t kind;
    std::string header;
    bool readable;
  };
  // The first five repeat keys that the reader does not ask for, or keys nested in a value. The
  // last four repeat one it does ask for, including the optional "dup" and "rowBytes", and
  // "headSeq" with two equal values, which still counts as a repeat.
  const Case cases[] = {
      {kRow, R"({"seq":3,"device":"d","batchId":"b","extra":1,"extra":2})", true},
      {kRow, R"({"seq":3,"device":"d","batchId":"b","x":{"seq":1,"seq":2}})", true},
      {kAck, R"({"batchId":"b","seq":9,"headSeq":1,"headSeq":2})", true},
      {kRowsDone, R"({"headSeq":8,"seq":1,"seq":2})", true},
      {kState, "{" + state + R"(,"t":[{"a":1,"a":2}]})", true},
      {kRow, R"({"seq":3,"device":"d","batchId":"b","batchId":"c"})", false},
      {kAck, R"({"batchId":"b","seq":9,"dup":true,"dup":false})", false},
      {kState, "{" + state + R"(,"rowBytes":1,"rowBytes":2})", false},
      {kProbeOk, R"({"headSeq":1,"headSeq":1})", false},
  };
  for (const Case& c : cases) {
    auto frame = parse_pulled_frame(raw_frame(c.kind, c.header));
    // A repeat must never cost the frame itself, even in the unreadable cases.
    ASSERT_TRUE(frame) << c.header;
    const std::optional<HeaderError> fault = read_fault(*frame);
    if (c.readable) {
      // The fault is dereferenced only if the expectation fails, since the message is not
      // evaluated otherwise.
      EXPECT_FALSE(fault) << c.header << ": " << to_string(*fault);
    } else {
      ASSERT_TRUE(fault) << c.header;
      EXPECT_EQ(*fault, (HeaderError{HeaderError::Kind::RepeatedKey, ""})) << c.header;
    }
  }
  // The two "z" keys stand apart with a needed field between them, so a repeat need not be
  // adjacent to be tolerated.
  auto row = read_row_header(
      *parse_pulled_frame(raw_frame(kRow, R"({"seq":3,"device":"d","z":0,"batchId":"b","z":1})")));
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (RowHeader{3, "d", "b"}));
  // The error frame is read field by field: of a repeated field the last value counts.
  const ErrorFields e = read_error_fields(
      *parse_pulled_frame(raw_frame(kError, R"({"code":"busy","code":"quota"})")));
  // Taking the first value, "busy", would have given Other.
  EXPECT_EQ(e.refusal, ErrorFields::Refusal::Quota);
}

TEST(ChatFrames, HeaderFaultsNameTheFirstFaultyField) {
  auto frame = [](std::string_view header) { return *parse_pulled_frame(raw_frame(2, header)); };
  using Kind = HeaderError::Kind;
  struct Case {
    std::string header;
    HeaderError error;
    const char* text;
  };
  // The ack reader asks for "batchId", then "seq", then "dup". With "seq" at -1 and "dup" at 1,
  // both are wrong and "seq" is named. With "batchId" at 2 and "seq" at "x", "batchId" is named.
  const Case cases[] = {
      {R"({"batchId":"b","batchId":"c","seq":1})",
       {Kind::RepeatedKey, ""},
       "repeated key in header"},
      {R"({"seq":1})", {Kind::Missing, "batchId"}, R"("batchId" is missing)"},
      {R"({"batchId":"b","seq":-1,"dup":1})",
       {Kind::NotUnsigned, "seq"},
       R"("seq" is not an unsigned integer)"},
      {R"({"batchId":2,"seq":"x"})", {Kind::NotString, "batchId"}, R"("batchId" is not a string)"},
      {R"({"batchId":"b","seq":9,"dup":"yes"})",
       {Kind::NotBoolean, "dup"},
       R"("dup" is not a boolean)"},
  };
  for (const auto& c : cases) {
    auto ack = read_ack_header(frame(c.header));
    // Must stop the test, as error() may not be called on a result that holds a value.
    ASSERT_FALSE(ack) << c.header;
    EXPECT_EQ(ack.error(), c.error) << c.header;
    EXPECT_EQ(to_string(ack.error()), c.text) << c.header;
  }
}

}  // namespace
}  // namespace rovedizi::sync::chat_room

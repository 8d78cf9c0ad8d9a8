/*
 * Tests the channel messages by exact bytes, by round trips through writer and reader, and by
 * damaged input that the reader must refuse.
 */
#include "preview/webrtc/dcep.h"

#include <gtest/gtest.h>

namespace rovedizi::preview::webrtc {
namespace {

// Fixes the byte layout itself, which a round trip alone could not: a writer and reader wrong in
// the same way would still agree.
TEST(Dcep, OpenForAReliableOrderedChannel) {
  ChannelOpen open;
  open.label = "rovedizi-preview-v1";
  std::string bytes = *write_open(open);
  // type, channel type, priority, reliability parameter, label length, protocol length.
  std::string head("\x03\x00\x00\x00\x00\x00\x00\x00\x00\x13\x00\x00", 12);
  // The label has 19 bytes, hence 0x13 in the head. The head is built with an explicit size
  // because its zero bytes would otherwise end the string at once.
  EXPECT_EQ(bytes, head + "rovedizi-preview-v1");
  auto read = read_open(bytes);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->ordered);
  EXPECT_EQ(read->reliability, Reliability::Reliable);
  EXPECT_EQ(read->label, "rovedizi-preview-v1");
  EXPECT_EQ(read->protocol, "");
}

// Covers the three reliabilities, each ordered and unordered; the unordered type byte is the
// ordered one plus 0x80.
TEST(Dcep, ChannelTypesRoundTrip) {
  struct Case {
    bool ordered;
    Reliability reliability;
    std::uint32_t parameter;
    unsigned char type;
  } cases[] = {
      {true, Reliability::Reliable, 0, 0x00},    {false, Reliability::Reliable, 0, 0x80},
      {true, Reliability::Retransmits, 3, 0x01}, {false, Reliability::Retransmits, 0, 0x81},
      {true, Reliability::Lifetime, 500, 0x02},  {false, Reliability::Lifetime, 9, 0x82},
  };
  for (const Case& c : cases) {
    ChannelOpen open;
    open.ordered = c.ordered;
    open.reliability = c.reliability;
    open.reliability_parameter = c.parameter;
    open.label = "x";
    open.protocol = "proto";
    std::string bytes = *write_open(open);
    // The cast matters where char is signed: 0x80 would compare as -128.
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), c.type);
    auto read = read_open(bytes);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->ordered, c.ordered);
    EXPECT_EQ(read->reliability, c.reliability);
    EXPECT_EQ(read->reliability_parameter, c.parameter);
    EXPECT_EQ(read->label, "x");
    EXPECT_EQ(read->protocol, "proto");
  }
}

TEST(Dcep, RefusesBrokenMessages) {
  ChannelOpen open;
  open.label = "label";
  std::string good = *write_open(open);
  // The whole message is 12 + 5 = 17 bytes, so 16 leave the label one byte short; the next check
  // falls one byte short of the head.
  EXPECT_FALSE(read_open(good.substr(0, good.size() - 1)));  // label cut short
  EXPECT_FALSE(read_open(good.substr(0, 11)));
  std::string unknown = good;
  // One past the last known reliability, with the order bit clear.
  unknown[1] = 0x03;
  EXPECT_FALSE(read_open(unknown));
  EXPECT_FALSE(read_open(write_ack()));
  EXPECT_TRUE(is_ack(write_ack()));
  EXPECT_FALSE(is_ack(good));
  // 70,000 is above the 65,535 that a 16-bit length can state.
  open.label.assign(70000, 'a');
  EXPECT_FALSE(write_open(open));
}

}  // namespace
}  // namespace rovedizi::preview::webrtc

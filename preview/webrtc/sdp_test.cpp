/*
 * Checks the SDP writer and reader against each other and against literal descriptions. A sample
 * section is written and read back, and the same written text is later damaged in one place at a
 * time to pin down which error each defect gives. Two literal offers cover input that other peers
 * send, with attributes and sections in other places and letter cases. The fingerprint helpers,
 * which turn digest bytes into text and back, are tested alone at the end.
 */
#include "preview/webrtc/sdp.h"

#include <gtest/gtest.h>

namespace rovedizi::preview::webrtc {
namespace {

// Fields not set here keep their struct defaults, and the tests rely on them: mid "0", actpass,
// port 5000 and 262144 bytes. The fingerprint holds 32 raw bytes, not text; 0x5a is written as
// "5A", the pair that the searches and replacements below look for.
DataSection sample() {
  DataSection section;
  section.ice_ufrag = "abcd";
  section.ice_pwd = "0123456789abcdefghijkl";
  section.fingerprint = std::string(32, '\x5a');
  section.candidates = {"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"};
  return section;
}

TEST(Sdp, WrittenOfferReadsBack) {
  DataSection section = sample();
  std::string sdp = write_sdp(section, "123");
  EXPECT_NE(sdp.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=setup:actpass\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=sctp-port:5000\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=max-message-size:262144\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=fingerprint:sha-256 5A:5A:"), std::string::npos);
  EXPECT_NE(sdp.find("a=candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host\r\n"),
            std::string::npos);

  auto read = read_sdp(sdp);
  // An assert rather than an expectation, because the lines below dereference `read`, which holds
  // no section after an error.
  ASSERT_TRUE(read.has_value()) << message(read.error());
  EXPECT_EQ(read->ice_ufrag, section.ice_ufrag);
  EXPECT_EQ(read->ice_pwd, section.ice_pwd);
  EXPECT_EQ(read->fingerprint, section.fingerprint);
  EXPECT_EQ(read->setup, DtlsSetup::ActPass);
  EXPECT_EQ(read->sctp_port, 5000);
  EXPECT_EQ(read->max_message_size, 262144u);
  EXPECT_EQ(read->candidates, section.candidates);
  EXPECT_EQ(read->mid, "0");

  // ActPass is also the struct's default, so the first round trip would pass even if the reader
  // ignored the attribute. Active differs from the default and proves that it is read.
  section.setup = DtlsSetup::Active;
  EXPECT_EQ(read_sdp(write_sdp(section, "1"))->setup, DtlsSetup::Active);
}

// An offer as libwebrtc writes it for a data-channel-only connection: BUNDLE, extmap-allow-mixed,
// msid-semantic, session-level nothing, TCP candidates beside UDP ones, mid "0".
constexpr const char* kLibwebrtcOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1467250027 1 udp 2122260223 127.0.0.1 46243 typ host generation 0 "
    "network-id 1\r\n"
    "a=candidate:435653019 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0 "
    "network-id 1\r\n"
    "a=ice-ufrag:yG5c\r\n"
    "a=ice-pwd:eR7v6qYJBVYzI1cDFHpOy3c8\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "3C:4A:AA:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:"
    "CC\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

TEST(Sdp, ReadsWhatLibwebrtcWrites) {
  auto read = read_sdp(kLibwebrtcOffer);
  ASSERT_TRUE(read.has_value()) << message(read.error());
  EXPECT_EQ(read->ice_ufrag, "yG5c");
  EXPECT_EQ(read->ice_pwd, "eR7v6qYJBVYzI1cDFHpOy3c8");
  ASSERT_EQ(read->fingerprint.size(), 32u);
  // The text pair "3C" must arrive as the one byte 0x3c, so the field holds the decoded digest.
  EXPECT_EQ(static_cast<unsigned char>(read->fingerprint[0]), 0x3c);
  ASSERT_EQ(read->candidates.size(), 1u) << "the tcp candidate is skipped";
  // The transport is lower case here and upper case in the sample, and both must be kept. Only the
  // start is compared; the rest of the value is left open.
  EXPECT_TRUE(read->candidates[0].starts_with("candidate:1467250027 1 udp"));
  EXPECT_EQ(read->mid, "0");
}

TEST(Sdp, SessionLevelAttributesAndOtherSections) {
  // Credentials and fingerprint at session level, an audio section first (its candidates are
  // not ours), our section with mid "data", no max-message-size (64 KiB then).
  std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "a=ice-ufrag:sess\r\na=ice-pwd:sessionpassword1234567\r\n"
      "a=fingerprint:SHA-256 "
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:"
      "EE:FF\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=candidate:9 1 udp 1 10.0.0.1 9 typ host\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=mid:rejected\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=mid:data\r\na=setup:passive\r\na=sctp-port:5001\r\n"
      "a=candidate:2 1 UDP 5 127.0.0.1 5 typ host\n";
  // The reader has to pass the audio section and the application section with port 0 before it
  // reaches the one with mid "data". The input also spells the hash name in upper case and ends
  // its last line with a bare line feed.
  auto read = read_sdp(sdp);
  ASSERT_TRUE(read.has_value()) << message(read.error());
  EXPECT_EQ(read->ice_ufrag, "sess");
  EXPECT_EQ(read->mid, "data");
  EXPECT_EQ(read->setup, DtlsSetup::Passive);
  EXPECT_EQ(read->sctp_port, 5001);
  // The expected value is 65536, not the 262144 that a fresh DataSection starts with, so the
  // reader must set the fallback itself.
  EXPECT_EQ(read->max_message_size, kDefaultRemoteMaxMessageSize);
  // Exactly one candidate shows that the one of the audio section, "candidate:9", was not
  // collected.
  ASSERT_EQ(read->candidates.size(), 1u);
  EXPECT_TRUE(read->candidates[0].starts_with("candidate:2 "));
}

// Each edited case starts from text that reads without error, so the result can be put down to
// that one edit.
TEST(Sdp, RefusesWhatCannotConnect) {
  std::string good = write_sdp(sample(), "1");
  // Erases from the match through the end of its line, so the start of a line is enough to name
  // it. The text must occur: otherwise `at` is npos and erase throws std::out_of_range.
  auto without = [&](std::string_view line) {
    std::string text = good;
    auto at = text.find(line);
    text.erase(at, text.find('\n', at) + 1 - at);
    return text;
  };
  // Changes the first occurrence only. Turning "5A:5A:" into "5A:" leaves 31 digest bytes, while
  // "ZZ:5A:" keeps 32 pairs of which one is not hexadecimal; both must count as malformed.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string sdp;
    Error error;
  } cases[] = {
      {"", Error::InvalidSdp},
      {"garbage", Error::InvalidSdp},
      {without("m=application"), Error::NoDataSection},
      {replaced("webrtc-datachannel", "5000"), Error::NoDataSection},
      {without("a=ice-pwd"), Error::MissingIceCredentials},
      {without("a=ice-ufrag"), Error::MissingIceCredentials},
      {without("a=fingerprint"), Error::MissingFingerprint},
      {replaced("sha-256", "sha-1"), Error::UnsupportedFingerprint},
      {replaced("5A:5A:", "5A:"), Error::InvalidSdp},
      {replaced("5A:5A:", "ZZ:5A:"), Error::InvalidSdp},
      {replaced("a=setup:actpass", "a=setup:holdconn"), Error::InvalidSdp},
      {replaced("a=sctp-port:5000", "a=sctp-port:x"), Error::InvalidSdp},
  };
  for (const Case& c : cases) {
    auto read = read_sdp(c.sdp);
    ASSERT_FALSE(read.has_value()) << c.sdp;
    EXPECT_EQ(read.error(), c.error) << c.sdp;
  }
}

// Writing gives upper case and reading takes either case. The refused texts end in a colon, have a
// one-digit pair or lack the separator, and each gives an empty string instead of a partial
// digest.
TEST(Sdp, FingerprintText) {
  EXPECT_EQ(fingerprint_text(std::string("\x01\xab", 2)), "01:AB");
  EXPECT_EQ(fingerprint_bytes("01:ab"), std::string("\x01\xab", 2));
  EXPECT_EQ(fingerprint_bytes("01:"), "");
  EXPECT_EQ(fingerprint_bytes("1:ab"), "");
  EXPECT_EQ(fingerprint_bytes("01ab"), "");
}

}  // namespace
}  // namespace rovedizi::preview::webrtc

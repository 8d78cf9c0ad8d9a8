#include "remote/link/noise.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "remote/link/frame.h"
#include "remote/link/offer.h"
#include "util/hex.h"

namespace rovedizi::remote_link {
namespace {
namespace json = boost::json;
using noise::HandshakeState;

std::string unhex(const json::value& v) {
  return *util::from_hex(std::string(v.as_string()));
}
Key32 key(const json::value& v) {
  return *key_from(unhex(v));
}

std::optional<json::object> vector_named(std::string_view name) {
  const auto path =
      std::filesystem::path(ROVEDIZI_SOURCE_DIR) / "tests" / "vectors" / "noise" / "cacophony.txt";
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const json::value all = json::parse(text.str());
  for (const auto& v : all.at("vectors").as_array()) {
    if (v.at("protocol_name").as_string() == name) return v.as_object();
  }
  return std::nullopt;
}

// Both halves replay the published vector byte for byte: the handshake messages, the hash and
// the transport messages after the split, alternating from the initiator.
void replay(std::string_view name, HandshakeState::Pattern pattern) {
  auto v = vector_named(name);
  ASSERT_TRUE(v) << name << " is not among the vectors of tests/vectors/noise/cacophony.txt";
  std::optional<Key32> psk;
  if (v->contains("init_psks")) psk = key(v->at("init_psks").as_array()[0]);
  std::optional<Key32> init_remote;
  if (v->contains("init_remote_static")) init_remote = key(v->at("init_remote_static"));
  HandshakeState init(pattern, true, key(v->at("init_static")), init_remote, psk,
                      {unhex(v->at("init_prologue")), key(v->at("init_ephemeral"))});
  HandshakeState resp(pattern, false, key(v->at("resp_static")), std::nullopt, psk,
                      {unhex(v->at("resp_prologue")), key(v->at("resp_ephemeral"))});
  const auto& messages = v->at("messages").as_array();
  const std::size_t handshake = pattern == HandshakeState::Pattern::IK ? 2 : 3;
  for (std::size_t i = 0; i < handshake; ++i) {
    auto& writer = i % 2 == 0 ? init : resp;
    auto& reader = i % 2 == 0 ? resp : init;
    auto out = writer.write_message(unhex(messages[i].at("payload")));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(util::to_hex(*out), messages[i].at("ciphertext").as_string()) << "message " << i;
    auto payload = reader.read_message(*out);
    ASSERT_TRUE(payload) << payload.error().display();
    EXPECT_EQ(*payload, unhex(messages[i].at("payload")));
  }
  ASSERT_TRUE(init.finished() && resp.finished());
  EXPECT_EQ(util::to_hex(init.handshake_hash()), v->at("handshake_hash").as_string());
  EXPECT_EQ(util::to_hex(resp.handshake_hash()), v->at("handshake_hash").as_string());
  auto ti = noise::into_transport(init);
  auto tr = noise::into_transport(resp);
  ASSERT_TRUE(ti && tr);
  for (std::size_t i = handshake; i < messages.size(); ++i) {
    auto& sender = i % 2 == 0 ? ti->send : tr->send;
    auto& receiver = i % 2 == 0 ? tr->receive : ti->receive;
    std::string wire;
    ASSERT_TRUE(sender.encrypt({}, unhex(messages[i].at("payload")), wire));
    EXPECT_EQ(util::to_hex(wire), messages[i].at("ciphertext").as_string()) << "message " << i;
    std::string plain;
    ASSERT_TRUE(receiver.decrypt({}, wire, plain));
    EXPECT_EQ(plain, unhex(messages[i].at("payload")));
  }
}

TEST(NoiseVectors, ResumeHandshakeMatchesThePublishedVector) {
  replay("Noise_IK_25519_ChaChaPoly_BLAKE2s", HandshakeState::Pattern::IK);
}

TEST(NoiseVectors, PairingHandshakeMatchesThePublishedVector) {
  replay("Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s", HandshakeState::Pattern::XXpsk3);
}

struct Pair {
  noise::LinkTransport device;
  noise::LinkTransport host;
};

Pair paired_transports() {
  const Key32 host_key{1};
  const Key32 device_key{2};
  auto init = noise::resume_initiator(device_key, x25519_public(host_key));
  auto resp = noise::resume_responder(host_key);
  auto m1 = noise::write_handshake(init);
  EXPECT_TRUE(noise::read_handshake(resp, *m1));
  auto m2 = noise::write_handshake(resp);
  EXPECT_TRUE(noise::read_handshake(init, *m2));
  return {*noise::into_transport(init), *noise::into_transport(resp)};
}

TEST(NoiseHandshake, BothEndsLearnTheOtherStaticKey) {
  const Key32 host_key{7};
  const Key32 device_key{9};
  const Key32 psk = pairing::psk_for_code(1);
  auto init = noise::pairing_initiator(device_key, psk, std::nullopt);
  auto resp = noise::pairing_responder(host_key, psk);
  auto m1 = noise::write_handshake(init);
  ASSERT_TRUE(noise::read_handshake(resp, *m1));
  auto m2 = noise::write_handshake(resp);
  ASSERT_TRUE(noise::read_handshake(init, *m2));
  auto m3 = noise::write_handshake(init);
  ASSERT_TRUE(noise::read_handshake(resp, *m3));
  EXPECT_EQ(noise::into_transport(init)->remote_static, x25519_public(host_key));
  EXPECT_EQ(noise::into_transport(resp)->remote_static, x25519_public(device_key));
}

TEST(NoiseHandshake, AWrongPskFailsOnTheThirdMessageAndAWrongHostKeyOnTheSecond) {
  const Key32 host_key{7};
  const Key32 device_key{9};
  {
    auto init = noise::pairing_initiator(device_key, pairing::psk_for_code(1), std::nullopt);
    auto resp = noise::pairing_responder(host_key, pairing::psk_for_code(2));
    auto m1 = noise::write_handshake(init);
    ASSERT_TRUE(noise::read_handshake(resp, *m1));
    auto m2 = noise::write_handshake(resp);
    // The device cannot tell a wrong code before it sends its key; the host finds out.
    auto read2 = noise::read_handshake(init, *m2);
    if (read2) {
      auto m3 = noise::write_handshake(init);
      auto read3 = noise::read_handshake(resp, *m3);
      ASSERT_FALSE(read3);
      EXPECT_EQ(read3.error().display(), "noise: decrypt error");
    }
  }
  {
    const Key32 psk = pairing::psk_for_link(Key32{3});
    auto init = noise::pairing_initiator(device_key, psk, x25519_public(Key32{8}));
    auto resp = noise::pairing_responder(host_key, psk);
    auto m1 = noise::write_handshake(init);
    ASSERT_TRUE(noise::read_handshake(resp, *m1));
    auto m2 = noise::write_handshake(resp);
    auto read = noise::read_handshake(init, *m2);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "host key does not match the pairing offer");
  }
}

TEST(NoiseHandshake, AnOversizedMessageIsRefusedBeforeReading) {
  auto resp = noise::resume_responder(Key32{1});
  auto read = noise::read_handshake(resp, std::string(65536, 'x'));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "message exceeds 65535 bytes");
}

TEST(Fragments, MessagesCutIntoFragmentsOfTheRightSizes) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> wire;
  };
  const Case cases[] = {
      {0, {17}},
      {65518, {65535}},
      {65519, {65535, 18}},
      {131036, {65535, 65535}},
      {140000, {65535, 65535, 8981}},
  };
  for (const auto& c : cases) {
    auto [device, host] = paired_transports();
    const std::string message(c.length, 'm');
    auto sealed = frame::seal_message(device, message);
    ASSERT_TRUE(sealed);
    std::vector<std::size_t> sizes;
    std::optional<std::string> whole;
    for (std::size_t i = 0; i < sealed->size(); ++i) {
      sizes.push_back((*sealed)[i].size());
      auto opened = frame::open_fragment(host, (*sealed)[i]);
      ASSERT_TRUE(opened) << opened.error().display();
      EXPECT_EQ(opened->has_value(), i + 1 == sealed->size());
      if (*opened) whole = **opened;
    }
    EXPECT_EQ(sizes, c.wire) << c.length;
    EXPECT_EQ(whole, message);
  }
}

TEST(Fragments, BadFragmentsFailWithTheirCase) {
  auto [device, host] = paired_transports();
  EXPECT_EQ(frame::open_fragment(host, std::string(16, 'x')).error().display(),
            "invalid frame: message shorter than its tag");
  EXPECT_EQ(frame::open_fragment(host, std::string(65536, 'x')).error().display(),
            "message exceeds 65535 bytes");
  // A header byte of 2 decrypts but is refused.
  std::string wire;
  ASSERT_TRUE(device.send.encrypt({},
                                  std::string("\x02"
                                              "data"),
                                  wire));
  EXPECT_EQ(frame::open_fragment(host, wire).error().display(),
            "invalid frame: unknown fragment header");
  // A replayed fragment no longer decrypts.
  auto [d2, h2] = paired_transports();
  auto sealed = frame::seal_message(d2, "hello");
  ASSERT_TRUE(frame::open_fragment(h2, sealed->front()));
  EXPECT_EQ(frame::open_fragment(h2, sealed->front()).error().display(), "noise: decrypt error");
}

TEST(Fragments, TheReassemblyLimitTakesExactlyItsSizeAndRefusesMore) {
  auto [device, host] = paired_transports();
  host.reassembly_limit = 100;
  auto fits = frame::seal_message(device, std::string(100, 'a'));
  EXPECT_TRUE(frame::open_fragment(host, fits->back()));
  auto [d2, h2] = paired_transports();
  h2.reassembly_limit = 65518;
  auto over = frame::seal_message(d2, std::string(65519, 'a'));
  ASSERT_TRUE(frame::open_fragment(h2, (*over)[0]));
  EXPECT_EQ(frame::open_fragment(h2, (*over)[1]).error().display(), "message exceeds 65518 bytes");
}

TEST(Fragments, BothEndsRekeyAfterTheSameFragment) {
  auto [device, host] = paired_transports();
  device.rekey_threshold = 40;
  host.rekey_threshold = 40;
  for (int i = 0; i < 5; ++i) {
    auto sealed = frame::seal_message(device, std::string(30, 'r'));
    auto opened = frame::open_fragment(host, sealed->front());
    ASSERT_TRUE(opened) << i << ": " << opened.error().display();
  }
}

TEST(Envelopes, ControlsAreReadOnlyInTheirExactForm) {
  const std::pair<std::string_view, std::optional<ControlKind>> cases[] = {
      {R"({"remote":"echo"})", ControlKind::echo},
      {R"( { "remote" : "revoked" } )", ControlKind::revoked},
      {R"(["echo"])", ControlKind::echo},
      {R"({"remote":"echo","x":1})", std::nullopt},
      {R"({"remote":"ping"})", std::nullopt},
      {R"({"remote":"echo","remote":"echo"})", std::nullopt},
      {R"({"remote":"echo"}                 )", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(link::read_control(text), kind) << text;
  EXPECT_EQ(link::encode_control(ControlKind::echo), R"({"remote":"echo"})");
}

TEST(Prelude, WrittenAndReadAsTheLinkSpeaksIt) {
  EXPECT_EQ(frame::write_prelude({1, LinkMode::resume, std::nullopt}),
            R"({"v":1,"mode":"resume"})");
  EXPECT_EQ(frame::write_prelude({1, LinkMode::pair, PairVia::code}),
            R"({"v":1,"mode":"pair","via":"code"})");
  EXPECT_TRUE(frame::read_prelude(R"([1,"pair","qr"])"));
  EXPECT_TRUE(frame::read_prelude(R"({"v":1,"mode":"resume","via":null})"));
  for (std::string_view bad : {R"({"v":1,"mode":"resume","x":1})", R"({"mode":"resume"})",
                               R"({"v":1,"mode":"resume","v":1})", R"({"v":1,"mode":"sleep"})",
                               R"({"v":-1,"mode":"resume"})"}) {
    EXPECT_FALSE(frame::read_prelude(bad)) << bad;
  }
}

// Each way a text fails to be a prelude is a case with its own words, and the link error
// keeps the reader's error whole.
TEST(Prelude, RefusalsAreCasesWithTheirTexts) {
  using Kind = frame::PreludeError::Kind;
  const struct {
    std::string_view text;
    Kind kind;
    std::string shown;
  } cases[] = {
      {R"([1])", Kind::BadLength, "invalid length"},
      {R"(7)", Kind::NotObject, "expected a prelude object"},
      {R"({"v":1,"mode":"resume","x":1})", Kind::UnknownField, "unknown field `x`"},
      {R"({"mode":"resume"})", Kind::Missing, "missing field `v`"},
      {R"({"v":1})", Kind::Missing, "missing field `mode`"},
      {R"({"v":-1,"mode":"resume"})", Kind::BadV, "invalid value for v, expected a u32"},
      {R"({"v":1,"mode":"sleep"})", Kind::ModeWord,
       "unknown variant `sleep`, expected `resume` or `pair`"},
      {R"([1,2])", Kind::ModeType, "invalid type for mode, expected a string"},
      {R"([1,"pair","mail"])", Kind::ViaWord, "unknown variant `mail`, expected `qr` or `code`"},
      {R"({"v":1,"mode":"pair","via":3})", Kind::ViaType,
       "invalid type for via, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = frame::read_prelude(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind, c.kind) << c.text;
    EXPECT_EQ(to_string(read.error()), c.shown) << c.text;
    const LinkError link = LinkError::prelude(util::KeptError(read.error()));
    EXPECT_EQ(link.display(), "invalid prelude: " + c.shown) << c.text;
    ASSERT_TRUE(link.cause);
    EXPECT_NE(link.cause->get_if<frame::PreludeError>(), nullptr);
  }
  auto broken = frame::read_prelude("{");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, Kind::Syntax);
  EXPECT_EQ(to_string(broken.error()), broken.error().syntax.message);
}

TEST(PairingOffer, CodesAndLinksAreWrittenExactly) {
  EXPECT_EQ(offer::write_code(0), "0000-0000-0000");
  EXPECT_EQ(offer::write_code((1ull << 60) - 1), "ZZZZ-ZZZZ-ZZZZ");
  EXPECT_EQ(offer::write_code(1ull << 55), "1000-0000-0000");
  EXPECT_EQ(offer::percent_encode("Studio Mac,[fe80::1]"), "Studio%20Mac%2C%5Bfe80::1%5D");
  offer::LinkFields f{"dev-1", "My Mac", Key32{}, Key32{}, {"127.0.0.1:5", "[fd00::5]:5"}, 42};
  EXPECT_EQ(offer::write_link(f),
            "rovedizi://pair?v=1&d=dev-1&n=My%20Mac&k=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
            "&s=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&a=127.0.0.1:5,%5Bfd00::5%5D:5&e=42");
  // The code's value is hashed as eight big-endian bytes after the separator.
  const std::string one("\0\0\0\0\0\0\0\x01", 8);
  EXPECT_EQ(pairing::psk_for_code(1),
            noise::hash_parts({kPairingLabel, "code", std::string_view("\0", 1), one}));
}

}  // namespace
}  // namespace rovedizi::remote_link

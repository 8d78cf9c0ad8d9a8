#include "engine/wire/rpc_types/voice_params.h"

#include <gtest/gtest.h>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types::voice_remote {
namespace {

using testing::read_message;
using testing::read_ok;
using testing::ReadCase;

constexpr std::string_view kLease =
    R"({"hostDeviceId":"h","voice":{"sessionId":"s","generation":3,"token":"t","extra":1}})";

TEST(VoiceParamsRead, Envelope) {
  const ReadCase cases[] = {
      {R"({"targetDeviceId":"d","payload":null})", "ok"},
      {R"({"targetDeviceId":"d"})", "missing field `payload`"},
      {R"({"targetDeviceId":"d","payload":{},"chatId":"c"})",
       "unknown field `chatId`, expected one of `targetDeviceId`, `payload`"},
      {R"(["d",{"x":1}])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message<Envelope>(c.params), c.message) << c.params;
  EXPECT_EQ(read_ok<Envelope>(R"(["d",[1]])").payload.as_array().size(), 1u);
}

TEST(VoiceParamsRead, AttemptKeys) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (std::string text : {canonical, std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                           std::string("0f8fad5bd9cb469fa16570867728950e"), "{" + canonical + "}",
                           "urn:uuid:" + canonical}) {
    auto read = read_params<Cancel>(testing::json(R"({"attemptKey":")" + text + "\"}"));
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->attemptKey.text, canonical);
  }
  const ReadCase cases[] = {
      {R"({"attemptKey":"0f8fad5b-d9cb-169f-a165-70867728950e"})",
       "attempt key must be random UUID v4"},
      {R"({"attemptKey":"not-a-uuid"})", "invalid attempt key"},
      {R"({"attemptKey":"0f8fad5b-d9cb-469f-a165-70867728950"})", "invalid attempt key"},
      {R"({"attemptKey":7})", "invalid type: integer `7`, expected a string"},
      {R"({"attemptKey":"0f8fad5b-d9cb-469f-a165-70867728950e","x":1})",
       "unknown field `x`, expected `attemptKey`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message<Cancel>(c.params), c.message) << c.params;
}

TEST(VoiceParamsRead, PayloadRecords) {
  const std::string key = R"("0f8fad5b-d9cb-469f-a165-70867728950e")";
  const std::string config = R"({"harness":"codex","sandbox":"workspace-write"})";
  auto prepare = read_ok<Prepare>("[" + key + "," + config + "]");
  EXPECT_FALSE(prepare.voice);
  EXPECT_EQ(prepare.config.config.harness, proto::HarnessKind::Codex);
  EXPECT_FALSE(
      read_ok<Prepare>(R"({"attemptKey":)" + key + R"(,"config":)" + config + R"(,"voice":null})")
          .voice);
  EXPECT_NE(read_message<Prepare>(R"({"attemptKey":)" + key + R"(,"config":5})"), "ok");

  auto negotiate = [&](std::string offer) {
    return read_message<Negotiate>(std::string(R"({"lease":)") + std::string(kLease) +
                                   R"(,"negotiationId":)" + key + R"(,"offer":")" + offer + "\"}");
  };
  EXPECT_EQ(negotiate(""), "invalid SDP length");
  EXPECT_EQ(negotiate(std::string(65536, 'a')), "ok");
  EXPECT_EQ(negotiate(std::string(65537, 'a')), "invalid SDP length");

  auto report = [&](std::string rest) {
    return read_message<Report>(std::string(R"({"lease":)") + std::string(kLease) + rest + "}");
  };
  EXPECT_EQ(report(R"(,"sequence":18446744073709551615,"muted":false,"state":"ready")"), "ok");
  EXPECT_EQ(report(R"(,"sequence":-1,"muted":false,"state":"ready")"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(report(R"(,"sequence":1.5,"muted":false,"state":"ready")"),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(report(R"(,"sequence":1,"muted":false,"state":{"ready":null})"), "ok");
  EXPECT_EQ(report(R"(,"sequence":1,"muted":false,"state":"open")"),
            "unknown variant `open`, expected one of `ready`, `failed`, `closed`");
  EXPECT_EQ(report(R"(,"sequence":1,"muted":false)"), "missing field `state`");
  EXPECT_EQ(
      read_message<Confirm>(
          R"({"lease":{"hostDeviceId":"h","voice":{"sessionId":"s","generation":1,"token":"t"},"x":0},"negotiationId":)" +
          key + R"(,"muted":true})"),
      "unknown field `x`, expected one of `hostDeviceId`, `voice`");
  auto lease = read_ok<voice_media::Lease>(std::string(kLease));
  EXPECT_EQ(lease.voice.generation, 3u);
}

TEST(VoiceParamsRead, Leases) {
  // The array form holds the fields in their order.
  const ReadCase cases[] = {
      {R"(["h",["s",3,"t"]])", "ok"},
      {R"(["h",{"sessionId":"s","generation":3,"token":"t"}])", "ok"},
      {R"(["h"])", "invalid length 1, expected struct Lease with 2 elements"},
      {R"(["h",["s",3,"t"],0])", "invalid length 3, expected fewer elements in array"},
      {R"(["h",["s",3]])", "invalid length 2, expected struct VoiceLease with 3 elements"},
      {R"(["h",["s",3,"t",0]])", "invalid length 4, expected fewer elements in array"},
      {R"({"hostDeviceId":"h","voice":{"sessionId":"s","token":"t"}})",
       "missing field `generation`"},
      {R"({"voice":["s",3,"t"]})", "missing field `hostDeviceId`"},
      {R"({"hostDeviceId":"h","voice":["s",18446744073709551615,"t"]})", "ok"},
      {R"({"hostDeviceId":"h","voice":["s",-1,"t"]})", "invalid value: integer `-1`, expected u64"},
      {R"({"hostDeviceId":"h","voice":[7,3,"t"]})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_message<voice_media::Lease>(c.params), c.message) << c.params;
  EXPECT_EQ(read_ok<voice_media::Lease>(R"(["h",["s",3,"t"]])"),
            read_ok<voice_media::Lease>(
                R"({"hostDeviceId":"h","voice":{"sessionId":"s","generation":3,"token":"t"}})"));
}

}  // namespace
}  // namespace rovedizi::rpc_types::voice_remote

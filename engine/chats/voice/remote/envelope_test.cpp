/*
 * Checks the reading of envelopes with short JSON texts, whose result is turned into one string
 * and compared whole.
 */
#include "engine/chats/voice/remote/envelope.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace rovedizi::voice {
namespace {

// A refusal holds either a reason or a reader's error, so the last std::get can't throw once the
// reason is ruled out.
std::string refusal(const char* params) {
  auto read = read_envelope(boost::json::parse(params), "this-device");
  if (read) return "ok";
  if (auto* reason = std::get_if<voice_media::VoiceReason>(&read.error()))
    return voice_media::unavailable_text(*reason);
  return "bad params: " + std::get<rpc_types::ParamsError>(read.error()).message;
}

TEST(VoiceEnvelope, TheDeviceAndTheKeysAreCheckedFirst) {
  EXPECT_EQ(refusal(R"({"targetDeviceId":"this-device","payload":null})"), "ok");
  // The positional form: device first, payload second, with the payload's own keys left unchecked.
  EXPECT_EQ(refusal(R"(["this-device",{"any":1}])"), "ok");
  // A call for another device that reached this engine's handler.
  EXPECT_EQ(refusal(R"({"targetDeviceId":"far","payload":{}})"), "voice unavailable: RemoteHost");
  EXPECT_EQ(refusal(R"({"targetDeviceId":"this-device","payload":1,"x":2})"),
            "bad params: unknown field `x`, expected one of `targetDeviceId`, `payload`");
  // A null payload was accepted above; an absent one is refused.
  EXPECT_EQ(refusal(R"({"targetDeviceId":"this-device"})"), "bad params: missing field `payload`");
  // A bare Prepare record is not an envelope.
  EXPECT_EQ(refusal(R"({"attemptKey":"k","config":{}})"),
            "bad params: unknown field `attemptKey`, expected one of `targetDeviceId`, `payload`");
}

}  // namespace
}  // namespace rovedizi::voice

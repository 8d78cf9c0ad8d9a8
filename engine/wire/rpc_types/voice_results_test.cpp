/*
 * Pins the exact JSON text of the voice result types: a value is built in memory, passed through
 * the `written` helper and its text compared, usually as a whole string. Key order, key spelling
 * and the printing of null therefore all count, so reordering or renaming a field fails here.
 * Plain records come first, then the session state, then the event variant, whose `type` tag must
 * lead the object.
 */
#include "engine/wire/rpc_types/voice_results.h"

#include <gtest/gtest.h>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types {
namespace {

using testing::written;

TEST(VoiceResultsWrite, FixedRecords) {
  EXPECT_EQ(written(VoiceCapabilities{}),
            R"({"protocol":"voice-client-media-v1","clientWebrtc":true,"voices":[]})");
  VoicePreparation prepared{{"h", {"s", 2, "tok"}}, "c", {"alloy"}, 15, 60};
  EXPECT_EQ(
      written(prepared),
      R"({"lease":{"hostDeviceId":"h","voice":{"sessionId":"s","generation":2,"token":"tok"}},)"
      R"("chatId":"c","voices":["alloy"],"heartbeatSeconds":15,"leaseSeconds":60})");
  EXPECT_EQ(written(VoiceMediaReport{7}), R"({"sequence":7})");
}

// Empty fields stay in the text: `reason` and `voice` print as null and `voices` as [], so the set
// of keys is the same in each state.
TEST(VoiceResultsWrite, SessionStateAlwaysHasTenKeys) {
  VoiceSessionState state;
  state.sessionId = "s";
  state.chatId = "c";
  state.generation = 4;
  state.phase = VoicePhase::active;
  state.work = VoiceWork::awaitingInput;
  EXPECT_EQ(written(state),
            R"({"sessionId":"s","chatId":"c","generation":4,"phase":"active","muted":false,)"
            R"("playing":false,"work":"awaitingInput","reason":null,"voice":null,"voices":[]})");
  // The wire word starts in lower case although the enumerator does not. The search also proves
  // that `voice` directly follows `reason`.
  state.reason = voice_media::VoiceReason::NativeRuntimeUnavailable;
  state.voice = "v";
  EXPECT_NE(written(state).find(R"("reason":"nativeRuntimeUnavailable","voice":"v")"),
            std::string::npos);
}

TEST(VoiceResultsWrite, EventsTagFirst) {
  // Two spellings are pinned on purpose: the partial and invalidatePlayout events write `item_id`,
  // while the nested transcript and frame records write `itemId`.
  struct Case {
    VoiceEvent event;
    std::string_view text;
  } cases[] = {
      {VoiceFinalEvent{{"s", "i", TranscriptRole::assistant, "hi", {}}},
       R"({"type":"final","transcript":{"sessionId":"s","itemId":"i","role":"assistant",)"
       R"("text":"hi","promotedMessageId":null}})"},
      {VoiceAudioEvent{{1, 2, {AudioEncoding::pcm16Le, 24000, 1}, "AAA=", {}}},
       R"({"type":"audio","frame":{"generation":1,"sequence":2,"format":{"encoding":"pcm16Le",)"
       R"("sampleRate":24000,"channels":1},"data":"AAA=","itemId":null}})"},
      {VoiceLevelsEvent{1, 65535, 0},
       R"({"type":"levels","generation":1,"microphone":65535,"speaker":0})"},
      {VoicePartialEvent{3, {}, "par"},
       R"({"type":"partial","generation":3,"item_id":null,"text":"par"})"},
      {VoiceInvalidatePlayoutEvent{3, "i"},
       R"({"type":"invalidatePlayout","generation":3,"item_id":"i"})"},
      {VoiceClosedEvent{5, {}}, R"({"type":"closed","generation":5,"reason":null})"},
      {VoiceClosedEvent{5, voice_media::VoiceReason::StaleGeneration},
       R"({"type":"closed","generation":5,"reason":"staleGeneration"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.event), c.text);
  // Only the start is compared, enough to show the tag first and the session state nested under
  // `snapshot`.
  auto snapshot = written(VoiceEvent{VoiceSnapshotEvent{}});
  EXPECT_TRUE(snapshot.starts_with(R"({"type":"snapshot","snapshot":{"sessionId":"")")) << snapshot;
  // `display` keeps the enumerator's own capital, unlike the wire word.
  EXPECT_EQ(voice_media::display(voice_media::VoiceReason::RemoteHost), "RemoteHost");
}

}  // namespace
}  // namespace rovedizi::rpc_types

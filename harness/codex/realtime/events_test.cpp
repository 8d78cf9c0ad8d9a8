/*
 * Feeds hand-built JSON notifications to `handle_item_event` and checks which ones become events,
 * with which fields. The first test covers audio frames, the second transcripts, playout
 * invalidation and the two ways a session ends. Each test owns one sequence counter and passes it
 * through all its calls, so a rejected frame that wrongly counted would show up in later numbers.
 */
#include "harness/codex/realtime/events.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "util/base64.h"

namespace rovedizi::harness::codex::realtime {
namespace {

namespace json = boost::json;

// With the default rate and channel count this builds a frame that passes if `data` does, so a
// case can spoil one property at a time.
json::object audio(std::string data, std::int64_t rate = 24000, std::int64_t channels = 1) {
  return {{"threadId", "t1"},
          {"audio",
           {{"data", data}, {"sampleRate", rate}, {"numChannels", channels}, {"itemId", "i1"}}}};
}

// Fixes the thread to "t1" and the generation to 7. `sequence` stays a reference, so its changes
// carry over from call to call.
std::optional<voice_link::RealtimeEvent> map(std::string_view method, const json::value& params,
                                             std::uint64_t& sequence) {
  return handle_item_event("t1", 7, sequence, method, params);
}

TEST(RealtimeEvents, AudioFramesAreCheckedBeforeTheyCount) {
  // The largest accepted frame: 16384 bytes are 5461 groups of three and one byte over, so base64
  // needs 5462 * 4 = 21848 characters, exactly `kMaxAudioChars`.
  const std::string frame = util::base64_encode(std::string(16384, 'a'));
  std::uint64_t sequence = 0;
  // 16386 bytes also encode to 5462 * 4 = 21848 characters, so that case passes the length limit
  // and only the byte limit can catch it. The -1 is a sample rate, and the last entry has a string
  // where the audio object belongs.
  const json::object dropped[] = {
      audio(frame, 48000),
      audio(frame, 24000, 2),
      audio(util::base64_encode("abc")),                    // odd number of bytes
      audio(util::base64_encode(std::string(16386, 'a'))),  // 21,848 characters, too many bytes
      audio(std::string(21849, 'A')),                       // too long to decode
      audio("QUJD="),                                       // not canonical padding
      audio("QR=="),                                        // stray bits
      audio(util::base64_encode(std::string(16384, 'a')), -1),
      {{"threadId", "t1"}, {"audio", "x"}},
  };
  for (const auto& params : dropped) {
    EXPECT_FALSE(map("thread/realtime/outputAudio/delta", params, sequence))
        << json::serialize(params).substr(0, 80);
  }
  // None of the dropped frames may use up a number, so the first accepted one below gets 1.
  EXPECT_EQ(sequence, 0u);
  auto first = map("thread/realtime/outputAudio/delta", audio(frame), sequence);
  ASSERT_TRUE(first);
  const auto& out = std::get<voice_link::event::OutputAudio>(*first);
  EXPECT_EQ(out.sequence, 1u);
  EXPECT_EQ(out.data, frame);
  EXPECT_EQ(out.item_id, "i1");
  EXPECT_EQ(out.generation, 7u);
  EXPECT_EQ(out.sample_rate, 24000u);
  // Two bytes, an even count, make a valid small frame, which takes the next number.
  EXPECT_TRUE(map("thread/realtime/outputAudio/delta", audio(util::base64_encode("ab")), sequence));
  EXPECT_EQ(sequence, 2u);
}

TEST(RealtimeEvents, TranscriptsPlayoutAndEnds) {
  std::uint64_t sequence = 0;
  auto delta = [&](std::size_t n) {
    return map("thread/realtime/item/transcript/delta",
               json::object{{"threadId", "t1"}, {"delta", std::string(n, 'x')}}, sequence);
  };
  ASSERT_TRUE(delta(32768));
  // The notification carries no item id, which comes out as an empty optional and not as an empty
  // string.
  EXPECT_EQ(std::get<voice_link::event::TranscriptDelta>(*delta(1)).item_id, std::nullopt);
  EXPECT_FALSE(delta(32769));

  // Only the item's type and role vary; both must be known ones for a final transcript to result.
  auto completed = [&](std::string type, std::string role) {
    return map("thread/realtime/item/completed",
               json::object{{"threadId", "t1"},
                            {"item",
                             {{"type", type},
                              {"text", "hi"},
                              {"role", role},
                              {"realtimeSessionId", "s1"},
                              {"id", "it"}}}},
               sequence);
  };
  auto final_event = completed("transcriptSegment", "assistant");
  ASSERT_TRUE(final_event);
  const auto& f = std::get<voice_link::event::TranscriptFinal>(*final_event);
  EXPECT_EQ(f.role, voice_link::TranscriptRole::Assistant);
  EXPECT_EQ(f.item_id, "it");
  EXPECT_EQ(f.realtime_session_id, "s1");
  EXPECT_FALSE(f.promoted_message_id);
  EXPECT_EQ(
      std::get<voice_link::event::TranscriptFinal>(*completed("transcriptSegment", "user")).role,
      voice_link::TranscriptRole::User);
  EXPECT_FALSE(completed("message", "user"));
  EXPECT_FALSE(completed("transcriptSegment", "system"));

  // This item has no id, yet the event is still produced, with an empty `item_id`.
  auto added = map(
      "thread/realtime/itemAdded",
      json::object{{"threadId", "t1"}, {"item", {{"type", "input_audio_buffer.speech_started"}}}},
      sequence);
  ASSERT_TRUE(added);
  EXPECT_EQ(std::get<voice_link::event::InvalidatePlayout>(*added).item_id, "");
  EXPECT_FALSE(map("thread/realtime/itemAdded",
                   json::object{{"threadId", "t1"}, {"item", {{"type", "other"}}}}, sequence));

  // Both endings map to `Closed`: an error carries the reason `Protocol`, a plain close carries
  // none.
  auto error = map("thread/realtime/error", json::object{{"threadId", "t1"}}, sequence);
  EXPECT_EQ(std::get<voice_link::event::Closed>(*error).reason, VoiceReason::Protocol);
  auto closed = map("thread/realtime/closed", json::object{{"threadId", "t1"}}, sequence);
  EXPECT_EQ(std::get<voice_link::event::Closed>(*closed).reason, std::nullopt);
  // Another thread's notifications yield nothing, its end included.
  EXPECT_FALSE(handle_item_event("t2", 7, sequence, "thread/realtime/closed",
                                 json::object{{"threadId", "t1"}}));
  // Parameters that are not a JSON object yield no event, even for a known method.
  EXPECT_FALSE(map("thread/realtime/closed", json::value("x"), sequence));
  EXPECT_FALSE(map("thread/realtime/other", json::object{{"threadId", "t1"}}, sequence));
}

}  // namespace
}  // namespace rovedizi::harness::codex::realtime

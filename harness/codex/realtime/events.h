#pragma once

// The mapping of the Codex app server's realtime notifications to `RealtimeEvent` values, with
// the checks that keep malformed or oversized input out. Pure: it changes nothing but the
// bridge's audio sequence counter.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "harness/voice_link/voice_link.h"
#include "voice_media/voice_reason.h"

namespace rovedizi::harness::codex::realtime {

using voice_media::VoiceReason;

inline constexpr std::size_t kMaxAudioChars = 21848;
inline constexpr std::size_t kMaxAudioBytes = 16384;
inline constexpr std::size_t kMaxTranscriptBytes = 32768;

// The event for one notification of `thread_id`, or none (another thread, another method, a
// check failing). An accepted audio frame raises `sequence` by one and carries the new value.
std::optional<voice_link::RealtimeEvent> handle_item_event(std::string_view thread_id,
                                                           std::uint64_t generation,
                                                           std::uint64_t& sequence,
                                                           std::string_view method,
                                                           const boost::json::value& params);

}  // namespace rovedizi::harness::codex::realtime

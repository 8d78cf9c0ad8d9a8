#pragma once

// Results of the versioned voice methods and the events of the OwnVoiceV2 stream.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/wire_words.h"
#include "voice_media/lease.h"
#include "voice_media/voice_reason.h"

namespace rovedizi::voice_media {
ROVEDIZI_WIRE_WORDS(VoiceReason, "disabled", "unsupported", "remoteHost", "wrongHarness",
                    "chatgptRequired", "includedUsageUnavailable", "creditExclusionUnverified",
                    "audioFormatUnverified", "duplexUnverified", "busy", "invalidLease",
                    "staleGeneration", "overflow", "deviceUnavailable",
                    "microphonePermissionDenied", "microphoneMetadataMissing", "protocol",
                    "nativeRuntimeUnavailable")
}  // namespace rovedizi::voice_media

namespace rovedizi::rpc_types {

// VoiceCapabilitiesV2; this engine answers the fixed values below.
struct VoiceCapabilities {
  std::string protocol = "voice-client-media-v1";
  bool clientWebrtc = true;
  std::vector<std::string> voices;
};

// PrepareVoiceV2.
struct VoicePreparation {
  voice_media::Lease lease;
  std::string chatId;
  std::vector<std::string> voices;
  std::uint64_t heartbeatSeconds = 0;
  std::uint64_t leaseSeconds = 0;
};

// ReportVoiceMediaV2.
struct VoiceMediaReport {
  std::uint64_t sequence = 0;
};

enum class VoicePhase { closed, checking, starting, active, stopping, failed };
ROVEDIZI_WIRE_WORDS(VoicePhase, "closed", "checking", "starting", "active", "stopping", "failed")

enum class VoiceWork { idle, working, awaitingInput };
ROVEDIZI_WIRE_WORDS(VoiceWork, "idle", "working", "awaitingInput")

// ConfirmVoiceMediaV2 and the snapshot events.
struct VoiceSessionState {
  std::string sessionId;
  std::string chatId;
  std::uint64_t generation = 0;
  VoicePhase phase = VoicePhase::closed;
  bool muted = false;
  bool playing = false;
  VoiceWork work = VoiceWork::idle;
  OrNull<voice_media::VoiceReason> reason;
  OrNull<std::string> voice;
  std::vector<std::string> voices;
};

enum class TranscriptRole { user, assistant };
ROVEDIZI_WIRE_WORDS(TranscriptRole, "user", "assistant")

struct VoiceTranscript {
  std::string sessionId;
  std::string itemId;
  TranscriptRole role = TranscriptRole::user;  // assistant when the agent spoke
  std::string text;
  OrNull<std::string> promotedMessageId;
};

enum class AudioEncoding { pcm16Le };
ROVEDIZI_WIRE_WORDS(AudioEncoding, "pcm16Le")

struct AudioFormat {
  AudioEncoding encoding = AudioEncoding::pcm16Le;
  std::uint32_t sampleRate = 0;
  std::uint32_t channels = 0;
};

struct AudioFrame {
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  AudioFormat format;
  std::string data;  // the samples as the voice service encodes them
  OrNull<std::string> itemId;
};

struct VoiceFinalEvent {
  static constexpr std::string_view tag_key = "type";
  static constexpr std::string_view tag = "final";
  VoiceTranscript transcript;
};

struct VoiceAudioEvent {
  static constexpr std::string_view tag_key = "type";
  static constexpr std::string_view tag = "audio";
  AudioFrame frame;
};

struct VoiceLevelsEvent {
  static constexpr std::string_view tag_key = "type";
  static constexpr std::string_view tag = "levels";
  std::uint64_t generation = 0;
  std::uint16_t microphone = 0;
  std::uint16_t speaker = 0;
};

struct VoiceSnapshotEvent {
  static constexpr std::string_view tag_key = "type";
  static constexpr std::string_view tag = "snapshot";
  VoiceSessionState snapshot;
};

struct VoicePartialEvent {
  static constexpr std::string_view tag_key = "type";
  static constexpr std::string_view tag = "partial";
  std::uint64_t generation = 0;
  OrNull<std::string> item_id;
  std::string text;
};

struct VoiceInvalidatePlayoutEvent {
  static constexpr std::string_view tag_key = "type";
  static constexpr std::string_view tag = "invalidatePlayout";
  std::uint64_t generation = 0;
  std::string item_id;
};

struct VoiceClosedEvent {
  static constexpr std::string_view tag_key = "type";
  static constexpr std::string_view tag = "closed";
  std::uint64_t generation = 0;
  OrNull<voice_media::VoiceReason> reason;
};

// One item of the OwnVoiceV2 stream.
using VoiceEvent =
    std::variant<VoiceFinalEvent, VoiceAudioEvent, VoiceLevelsEvent, VoiceSnapshotEvent,
                 VoicePartialEvent, VoiceInvalidatePlayoutEvent, VoiceClosedEvent>;

BOOST_DESCRIBE_STRUCT(VoiceCapabilities, (), (protocol, clientWebrtc, voices))
BOOST_DESCRIBE_STRUCT(VoicePreparation, (), (lease, chatId, voices, heartbeatSeconds, leaseSeconds))
BOOST_DESCRIBE_STRUCT(VoiceMediaReport, (), (sequence))
BOOST_DESCRIBE_STRUCT(VoiceSessionState, (),
                      (sessionId, chatId, generation, phase, muted, playing, work, reason, voice,
                       voices))
BOOST_DESCRIBE_STRUCT(VoiceTranscript, (), (sessionId, itemId, role, text, promotedMessageId))
BOOST_DESCRIBE_STRUCT(AudioFormat, (), (encoding, sampleRate, channels))
BOOST_DESCRIBE_STRUCT(AudioFrame, (), (generation, sequence, format, data, itemId))
BOOST_DESCRIBE_STRUCT(VoiceFinalEvent, (), (transcript))
BOOST_DESCRIBE_STRUCT(VoiceAudioEvent, (), (frame))
BOOST_DESCRIBE_STRUCT(VoiceLevelsEvent, (), (generation, microphone, speaker))
BOOST_DESCRIBE_STRUCT(VoiceSnapshotEvent, (), (snapshot))
BOOST_DESCRIBE_STRUCT(VoicePartialEvent, (), (generation, item_id, text))
BOOST_DESCRIBE_STRUCT(VoiceInvalidatePlayoutEvent, (), (generation, item_id))
BOOST_DESCRIBE_STRUCT(VoiceClosedEvent, (), (generation, reason))

}  // namespace rovedizi::rpc_types

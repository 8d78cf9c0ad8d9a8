#pragma once

// Why a voice step was refused, shared with the voice media library where it is defined.

#include "voice_media/voice_reason.h"

namespace rovedizi::voice {
using VoiceUnavailableReason = voice_media::VoiceReason;
using voice_media::display;
using voice_media::unavailable_text;
}  // namespace rovedizi::voice

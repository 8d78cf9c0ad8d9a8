#pragma once

// The voice lease records, shared with the voice media library where they are defined.

#include "voice_media/lease.h"

namespace rovedizi::voice {
using voice_media::Lease;
using voice_media::VoiceLease;
}  // namespace rovedizi::voice

#pragma once

// The first step of every voice method: the envelope is read and must name this device.

#include <expected>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "engine/wire/rpc_types/read_error.h"
#include "engine/wire/rpc_types/voice_params.h"
#include "voice_media/voice_reason.h"

namespace rovedizi::voice {

// A bad-params error (the reader's message) or RemoteHost for another device's call.
using EnvelopeRefusal = std::variant<rpc_types::ParamsError, voice_media::VoiceReason>;

std::expected<rpc_types::voice_remote::Envelope, EnvelopeRefusal> read_envelope(
    const boost::json::value& params, std::string_view device_id);

}  // namespace rovedizi::voice

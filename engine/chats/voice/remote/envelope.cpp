/*
 * Reads a voice call's parameters and then compares the device they name, so malformed parameters
 * are reported as such even when they name another device.
 */
#include "engine/chats/voice/remote/envelope.h"

#include "engine/wire/rpc_types/read_params.h"

namespace rovedizi::voice {

std::expected<rpc_types::voice_remote::Envelope, EnvelopeRefusal> read_envelope(
    const boost::json::value& params, std::string_view device_id) {
  auto envelope = rpc_types::read_params<rpc_types::voice_remote::Envelope>(params);
  if (!envelope) return std::unexpected(EnvelopeRefusal{std::move(envelope.error())});
  if (envelope->targetDeviceId != device_id)
    return std::unexpected(EnvelopeRefusal{voice_media::VoiceReason::RemoteHost});
  return std::move(*envelope);
}

}  // namespace rovedizi::voice

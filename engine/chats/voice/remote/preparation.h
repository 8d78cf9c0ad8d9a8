#pragma once

// The background tasks of the voice methods, owned by the voice service's tracker: the
// preparation of one attempt (it publishes a grant or a reason into the attempt's cell) and the
// negotiation of one session's media (it publishes the SDP answer or a reason).

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/chats/voice/service.h"

namespace rovedizi::voice {

// Races the attempt's cancellation (InvalidLease), the preparation steps and the preparation
// limit (Protocol); a failure removes an orchestrator chat the steps chose and left empty.
boost::asio::awaitable<void> run_remote_voice(VoiceServicePtr service,
                                              std::shared_ptr<AttemptCell> cell,
                                              voice_media::MediaToken attempt_token,
                                              AttemptParams params);

// The preparation steps proper; `chosen` receives the orchestrator chat once it is picked.
boost::asio::awaitable<std::expected<VoiceGrant, VoiceReason>> run_voice_chat(
    VoiceServicePtr service, voice_media::MediaToken attempt_token, AttemptParams params,
    std::shared_ptr<std::optional<std::string>> chosen);

// Sends the bridge a Start with the offer and publishes the answer, or ends the session with
// the reason (cancelled: InvalidLease; the negotiation limit or a vanished reply: Protocol).
boost::asio::awaitable<void> run_remote_attempt(VoiceServicePtr service, Lease lease,
                                                std::string negotiation_id, std::string offer,
                                                std::optional<std::string> voice,
                                                voice_media::MediaToken session_token, LinkPtr link,
                                                std::shared_ptr<NegotiationCell> cell);

}  // namespace rovedizi::voice

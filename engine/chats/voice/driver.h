#pragma once

// The session driver: one task per granted voice session, owned by the voice service's
// tracker. It forwards the realtime bridge's events to the client, promotes final transcripts
// into the orchestrator chat, reports the chat's own agent activity, enforces the heartbeat and
// confirmation deadlines on a 250 ms tick, notices that the chat or its Codex session changed,
// and at the end stops the realtime session and tidies the chat.

#include <memory>
#include <optional>
#include <string>

#include "engine/chats/dochost/open_chat_doc.h"
#include "engine/chats/voice/service.h"
#include "harness/voice_link/voice_link.h"

namespace rovedizi::voice {

struct DriverInputs {
  DriverInputs(voice_media::MediaToken session, voice_media::MediaToken attempt)
      : session_token(std::move(session)), attempt_token(std::move(attempt)) {}
  Lease lease;
  std::string chat_id;
  // The chat's identity at preparation time.
  std::string device_id;
  std::optional<registry::ChatConfig> config;
  std::optional<std::string> harness_session_id;
  voice_media::MediaToken session_token;
  voice_media::MediaToken attempt_token;
  LinkPtr link;
  std::shared_ptr<harness::voice_link::EventBroadcast::Receiver> events;
  dochost::OpenChatDocPtr doc;
  std::shared_ptr<bool> media_started;
};

void start_driver(VoiceServicePtr service, DriverInputs inputs);

}  // namespace rovedizi::voice

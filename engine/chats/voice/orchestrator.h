#pragma once

// The orchestrator chat a voice session runs on: a hidden Codex chat of this device whose id
// starts with "voice-orchestrator-". Choosing reuses this device's latest one while it holds
// fewer than 1000 messages (re-configured when the asked config differs), replaces a full one
// by a new chat carrying its Codex session, and sweeps older orchestrator chats of the same
// Codex session. The cleanup wait lets an earlier stop of the chat's agent session finish.
//
// Engine-thread coroutines of the preparation, run with the preparation gate held.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/chats/voice/service.h"

namespace rovedizi::voice {

struct HarnessSessionRecord {
  std::string id;
  std::optional<std::string> cwd;
  std::optional<std::string> harness;
};

bool is_orchestrator_chat(std::string_view chat_id);

boost::asio::awaitable<std::expected<std::string, VoiceReason>> choose_orchestrator_chat(
    VoiceServicePtr service, registry::ChatConfig config);
// Protocol when the chat cannot be created or titled.
std::expected<std::string, VoiceReason> create_orchestrator_chat(
    VoiceService& service, const registry::ChatConfig& config,
    const std::optional<HarnessSessionRecord>& continued);
// After an earlier stop of the chat's agent session: waits, at most the cleanup wait, only while
// the session reports work outstanding, then finishes the stop and goes on; Unsupported when
// that time runs out or the chat is still running a turn.
boost::asio::awaitable<std::expected<void, VoiceReason>> wait_for_chat_cleanup(
    VoiceServicePtr service, std::string chat_id);

// The number of messages of the chat's document, or Protocol when it cannot be opened or read.
boost::asio::awaitable<std::expected<std::size_t, VoiceReason>> message_count(
    VoiceServicePtr service, std::string chat_id);
// Stops the chat's run (its parked agent session ends); the outcome is not looked at.
boost::asio::awaitable<void> stop_chat_run(VoiceServicePtr service, std::string chat_id);
bool chat_running(VoiceService& service, std::string_view chat_id);

}  // namespace rovedizi::voice

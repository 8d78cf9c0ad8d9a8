#pragma once

// The realtime requests of a Codex conversation: the availability check (account, provider
// configuration, voices), the start of a session whose media runs on a client device, and the
// stop. Every request goes through the conversation's JSON-RPC peer.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "harness/jsonrpc/peer.h"
#include "harness/voice_link/voice_link.h"
#include "voice_media/voice_reason.h"

namespace rovedizi::harness::codex::realtime {

using voice_media::VoiceReason;

// The conversation's working folder and its model provider, as the thread reported them.
struct VoiceContext {
  std::string cwd;
  std::optional<std::string> model_provider;
};

// The fixed instructions that make the realtime model the user's orchestrator.
extern const char* const kOrchestratorInstructions;

// The `thread/realtime/start` params, keys in their fixed order; "voice" only when given.
boost::json::object start_params(const std::string& thread_id, const std::string& sdp,
                                 const std::string& realtime_session_id,
                                 const std::optional<std::string>& voice);

// The availability check proper: ChatgptRequired, Protocol or Unsupported, or the voices.
boost::asio::awaitable<voice_link::VoiceAvailability> read_account(jsonrpc::JsonRpcPeer peer,
                                                                   VoiceContext context);

// Unless hostless, the voice host must be found in the package of `codex`; then read_account
// within `limit` (Protocol when it runs out).
boost::asio::awaitable<voice_link::VoiceAvailability> probe(
    bool hostless, std::filesystem::path codex, VoiceContext context, jsonrpc::JsonRpcPeer peer,
    std::chrono::milliseconds limit = std::chrono::seconds(15));

// Hand-offs of a start: the bridge fills them from the `thread/realtime/started` and
// `thread/realtime/sdp` notifications.
struct Handoffs {
  std::shared_ptr<util::OnceCell<bool>> started;
  std::shared_ptr<util::OnceCell<std::string>> answer;
};

// A client-media start: probe (hostless), the voice check, `thread/realtime/start` with the
// client's offer, then the request's answer and both hand-offs within one limit (90 s). The
// SDP answer, or the reason; the token's cancellation gives InvalidLease.
boost::asio::awaitable<voice_link::StartReply> start(
    jsonrpc::JsonRpcPeer peer, std::string thread_id, VoiceContext context,
    std::string realtime_session_id, std::string offer, std::optional<std::string> voice,
    std::shared_ptr<std::atomic<bool>> server_session_open, voice_media::MediaToken token,
    Handoffs handoffs, std::chrono::milliseconds limit = std::chrono::seconds(90));

// `thread/realtime/stop` within 2 s; true when it answered with a result.
boost::asio::awaitable<bool> stop(jsonrpc::JsonRpcPeer peer, std::string thread_id);

}  // namespace rovedizi::harness::codex::realtime

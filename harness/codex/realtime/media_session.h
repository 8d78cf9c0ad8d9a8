#pragma once

// A realtime session whose audio runs on this computer: the Codex package's voice media host
// is found, its version gate and build commit read, started, greeted, and walked through its
// transport set-up, with the SDP offer and answer relayed through the app server. The host's
// supervisor runs in `supervisors`, which must outlive the host.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "harness/codex/realtime/availability.h"
#include "util/task_tracker.h"
#include "voice_media/host_protocol.h"

namespace rovedizi::harness::codex::realtime {

// Whether the host of `manifest.json` (two levels above the host program) takes "selection":
// true from "appVersion" 0.161.0 on; a missing file is an old host. NativeRuntimeUnavailable
// for an unreadable file or a body that is not JSON, Unsupported for a missing or bad version.
std::expected<bool, VoiceReason> host_is_new(const std::filesystem::path& host);

boost::asio::awaitable<std::expected<std::shared_ptr<voice_media::MediaSession>, VoiceReason>> run(
    jsonrpc::JsonRpcPeer peer, std::string thread_id, std::filesystem::path codex,
    VoiceContext context, std::string realtime_session_id, std::optional<std::string> voice,
    std::shared_ptr<std::atomic<bool>> server_session_open, voice_media::MediaToken token,
    Handoffs handoffs, util::TaskTracker* supervisors);

}  // namespace rovedizi::harness::codex::realtime

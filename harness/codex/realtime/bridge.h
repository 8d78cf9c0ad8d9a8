#pragma once

// The realtime voice bridge of one Codex conversation: a task that serves the voice link's
// commands (Probe, Run, Start, SetAudioControls, Stop), turns the app server's realtime
// notifications into events on the link's broadcast, polls a local media host's levels every
// 100 ms, and at its end stops any realtime session and removes its route from the peer.
//
// `start_voice_router` installs the route on the peer (realtime notifications and
// "account/updated" come to the bridge; on a login change or lost notifications the route's
// callback marks the media-session slot closed and cancels its media session; once the app
// server's output ends, the peer stops or another route replaces it, the route closes and the
// bridge ends) and spawns the bridge into `tasks`, the Codex session's tracker. Engine-thread
// use only.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "harness/codex/realtime/availability.h"
#include "harness/jsonrpc/peer.h"
#include "harness/voice_link/voice_link.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::codex::realtime {

struct BridgeParams {
  std::string thread_id;
  std::filesystem::path codex;  // the Codex executable; its package holds the voice host
  VoiceContext context;
  jsonrpc::JsonRpcPeer peer;
  std::shared_ptr<voice_link::VoiceLink> link;
  // Raised by the Codex session as it ends; the bridge ends at its next tick.
  std::shared_ptr<std::atomic<bool>> shutdown;
};

void start_voice_router(boost::asio::any_io_executor executor, util::TaskTracker& tasks,
                        BridgeParams params);

}  // namespace rovedizi::harness::codex::realtime

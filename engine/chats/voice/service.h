#pragma once

// VoiceService: the engine's one voice service. It holds at most one voice session, the
// registry of preparation attempts, and the handles the preparation, the negotiation and the
// session driver use; the voice RPC methods call its operations.
//
// Engine-thread use only: the RPC handlers, the preparation and negotiation tasks, the
// watchdogs and the drivers all run on the engine's executor, so a section without an await is
// exclusive and stands for the state lock. The epoch and generation counters are atomics all
// the same. Every task it starts belongs to its tracker; `shutdown` ends the session, cancels
// the tasks and waits for them.
//
// Never logged: SDP texts and lease tokens (the token is the session's secret); log lines name
// the session id only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/chats/voice/attempts.h"
#include "engine/chats/voice/event_queue.h"
#include "engine/wire/rpc_types/voice_params.h"
#include "engine/wire/rpc_types/voice_results.h"
#include "registry/handle.h"
#include "util/async_mutex.h"
#include "util/task_tracker.h"

namespace rovedizi::dochost {
class DocHost;
}
namespace rovedizi::sessions {
class SessionsEngine;
}
namespace rovedizi::harness {
class HarnessRegistry;
}
namespace rovedizi::store {
class DocsStore;
}
namespace rovedizi::harness::voice_link {
struct VoiceLink;
}

namespace rovedizi::voice {

using rpc_types::VoiceSessionState;
using voice_media::Lease;
using voice_media::VoiceLease;
using VoiceSnapshot = rpc_types::VoiceSessionState;

// The handles the voice steps use. Any may be absent in a test; the steps that need one then
// fail as their Parts say for an unavailable service.
struct VoiceDeps {
  std::string device_id;
  registry::RegistryHandle registry;
  std::shared_ptr<dochost::DocHost> chats;
  std::shared_ptr<sessions::SessionsEngine> sessions;
  std::shared_ptr<harness::HarnessRegistry> harnesses;
  std::shared_ptr<store::DocsStore> docs;
};

// The time limits of a session; tests shorten them and move the clock.
struct VoiceTimings {
  std::chrono::milliseconds prepare{60000};
  std::chrono::milliseconds own_deadline{15000};
  std::chrono::milliseconds heartbeat{15000};
  std::chrono::milliseconds confirm{30000};
  std::chrono::milliseconds negotiate{90000};
  std::chrono::milliseconds probe{15000};
  std::chrono::milliseconds tick{250};
  std::chrono::milliseconds cleanup_wait{8000};
  std::chrono::milliseconds cleanup_poll{20};
  std::chrono::milliseconds stop_wait{8000};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

inline constexpr std::string_view kOrchestratorPrefix = "voice-orchestrator-";
inline constexpr std::uint64_t kHeartbeatSeconds = 5;
inline constexpr std::uint64_t kLeaseSeconds = 15;

struct Answer {
  std::string sdp;
};
using NegotiationState = std::variant<Pending, Answer, VoiceReason>;
using NegotiationCell = util::Watch<NegotiationState>;

struct Negotiation {
  std::string id;
  std::string offer;
  std::shared_ptr<NegotiationCell> result;
};

using LinkPtr = std::shared_ptr<harness::voice_link::VoiceLink>;

struct VoiceSession {
  explicit VoiceSession(boost::asio::any_io_executor executor) : cancel(std::move(executor)) {}
  VoiceLease lease;
  std::optional<std::string> host_device_id;  // set at the grant
  VoiceSnapshot snapshot;
  std::optional<Negotiation> negotiation;
  std::shared_ptr<bool> media_started = std::make_shared<bool>(false);
  Clock::time_point last_heartbeat;
  std::optional<Clock::time_point> confirm_deadline;
  std::uint64_t last_report_sequence = 0;
  bool confirmed = false;
  Clock::time_point own_deadline;
  bool owned = false;
  std::shared_ptr<VoiceEventQueue> queue;
  bool receiver_taken = false;
  voice_media::MediaToken cancel;
  LinkPtr link;
};

class VoiceService : public std::enable_shared_from_this<VoiceService> {
 public:
  static std::shared_ptr<VoiceService> create(boost::asio::any_io_executor executor, VoiceDeps deps,
                                              VoiceTimings timings = {});
  VoiceService(const VoiceService&) = delete;
  VoiceService& operator=(const VoiceService&) = delete;

  // ---- The methods' operations ----
  // Registers or joins the attempt and starts its preparation when it is new; the attempt's
  // state cell.
  std::expected<std::shared_ptr<AttemptCell>, VoiceReason> prepare_voice(
      const std::string& attempt_key, AttemptParams params);
  // Waits until the attempt settles: the grant (still current) or its reason.
  boost::asio::awaitable<std::expected<VoiceGrant, VoiceReason>> wait_attempt(
      std::shared_ptr<AttemptCell> cell);
  std::expected<void, VoiceReason> cancel_attempt(const std::string& attempt_key);
  // Takes the session's event queue for the one OwnVoiceV2 stream.
  std::expected<std::shared_ptr<VoiceEventQueue>, VoiceReason> own_voice(const Lease& lease);
  std::expected<std::shared_ptr<NegotiationCell>, VoiceReason> negotiate(const Lease& lease,
                                                                         const std::string& id,
                                                                         const std::string& offer);
  boost::asio::awaitable<std::expected<Answer, VoiceReason>> wait_negotiation(
      std::shared_ptr<NegotiationCell> cell);
  std::expected<VoiceSnapshot, VoiceReason> confirm_media(const Lease& lease,
                                                          const std::string& negotiation_id,
                                                          bool muted);
  std::expected<std::uint64_t, VoiceReason> report_media(const Lease& lease, std::uint64_t sequence,
                                                         bool muted,
                                                         rpc_types::VoiceMediaState state);
  std::expected<void, VoiceReason> stop_voice(const Lease& lease);

  // ---- The session ----
  std::expected<void, VoiceReason> lease_is_current(const Lease& lease) const;
  static bool lease_matches(const VoiceSession& session, const Lease& lease);
  std::expected<void, VoiceReason> send_event(const Lease& lease, VoiceEvent event);
  std::expected<void, VoiceReason> end_session(const Lease& lease,
                                               std::optional<VoiceReason> reason);
  // Ends the session on `chat_id`; every call moves the epoch, so a preparation under way
  // refuses to register.
  void stop_voice_for_chat(std::string_view chat_id);
  // Before an account change: moves the epoch, fails every pending attempt, moves the session
  // generation and ends the session, whichever chat it is on.
  void end_voice_activity();
  // Removes the chat's "chats" and "sessions" rows; whether the chat row existed.
  bool delete_chat_rows(std::string_view chat_id);
  // Drops the chat's open document and deletes its stored one ("snapshot delete failed" is
  // logged on failure).
  boost::asio::awaitable<void> delete_voice_snapshot(std::string chat_id);

  // Ends all voice activity as `end_voice_activity` does, refuses new work, cancels the tasks
  // and waits for them.
  boost::asio::awaitable<void> shutdown();

  // For the steps and the tests.
  VoiceSession* current() { return session_ ? &*session_ : nullptr; }
  const VoiceDeps& deps() const { return deps_; }
  const VoiceTimings& timings() const { return timings_; }
  Clock::time_point now() const { return timings_.now(); }
  boost::asio::any_io_executor executor() const { return executor_; }
  util::TaskTracker& tasks() { return tasks_; }
  std::uint64_t epoch() const { return epoch_.load(); }
  util::AsyncMutex& preparation_gate() { return gate_; }
  AttemptRegistry& attempts() { return attempts_; }

  // Registration (preparation step 11): the new session's lease, or Busy / InvalidLease.
  std::expected<VoiceLease, VoiceReason> register_session(std::uint64_t epoch_at_start,
                                                          const std::string& chat_id);
  // The grant (step 13).
  std::expected<void, VoiceReason> grant(const VoiceLease& lease, LinkPtr link,
                                         std::optional<std::string> voice,
                                         std::vector<std::string> voices);

 private:
  VoiceService(boost::asio::any_io_executor executor, VoiceDeps deps, VoiceTimings timings);
  bool holds(const VoiceSession& session, const Lease& lease) const {
    return lease_matches(session, lease);
  }
  // The session `lease` holds once its voice is owned; InvalidLease otherwise.
  std::expected<VoiceSession*, VoiceReason> owned_session(const Lease& lease);
  void tear_down(VoiceSession session, std::optional<VoiceReason> reason);
  void start_own_watchdog(VoiceLease lease);

  const boost::asio::any_io_executor executor_;
  const VoiceDeps deps_;
  const VoiceTimings timings_;
  std::optional<VoiceSession> session_;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::uint64_t> generation_{0};
  util::AsyncMutex gate_;
  AttemptRegistry attempts_;
  util::TaskTracker tasks_;
};

using VoiceServicePtr = std::shared_ptr<VoiceService>;

}  // namespace rovedizi::voice

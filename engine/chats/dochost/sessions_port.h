#pragma once

// What the document host needs of the sessions engine: the narrow set of calls that the turn
// hand-off, the queued-message sender and the command executor make. The sessions engine
// implements it; tests use testing/fake_sessions.h.
//
// Every call is made on the engine thread. Synchronous calls only read or flip in-memory state
// under the engine's own locks and return at once; the asynchronous ones may wait for an adapter.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat_doc/command_payload.h"
#include "chat_doc/user_input.h"
#include "engine/error/engine_error.h"

namespace rovedizi::dochost {

// The status of a chat's session, the words of the session row.
enum class SessionStatus : std::uint8_t { Idle, Working, AwaitingInput, Errored };

// The configuration a turn runs with; built from the run request of a command.
using RunConfig = chat_doc::RunRequest;

// A chat's live session as the host sees it.
struct LiveSession {
  std::string family;                // the harness word of the session's agent family
  bool has_active_run = false;       // a run handle is open
  bool turn_in_progress = false;     // a turn is running now
  bool closed_to_steering = false;   // the running turn takes no more steers
  bool takes_input_mid_turn = true;  // the family steers mid-turn (not only at turn boundaries)
  bool steerable = true;             // the session's agent takes steers at all
  std::vector<std::string> pending_input_requests;  // ids of input requests the run waits on
  std::vector<std::string> pending_approvals;       // those of them that ask for an approval
};

// The answer of a steer offered to the running turn.
enum class DeliverOutcome : std::uint8_t { Delivered, AgentUpdatePending, NoLiveSession };

// What cancelling a pending usage-limit resume found.
enum class LimitResumeCancel : std::uint8_t { Nothing, Waiting, UnderWay };

// One new turn for the sessions engine. The user entry under `message_id` is already in the
// transcript when this is handed over; a turn whose message id the engine has seen is the same
// message sent again, never a second one.
struct TurnRequest {
  std::string chat_id;
  std::string message_id;
  std::string prompt;
  std::vector<std::string> attachments;
  RunConfig config;
};

class SessionsPort {
 public:
  virtual ~SessionsPort() = default;

  // 1. The status of the chat's session-status entry; nothing without an entry.
  virtual std::optional<SessionStatus> session_status(std::string_view chat_id) = 0;
  // 2. The chat's live session, when one exists.
  virtual std::optional<LiveSession> live_session(std::string_view chat_id) = 0;
  // 3. Offers a prompt to the running turn. An error is returned unchanged to the caller.
  virtual boost::asio::awaitable<std::expected<DeliverOutcome, engine::EngineError>>
  deliver_message(std::string chat_id, std::string prompt, std::optional<std::string> message_id,
                  std::int64_t now_ms) = 0;
  // 4. Records the chat's conversation source and starts (or continues) its session with a turn.
  // Notes that the turn of `message_id` is about to be handed over (before its user entry is
  // stored), so a crash before the turn journals anything is found at the next start.
  virtual boost::asio::awaitable<void> mark_turn_start(std::string chat_id,
                                                       std::string message_id) {
    (void)chat_id;
    (void)message_id;
    co_return;
  }
  virtual boost::asio::awaitable<std::expected<void, engine::EngineError>> start_turn(
      TurnRequest request) = 0;
  // 5. The configuration of the chat's last run.
  virtual std::optional<RunConfig> last_run_config(std::string_view chat_id) = 0;
  // 6. A configuration built from the chat's current settings for `prompt`, with the resume
  //    information of the last run carried over; nothing when the chat has no settings.
  virtual std::optional<RunConfig> chat_run_config(std::string_view chat_id,
                                                   std::string_view prompt) = 0;
  // 7. Whether running `config` needs a restart of the chat's live session.
  virtual bool needs_restart(std::string_view chat_id, const RunConfig& config) = 0;
  // 8. Records a Stop: the interrupted turn is not resumed by limit-resume or restart logic.
  virtual void record_stop(std::string_view chat_id) = 0;
  // 8a. Records the Stop of a running turn that a message sent now replaces: as record_stop,
  //     but nothing marks the chat stopped for a restart, so the message handed over in the
  //     stopped turn's place still resumes after a crash.
  virtual void record_replacing_stop(std::string_view chat_id) { record_stop(chat_id); }
  // 9. Signals the chat's running turn to stop. Pending input requests of the run are dropped
  //    (the adapter then denies them); they are never answered with empty answers.
  virtual void interrupt_run(std::string_view chat_id) = 0;
  // 10. Tears the chat's live session down; true when something was stopped.
  virtual boost::asio::awaitable<bool> stop_live_session(std::string chat_id) = 0;
  // 11. record_stop, then stop_live_session (the Stop command); true when something stopped.
  virtual boost::asio::awaitable<std::expected<bool, engine::EngineError>> stop_chat_run(
      std::string chat_id) = 0;
  // 12. Hands answers to a pending input request of the live session. When the request was
  //     pending it is removed, the answers are delivered and InputResolved is emitted at that
  //     moment (the session leaves awaitingInput at once); true. False when none was pending.
  virtual bool answer_input(std::string_view chat_id, std::string_view request_id,
                            const std::vector<chat_doc::UserInputAnswer>& answers) = 0;
  // 13. Adds message ids to the chat's set of stopped messages.
  virtual void add_stopped_messages(std::string_view chat_id, std::vector<std::string> ids) = 0;
  // 14. Cancels the chat's pending usage-limit resume.
  virtual LimitResumeCancel cancel_limit_resume(std::string_view chat_id) = 0;
  // 15. Whether a usage-limit record holds the chat's queue back (its automatic resume goes
  //     first); false while the engine shuts down.
  virtual bool limit_resume_holds(std::string_view chat_id) = 0;
  // 16. Whether an agent update is in progress for the family.
  virtual bool agent_update_pending(std::string_view family) = 0;
  // 17. Whether the chat's run journal may hold a line written at or after `since_ms` (Unix
  //     ms): a turn ran then. True when that cannot be told. Blocking (a file's metadata).
  virtual bool journaled_since(std::string_view chat_id, std::int64_t since_ms) {
    (void)chat_id;
    (void)since_ms;
    return true;
  }
  // 18. Whether a start of the chat's turn is under way: start_turn has the chat and has not yet
  //     dispatched its run or given up (the chat reads as working meanwhile, and a second
  //     start_turn is refused).
  virtual bool turn_starting(std::string_view chat_id) {
    (void)chat_id;
    return false;
  }
  // 19. Waits until the usage-limit table as it stands now is on disk, so that a wait cancelled
  //     before it stays cancelled after a restart; the error of the write when it failed.
  virtual boost::asio::awaitable<std::expected<void, engine::EngineError>> store_limit_resumes() {
    co_return std::expected<void, engine::EngineError>{};
  }
};

}  // namespace rovedizi::dochost

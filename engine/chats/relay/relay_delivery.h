#pragma once

// Relay delivery of a queued command to the device that hosts its chat. A command queued here
// for a chat hosted elsewhere travels in the chat document through the chat's sync room; when
// that path is not healthy, this job delivers it straight to the host over a peer link
// (peer_port.h): first the attachments staged here for it (UploadChunk slices of at most
// 60,000 base64 characters, then UploadCommit), then the command itself (RelayCommand). The
// host executes a relayed command at most once and answers with an outcome word; the command's
// status comes back through the chat document. Delivery is at least once: a RelayCommand whose
// reply was lost is sent again and answered "duplicate".
//
// Each phase (attachments, command) retries for at most 900 s with a back-off (2 s and 5 s at
// the start, doubling, at most 30 s) that the system-resume and connectivity-change broadcasts
// cut short. Before its first command attempt the job gives the sync path a 10 s grace.
// Timeouts and transport failures evict the peer link; refusals by the host's handler do not.
// Nothing is written into the chat document or the registry: failures are logged, and the
// command stays pending in the document.
//
// Engine-thread code: the job is a task of the document host's tracker (whose cancellation
// ends it at its current step) and reaches the host through its handle, one step at a time,
// never across a suspension.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "chat_doc/session_command.h"
#include "engine/wire/rpc_types/chat_params.h"

namespace rovedizi::dochost {
class DocHost;
}  // namespace rovedizi::dochost

namespace rovedizi::relay {

inline constexpr std::size_t kRelaySliceChars = 60'000;
inline constexpr std::chrono::seconds kChunkDeadline{30};
inline constexpr std::chrono::seconds kCommitDeadline{60};
inline constexpr std::chrono::seconds kRelayCallDeadline{20};
inline constexpr std::chrono::seconds kRelayPhaseLimit{900};
inline constexpr std::chrono::seconds kSyncGrace{10};
inline constexpr std::chrono::seconds kSyncGracePoll{1};
inline constexpr std::chrono::milliseconds kAttachmentFirstBackoff{2'000};
inline constexpr std::chrono::milliseconds kCommandFirstBackoff{5'000};
inline constexpr std::chrono::milliseconds kRelayBackoffCap{30'000};

// The clock and the waits of a relay job. The system pacing runs on the steady clock, timers
// and the sync layer's wake broadcasts; tests give one that waits for nothing.
class RelayPacing {
 public:
  virtual ~RelayPacing() = default;
  // The monotonic clock of the phase deadlines.
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Waits one poll period of the sync grace.
  virtual boost::asio::awaitable<void> pause(std::chrono::milliseconds period) = 0;
  // A phase begins: subscribes afresh to the system-resume and connectivity-change broadcasts.
  virtual void subscribe() = 0;
  // Empties both subscriptions of pending notices, then waits until `backoff` elapses or either
  // broadcast fires, whichever comes first.
  virtual boost::asio::awaitable<void> back_off(std::chrono::milliseconds backoff) = 0;
};

std::shared_ptr<RelayPacing> system_relay_pacing(boost::asio::any_io_executor executor);

// One relayed command.
struct RelayJob {
  std::weak_ptr<dochost::DocHost> host;
  std::string chat_id;
  chat_doc::SessionCommandEntry entry;
  // The attachments staged here for the command, in order.
  std::vector<rpc_types::AttachmentTransfer> transfers;
  // Null: the system pacing.
  std::shared_ptr<RelayPacing> pacing;
};

// Whether a device of this version text takes relayed commands: the trimmed text parses as
// major.minor.patch (unsigned decimals, a leading "+" allowed, the patch ending at the first
// "-" or "+") and is 0.2.12 or later. Nothing, or anything that does not parse, is no.
bool supports_relay_delivery(std::optional<std::string_view> version);

// The back-off after a failed attempt: doubled, at most 30 s.
std::chrono::milliseconds next_relay_backoff(std::chrono::milliseconds backoff);

// The outcome word of a RelayCommand reply: "executed", "duplicate", "superseded" or "expired"
// as they are; any other value, or no "outcome" text, is "accepted".
std::string relay_outcome(const boost::json::value& reply);

// The uploads a command waits for: a run's "pending://" attachment references, a steer's
// "pending://" references in its prompt; each "pending://" + upload id + "/" + file name (both
// non-empty, split at the first "/"). Other references and other commands give none.
std::vector<rpc_types::AttachmentTransfer> pending_transfers(
    const chat_doc::SessionCommandPayload& payload);

// The job. Ends at once when the chat is not hosted on another device.
boost::asio::awaitable<void> deliver_to_remote_host(RelayJob job);

// Starts the job as a task of the host's tracker when another device hosts the chat.
void spawn_relay_delivery(dochost::DocHost& host, std::string chat_id,
                          chat_doc::SessionCommandEntry entry,
                          std::vector<rpc_types::AttachmentTransfer> transfers);

}  // namespace rovedizi::relay

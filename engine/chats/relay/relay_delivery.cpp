/*
 * Brings one chat command, and the staged files it refers to, to the remote device that hosts the
 * chat, over a peer link. The attachments go first, and the command phase starts only if theirs
 * allows it; that phase first gives the normal document sync a grace period to become healthy.
 * Each phase repeats single attempts with a growing back-off until it is done, fails for good or
 * passes its time limit. The host is locked only in short blocks between waits, so a delivery in
 * progress does not keep it alive. All time and waiting go through RelayPacing, which the job may
 * supply.
 */
#include "engine/chats/relay/relay_delivery.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <expected>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "chat_doc/command_payload.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/pending_uploads.h"
#include "engine/chats/relay/relay_error.h"
#include "engine/chats/relay/remote_wake.h"
#include "sync/wake/wake.h"
#include "util/base64.h"
#include "util/blocking.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::relay {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// 45,000 bytes are exactly 60,000 base64 characters: slices of the bytes encode to the slices
// of the whole file's base64 text.
constexpr std::size_t kSliceBytes = kRelaySliceChars / 4 * 3;

// The real clock and timers. Each phase calls subscribe once before its loop, which replaces both
// receivers, and back_off then waits on them.
class SystemPacing final : public RelayPacing {
 public:
  explicit SystemPacing(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  Clock::time_point now() override { return Clock::now(); }
  asio::awaitable<void> pause(milliseconds period) override {
    asio::steady_timer timer(executor_, period);
    co_await timer.async_wait(asio::use_awaitable);
  }
  void subscribe() override {
    resume_ = wake::subscribe_resume(executor_);
    network_ = wake::subscribe_network(executor_);
  }
  asio::awaitable<void> back_off(milliseconds backoff) override {
    // Signals left from before this wait are thrown away; otherwise an old one would end the
    // back-off at once.
    resume_.drain();
    network_.drain();
    asio::steady_timer timer(executor_, backoff);
    // The first of the three to succeed ends the wait and cancels the others, so a resume or a
    // network change brings the next attempt forward.
    auto race = timer.async_wait(asio::use_awaitable) || resume_.receive() || network_.receive();
    co_await std::move(race);
  }

 private:
  const asio::any_io_executor executor_;
  wake::Receiver resume_;
  wake::Receiver network_;
};

// An unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> version_part(std::string_view text) {
  // from_chars accepts no plus sign itself, so one is removed here: "+12" gives 12, while "++12"
  // still fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  // Overflow is reported as an error, and text left over after the digits, as in "12a", leaves
  // `at` short of `end`; both give no number.
  if (error != std::errc() || at != end) return std::nullopt;
  return value;
}

// The chat's document is open and its room reports itself connected with nothing waiting to
// be pushed.
bool sync_path_healthy(const dochost::DocHost& host, std::string_view chat_id) {
  dochost::OpenChatDocPtr entry = host.find_open_doc(chat_id);
  if (!entry || !entry->sync_view) return false;
  // One call supplies both the connection state and the push count, so they are judged from the
  // same view.
  const auto view = entry->sync_view();
  return view && view->room && view->room->connected && view->room->pending_pushes == 0;
}

using Attempt = std::expected<void, RelayError>;

std::unexpected<RelayError> relay_failed(RelayError::Case which, std::string subject = {},
                                         RelayError::Cause cause = {}) {
  return std::unexpected(RelayError{which, std::move(subject), std::move(cause)});
}

// The cases of one call's three failures.
struct CallCases {
  // Chunk, commit and relay calls share call_failure; the caller passes the set of cases, and the
  // kind of the error picks one from it.
  RelayError::Case timed_out;
  RelayError::Case refused;
  RelayError::Case failed;
};
constexpr CallCases kChunkCall{RelayError::Case::ChunkTimedOut, RelayError::Case::ChunkRefused,
                               RelayError::Case::ChunkFailed};
constexpr CallCases kCommitCall{RelayError::Case::CommitTimedOut, RelayError::Case::CommitRefused,
                                RelayError::Case::CommitFailed};
constexpr CallCases kRelayCall{RelayError::Case::CallTimedOut, RelayError::Case::CallRefused,
                               RelayError::Case::CallFailed};

// The failure of a call over the link; timeouts and link failures evict the link.
std::unexpected<RelayError> call_failure(dochost::PeerPort& peers, const std::string& device,
                                         const dochost::PeerCallError& error,
                                         const CallCases& cases) {
  switch (error.kind) {
    case dochost::PeerCallError::Kind::TimedOut:
      peers.evict(device);
      return relay_failed(cases.timed_out);
    case dochost::PeerCallError::Kind::Refused:
      // A refusal is an answer from the other side, so the link is working and is kept.
      return relay_failed(cases.refused, error.text);
    case dochost::PeerCallError::Kind::Failed:
      break;
  }
  peers.evict(device);
  return relay_failed(cases.failed, error.text);
}

// Forgets a transfer's progress however the transfer ends.
struct ProgressEntry {
  // Shared ownership keeps the cache alive until the destructor has run, even if the host is gone
  // by then.
  std::shared_ptr<dochost::UploadCache> cache;
  std::string upload_id;
  ~ProgressEntry() { cache->clear_progress(upload_id); }
};

// Sends one staged file: its base64 slices, then the commit.
asio::awaitable<Attempt> push_transfer(std::shared_ptr<dochost::UploadCache> cache,
                                       dochost::PeerPort& peers, dochost::PeerChannel& link,
                                       std::string device, rpc_types::AttachmentTransfer transfer) {
  // Captures copies, so the read does not depend on this coroutine's own variables.
  auto read = [cache, transfer]() -> std::expected<std::string, RelayError> {
    std::string name = transfer.uploadId + "/" + transfer.fileName;
    auto path = cache->landed(transfer.uploadId, transfer.fileName);
    if (!path) return relay_failed(RelayError::Case::NotStaged, std::move(name));
    auto bytes = util::read_file(*path);
    if (!bytes) return relay_failed(RelayError::Case::StagedUnread, std::move(name), bytes.error());
    return std::move(*bytes);
  };
  auto staged = co_await util::run_blocking(read);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  const std::string bytes = std::move(*staged);
  // Created before the first progress is recorded, so every way out from here on, a failed chunk
  // included, clears the entry.
  ProgressEntry progress{cache, transfer.uploadId};
  cache->record_progress(transfer.uploadId, {transfer.fileName, 0, bytes.size()});
  std::uint64_t sent = 0;  // base64 characters
  std::uint64_t seq = 0;
  // A file of 100,000 bytes goes out as slices of 45,000, 45,000 and 10,000 bytes with seq 0, 1
  // and 2. An empty file sends no chunk and goes straight to the commit.
  for (std::size_t at = 0; at < bytes.size(); at += kSliceBytes, ++seq) {
    const std::string_view slice = std::string_view(bytes).substr(at, kSliceBytes);
    std::string data = util::base64_encode(slice);
    // Taken now because `data` is moved into the parameters below.
    const std::uint64_t chars = data.size();
    json::value params =
        json::object{{"uploadId", transfer.uploadId}, {"seq", seq}, {"data", std::move(data)}};
    auto calling = link.call("UploadChunk", std::move(params), kChunkDeadline);
    auto pushed = co_await std::move(calling);
    if (!pushed) co_return call_failure(peers, device, pushed.error(), kChunkCall);
    sent += chars;
    // Padding can make the estimate too high, hence the cap: for 100,000 bytes the slices encode
    // to 60,000 + 60,000 + 13,336 characters, and three quarters of that is 100,002.
    const std::uint64_t done = std::min<std::uint64_t>(bytes.size(), sent * 3 / 4);
    cache->record_progress(transfer.uploadId, {transfer.fileName, done, bytes.size()});
  }
  json::value params =
      json::object{{"uploadId", transfer.uploadId}, {"fileName", transfer.fileName}};
  auto committing = link.call("UploadCommit", std::move(params), kCommitDeadline);
  auto committed = co_await std::move(committing);
  if (!committed) co_return call_failure(peers, device, committed.error(), kCommitCall);
  co_return Attempt{};
}

// What follows an attempt: go on to the command, stop the whole delivery, or judge the error. The
// Attempt paired with Failed must hold an error, because deliver_attachments reads it without
// checking.
enum class Next { CommandPhase, End, Failed };

// One attempt of the attachment phase.
asio::awaitable<std::pair<Next, Attempt>> attachments_attempt(const RelayJob& job,
                                                              const std::string& device) {
  std::shared_ptr<dochost::PeerPort> peers;
  std::shared_ptr<dochost::UploadCache> cache;
  {
    // The host is held only inside this block. The peers and the cache are kept by their own
    // shared pointers, so the long transfers below do not hold on to the host.
    auto host = job.host.lock();
    if (!host || host->closing()) co_return std::pair{Next::End, Attempt{}};
    if (!host->chat_remote_host_device(job.chat_id)) {
      co_return std::pair{Next::CommandPhase, Attempt{}};
    }
    peers = host->peers();
    cache = host->uploads();
  }
  if (!peers || peers->shut_down()) {
    co_return std::pair{Next::Failed, Attempt(relay_failed(RelayError::Case::PeersNotWired))};
  }
  if (!cache) {
    co_return std::pair{Next::Failed, Attempt(relay_failed(RelayError::Case::UploadsNotWired))};
  }
  auto linking = peers->link(device);
  auto link = co_await std::move(linking);
  if (!link) {
    co_return std::pair{Next::Failed,
                        Attempt(relay_failed(RelayError::Case::PeerLink, {}, link.error()))};
  }
  // Files go one after another and the first failure ends the attempt. Nothing is remembered
  // between attempts: if the second of three files fails, the next attempt sends all three again
  // from seq 0.
  for (const auto& transfer : job.transfers) {
    auto pushing = push_transfer(cache, *peers, **link, device, transfer);
    auto pushed = co_await std::move(pushing);
    if (!pushed) co_return std::pair{Next::Failed, std::move(pushed)};
  }
  spdlog::info("queued attachments delivered chat={} device={} count={}", job.chat_id, device,
               job.transfers.size());
  auto waking = record_remote_wake(job.host, job.chat_id);
  co_await std::move(waking);
  co_return std::pair{Next::CommandPhase, Attempt{}};
}

// The attachment phase; whether the command phase follows.
asio::awaitable<bool> deliver_attachments(const RelayJob& job, const std::string& device,
                                          RelayPacing& pacing) {
  // The limit is looked at only after a failed attempt. There is thus at least one attempt, a
  // running one is not cut off, and a back-off begun just before the limit is still followed by
  // one more try.
  const Clock::time_point deadline = pacing.now() + kRelayPhaseLimit;
  milliseconds backoff = kAttachmentFirstBackoff;
  pacing.subscribe();
  for (;;) {
    auto trying = attachments_attempt(job, device);
    auto [next, attempt] = co_await std::move(trying);
    if (next != Next::Failed) co_return next == Next::CommandPhase;
    const RelayError& failure = attempt.error();
    // Some failures will not be cured by waiting; they end the delivery without a retry, and the
    // command phase does not run.
    if (gives_up_attachments(failure)) {
      spdlog::warn("queued attachment transfer failed permanently chat={} device={} error={}",
                   job.chat_id, device, to_string(failure));
      co_return false;
    }
    spdlog::warn("queued attachment transfer retrying chat={} device={} error={} backoff_ms={}",
                 job.chat_id, device, to_string(failure), backoff.count());
    if (pacing.now() >= deadline) {
      spdlog::warn("queued attachment transfer gave up (wait cap) chat={}", job.chat_id);
      co_return false;
    }
    auto waiting = pacing.back_off(backoff);
    co_await std::move(waiting);
    backoff = next_relay_backoff(backoff);
  }
}

// The command's chat-document JSON form, "expiresAt" only when it is set.
json::value entry_json(const chat_doc::SessionCommandEntry& entry) {
  json::value v = chat_doc::SessionCommandEntry::serialize(entry);
  if (!entry.expires_at) v.as_object().erase("expiresAt");
  return v;
}

// How one attempt of the command phase ended.
struct CommandAttempt {
  // Settled means there is nothing left to do, Replied that the peer answered, and Failed that the
  // attempt may be repeated.
  enum class End { Settled, Replied, Failed };
  End end = End::Failed;
  json::value reply;  // Replied
  RelayError error;   // Failed
};

CommandAttempt failed(std::unexpected<RelayError> error) {
  return {CommandAttempt::End::Failed, nullptr, std::move(error.error())};
}

// Whether the host is gone or the chat's sync path is healthy (the job has nothing to do).
bool settled(const dochost::DocHost* host, std::string_view chat_id) {
  return !host || host->closing() || sync_path_healthy(*host, chat_id);
}

asio::awaitable<CommandAttempt> command_attempt(const RelayJob& job, const std::string& device) {
  std::shared_ptr<dochost::PeerPort> peers;
  {
    auto host = job.host.lock();
    // Looked at again on each attempt, since sync may have recovered during the back-off, in which
    // case the relay is no longer needed.
    if (settled(host.get(), job.chat_id))
      co_return CommandAttempt{CommandAttempt::End::Settled, nullptr, {}};
    // Counts as a failed attempt, not as the end: the version is looked up anew each time, so a
    // device whose version becomes known or changes while the job waits can still be served.
    if (!supports_relay_delivery(host->device_version(device))) {
      co_return failed(relay_failed(RelayError::Case::NoRelaySupport));
    }
    peers = host->peers();
  }
  if (!peers || peers->shut_down()) co_return failed(relay_failed(RelayError::Case::PeersNotWired));
  auto linking = peers->link(device);
  auto link = co_await std::move(linking);
  if (!link) co_return failed(relay_failed(RelayError::Case::PeerLink, {}, link.error()));
  json::value params = json::object{{"chatId", job.chat_id}, {"entry", entry_json(job.entry)}};
  auto calling = (*link)->call("RelayCommand", std::move(params), kRelayCallDeadline);
  auto reply = co_await std::move(calling);
  if (reply) co_return CommandAttempt{CommandAttempt::End::Replied, std::move(*reply), {}};
  co_return failed(call_failure(*peers, device, reply.error(), kRelayCall));
}

asio::awaitable<void> deliver_command(const RelayJob& job, const std::string& device,
                                      RelayPacing& pacing) {
  // Polls until sync is healthy, which ends the job, or until the grace period is over. The first
  // attempt makes the same check once more, so a recovery during the last pause is noticed too.
  const Clock::time_point grace_end = pacing.now() + kSyncGrace;
  while (pacing.now() < grace_end) {
    {
      auto host = job.host.lock();
      if (settled(host.get(), job.chat_id)) co_return;
    }
    auto pausing = pacing.pause(kSyncGracePoll);
    co_await std::move(pausing);
  }
  // Counted from the end of the grace period, so the phase can last for both spans together.
  const Clock::time_point deadline = pacing.now() + kRelayPhaseLimit;
  milliseconds backoff = kCommandFirstBackoff;
  pacing.subscribe();
  for (;;) {
    auto trying = command_attempt(job, device);
    const CommandAttempt attempt = co_await std::move(trying);
    if (attempt.end == CommandAttempt::End::Settled) co_return;
    // Any reply ends the job, whatever its outcome word; only failed calls are repeated.
    if (attempt.end == CommandAttempt::End::Replied) {
      spdlog::info("command delivered via peer relay chat={} device={} command={} outcome={}",
                   job.chat_id, device, job.entry.id, relay_outcome(attempt.reply));
      co_return;
    }
    spdlog::warn("peer-relay delivery retrying chat={} device={} error={} backoff_ms={}",
                 job.chat_id, device, to_string(attempt.error), backoff.count());
    if (pacing.now() >= deadline) {
      spdlog::warn(
          "peer-relay delivery gave up; command remains queued in the doc chat={} "
          "command={}",
          job.chat_id, job.entry.id);
      co_return;
    }
    auto waiting = pacing.back_off(backoff);
    co_await std::move(waiting);
    backoff = next_relay_backoff(backoff);
  }
}

}  // namespace

std::shared_ptr<RelayPacing> system_relay_pacing(asio::any_io_executor executor) {
  return std::make_shared<SystemPacing>(std::move(executor));
}

// True from 0.2.12 on. "0.2.12", "0.3.0" and "1.0.0" pass; "0.2.11" does not. An unknown version,
// one with fewer than three parts such as "1.2", or one with a part that is no number counts as
// unsupported.
bool supports_relay_delivery(std::optional<std::string_view> version) {
  if (!version) return false;
  const std::string_view text = util::trim(*version);
  const auto first = text.find('.');
  if (first == std::string_view::npos) return false;
  const auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view patch = text.substr(second + 1);
  // A leading "+" belongs to the number; the first "-" or "+" after it ends the patch.
  const auto end = patch.find_first_of("-+", patch.starts_with('+') ? 1 : 0);
  if (end != std::string_view::npos) patch = patch.substr(0, end);
  const auto major = version_part(text.substr(0, first));
  const auto minor = version_part(text.substr(first + 1, second - first - 1));
  const auto patch_number = version_part(patch);
  if (!major || !minor || !patch_number) return false;
  if (*major >= 1) return true;
  // The major number is 0 from here on, so the minor number decides, and the patch counts only
  // when the minor is exactly 2.
  if (*minor > 2) return true;
  return *minor == 2 && *patch_number >= 12;
}

milliseconds next_relay_backoff(milliseconds backoff) {
  // Doubles up to the cap and then stays there.
  return std::min(backoff * 2, kRelayBackoffCap);
}

std::string relay_outcome(const json::value& reply) {
  const auto* object = reply.if_object();
  const auto* outcome = object ? object->if_contains("outcome") : nullptr;
  if (outcome && outcome->is_string()) {
    const std::string_view word = outcome->get_string();
    // Only these four words are passed on; a reply that is no object, has no outcome or has
    // another word reads as "accepted".
    if (word == "executed" || word == "duplicate" || word == "superseded" || word == "expired") {
      return std::string(word);
    }
  }
  return "accepted";
}

std::vector<rpc_types::AttachmentTransfer> pending_transfers(
    const chat_doc::SessionCommandPayload& payload) {
  std::vector<std::string> refs;
  // A Run lists its attachment references, while a Steer has them inside its prompt text. Other
  // payloads leave the list empty, and the attachment phase is then skipped.
  if (const auto* run = std::get_if<chat_doc::SessionCommandPayload::Run>(&payload.value)) {
    refs = run->request.attachments;
  } else if (const auto* steer =
                 std::get_if<chat_doc::SessionCommandPayload::Steer>(&payload.value)) {
    refs = dochost::pending_attachment_uploads(steer->prompt);
  }
  std::vector<rpc_types::AttachmentTransfer> out;
  for (const auto& ref : refs) {
    // References that do not parse as pending uploads are left out.
    if (auto parsed = chat_doc::parse_pending_upload(ref)) {
      out.push_back({std::move(parsed->upload_id), std::move(parsed->file_name)});
    }
  }
  return out;
}

// Takes the job by value so that it lives in this coroutine's frame; the phases only borrow it by
// reference and are awaited here, so it outlives them.
asio::awaitable<void> deliver_to_remote_host(RelayJob job) {
  std::optional<std::string> device;
  {
    auto host = job.host.lock();
    if (!host || host->closing()) co_return;
    // Looked up once: both phases address this device even if the chat's host device changes
    // meanwhile.
    device = host->chat_remote_host_device(job.chat_id);
    if (!device) co_return;
    // The default pacing needs the host's executor, so it is made while the host is still held.
    if (!job.pacing) job.pacing = system_relay_pacing(host->executor());
  }
  if (!job.transfers.empty()) {
    auto delivering = deliver_attachments(job, *device, *job.pacing);
    const bool delivered = co_await std::move(delivering);
    // Without its attachments the command is not relayed.
    if (!delivered) co_return;
  }
  auto delivering = deliver_command(job, *device, *job.pacing);
  co_await std::move(delivering);
}

void spawn_relay_delivery(dochost::DocHost& host, std::string chat_id,
                          chat_doc::SessionCommandEntry entry,
                          std::vector<rpc_types::AttachmentTransfer> transfers) {
  // Saves starting a task for a chat without a remote host device; the task looks again when it
  // runs.
  if (!host.chat_remote_host_device(chat_id)) return;
  // Built before `entry` is moved into the job.
  std::string name = "relay delivery " + entry.id;
  RelayJob job{host.handle(), std::move(chat_id), std::move(entry), std::move(transfers), nullptr};
  host.tracker().spawn(deliver_to_remote_host(std::move(job)), std::move(name));
}

}  // namespace rovedizi::relay

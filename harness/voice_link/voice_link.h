#pragma once

// The voice link: the channel between the engine's voice service and an adapter's realtime
// voice bridge (the Codex adapter serves it): the bridge's command queue (each command with its
// own one-shot reply), its event broadcast, and the media-session slot through which the voice
// service cancels the running media session. The voice service builds one `VoiceLink` per voice
// orchestrator session and the sessions engine hands it to the adapter with the run; the bridge
// task of that session serves it.
//
// Engine-thread use: the queue, the broadcast and the replies live on the engine's executor.
// The slot is guarded by its own mutex and the closed flag is atomic, since the adapter's
// reader callback sets them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/notifier.h"
#include "util/once_cell.h"
#include "voice_media/media_token.h"
#include "voice_media/voice_reason.h"

namespace rovedizi::harness::voice_link {

using voice_media::VoiceReason;

// The sending end of a one-shot reply; dropped without a value, the receiver sees it closed.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<util::OnceCell<T>> cell) : cell_(std::move(cell)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (cell_) cell_->close();
    cell_ = std::move(other.cell_);
    return *this;
  }
  ~ReplySender() {
    if (cell_) cell_->close();
  }
  void send(T value) {
    if (cell_) cell_->set(std::move(value));
    cell_.reset();
  }
  explicit operator bool() const { return cell_ != nullptr; }

 private:
  std::shared_ptr<util::OnceCell<T>> cell_;
};

template <class T>
struct ReplyPair {
  ReplySender<T> sender;
  std::shared_ptr<util::OnceCell<T>> receiver;
};
template <class T>
ReplyPair<T> make_reply() {
  auto cell = std::make_shared<util::OnceCell<T>>();
  return {ReplySender<T>(cell), cell};
}

// The voices the account offers, or why voice is unavailable.
using VoiceAvailability = std::variant<std::vector<std::string>, VoiceReason>;
// An SDP answer, or why the start failed.
using StartReply = std::variant<std::string, VoiceReason>;
using OptionalReason = std::optional<VoiceReason>;

struct ProbeCommand {
  bool hostless = false;
  ReplySender<VoiceAvailability> reply;
};
struct RunCommand {
  std::string realtime_session_id;
  std::optional<std::string> voice;
  std::uint64_t generation = 0;
  ReplySender<OptionalReason> reply;
};
struct StartCommand {
  std::string realtime_session_id;
  std::string offer;  // never logged
  std::optional<std::string> voice;
  std::uint64_t generation = 0;
  ReplySender<StartReply> reply;
};
struct SetAudioControlsCommand {
  bool microphone_muted = false;
  ReplySender<OptionalReason> reply;
};
struct ReservedCommand {
  ReplySender<OptionalReason> reply;
};
struct StopCommand {
  ReplySender<OptionalReason> reply;
};
using RealtimeCommand = std::variant<ProbeCommand, RunCommand, StartCommand,
                                     SetAudioControlsCommand, ReservedCommand, StopCommand>;

enum class TranscriptRole { Assistant, User };

namespace event {
struct OutputAudio {
  std::string data;  // the base64 text as received
  std::optional<std::string> item_id;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};
struct TranscriptDelta {
  std::string delta;
  std::optional<std::string> item_id;
  std::uint64_t generation = 0;
};
struct TranscriptFinal {
  std::string realtime_session_id;
  std::string item_id;
  std::string text;
  TranscriptRole role = TranscriptRole::User;
  std::optional<std::string> promoted_message_id;  // always absent
};
struct InvalidatePlayout {
  std::string item_id;
  std::uint64_t generation = 0;
};
struct Levels {
  std::uint64_t generation = 0;
  std::uint16_t microphone = 0;
  std::uint16_t speaker = 0;
};
struct Closed {
  std::uint64_t generation = 0;
  std::optional<VoiceReason> reason;
};
}  // namespace event

using RealtimeEvent =
    std::variant<event::OutputAudio, event::TranscriptDelta, event::TranscriptFinal,
                 event::InvalidatePlayout, event::Levels, event::Closed>;

// A bounded queue of commands; `try_send` refuses a full or closed queue at once, `send` waits
// for room.
class CommandQueue {
 public:
  CommandQueue(boost::asio::any_io_executor executor, std::size_t capacity)
      : notifier_(std::move(executor)), capacity_(capacity) {}
  // False when the queue is full or closed; the command (and its reply) is then dropped.
  bool try_send(RealtimeCommand command);
  // Waits while the queue is full; false once it is closed, the command then dropped.
  boost::asio::awaitable<bool> send(RealtimeCommand command);
  // The next command; none once the queue is closed and empty.
  boost::asio::awaitable<std::optional<RealtimeCommand>> next();
  bool ready() const { return !queue_.empty() || closed_; }
  std::optional<RealtimeCommand> try_next();
  void close();
  bool closed() const { return closed_; }
  util::Notifier& notifier() { return notifier_; }

 private:
  util::Notifier notifier_;
  std::deque<RealtimeCommand> queue_;
  std::size_t capacity_;
  bool closed_ = false;
};

// One publisher, any number of subscribers, each reading every event in order. A subscriber
// that falls more than `capacity` events behind has lagged: it learns so once and goes on
// from the oldest event kept.
class EventBroadcast : public std::enable_shared_from_this<EventBroadcast> {
 public:
  EventBroadcast(boost::asio::any_io_executor executor, std::size_t capacity)
      : notifier_(std::move(executor)), capacity_(capacity) {}
  // Sends to every subscriber; without subscribers the event is dropped.
  void send(RealtimeEvent event);
  void close();
  bool closed() const { return closed_; }

  class Receiver {
   public:
    enum class Status { Event, Lagged, Closed };
    struct Next {
      Status status = Status::Closed;
      std::optional<RealtimeEvent> event;
    };
    explicit Receiver(std::shared_ptr<EventBroadcast> broadcast);
    Receiver(Receiver&&) noexcept;
    Receiver& operator=(Receiver&&) noexcept;
    ~Receiver();
    // Without waiting: an event, the lag, the end, or nothing yet.
    std::optional<Next> try_next();
    boost::asio::awaitable<Next> next();
    EventBroadcast& broadcast() { return *broadcast_; }

   private:
    std::shared_ptr<EventBroadcast> broadcast_;
    std::uint64_t position_ = 0;
  };
  Receiver subscribe() { return Receiver(shared_from_this()); }
  util::Notifier& notifier() { return notifier_; }

 private:
  friend class Receiver;
  util::Notifier notifier_;
  std::deque<RealtimeEvent> events_;
  std::uint64_t base_ = 0;  // the index of events_.front()
  std::size_t capacity_;
  std::size_t subscribers_ = 0;
  bool closed_ = false;
};

// The current media session of the bridge: its generation and cancellation, behind a mutex,
// and the closed flag raised once the agent's login changed.
struct MediaSessionSlot {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::optional<voice_media::MediaToken> token;
  std::atomic<bool> closed{false};
};

struct VoiceLink {
  VoiceLink(boost::asio::any_io_executor executor);
  std::shared_ptr<CommandQueue> commands;
  std::shared_ptr<EventBroadcast> events;
  std::shared_ptr<MediaSessionSlot> slot;
};

// What a run's input bridge also offers when the run is a voice orchestrator chat's session:
// the voice link the adapter serves with its realtime bridge.
class VoiceLinkCarrier {
 public:
  virtual ~VoiceLinkCarrier() = default;
  virtual std::shared_ptr<VoiceLink> voice_link() const = 0;
};

// Cancels the slot's media session when it is the one of `generation`; nothing otherwise.
void cancel_media_session(MediaSessionSlot& slot, std::uint64_t generation);

// The adapter's wake hook (the login changed or realtime messages were lost): raises the slot's
// closed flag first, then cancels the media session the slot holds. The bridge checks the flag
// under the same lock before it stores a new token, so a wake either cancels the session in
// progress or keeps the next one from starting.
void wake_driver(MediaSessionSlot& slot);

}  // namespace rovedizi::harness::voice_link

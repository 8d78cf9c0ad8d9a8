#pragma once

// The client event queue of one voice session: at most 32 events, put without waiting, taken
// by the OwnVoiceV2 stream. Closing it lets the stream take what is queued and then end, so a
// client is never left waiting on a session that has ended, even when the closed event itself
// found the queue full.
//
// Engine-thread use only.

#include <cstddef>
#include <deque>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/wire/rpc_types/voice_results.h"
#include "util/notifier.h"

namespace rovedizi::voice {

using rpc_types::VoiceEvent;

// An optional value as the wire records' "or null" field.
template <class T>
rpc_types::OrNull<T> or_null(const std::optional<T>& value) {
  rpc_types::OrNull<T> out;
  if (value) out = *value;
  return out;
}

class VoiceEventQueue {
 public:
  static constexpr std::size_t kCapacity = 32;
  explicit VoiceEventQueue(boost::asio::any_io_executor executor)
      : notifier_(std::move(executor)) {}

  // False when the queue is full or closed.
  bool try_send(VoiceEvent event) {
    if (closed_ || events_.size() >= kCapacity) return false;
    events_.push_back(std::move(event));
    notifier_.notify_all();
    return true;
  }
  void close() {
    closed_ = true;
    notifier_.notify_all();
  }
  bool closed() const { return closed_; }
  std::size_t size() const { return events_.size(); }
  // The next event; none once the queue is closed and empty.
  boost::asio::awaitable<std::optional<VoiceEvent>> next() {
    while (events_.empty() && !closed_) co_await notifier_.wait();
    if (events_.empty()) co_return std::nullopt;
    VoiceEvent event = std::move(events_.front());
    events_.pop_front();
    co_return event;
  }

 private:
  util::Notifier notifier_;
  std::deque<VoiceEvent> events_;
  bool closed_ = false;
};

}  // namespace rovedizi::voice

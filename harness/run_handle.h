#pragma once

// A started run's stream of agent events. The adapter's session task holds the
// `RunEventSender` and is the stream's only writer; the caller owns the `RunHandle`. The stream
// ends once the sender is gone and every queued event has been taken. Both ends are used on
// the engine thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "harness/agent_event.h"

namespace rovedizi::harness {

namespace detail {
struct RunStream;
}

// How many events a stream's sender has queued so far. It reads the stream beside its handle,
// which may have moved on to a reader task.
class SentEvents {
 public:
  explicit SentEvents(std::shared_ptr<const detail::RunStream> stream);
  std::uint64_t count() const;

 private:
  std::shared_ptr<const detail::RunStream> stream_;
};

class RunHandle {
 public:
  explicit RunHandle(std::shared_ptr<detail::RunStream> stream);
  RunHandle(RunHandle&&) noexcept;
  RunHandle& operator=(RunHandle&&) noexcept;  // the stream given up is dropped
  ~RunHandle();                                // tells the sender that the reader is gone

  // The next event, or nothing once the stream has ended.
  boost::asio::awaitable<std::optional<AgentEvent>> next();
  // An event when one is queued now; `ended` is set once the stream has ended.
  std::optional<AgentEvent> try_next(bool& ended);
  // The number of events queued now.
  std::size_t size_hint() const;
  // The count of events the sender has queued, from the first on.
  SentEvents sent_events() const;

 private:
  // Tells the sender the reader is gone and lets go of the stream.
  void drop();

  std::shared_ptr<detail::RunStream> stream_;
};

class RunEventSender {
 public:
  explicit RunEventSender(std::shared_ptr<detail::RunStream> stream);
  RunEventSender(RunEventSender&&) noexcept;
  RunEventSender& operator=(RunEventSender&&) noexcept;
  ~RunEventSender();  // ends the stream after the queued events

  // Queues one event, waiting while the queue is full; false when the reader is gone.
  boost::asio::awaitable<bool> send(AgentEvent event);
  // Queues the event at once when the queue has room: true when it went in; false, the event
  // left as it was, when the queue is full or the reader is gone (`send` then waits or tells).
  bool try_send(AgentEvent& event);
  // True once the reader has dropped its `RunHandle`.
  bool reader_gone() const;
  // Returns once the reader has dropped its `RunHandle` (at once when it already has): how a
  // session that waits for other things hears that nobody reads its events any more.
  boost::asio::awaitable<void> reader_dropped() const;

 private:
  std::shared_ptr<detail::RunStream> stream_;
};

// A connected pair whose queue holds up to `capacity` events.
std::pair<RunEventSender, RunHandle> make_run_stream(boost::asio::any_io_executor executor,
                                                     std::size_t capacity = 256);

}  // namespace rovedizi::harness

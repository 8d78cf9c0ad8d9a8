#pragma once

// The numbered events of a terminal's output stream, and the unbounded queue one subscription
// reads them from.
//
// Engine-thread use only: senders, receivers and waiting coroutines live on one executor.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace rovedizi::terminals {

// An event is cheap to copy: an output event's item text is written once, as its batch is
// processed, and shared by the backlog and every subscriber's queue down to the socket.
struct TerminalEvent {
  enum class Kind : std::uint8_t { Output, Exit };
  Kind kind = Kind::Output;
  std::uint64_t seq = 0;
  // output: the item's whole compact JSON text, {"type":"data","seq":…,"data":"…"}
  std::shared_ptr<const std::string> text;
  std::int32_t exit_code = 0;         // exit
  std::optional<std::string> signal;  // exit; no path sets it

  // output: the batch's bytes in Base64, inside the item's text (empty for an exit)
  std::string_view data() const;
  // What the event counts toward the backlog's limit.
  std::uint64_t backlog_size() const { return kind == Kind::Output ? data().size() : 16; }
};

// The output event `seq` of `batch`, its Base64 written straight into the item's text.
TerminalEvent output_event(std::uint64_t seq, std::string_view batch);

// {"type": "data", "seq", "data"} or {"type": "exit", "seq", "exitCode"[, "signal"]}.
boost::json::object event_item(const TerminalEvent& event);
// The same item as compact JSON text: the text util::json_append gives for event_item(event).
// An output event's is its own shared text, not a copy.
std::shared_ptr<const std::string> event_text(const TerminalEvent& event);

namespace detail {
struct EventQueueState;
}

// The receiving end of one subscription. Dropping it tells the sender it is gone.
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<detail::EventQueueState> state);
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;
  ~EventReceiver();

  // The next event, or nothing once the sender is gone and every event was read.
  boost::asio::awaitable<std::optional<TerminalEvent>> next();

 private:
  std::shared_ptr<detail::EventQueueState> state_;
};

// The sending end; destroying it ends the stream after the events already sent.
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<detail::EventQueueState> state);
  EventSender(EventSender&&) noexcept = default;
  EventSender& operator=(EventSender&&) noexcept = default;
  ~EventSender();

  // False when the receiver is gone (nothing is queued then).
  bool send(const TerminalEvent& event);

 private:
  std::shared_ptr<detail::EventQueueState> state_;
};

struct EventQueue {
  EventSender sender;
  EventReceiver receiver;
};
EventQueue make_event_queue(boost::asio::any_io_executor executor);

}  // namespace rovedizi::terminals

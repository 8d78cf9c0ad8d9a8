#pragma once

// The server's event stream: `SseParser` cuts the bytes into events (lines, "data" fields, a
// blank line ending each event), and `run_event_stream` keeps the connection open for a run,
// reconnecting, probing health when the server goes quiet, and handing every event to the
// session as first-generation JSON (second-generation events translated first).
//
// Engine-thread use; the stream task belongs to the session's task tracker.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "harness/opencode/client.h"

namespace rovedizi::harness::opencode {

class SseParser {
 public:
  // Feeds one chunk; the data payloads of the events it completed, in order.
  std::vector<std::string> feed(std::string_view chunk);
  // Events (blocks with at least one line) completed so far, comments included.
  std::size_t events() const { return events_; }

 private:
  void line(std::string text, std::vector<std::string>& out);
  std::string line_buffer_;
  std::string data_;
  bool line_seen_ = false;
  bool data_seen_ = false;
  bool pending_cr_ = false;
  bool first_line_done_ = false;
  std::size_t events_ = 0;
};

namespace bus {
struct Connected {};
struct Event {
  boost::json::value value;
};
struct StreamLost {};
struct Failed {
  std::string text;
};
}  // namespace bus
using EventBusMessage = std::variant<bus::Connected, bus::Event, bus::StreamLost, bus::Failed>;

// Delivers one message to the session; false once the session no longer listens.
using BusSink = std::function<boost::asio::awaitable<bool>(EventBusMessage)>;

struct StreamTimings {
  std::chrono::milliseconds event_silence{45000};
  std::chrono::milliseconds health_timeout{5000};
  std::chrono::milliseconds give_up_after{150000};
};

// The text of a reader that gave up: "opencode server stopped responding: no event for <E>s"
// (with ", and no answer to a health check within <H>s" when the probe failed), then
// ". It was shut down; the next message starts a fresh one".
std::string stopped_responding_text(std::chrono::steady_clock::duration elapsed,
                                    std::optional<std::chrono::milliseconds> health_timeout);

boost::asio::awaitable<void> run_event_stream(OpencodeClient client, ApiGeneration generation,
                                              StreamTimings timings, BusSink sink);

}  // namespace rovedizi::harness::opencode

/*
 * Keeps a server's event stream open, reconnecting when it ends or falls silent, and passes its
 * events to a sink. SseParser turns raw chunks into payload texts, which are parsed as JSON; V2
 * payloads are also translated by handle_v2_event before they are sent on. After each connection
 * the loop decides from the time since the last event, a health check and the number of fruitless
 * attempts whether to try again. It ends when the sink returns false, when its wait is cancelled,
 * or after a final Failed or StreamLost message.
 */
#include "harness/opencode/event_stream.h"

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "harness/opencode/events_v2.h"
#include "util/json_read.h"
#include "util/utf8.h"

namespace rovedizi::harness::opencode {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Accepts chunks cut at any byte: an unfinished line stays in `line_buffer_` until a later chunk
// ends it. LF, CR and CRLF each end one line.
std::vector<std::string> SseParser::feed(std::string_view chunk) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The previous chunk ended in CR, which already closed its line. A leading LF is the second half
  // of that CRLF; read as a line of its own it would be a blank line and end the event too early.
  if (pending_cr_) {
    pending_cr_ = false;
    if (!chunk.empty() && chunk[0] == '\n') i = 1;
  }
  while (i < chunk.size()) {
    auto end = chunk.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      line_buffer_.append(chunk.substr(i));
      break;
    }
    std::string text = std::move(line_buffer_);
    line_buffer_.clear();
    text.append(chunk.substr(i, end - i));
    i = end + 1;
    if (chunk[end] == '\r') {
      if (i < chunk.size() && chunk[i] == '\n') {
        ++i;
      } else if (i == chunk.size()) {
        pending_cr_ = true;
      }
    }
    line(std::move(text), out);
  }
  return out;
}

// Handles one complete line. UTF-8 is checked here rather than per chunk, because a chunk border
// may split a character. A byte order mark is removed only from the first line of the stream.
void SseParser::line(std::string raw, std::vector<std::string>& out) {
  std::string text = util::is_valid_utf8(raw) ? std::move(raw) : util::utf8_lossy(raw);
  if (!first_line_done_) {
    first_line_done_ = true;
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  }
  if (text.empty()) {
    // Counts a block with at least one non-empty line, even if it holds only a comment. A ":ping"
    // heartbeat thus raises `events_` without producing a payload, which lets the caller see that
    // the stream is alive.
    if (line_seen_) {
      line_seen_ = false;
      ++events_;
    }
    if (data_seen_) {
      data_seen_ = false;
      out.push_back(std::move(data_));
      data_.clear();
    }
    return;
  }
  line_seen_ = true;
  if (text[0] == ':') return;
  auto colon = text.find(':');
  std::string_view name = std::string_view(text).substr(0, colon);
  if (name != "data") return;
  std::string_view value;
  if (colon != std::string::npos) {
    value = std::string_view(text).substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  // Several data lines of one event are joined by a line feed: "data: a" and "data: b" give
  // "a\nb". One space after the colon is dropped, and a bare "data" adds an empty line.
  if (data_seen_) data_ += '\n';
  data_.append(value);
  data_seen_ = true;
}

std::string stopped_responding_text(Clock::duration elapsed,
                                    std::optional<std::chrono::milliseconds> health_timeout) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  std::string text =
      "opencode server stopped responding: no event for " + std::to_string(seconds) + "s";
  if (health_timeout) {
    auto ms = health_timeout->count();
    std::string h = std::to_string(ms / 1000);
    if (ms % 1000) {
      // Adding 1000 keeps the leading zeros of the fraction: 2050 ms leaves 50, then "1050", "050"
      // and, without the trailing zero, "05", so the text reads 2.05s.
      std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
      while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      h += "." + fraction;
    }
    text += ", and no answer to a health check within " + h + "s";
  }
  return text + ". It was shut down; the next message starts a fresh one";
}

namespace {

// Size up to which the V2 translation maps may grow; the checks below react at 4097 entries.
constexpr std::size_t kMapBound = 4096;

// Sets no total time limit, since an event stream has no planned end; the silence timer of the
// caller bounds each wait. Accept must stay the first header, because the health check removes the
// first one.
util::http::Request stream_request(const OpencodeClient& client, std::string_view path) {
  util::http::Request request;
  request.url = client.base + std::string(path);
  request.no_proxy = true;
  request.connect_timeout = std::chrono::seconds(2);
  request.headers.emplace_back("Accept", "text/event-stream");
  if (client.authorization) request.headers.emplace_back("Authorization", *client.authorization);
  return request;
}

}  // namespace

asio::awaitable<void> run_event_stream(OpencodeClient client, ApiGeneration generation,
                                       StreamTimings timings, BusSink sink) {
  auto executor = co_await asio::this_coro::executor;
  const bool v2 = generation == ApiGeneration::V2;
  const std::string events_path = v2 ? "/api/event" : "/global/event";
  const std::string health_path = v2 ? "/api/info" : "/global/health";
  // The maps, the time of the last event and both counters live outside the loop, so they carry
  // over from one connection to the next.
  V2Maps maps;
  auto last_event = Clock::now();
  std::uint32_t silent_windows = 0;
  std::uint32_t failed_attempts = 0;
  asio::steady_timer timer(executor);
  for (;;) {
    auto connect_started = Clock::now();
    bool delivered = false;
    {
      timer.expires_after(timings.event_silence);
      auto request = stream_request(client, events_path);
      // Whichever finishes first cancels the other. Index 0 is the opened stream or its error;
      // index 1 means that the server sent no response within the silence limit.
      auto opened = co_await (util::http::open_stream(client.http, std::move(request)) ||
                              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (opened.index() == 0) {
        auto& stream = std::get<0>(opened);
        if (stream && stream->status() >= 200 && stream->status() <= 299) {
          SseParser parser;
          bool reported = false;
          for (;;) {
            timer.expires_after(timings.event_silence);
            auto next = co_await (stream->next_chunk() ||
                                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (next.index() == 1) {
              // A wait cut short is the stream's own end (the run is over), not a silence.
              auto [waited] = std::get<1>(next);
              if (waited) co_return;
              spdlog::warn(
                  "opencode: event bus silent for {}s; reconnecting",
                  std::chrono::duration_cast<std::chrono::seconds>(timings.event_silence).count());
              break;
            }
            auto& chunk = std::get<0>(next);
            if (!chunk || !*chunk) break;
            auto before = parser.events();
            auto payloads = parser.feed(**chunk);
            // Heartbeats count as life too, but bytes that complete no event do not.
            if (parser.events() != before) last_event = Clock::now();
            bool open = true;
            // A connection is reported once, after its first complete event; a 2xx status alone is
            // not enough. Only then does it count as delivered and reset the failed attempts.
            if (!reported && parser.events() > 0) {
              reported = true;
              delivered = true;
              EventBusMessage message1{bus::Connected{}};
              bool sent = co_await sink(std::move(message1));
              if (!sent) co_return;
            }
            for (auto& payload : payloads) {
              auto parsed =
                  util::json_parse(payload, {.max_depth = 128, .reject_duplicate_keys = false});
              if (!parsed) continue;
              if (!v2) {
                EventBusMessage message2{bus::Event{std::move(*parsed)}};
                bool sent = co_await sink(std::move(message2));
                if (!sent) co_return;
                continue;
              }
              auto translated = handle_v2_event(*parsed, maps);
              if (maps.open_tools.size() > kMapBound) {
                EventBusMessage message3{bus::StreamLost{}};
                bool sent = co_await sink(std::move(message3));
                if (!sent) co_return;
                open = false;
                break;
              }
              // This map is emptied when it grows too large and the stream goes on, whereas too
              // many open tools end the connection with StreamLost.
              if (maps.session_models.size() > kMapBound) maps.session_models.clear();
              for (auto& event : translated) {
                EventBusMessage message4{bus::Event{json::value(std::move(event))}};
                bool sent = co_await sink(std::move(message4));
                if (!sent) co_return;
              }
            }
            if (!open) break;
          }
        }
      }
    }
    if (delivered) failed_attempts = 0;
    auto elapsed = Clock::now() - last_event;
    // A connection that ended soon after an event is simply retried; the health check runs only
    // once the silence has lasted the full limit.
    if (elapsed < timings.event_silence) {
      silent_windows = 0;
    } else {
      // Counts silent connections in a row. If the last event came during this connection, its
      // silence is the first window; otherwise it adds to the earlier ones.
      silent_windows = last_event >= connect_started ? 1 : silent_windows + 1;
      util::http::Request probe = stream_request(client, health_path);
      probe.headers.erase(probe.headers.begin());
      probe.total_timeout = timings.health_timeout;
      auto answer = co_await util::http::send(client.http, std::move(probe));
      // An HTTP answer of any status shows that the server is alive; only a transport failure or
      // timeout ends the run here.
      if (!answer) {
        EventBusMessage message5{
            bus::Failed{stopped_responding_text(elapsed, timings.health_timeout)}};
        co_await sink(std::move(message5));
        co_return;
      }
      // A server that answers health checks but sends no events is given up too, once two windows
      // in a row were silent and `give_up_after` has passed.
      if (silent_windows >= 2 && elapsed >= timings.give_up_after) {
        EventBusMessage message6{bus::Failed{stopped_responding_text(elapsed, std::nullopt)}};
        co_await sink(std::move(message6));
        co_return;
      }
    }
    // The attempt that just ended is counted even after a reset, so a delivering connection leaves
    // the count at 1. From the start, the 41st attempt in a row without an event gives up.
    if (++failed_attempts > 40) {
      EventBusMessage message7{bus::StreamLost{}};
      co_await sink(std::move(message7));
      co_return;
    }
    timer.expires_after(std::chrono::milliseconds(250));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace rovedizi::harness::opencode

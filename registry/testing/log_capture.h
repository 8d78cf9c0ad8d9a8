/*
 * Swaps the default spdlog logger for one that writes to an in-memory ring, and puts the previous
 * one back on destruction.
 */
#pragma once

// Captures what the default spdlog logger writes while it lives, for tests that check log
// lines.

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rovedizi::registry::testing {

class LogCapture {
 public:
  // The ring holds 256 messages; beyond that the oldest are dropped and no longer counted.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  // Nested captures must end in reverse order, or a finished capture's logger becomes the default
  // again.
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Counts matching lines, not occurrences: a line holding the needle twice adds one.
  std::size_t count(std::string_view needle) const {
    auto all = lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& l) {
      return l.find(needle) != std::string::npos;
    }));
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace rovedizi::registry::testing

#pragma once

// Test helper: while it lives, everything logged through spdlog's default logger (debug level
// and up) is kept in memory instead of printed. A thread that took the default logger just
// before the capture ended may still write through it: the capture's logger and its text are
// kept until the process ends, so that such a late line lands in memory nobody reads.

#include <cstddef>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace rovedizi::util::testing {

class LogCapture {
 public:
  LogCapture()
      : out_(std::make_shared<std::ostringstream>()),
        sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_)) {
    previous_ = spdlog::default_logger();
    logger_ = std::make_shared<spdlog::logger>("capture", sink_);
    logger_->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger_);
  }
  ~LogCapture() {
    spdlog::set_default_logger(previous_);
    static std::mutex mutex;
    static std::vector<std::shared_ptr<const void>> retired;
    const std::lock_guard lock(mutex);
    retired.push_back(logger_);
    retired.push_back(out_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_->str(); }
  std::size_t count(const std::string& needle) const {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::shared_ptr<std::ostringstream> out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace rovedizi::util::testing

#pragma once

// The lines bound for a child's standard input, in order: producers push, the one writer task
// takes them with next() and writes them. Once the writer has ended (a failed write, the child
// gone) it marks itself gone and nothing more is queued.
//
// Engine-thread object: every member runs on the executor it was made with.

#include <deque>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/notifier.h"

namespace rovedizi::process {

class LineQueue {
 public:
  explicit LineQueue(boost::asio::any_io_executor executor) : notifier_(std::move(executor)) {}
  // False once the queue is closed or the writer has ended (nothing is queued then).
  bool push(std::string line);
  void close();
  // The next line, or none once closed and empty. Used by the writer only.
  boost::asio::awaitable<std::optional<std::string>> next();
  void mark_writer_gone() { writer_gone_ = true; }

 private:
  std::deque<std::string> lines_;
  util::Notifier notifier_;
  bool closed_ = false;
  bool writer_gone_ = false;
};

}  // namespace rovedizi::process

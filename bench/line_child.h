// A helper program the benchmarks drive one command at a time: a command line goes to its
// standard input and one JSON line comes back for each. Anchors written in JavaScript (Yjs, a
// libwebrtc pair) run this way under node and time themselves, so the polling here is not on
// any measured path.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "process/blocking_child.h"
#include "process/child_command.h"

namespace rovedizi::bench {

class LineChild {
 public:
  using BlockingChild = process::BlockingChild;

  // Starts `command` with its standard input piped; `name` names the reader threads.
  LineChild(process::ChildCommand command, std::string name) {
    command.stdin_mode = process::Stdio::Pipe;
    command.stdout_mode = process::Stdio::Pipe;
    auto started = BlockingChild::start(std::move(command), {64 << 20, std::move(name)});
    if (!started) throw std::runtime_error("node cannot be started: " + started.error().message());
    child_.emplace(std::move(*started));
  }
  ~LineChild() {
    child_->close_stdin();
    child_->kill_group();
    child_->reap();
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // Sends `command` and returns its reply; a reply carrying "error" throws.
  boost::json::object call(const std::string& command) {
    if (!child_->write_stdin(command + "\n")) throw std::runtime_error("node's input closed");
    auto reply = boost::json::parse(next_line()).as_object();
    if (auto* error = reply.if_contains("error"))
      throw std::runtime_error(command + ": " + boost::json::serialize(*error));
    return reply;
  }

  // The next line the child writes, without its line feed.
  std::string next_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    for (;;) {
      std::string out = child_->output(BlockingChild::Stream::Stdout, read_);
      if (auto end = out.find('\n'); end != std::string::npos) {
        read_ += end + 1;
        return out.substr(0, end);
      }
      if (child_->exit_status() || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("node's output ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::optional<BlockingChild> child_;
  std::size_t read_ = 0;
};

}  // namespace rovedizi::bench

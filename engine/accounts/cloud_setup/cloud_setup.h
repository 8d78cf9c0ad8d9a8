// The Cloud machine's setup steps (machine started or woken, repository cloned, session branch
// checked out): one list per process, installed by the core assembly of a Cloud machine, written
// by the session checkout and shown by the first run of the machine's chat. Steps are appended and
// rewritten, never removed; a watch signals every change after the lock is released.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/watch.h"

namespace rovedizi::cloud_setup {

struct CloudSetupStep {
  std::string label;
  std::optional<std::string> command;
  std::optional<std::string> note;
  std::string kind;  // "start", "wake", "clone" or "branch"
  bool ok = true;
  bool running = true;
};

struct Snapshot {
  std::vector<CloudSetupStep> steps;
  bool ended = false;
  bool shown = false;
};

// Engine-thread use for the watch; the list itself is read and written under its lock.
class CloudSetup {
 public:
  explicit CloudSetup(boost::asio::any_io_executor executor);

  std::size_t begin_step(std::string kind, std::string label,
                         std::optional<std::string> command = std::nullopt);
  // An index past the end changes nothing but still signals.
  void finish_step(std::size_t index, std::string label, std::optional<std::string> note, bool ok);
  void add_done_step(std::string kind, std::string label);
  // The setup is over (whatever its outcome); readers stop waiting.
  void mark_ended();
  // A run has shown the steps; later runs show nothing.
  void mark_shown();

  Snapshot snapshot() const;
  // Changes: the value is a change counter.
  util::WatchReceiver<std::uint64_t> changes() const { return watch_.sender.subscribe(); }

 private:
  void signal();

  mutable std::mutex mutex_;
  Snapshot state_;
  util::Watch<std::uint64_t> watch_;
};

using CloudSetupPtr = std::shared_ptr<CloudSetup>;

// The process's setup steps: none unless this engine serves a Cloud machine. Thread-safe.
CloudSetupPtr current_setup();
// Installed by the core assembly of a Cloud machine (replacing any earlier list).
void install_setup(CloudSetupPtr setup);

// Seconds with a fraction below one minute ("12.3s"), else "2m 5s".
std::string elapsed_text(std::chrono::milliseconds elapsed);

}  // namespace rovedizi::cloud_setup

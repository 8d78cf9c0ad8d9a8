/*
 * Keeps the progress list of a cloud setup, which one party fills step by step while others watch
 * it. Every change to the state is made under a mutex, and most then advance a counter in a watch,
 * which tells readers to take a fresh snapshot. A separate process-wide slot with its own mutex
 * holds the list currently installed.
 */
#include "engine/accounts/cloud_setup/cloud_setup.h"

#include <chrono>
#include <cstdio>

namespace rovedizi::cloud_setup {

namespace {

std::mutex& current_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: a list still installed at exit must not outlive its executor's timers in a
// static destructor (the core's shutdown uninstalls it).
CloudSetupPtr& current_slot() {
  static auto* slot = new CloudSetupPtr();
  return *slot;
}

}  // namespace

CloudSetupPtr current_setup() {
  std::lock_guard lock(current_mutex());
  return current_slot();
}

void install_setup(CloudSetupPtr setup) {
  std::lock_guard lock(current_mutex());
  current_slot() = std::move(setup);
}

CloudSetup::CloudSetup(boost::asio::any_io_executor executor)
    : watch_(util::make_watch<std::uint64_t>(std::move(executor), 0)) {}

// The returned index is the handle for finish_step. It stays valid because steps are only ever
// appended here.
std::size_t CloudSetup::begin_step(std::string kind, std::string label,
                                   std::optional<std::string> command) {
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    index = state_.steps.size();
    state_.steps.push_back(
        CloudSetupStep{std::move(label), std::move(command), std::nullopt, std::move(kind)});
  }
  // Sent after the lock is released, so a reader it wakes can take its snapshot without waiting on
  // this call.
  signal();
  return index;
}

void CloudSetup::finish_step(std::size_t index, std::string label, std::optional<std::string> note,
                             bool ok) {
  {
    std::lock_guard lock(mutex_);
    // An index that matches no step changes nothing, though watchers are still signalled.
    if (index < state_.steps.size()) {
      auto& step = state_.steps[index];
      step.label = std::move(label);
      step.note = std::move(note);
      step.ok = ok;
      step.running = false;
    }
  }
  signal();
}

void CloudSetup::add_done_step(std::string kind, std::string label) {
  // The label is copied here because the next call still needs it.
  const std::size_t index = begin_step(std::move(kind), label);
  finish_step(index, std::move(label), std::nullopt, true);
}

void CloudSetup::mark_ended() {
  {
    std::lock_guard lock(mutex_);
    state_.ended = true;
  }
  signal();
}

// Does not signal: watchers are not woken merely because the list was shown.
void CloudSetup::mark_shown() {
  std::lock_guard lock(mutex_);
  state_.shown = true;
}

Snapshot CloudSetup::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void CloudSetup::signal() {
  // The number carries no state; it only has to differ from the last one for watchers to notice.
  watch_.sender.send(watch_.sender.borrow() + 1);
}

std::string elapsed_text(std::chrono::milliseconds elapsed) {
  // A negative duration counts as zero and reads "0.0s".
  const auto ms = std::max<std::int64_t>(elapsed.count(), 0);
  char buffer[48];
  if (ms < 60'000) {
    std::snprintf(buffer, sizeof buffer, "%.1fs", static_cast<double>(ms) / 1000.0);
  } else {
    // Whole seconds are cut, not rounded: 119,999 ms gives 119 seconds and reads "1m 59s".
    const auto seconds = ms / 1000;
    std::snprintf(buffer, sizeof buffer, "%lldm %llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return buffer;
}

}  // namespace rovedizi::cloud_setup

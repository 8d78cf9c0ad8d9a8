#pragma once

// The per-family run lock that keeps agent sessions and agent updates apart. Session runs hold
// their family's lock shared for as long as they run; an update marks the family "under
// update" (new runs then wait) and takes the lock exclusively, which it gets once every run
// that holds it has ended. The update checks hold it shared while they run the agent's
// program, so a probe never runs while an update replaces that program.
//
// Engine-thread object: every call and every await happens on the engine's executor (the
// sessions engine and the update service both live there). A hold keeps the gate's state
// alive, so it may outlive the gate.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "proto/harness_kind.h"

namespace rovedizi::harness {

class RunGate {
 public:
  // A shared or exclusive hold of one family's run lock, released when dropped.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    void release();
    bool held() const { return state_ != nullptr; }

   private:
    friend class RunGate;
    Hold(std::shared_ptr<void> gate, std::uint8_t kind, bool exclusive);
    std::shared_ptr<void> state_;
    std::uint8_t kind_ = 0;
    bool exclusive_ = false;
  };

  RunGate();
  ~RunGate();
  RunGate(const RunGate&) = delete;
  RunGate& operator=(const RunGate&) = delete;

  // Waits while `kind` is under update or held exclusively, then holds it shared. A run that
  // arrives while an update waits for the lock queues behind that update.
  boost::asio::awaitable<Hold> wait_for_harness(proto::HarnessKind kind);

  // Marks `kind` under update: later `wait_for_harness` calls wait until `end_update`, and
  // every `wait_for_update_mark` of `kind` returns.
  void begin_update(proto::HarnessKind kind);
  // Clears the mark and wakes every waiter.
  void end_update(proto::HarnessKind kind);
  bool under_update(proto::HarnessKind kind) const;
  // Returns once `kind` is marked under update: at once when it is already.
  boost::asio::awaitable<void> wait_for_update_mark(proto::HarnessKind kind);

  // Holds `kind` exclusively once no one else holds it, or answers none as soon as `cancelled`
  // is true. `cancelled` is read when the wait starts and at every wake; whoever makes it true
  // calls `wake` so that the waiter sees it.
  boost::asio::awaitable<std::optional<Hold>> lock_exclusive(proto::HarnessKind kind,
                                                             std::function<bool()> cancelled);
  // Wakes every waiter so that it tests its conditions again.
  void wake();

  // How many runs wait in `wait_for_harness` for `kind` now.
  std::size_t waiting_runs(proto::HarnessKind kind) const;
  // How many runs hold `kind` shared now.
  std::size_t shared_holders(proto::HarnessKind kind) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace rovedizi::harness

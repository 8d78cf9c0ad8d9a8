/*
 * Implements the per-family lock as plain counters and flags plus a list of sleeping coroutines.
 * Waiters loop: they test the family's state, sleep in `Impl::wait`, and test again after a wake.
 * Changes that can let a waiter proceed end in `notify`, which wakes the sleepers of all families,
 * so a wake is no promise that the condition holds. There is no mutex; the code relies on running
 * on one executor, with no suspension between a successful test and the update that claims the
 * lock.
 */
#include "harness/run_gate.h"

#include <map>

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace rovedizi::harness {

namespace asio = boost::asio;

namespace {

// `shared` counts the holds taken by runs; `exclusive` and `under_update` are separate, since an
// update sets its mark while earlier runs still hold the lock.
struct Family {
  std::size_t shared = 0;
  bool exclusive = false;
  bool under_update = false;
  std::size_t waiting = 0;  // runs in wait_for_harness now
};

// Counts a run as waiting for its family while it sleeps, however the sleep ends.
class WaitingRun {
 public:
  explicit WaitingRun(std::size_t& count) : count_(count) { ++count_; }
  ~WaitingRun() { --count_; }
  WaitingRun(const WaitingRun&) = delete;
  WaitingRun& operator=(const WaitingRun&) = delete;

 private:
  std::size_t& count_;
};

}  // namespace

struct RunGate::Impl {
  // Entries are made on first use and not erased. Map references stay valid when others are added,
  // which lets `WaitingRun` keep one across a sleep.
  std::map<std::uint8_t, Family> families;
  // Each waiter sleeps on a timer of its own that a change cancels; the gate keeps no timer,
  // so it may outlive the executor its waiters ran on.
  std::vector<std::weak_ptr<asio::steady_timer>> sleepers;

  void notify() {
    // The list is taken out whole, so a waiter that sleeps again registers in a fresh list and
    // isn't cancelled by this pass.
    auto woken = std::move(sleepers);
    sleepers.clear();
    for (auto& weak : woken) {
      if (auto timer = weak.lock()) timer->cancel();
    }
  }
  asio::awaitable<void> wait() {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    // A waiter that lost a race (its task cancelled the wait) leaves only an expired entry.
    std::erase_if(sleepers, [](const auto& weak) { return weak.expired(); });
    sleepers.push_back(timer);
    // The timer can't expire in practice, so it ends by being cancelled. `as_tuple` returns that
    // error as a value, because for `notify` it is the normal wake.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancelled task ends the timer with the same error as a wake, so the coroutine's own
    // cancellation state tells them apart.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
};

RunGate::Hold::Hold(std::shared_ptr<void> gate, std::uint8_t kind, bool exclusive)
    : state_(std::move(gate)), kind_(kind), exclusive_(exclusive) {}

RunGate::Hold::Hold(Hold&& other) noexcept
    : state_(std::move(other.state_)), kind_(other.kind_), exclusive_(other.exclusive_) {
  other.state_.reset();
}

RunGate::Hold& RunGate::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // The hold's old lock must be given back before its state is overwritten, or the family would
    // stay locked.
    release();
    state_ = std::move(other.state_);
    other.state_.reset();
    kind_ = other.kind_;
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void RunGate::Hold::release() {
  if (!state_) return;
  // Emptying `state_` first makes a second release do nothing, while the local pointer keeps the
  // state alive through `notify`, even if the gate is gone.
  auto impl = std::static_pointer_cast<RunGate::Impl>(std::move(state_));
  state_.reset();
  auto& family = impl->families[kind_];
  if (exclusive_) {
    family.exclusive = false;
  } else if (family.shared > 0) {
    --family.shared;
  }
  impl->notify();
}

RunGate::RunGate() : impl_(std::make_shared<Impl>()) {}

RunGate::~RunGate() = default;

asio::awaitable<RunGate::Hold> RunGate::wait_for_harness(proto::HarnessKind kind) {
  // The copy keeps the state alive if the gate is destroyed while this coroutine sleeps.
  auto impl = impl_;
  for (;;) {
    auto& family = impl->families[kind.index()];
    if (!family.under_update && !family.exclusive) {
      ++family.shared;
      co_return Hold(impl, kind.index(), false);
    }
    // Lives for one round of the loop, so the count drops on a wake and also when `wait` throws.
    WaitingRun counted(family.waiting);
    co_await impl->wait();
  }
}

// The mark is a flag, not a count: one `end_update` clears it however often it was set. Runs that
// already hold the lock keep it.
void RunGate::begin_update(proto::HarnessKind kind) {
  impl_->families[kind.index()].under_update = true;
  impl_->notify();
}

void RunGate::end_update(proto::HarnessKind kind) {
  impl_->families[kind.index()].under_update = false;
  impl_->notify();
}

bool RunGate::under_update(proto::HarnessKind kind) const {
  auto it = impl_->families.find(kind.index());
  return it != impl_->families.end() && it->second.under_update;
}

asio::awaitable<void> RunGate::wait_for_update_mark(proto::HarnessKind kind) {
  auto impl = impl_;
  while (!impl->families[kind.index()].under_update) co_await impl->wait();
}

// The mark isn't tested here, so an updater's own mark doesn't block it. Call `begin_update`
// first, or new runs can keep `shared` above zero. With two runs holding, the releases take
// `shared` from 2 to 1 to 0, and the test after the second succeeds.
asio::awaitable<std::optional<RunGate::Hold>> RunGate::lock_exclusive(
    proto::HarnessKind kind, std::function<bool()> cancelled) {
  auto impl = impl_;
  for (;;) {
    // Tested before the lock, so a cancelled waiter gets none even when the family is free.
    if (cancelled && cancelled()) co_return std::nullopt;
    auto& family = impl->families[kind.index()];
    if (family.shared == 0 && !family.exclusive) {
      family.exclusive = true;
      co_return Hold(impl, kind.index(), true);
    }
    co_await impl->wait();
  }
}

void RunGate::wake() {
  impl_->notify();
}

std::size_t RunGate::waiting_runs(proto::HarnessKind kind) const {
  // Uses `find`, so asking about an unused family adds no entry and gives 0.
  auto it = impl_->families.find(kind.index());
  return it == impl_->families.end() ? 0 : it->second.waiting;
}

std::size_t RunGate::shared_holders(proto::HarnessKind kind) const {
  auto it = impl_->families.find(kind.index());
  return it == impl_->families.end() ? 0 : it->second.shared;
}

}  // namespace rovedizi::harness

#include "rpc/memory_budget.h"

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>

#include <algorithm>

namespace rovedizi::rpc {
namespace asio = boost::asio;

MemoryBudget::MemoryBudget(std::size_t bound) : bound_(bound) {}

std::size_t MemoryBudget::fair_share() const {
  return bound_ / std::max<std::size_t>(accounts_.load(), 1);
}

void MemoryBudget::charged(std::size_t bytes) {
  const std::size_t now = held_.fetch_add(bytes) + bytes;
  std::size_t peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
}

void MemoryBudget::released() {
  // Pressure is logged again once the total has fallen well below the bound, not each time it
  // crosses it.
  if (held_.load() < bound_ / 2) pressure_logged_.store(false);
  // Whoever starts waiting counts itself before it looks at the totals, so either it sees this
  // release or this sees it waiting.
  if (waiting_count_.load() > 0) wake_ready();
}

MemoryBudget::Room MemoryBudget::room_locked(const MemoryAccount& account, std::size_t reading,
                                             std::size_t growth) const {
  if (held_.load() + growth < bound_) return Room::Own;
  const std::size_t share = fair_share();
  if (account.held() + growth <= share) return Room::Own;
  if (reading == 0) return Room::None;
  // A holder still past its share keeps the overdraft. One back within its share has given it
  // back, though it is forgotten only once a reader asks (may_take_locked), never on a release
  // (see wake_ready_locked): it takes the overdraft again only as any reader would, for a
  // message that is all it holds.
  if (overdraft_ != nullptr && overdraft_->held() > share) {
    return overdraft_ == &account ? Room::Overdraft : Room::None;
  }
  // Only for a message that is all the account holds: one whose answers wait on a peer that
  // does not read is past helping.
  return account.held() <= reading ? Room::Overdraft : Room::None;
}

bool MemoryBudget::may_take_locked(MemoryAccount& account, std::size_t reading,
                                   std::size_t growth) {
  const Room room = room_locked(account, reading, growth);
  if (room == Room::Own) return true;
  if (overdraft_ != nullptr && overdraft_->held() <= fair_share()) overdraft_ = nullptr;
  if (room == Room::Overdraft) overdraft_ = &account;
  return room == Room::Overdraft;
}

bool MemoryBudget::may_take_call(const MemoryAccount& account) const {
  // A connection with nothing on its way out drains whatever it holds by taking its calls.
  return held_.load() < bound_ || account.held() <= fair_share() || account.answering() == 0;
}

void MemoryBudget::wake_ready() {
  const std::lock_guard lock(mutex_);
  wake_ready_locked();
}

void MemoryBudget::wake_ready_locked() {
  // A wake only rings: the waiter takes the overdraft itself once it runs. A release may be one
  // half of a hand-off (the bytes read going to the queue, a text to its parsed calls), and the
  // holder seen between its halves holds nothing: were the overdraft passed on there, two
  // connections would each finish a message past their share.
  std::erase_if(waiting_, [this](MemoryAccountWait* wait) {
    const bool ready = wait->calls
                           ? may_take_call(wait->account)
                           : room_locked(wait->account, wait->reading, wait->growth) != Room::None;
    if (!ready) return false;
    wait->waiting = false;
    wait->account.ring(*wait);
    return true;
  });
  waiting_count_.store(waiting_.size());
}

void MemoryBudget::closed(MemoryAccount& account) {
  const std::lock_guard lock(mutex_);
  std::erase_if(waiting_,
                [&account](MemoryAccountWait* wait) { return &wait->account == &account; });
  if (overdraft_ == &account) overdraft_ = nullptr;
  accounts_.fetch_sub(1);
  // Each of the others' share has grown.
  wake_ready_locked();
}

std::shared_ptr<MemoryAccount> MemoryAccount::open(std::shared_ptr<MemoryBudget> budget,
                                                   asio::any_io_executor executor) {
  budget->accounts_.fetch_add(1);
  return std::shared_ptr<MemoryAccount>(new MemoryAccount(std::move(budget), std::move(executor)));
}

MemoryAccount::MemoryAccount(std::shared_ptr<MemoryBudget> budget, asio::any_io_executor executor)
    : budget_(std::move(budget)),
      executor_(executor),
      reads_(*this, executor, false),
      calls_(*this, executor, true) {}

void MemoryAccount::ring(MemoryAccountWait& wait) {
  // The bell belongs to the waiter's executor, and a post to an executor that is shutting down
  // is dropped, not run. The wait lives as long as its account.
  asio::post(executor_, [account = weak_from_this(), &wait] {
    if (auto alive = account.lock()) wait.bell.notify_all();
  });
}

MemoryAccount::~MemoryAccount() {
  answering_.store(0);
  budget_->held_.fetch_sub(held_.exchange(0));
  budget_->closed(*this);
}

void MemoryAccount::charge(std::size_t bytes, Flow flow) {
  held_.fetch_add(bytes);
  if (flow == Flow::Out) answering_.fetch_add(bytes);
  budget_->charged(bytes);
}

void MemoryAccount::release(std::size_t bytes, Flow flow) {
  if (flow == Flow::Out) answering_.fetch_sub(bytes);
  held_.fetch_sub(bytes);
  budget_->held_.fetch_sub(bytes);
  budget_->released();
}

asio::awaitable<void> MemoryAccount::wait_for_room(std::size_t reading, std::size_t growth) {
  if (may_read(growth)) co_return;
  co_await wait_in(reads_, reading, growth);
}

bool MemoryAccount::may_read(std::size_t growth) const {
  const MemoryBudget& budget = *budget_;
  return budget.held() + growth < budget.bound() || held() + growth <= budget.fair_share();
}

bool MemoryAccount::may_take_call() const {
  return budget_->may_take_call(*this);
}

asio::awaitable<void> MemoryAccount::wait_to_take_call() {
  if (may_take_call()) co_return;
  co_await wait_in(calls_, 0, 0);
}

asio::awaitable<void> MemoryAccount::wait_in(MemoryAccountWait& wait, std::size_t reading,
                                             std::size_t growth) {
  MemoryBudget& budget = *budget_;
  // Leaves the waiting list however the wait ends.
  struct Waiting {
    MemoryAccountWait& wait;
    MemoryBudget& budget;
    ~Waiting() {
      const std::lock_guard lock(budget.mutex_);
      if (!wait.waiting) return;
      wait.waiting = false;
      std::erase(budget.waiting_, &wait);
      budget.waiting_count_.store(budget.waiting_.size());
    }
  };
  const Waiting waiting{wait, budget};
  for (;;) {
    {
      const std::lock_guard lock(budget.mutex_);
      if (!wait.waiting) {
        wait.waiting = true;
        budget.waiting_.push_back(&wait);
        budget.waiting_count_.store(budget.waiting_.size());
      }
      wait.reading = reading;
      wait.growth = growth;
      const bool ready =
          wait.calls ? budget.may_take_call(*this) : budget.may_take_locked(*this, reading, growth);
      if (ready) break;
    }
    if (!budget.pressure_logged_.exchange(true)) {
      spdlog::warn("rpc: pausing reads of the connections holding the most held={} bound={}",
                   budget.held(), budget.bound());
    }
    co_await wait.bell.wait();
  }
}

}  // namespace rovedizi::rpc

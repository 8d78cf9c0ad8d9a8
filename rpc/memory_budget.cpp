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

bool MemoryBudget::may_take_locked(MemoryAccount& account, std::size_t reading,
                                   std::size_t growth) {
  if (held_.load() + growth < bound_) return true;
  const std::size_t share = fair_share();
  if (account.held() + growth <= share) return true;
  if (overdraft_ != nullptr && overdraft_->held() <= share) overdraft_ = nullptr;
  // Only for a message that is all the account holds: one whose answers wait on a peer that
  // does not read is past helping.
  if (overdraft_ == nullptr && reading > 0 && account.held() <= reading) overdraft_ = &account;
  return overdraft_ == &account && reading > 0;
}

void MemoryBudget::wake_ready() {
  const std::lock_guard lock(mutex_);
  wake_ready_locked();
}

void MemoryBudget::wake_ready_locked() {
  std::erase_if(waiting_, [this](MemoryAccount* account) {
    if (!may_take_locked(*account, account->reading_, account->growth_)) return false;
    account->waiting_ = false;
    account->ring();
    return true;
  });
  waiting_count_.store(waiting_.size());
}

void MemoryBudget::closed(MemoryAccount& account) {
  const std::lock_guard lock(mutex_);
  std::erase(waiting_, &account);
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
    : budget_(std::move(budget)), executor_(executor), bell_(std::move(executor)) {}

void MemoryAccount::ring() {
  // The bell belongs to the waiter's executor, and a post to an executor that is shutting down
  // is dropped, not run.
  asio::post(executor_, [account = weak_from_this()] {
    if (auto alive = account.lock()) alive->bell_.notify_all();
  });
}

MemoryAccount::~MemoryAccount() {
  budget_->held_.fetch_sub(held_.exchange(0));
  budget_->closed(*this);
}

void MemoryAccount::charge(std::size_t bytes) {
  held_.fetch_add(bytes);
  budget_->charged(bytes);
}

void MemoryAccount::release(std::size_t bytes) {
  held_.fetch_sub(bytes);
  budget_->held_.fetch_sub(bytes);
  budget_->released();
}

asio::awaitable<void> MemoryAccount::wait_for_room(std::size_t reading, std::size_t growth) {
  MemoryBudget& budget = *budget_;
  if (budget.held() + growth < budget.bound() || held() + growth <= budget.fair_share()) co_return;
  // Leaves the waiting list however the wait ends.
  struct Waiting {
    MemoryAccount& account;
    ~Waiting() {
      MemoryBudget& budget = *account.budget_;
      const std::lock_guard lock(budget.mutex_);
      if (!account.waiting_) return;
      account.waiting_ = false;
      std::erase(budget.waiting_, &account);
      budget.waiting_count_.store(budget.waiting_.size());
    }
  };
  const Waiting waiting{*this};
  for (;;) {
    {
      const std::lock_guard lock(budget.mutex_);
      if (!waiting_) {
        waiting_ = true;
        budget.waiting_.push_back(this);
        budget.waiting_count_.store(budget.waiting_.size());
      }
      reading_ = reading;
      growth_ = growth;
      if (budget.may_take_locked(*this, reading, growth)) break;
    }
    if (!budget.pressure_logged_.exchange(true)) {
      spdlog::warn("rpc: pausing reads of the connections holding the most held={} bound={}",
                   budget.held(), budget.bound());
    }
    co_await bell_.wait();
  }
}

}  // namespace rovedizi::rpc

#include "sync/budget/fair_semaphore.h"

#include <algorithm>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rovedizi::sync::budget {

namespace asio = boost::asio;

// One queued acquire. `granted` is written under the semaphore's lock, when the waiter leaves
// the queue with a permit.
struct FairSemaphore::Waiter {
  virtual ~Waiter() = default;
  // Ends the wait on the waiter's executor; called outside the lock.
  virtual void finish(boost::system::error_code ec) = 0;
  bool granted = false;
};

template <class Handler>
class FairSemaphore::AcquireOp final : public Waiter,
                                       public std::enable_shared_from_this<AcquireOp<Handler>> {
 public:
  AcquireOp(FairSemaphore* owner, Handler handler)
      : owner_(owner),
        work_(asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  // A permit granted but never handed over (the handler was destroyed unrun, as when its
  // io_context goes away) goes back to the semaphore.
  ~AcquireOp() override {
    if (granted && !delivered_) owner_->release();
  }

  // Connects the handler's cancellation slot; done before the waiter joins the queue.
  void arm() {
    slot_ = asio::get_associated_cancellation_slot(*handler_);
    if (!slot_.is_connected()) return;
    slot_.assign([weak = this->weak_from_this()](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      auto self = weak.lock();
      if (self && self->owner_->withdraw(self.get())) self->finish(asio::error::operation_aborted);
    });
  }

  void finish(boost::system::error_code ec) override {
    auto executor = asio::get_associated_executor(*handler_);
    asio::post(executor, [self = this->shared_from_this(), ec] { self->complete(ec); });
  }

 private:
  void complete(boost::system::error_code ec) {
    if (slot_.is_connected()) slot_.clear();
    delivered_ = true;
    Handler handler = std::move(*handler_);
    handler_.reset();
    std::move(handler)(ec);
  }

  using WorkExecutor =
      std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                         asio::execution::outstanding_work.tracked))>;

  FairSemaphore* owner_;
  // Keeps the waiter's io_context running while it waits, as any pending operation does.
  WorkExecutor work_;
  std::optional<Handler> handler_;
  asio::cancellation_slot slot_;
  bool delivered_ = false;  // on the waiter's executor only
};

FairSemaphore::FairSemaphore(std::size_t permits) : capacity_(permits), available_(permits) {}

FairSemaphore::~FairSemaphore() = default;

std::optional<FairSemaphore::Permit> FairSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0) return std::nullopt;
  --available_;
  return Permit(this);
}

asio::awaitable<FairSemaphore::Permit> FairSemaphore::acquire() {
  if (auto permit = try_acquire()) co_return std::move(*permit);
  auto waiting =
      asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
          [this](auto handler) { start_wait(std::move(handler)); }, asio::use_awaitable);
  co_await std::move(waiting);
  co_return Permit(this);
}

template <class Handler>
void FairSemaphore::start_wait(Handler handler) {
  auto op = std::make_shared<AcquireOp<Handler>>(this, std::move(handler));
  op->arm();
  bool granted_now = false;
  {
    std::lock_guard lock(mutex_);
    if (available_ > 0) {
      --available_;
      op->granted = true;
      granted_now = true;
    } else {
      waiters_.push_back(op);
    }
  }
  if (granted_now) op->finish({});
}

bool FairSemaphore::withdraw(const Waiter* waiter) {
  std::shared_ptr<Waiter> taken;  // dropped after the lock
  std::lock_guard lock(mutex_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [waiter](const auto& w) { return w.get() == waiter; });
  if (it == waiters_.end()) return false;
  taken = std::move(*it);
  waiters_.erase(it);
  return true;
}

void FairSemaphore::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  next->finish({});
}

std::size_t FairSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t FairSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace rovedizi::sync::budget

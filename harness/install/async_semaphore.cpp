#include "harness/install/async_semaphore.h"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace rovedizi::harness::install {

namespace asio = boost::asio;

struct AsyncSemaphore::State {
  std::size_t free = 0;
  bool closed = false;
  // Each waiter sleeps on its own timer, cancelled by a release or the close.
  std::vector<std::weak_ptr<asio::steady_timer>> sleepers;

  void wake() {
    auto woken = std::move(sleepers);
    sleepers.clear();
    for (auto& weak : woken) {
      if (auto timer = weak.lock()) timer->cancel();
    }
  }
};

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  if (!state_) return;
  auto state = std::static_pointer_cast<State>(std::move(state_));
  state_.reset();
  ++state->free;
  state->wake();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->free = permits;
}

AsyncSemaphore::~AsyncSemaphore() {
  close();
}

asio::awaitable<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire() {
  auto state = state_;
  for (;;) {
    if (state->closed) co_return std::nullopt;
    if (state->free > 0) {
      --state->free;
      co_return Permit(state);
    }
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    state->sleepers.push_back(timer);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void AsyncSemaphore::close() {
  state_->closed = true;
  state_->wake();
}

bool AsyncSemaphore::closed() const {
  return state_->closed;
}

std::size_t AsyncSemaphore::available() const {
  return state_->free;
}

}  // namespace rovedizi::harness::install

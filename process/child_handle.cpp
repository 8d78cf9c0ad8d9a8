#include "process/child_handle.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "process/wait_status.h"
#include "util/blocking.h"

namespace rovedizi::process {

namespace asio = boost::asio;

namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

// A pidfd turns "the child has exited" into a readable descriptor; without one the wait polls.
struct ChildHandle::Waiter {
  explicit Waiter(asio::any_io_executor executor, pid_t pid) : descriptor(executor) {
    int fd = open_pidfd(pid);
    if (fd >= 0) descriptor.assign(fd);
  }
  asio::posix::stream_descriptor descriptor;
};

ChildHandle::ChildHandle(asio::any_io_executor executor, pid_t pid)
    : executor_(std::move(executor)),
      pid_(pid),
      waiter_(std::make_unique<Waiter>(executor_, pid)) {}

ChildHandle::ChildHandle(ChildHandle&& other) noexcept
    : executor_(std::move(other.executor_)),
      pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_),
      waiter_(std::move(other.waiter_)) {}

ChildHandle& ChildHandle::operator=(ChildHandle&& other) noexcept {
  if (this != &other) {
    this->~ChildHandle();
    new (this) ChildHandle(std::move(other));
  }
  return *this;
}

ChildHandle::~ChildHandle() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  pid_t pid = pid_;
  asio::post(util::blocking_pool(), [pid] { reap_blocking(pid); });
}

asio::any_io_executor ChildHandle::executor() const {
  return executor_;
}

std::optional<int> ChildHandle::status() {
  if (status_ || reaped_ || pid_ <= 0) return status_;
  status_ = peek_exit(pid_);
  return status_;
}

namespace {

// One step of a wait for a child's exit: until its pidfd is readable, or 10 ms without one.
asio::awaitable<void> exit_wait_step(asio::any_io_executor executor,
                                     asio::posix::stream_descriptor* descriptor) {
  if (descriptor && descriptor->is_open()) {
    auto [ec] = co_await descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) descriptor->close();
  } else {
    asio::steady_timer timer(executor, std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<int> ChildHandle::wait() {
  while (!status()) co_await exit_wait_step(executor_, waiter_ ? &waiter_->descriptor : nullptr);
  co_return *status_;
}

asio::awaitable<std::expected<int, std::error_code>> ChildHandle::wait_checked() {
  for (;;) {
    if (status_) co_return *status_;
    if (reaped_ || pid_ <= 0)
      co_return std::unexpected(std::make_error_code(std::errc::no_child_process));
    auto peeked = peek_exit_checked(pid_);
    if (!peeked) co_return std::unexpected(peeked.error());
    if (*peeked) {
      status_ = *peeked;
      co_return *status_;
    }
    co_await exit_wait_step(executor_, waiter_ ? &waiter_->descriptor : nullptr);
  }
}

asio::awaitable<void> wait_until_exited(pid_t pid) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor descriptor(executor);
  if (int fd = open_pidfd(pid); fd >= 0) descriptor.assign(fd);
  while (!peek_exit(pid)) co_await exit_wait_step(executor, &descriptor);
}

asio::awaitable<std::optional<int>> ChildHandle::wait_for(std::chrono::milliseconds limit) {
  if (auto s = status()) co_return s;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(executor_, limit);
  auto outcome = co_await (wait() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::get<0>(outcome);
  co_return status();
}

bool ChildHandle::reap() {
  if (reaped_ || pid_ <= 0) return true;
  bool gone = false;
  if (auto raw = try_reap(pid_, gone)) {
    status_ = raw;
    reaped_ = true;
  } else if (gone) {
    reaped_ = true;  // someone else reaped it; its pid is no longer ours
  }
  if (reaped_ && waiter_) waiter_->descriptor.close();
  return reaped_;
}

void ChildHandle::signal(int signal) {
  if (!reaped_ && pid_ > 0) ::kill(pid_, signal);
}

}  // namespace rovedizi::process

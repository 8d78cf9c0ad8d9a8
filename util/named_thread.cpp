/*
 * Starts a pthread and hands it a heap-allocated Start, which the new thread owns once
 * pthread_create has succeeded. The NamedThread keeps the handle, and its joinable_ flag moves
 * with it, so one object at a time is responsible for the join. Destruction and move assignment
 * both go through join() and may therefore block.
 */
#include "util/named_thread.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

namespace rovedizi::util {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

extern "C" void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Naming from inside the thread cannot race with a fast-exiting body.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  auto body = std::move(start->body);
  // Frees the Start before the body runs, so a long-lived thread does not hold on to it.
  start.reset();
  body();
  return nullptr;
}

// With 4096-byte pages, 20000 becomes (20000 + 4095) / 4096 = 5 pages, or 20480 bytes.
std::size_t round_stack_size(std::size_t requested) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t size = std::max<std::size_t>(requested, PTHREAD_STACK_MIN);
  return (size + page - 1) / page * page;
}

}  // namespace

NamedThread::NamedThread(NamedThread&& other) noexcept
    : name_(std::move(other.name_)),
      handle_(other.handle_),
      joinable_(std::exchange(other.joinable_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far must be joined before its handle is overwritten, or nothing could
    // join it any more.
    join();
    name_ = std::move(other.name_);
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

NamedThread::~NamedThread() {
  join();
}

void NamedThread::join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(handle_, nullptr);
}

NamedThread start_named_thread(std::string name, std::size_t stack_size,
                               std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) pthread_attr_setstacksize(&attr, round_stack_size(stack_size));
  // The name is copied here because the NamedThread takes the original further down.
  auto start = std::make_unique<Start>(Start{name, std::move(body)});
  NamedThread thread;
  const int rc = pthread_create(&thread.handle_, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  // On failure the unique_ptr still owns the Start and frees it, and joinable_ is still false, so
  // the destructor of `thread` joins nothing.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  start.release();
  thread.name_ = std::move(name);
  thread.joinable_ = true;
  return thread;
}

}  // namespace rovedizi::util

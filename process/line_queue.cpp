#include "process/line_queue.h"

namespace rovedizi::process {

bool LineQueue::push(std::string line) {
  if (closed_ || writer_gone_) return false;
  lines_.push_back(std::move(line));
  notifier_.notify_all();
  return true;
}

void LineQueue::close() {
  closed_ = true;
  notifier_.notify_all();
}

boost::asio::awaitable<std::optional<std::string>> LineQueue::next() {
  for (;;) {
    if (!lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      co_return line;
    }
    if (closed_) co_return std::nullopt;
    co_await notifier_.wait();
  }
}

}  // namespace rovedizi::process

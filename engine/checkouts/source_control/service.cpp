/*
 * Gives the lookup cache and the service one shared task tracker, and stops by shutting that
 * tracker down.
 */
#include "engine/checkouts/source_control/service.h"

namespace rovedizi::source_control {

SourceControl::SourceControl(boost::asio::any_io_executor executor, SourceControlConfig config)
    : account_mutex(executor),
      executor_(executor),
      config_(std::move(config)),
      tasks_(executor),
      cache_(executor, tasks_, config_.now) {
  if (!config_.runner) config_.runner = system_runner();
}

boost::asio::awaitable<void> SourceControl::stop() {
  // Closed before the cancel, so no task can start between it and the wait.
  tasks_.close();
  tasks_.cancel();
  co_await tasks_.wait();
}

}  // namespace rovedizi::source_control

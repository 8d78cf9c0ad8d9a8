#include "util/task_failure.h"

#include <spdlog/spdlog.h>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

namespace rovedizi::util {

void log_task_failure(std::string_view name, std::exception_ptr error, CancelLog cancelled) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const boost::asio::multiple_exceptions& e) {
    // Awaitable operators cancelled together: the first exception tells what ended them.
    log_task_failure(name, e.first_exception(), cancelled);
  } catch (const boost::system::system_error& e) {
    // A cancelled wait on a timer, socket or channel is how a task learns of its stop.
    if (e.code() == boost::asio::error::operation_aborted ||
        e.code() == boost::asio::experimental::error::channel_cancelled) {
      if (cancelled == CancelLog::Debug) spdlog::debug("util: task {} cancelled", name);
    } else {
      spdlog::warn("util: task {} failed: {}", name, e.what());
    }
  } catch (const std::exception& e) {
    spdlog::warn("util: task {} failed: {}", name, e.what());
  } catch (...) {
    spdlog::warn("util: task {} failed with an unknown exception", name);
  }
}

}  // namespace rovedizi::util

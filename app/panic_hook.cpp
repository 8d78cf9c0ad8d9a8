#include "app/panic_hook.h"

#include <spdlog/spdlog.h>

#include "engine/error/backtrace.h"

namespace rovedizi::app {
namespace {

std::terminate_handler g_previous = nullptr;

[[noreturn]] void on_terminate() {
  report_panic(std::current_exception());
  if (g_previous != nullptr) g_previous();
  std::abort();
}

}  // namespace

std::string describe_panic(std::exception_ptr error) {
  if (!error) return "panicked: terminate called without an active exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("panicked: ") + e.what();
  } catch (...) {
    return "panicked: an exception of unknown type";
  }
}

void report_panic(std::exception_ptr error) {
  auto logger = spdlog::default_logger_raw();
  if (logger == nullptr || !logger->should_log(spdlog::level::err)) return;
  const auto trace = engine::format_backtrace(engine::capture_backtrace());
  logger->error("application panic panic={} backtrace=\n{}", describe_panic(error), trace);
  logger->flush();
}

void install_panic_hook() {
  const auto previous = std::set_terminate(&on_terminate);
  if (previous != &on_terminate) g_previous = previous;
}

}  // namespace rovedizi::app

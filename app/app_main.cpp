#include "app/app_main.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include <boost/asio/thread_pool.hpp>

#include "app/config.h"
#include "app/logging.h"
#include "app/notification_wiring.h"
#include "app/open_file_limit.h"
#include "app/panic_hook.h"
#include "mcp/stdio_entry.h"
#include "platform/notify/notifications.h"
#include "process/child_ledger.h"

namespace rovedizi::app {
namespace {

// How long what is left running at exit gets between SIGTERM and SIGKILL, and how long the
// last sweep may take in all.
constexpr std::chrono::milliseconds kLeftoverGrace{2000};
constexpr std::chrono::milliseconds kLeftoverLimit{10000};

MainResult from_logging(
    const std::expected<std::optional<std::filesystem::path>, LoggingError>& logging) {
  if (logging) return {};
  return std::unexpected(engine::BoxedError(logging.error().message));
}

// The mcp process reads transcripts of megabytes, one tool call after another: memory freed
// after one read is kept for the next instead of going back to the system and being faulted in
// again page by page. Blocks up to 16 MB come from the heap, and up to 32 MB of free heap is
// kept per arena.
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
}

// The engine's threads share two heaps instead of one heap per thread: every thread of the
// blocking pool, and each short-lived thread, would otherwise keep a heap of its own, and the
// freed pages of each stay with it for that thread's next allocation (after a busy hour about
// 80 heaps of 2-3 MB, most of it free; an idle engine's periodic passes, landing on one pool
// thread after another, grew a heap on each).
void share_heaps() {
  mallopt(M_ARENA_MAX, 2);
}

// The end of a process whose engine thread panicked: the error report, as for any failed run,
// and status 1, at once. What the engine had running was never stopped (threads that the
// destructors of statics would wait for without end, among them), so no exit step runs.
[[noreturn]] void end_after_panic(const engine::BoxedError& error) {
  if (auto* logger = spdlog::default_logger_raw()) logger->flush();
  std::fprintf(stderr, "%s\n", error_report(error).c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

MainResult run_mcp(const util::EnvLookup& env) {
  if (auto logging = from_logging(init_logging("mcp", false, env)); !logging) return logging;
  keep_freed_memory();
  boost::asio::thread_pool runtime(2);
  auto config = read_mcp_config(env);
  if (!config) return std::unexpected(engine::BoxedError(to_string(config.error())));
  mcp::run_stdio(runtime.get_executor(), *config);
  runtime.stop();
  runtime.join();
  return {};
}

MainResult run_engine_mode(const util::EnvLookup& env, const Boot& boot) {
  share_heaps();
  auto logging = init_logging("engine", true, env);
  if (auto failed = from_logging(logging); !failed) return failed;
  install_panic_hook();
  if (auto limit = raise_open_file_limit(); !limit) {
    spdlog::warn("could not raise the open-files limit error={}", to_string(limit.error()));
  } else if (limit->before != limit->after) {
    spdlog::info("raised the open-files limit from={} to={}", limit->before, limit->after);
  }
  auto config = read_engine_config(env);
  if (!config) return std::unexpected(engine::BoxedError(to_string(config.error())));
  config->log_file = *logging;
  // Orphaned descendants of the agents come back to the engine, which ends them.
  if (!process::become_child_subreaper()) {
    spdlog::warn("could not become a child subreaper; agents' orphans may outlive the engine");
  }
  if (notify::center_available()) notify::mark_notifications_available();
  wire_notifications(env);
  auto thread = start_engine_thread(std::move(*config), boot);
  if (!thread) return std::unexpected(thread.error());
  auto ended = wait_for_engine(*thread);
  // Every descendant ends with the engine: whatever its shutdown did not end (a child whose
  // owner never stopped it, a grandchild that came back to this subreaper after the shutdown's
  // sweep), and no new one starts behind this sweep from a job still on the blocking pool.
  process::stop_starting_children();
  process::end_every_descendant(kLeftoverGrace, kLeftoverLimit);
  spdlog::info("background engine stopped");
  if (thread->panicked()) end_after_panic(ended.error());
  return ended;
}

}  // namespace

Mode select_mode(const std::optional<std::string>& first_argument) {
  if (!first_argument) return Mode::Engine;
  if (*first_argument == "--version" || *first_argument == "-V") return Mode::Version;
  if (*first_argument == "--noop-browser") return Mode::NoopBrowser;
  if (*first_argument == "mcp") return Mode::Mcp;
  return Mode::Engine;
}

MainResult main(const std::vector<std::string>& args, const util::EnvLookup& env,
                const Boot& boot) {
  const std::optional<std::string> first =
      args.size() > 1 ? std::optional<std::string>(args[1]) : std::nullopt;
  switch (select_mode(first)) {
    case Mode::Version:
      if (std::printf("%.*s\n", static_cast<int>(kVersionLine.size()), kVersionLine.data()) < 0 ||
          std::fflush(stdout) != 0) {
        return std::unexpected(engine::BoxedError("failed to write the version"));
      }
      return {};
    case Mode::NoopBrowser:
      return {};
    case Mode::Mcp:
      return run_mcp(env);
    case Mode::Engine:
      break;
  }
  return run_engine_mode(env, boot);
}

std::string error_report(const engine::BoxedError& error) {
  return "Error: " + error.display_alternate();
}

}  // namespace rovedizi::app

#include "store/fault_points.h"

#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "util/env.h"

namespace rovedizi::store {

namespace {

const std::optional<std::string>& setting(const char* name) {
  static const std::optional<std::string> kill =
      util::env_trimmed(util::process_env(), "ROVEDIZI_TEST_KILL_AT");
  static const std::optional<std::string> stop =
      util::env_trimmed(util::process_env(), "ROVEDIZI_TEST_STOP_AT");
  static const std::optional<std::string> fail =
      util::env_trimmed(util::process_env(), "ROVEDIZI_TEST_FAIL_WRITES");
  static const std::optional<std::string> fail_from =
      util::env_trimmed(util::process_env(), "ROVEDIZI_TEST_FAIL_WRITES_FROM");
  const std::string_view wanted(name);
  if (wanted == "kill") return kill;
  if (wanted == "stop") return stop;
  return wanted == "fail" ? fail : fail_from;
}

// Set when the failing writes' point was reached; cleared while the file is gone.
std::atomic<bool> failing_from_point{false};

bool fail_file_exists() {
  const auto& flag = setting("fail");
  if (!flag) return false;
  std::error_code ec;
  return std::filesystem::exists(*flag, ec);
}

}  // namespace

void kill_point(std::string_view point) {
  if (const auto& stop_at = setting("stop"); stop_at && *stop_at == point) {
    spdlog::warn("test stop point reached point={}", point);
    spdlog::default_logger()->flush();
    ::raise(SIGSTOP);
  }
  const auto& wanted = setting("kill");
  if (!wanted || *wanted != point) return;
  spdlog::warn("test kill point reached point={}", point);
  spdlog::default_logger()->flush();
  ::raise(SIGKILL);
}

void fail_point(std::string_view point) {
  const auto& wanted = setting("fail-from");
  if (!wanted || *wanted != point || !fail_file_exists()) return;
  spdlog::warn("test write failures start point={}", point);
  failing_from_point.store(true);
}

std::optional<util::sqlite::SqliteError> refused_write() {
  if (!fail_file_exists()) {
    failing_from_point.store(false);
    return std::nullopt;
  }
  if (setting("fail-from") && !failing_from_point.load()) return std::nullopt;
  return util::sqlite::SqliteError{SQLITE_FULL, SQLITE_FULL, "database or disk is full"};
}

}  // namespace rovedizi::store

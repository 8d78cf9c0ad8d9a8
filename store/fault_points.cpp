#include "store/fault_points.h"

#include <signal.h>
#include <sqlite3.h>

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
  static const std::optional<std::string> fail =
      util::env_trimmed(util::process_env(), "ROVEDIZI_TEST_FAIL_WRITES");
  return std::string_view(name) == "kill" ? kill : fail;
}

}  // namespace

void kill_point(std::string_view point) {
  const auto& wanted = setting("kill");
  if (!wanted || *wanted != point) return;
  spdlog::warn("test kill point reached point={}", point);
  spdlog::default_logger()->flush();
  ::raise(SIGKILL);
}

std::optional<util::sqlite::SqliteError> refused_write() {
  const auto& flag = setting("fail");
  if (!flag) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(*flag, ec)) return std::nullopt;
  return util::sqlite::SqliteError{SQLITE_FULL, SQLITE_FULL, "database or disk is full"};
}

}  // namespace rovedizi::store

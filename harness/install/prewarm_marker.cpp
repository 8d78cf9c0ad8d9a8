/*
 * Keeps a single JSON record of the last failed prewarm, shared by the three functions through one
 * file in the adapters folder. A new failure replaces the record whatever package it named.
 * Reading treats a missing, malformed or mismatched record as no failure, so a bad file can cost
 * an extra attempt but never block one.
 */
#include "harness/install/prewarm_marker.h"

#include <boost/json.hpp>

#include <string>

#include "util/atomic_file.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/private_files.h"
#include "util/read_file.h"

namespace rovedizi::harness::install {
namespace fs = std::filesystem;
namespace json = boost::json;

std::optional<std::int64_t> recent_prewarm_failure(const fs::path& adapters,
                                                   const NpmPackageSpec& spec,
                                                   std::int64_t now_ms) {
  auto text = util::read_file(adapters / kPrewarmFailedFile);
  if (!text) return std::nullopt;
  auto value = util::json_parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& o = value->as_object();
  const auto* package = o.if_contains("package");
  const auto* version = o.if_contains("version");
  const auto* failed = o.if_contains("failedAtMs");
  if (!package || !package->is_string() || package->as_string() != spec.name) return std::nullopt;
  if (!version || !version->is_string() || version->as_string() != spec.version) {
    return std::nullopt;
  }
  if (!failed || !failed->is_int64()) return std::nullopt;
  const std::int64_t at = failed->as_int64();
  const std::int64_t window = std::chrono::milliseconds(kPrewarmRetryAfter).count();
  // The future check comes first, so the age is not negative. The window is 86,400,000 ms: a
  // failure 86,399,999 ms old still counts, one exactly 86,400,000 ms old does not.
  if (at > now_ms || now_ms - at >= window) return std::nullopt;
  return at;
}

void remember_prewarm_failure(const fs::path& adapters, const NpmPackageSpec& spec,
                              std::int64_t now_ms) {
  // Without the folder nothing is recorded, and the next lookup reports no failure.
  if (!util::create_private_dirs(adapters)) return;
  json::object o;
  o["package"] = spec.name;
  o["version"] = spec.version;
  o["failedAtMs"] = now_ms;
  (void)util::write_file_atomic(adapters / kPrewarmFailedFile, util::json_compact(o) + "\n",
                                util::kPrivateFileMode);
}

void forget_prewarm_failure(const fs::path& adapters) {
  std::error_code ignored;
  fs::remove(adapters / kPrewarmFailedFile, ignored);
}

}  // namespace rovedizi::harness::install

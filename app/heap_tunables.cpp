#include "app/heap_tunables.h"

#include <cstdlib>

#include "process/own_executable.h"

namespace rovedizi::app {
namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr std::string_view kCacheCount = "glibc.malloc.tcache_count";
// Set for the second start only: "+" and the given GLIBC_TUNABLES, or "-" when it was unset.
constexpr const char* kGiven = "ROVEDIZI_GIVEN_GLIBC_TUNABLES";

void put_back(std::string_view given) {
  if (given.starts_with('+')) {
    ::setenv(kTunables, std::string(given.substr(1)).c_str(), 1);
  } else {
    ::unsetenv(kTunables);
  }
}

}  // namespace

std::optional<std::string> heap_tunables_for(std::optional<std::string_view> given) {
  const std::string one_each = std::string(kCacheCount) + "=1";
  if (!given || given->empty()) return one_each;
  std::string_view rest = *given;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view setting = rest.substr(0, colon);
    if (setting.substr(0, setting.find('=')) == kCacheCount) return std::nullopt;
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return std::string(*given) + ":" + one_each;
}

void start_with_heap_tunables(char** argv) {
  if (const char* given = std::getenv(kGiven)) {
    put_back(given);
    ::unsetenv(kGiven);
    return;
  }
  const char* tunables = std::getenv(kTunables);
  const std::optional<std::string_view> given =
      tunables ? std::optional<std::string_view>(tunables) : std::nullopt;
  const auto wanted = heap_tunables_for(given);
  if (!wanted) return;
  const std::string was = given ? "+" + std::string(*given) : std::string("-");
  ::setenv(kGiven, was.c_str(), 1);
  ::setenv(kTunables, wanted->c_str(), 1);
  // What its starter handed the engine stays open exactly as without the second start.
  (void)process::restart_own_image(argv);
  put_back(was);
  ::unsetenv(kGiven);
}

}  // namespace rovedizi::app

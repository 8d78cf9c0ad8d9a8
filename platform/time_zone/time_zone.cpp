/*
 * Tries TZ, then the target of /etc/localtime, then UTC, moving on when a source is absent or
 * names a zone the tz database does not know.
 */
#include "platform/time_zone/time_zone.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <date/tz.h>

namespace rovedizi::platform {

namespace {

const date::time_zone* find_zone(const std::string& name) {
  // locate_zone throws for an unknown name; null lets the caller try its next source.
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

const date::time_zone* local_time_zone() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    if (const auto* zone = find_zone(name)) return zone;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    std::string text = target.string();
    auto at = text.find("zoneinfo/");
    // "zoneinfo/" is 9 bytes long, so "/usr/share/zoneinfo/Europe/Paris" leaves "Europe/Paris".
    if (at != std::string::npos) {
      if (const auto* zone = find_zone(text.substr(at + 9))) return zone;
    }
  }
  return find_zone("UTC");
}

}  // namespace rovedizi::platform

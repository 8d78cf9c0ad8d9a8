/*
 * Formats and parses RFC 3339 times and encodes Base64. Each half is compiled only under the macro
 * its header sets when it declares the functions itself, so they do not clash with the util
 * versions.
 */
#include "engine/rpc_types/pending_util.h"

#include <cstdio>
#include <cstdlib>

namespace rovedizi::util {

#ifdef ROVEDIZI_PENDING_UTIL_TIME
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(time.time_since_epoch());
  // floor rounds towards the past, so the time of day is never negative: one second before the
  // epoch gives 1969-12-31 and 23:59:59.
  auto day = floor<days>(sys_time<nanoseconds>(ns));
  year_month_day date{day};
  auto rest = sys_time<nanoseconds>(ns) - day;
  hh_mm_ss clock{rest};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string out = text;
  long long sub = clock.subseconds().count();
  // The shortest of three, six or nine digits that loses nothing: 250000000 ns gives .250, 1500000
  // ns gives .001500, and a whole second has no fraction.
  if (sub != 0) {
    char fraction[32];
    if (sub % 1000000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%03lld", sub / 1000000);
    } else if (sub % 1000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%06lld", sub / 1000);
    } else {
      std::snprintf(fraction, sizeof fraction, ".%09lld", sub);
    }
    out += fraction;
  }
  return out + "Z";
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  int y, mo, d, h, mi, s, n = 0;
  std::string copy(text);
  // n counts the characters consumed. Requiring 19 rejects short fields such as 2024-1-02T03:04:05
  // and makes index 16 + 3 the fixed start of the fraction or zone.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 ||
      n != 19)
    return std::nullopt;
  std::size_t i = 19;
  long long nanos = 0;
  if (i < copy.size() && copy[i] == '.') {
    long long scale = 100000000;
    ++i;
    std::size_t start = i;
    while (i < copy.size() && copy[i] >= '0' && copy[i] <= '9') {
      // The first digit is worth 100000000 ns and each next one a tenth of that. After nine digits
      // scale is 0, so further digits are accepted but add nothing.
      nanos += (copy[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  long long offset = 0;
  if (i < copy.size() && (copy[i] == 'Z' || copy[i] == 'z')) {
    ++i;
  } else if (i + 6 == copy.size() && (copy[i] == '+' || copy[i] == '-') && copy[i + 3] == ':') {
    int oh = std::atoi(copy.substr(i + 1, 2).c_str()),
        om = std::atoi(copy.substr(i + 4, 2).c_str());
    // Seconds ahead of UTC, subtracted below: +02:00 is 7200, so 12:00:00+02:00 becomes 10:00:00
    // UTC.
    offset = (oh * 60 + om) * 60 * (copy[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != copy.size()) return std::nullopt;
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is let through for leap seconds and rolls over into the next minute.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  auto tp = sys_days{date} + hours{h} + minutes{mi} + seconds{s} - seconds{offset};
  return time_point_cast<system_clock::duration>(tp + nanoseconds{nanos});
}
#endif

#ifdef ROVEDIZI_PENDING_UTIL_BASE64
std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from sign-extending over their
    // neighbours.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes are left. "M" becomes TQ== and "Ma" becomes TWE=, so the length stays a
  // multiple of four.
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}
#endif

}  // namespace rovedizi::util

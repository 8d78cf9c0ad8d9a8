/*
 * Turns what the emulator and the hub report into usable names, ordered devices and short error
 * texts. The functions share no state and can be called in any order. sort_devices leans on
 * device_order for its ranking, and action_error_text hands its joined text to truncate_text, so
 * one cutting rule decides how a long failure ends.
 */
#include "engine/devices/simulators/device_rules.h"

#include <algorithm>
#include <utility>

#include "util/ascii.h"
#include "util/lower_case.h"
#include "util/utf8.h"

namespace rovedizi::simulators {

namespace {

using util::ascii_lower;

}  // namespace

std::string truncate_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Below text.size() at this point, so reading text[end] is valid. A limit of 0 keeps no text and
  // yields the ellipsis alone.
  std::size_t end = limit == 0 ? 0 : limit - 1;
  // Back up to the start of a character (not a continuation byte).
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // The ellipsis takes three bytes in UTF-8, so the result can be up to two bytes longer than
  // limit.
  return std::string(text.substr(0, end)) + "\u2026";
}

std::vector<std::string> parse_avd_names(std::string_view output) {
  std::vector<std::string> names;
  while (!output.empty()) {
    auto end = output.find('\n');
    auto line = util::trim(output.substr(0, end));
    // A last line without a newline leaves output empty, which ends the loop.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.empty() || line.starts_with("INFO") || line.find(' ') != std::string_view::npos)
      continue;
    names.emplace_back(line);
  }
  return names;
}

bool device_order(const HubDevice& a, const HubDevice& b) {
  const int pa = a.platform == SimulatorPlatform::ios ? 0 : 1;
  const int pb = b.platform == SimulatorPlatform::ios ? 0 : 1;
  if (pa != pb) return pa < pb;
  if (a.booted != b.booted) return a.booted;
  return util::unicode_lower(a.name) < util::unicode_lower(b.name);
}

void sort_devices(std::vector<HubDevice>& devices) {
  // Stable, so devices that tie on platform, booted state and lower-cased name keep their incoming
  // order.
  std::stable_sort(devices.begin(), devices.end(), device_order);
}

std::optional<HubDevice> find_device(SimulatorPlatform platform, std::string_view query,
                                     const std::vector<HubDevice>& devices) {
  // Ids are tried over the whole list before names, so a later device's id beats an earlier
  // device's name.
  for (const auto& d : devices) {
    if (d.platform == platform && d.id == query) return d;
  }
  for (const auto& d : devices) {
    if (d.platform == platform && util::ascii_iequals(d.name, query)) return d;
  }
  return std::nullopt;
}

bool is_coresimulator_noise(const HubError& error) {
  constexpr std::string_view kPrefix = "[apple-utils] Failed to read CoreSimulator plist at ";
  const auto& m = error.message;
  // The detail must name ENOENT too: the same message with another cause, such as EACCES, does not
  // match.
  return m.size() >= 52 && m.starts_with(kPrefix) && m.ends_with("device.plist:") && error.error &&
         error.error->find("ENOENT") != std::string::npos;
}

std::string action_error_text(const HubActionResult& result) {
  std::vector<std::string_view> parts;
  // Views into `result` itself: every part outlives the join.
  auto add = [&](std::string_view part) {
    auto trimmed = util::trim(part);
    if (!trimmed.empty()) parts.push_back(trimmed);
  };
  if (result.error) add(*result.error);
  for (const auto& e : result.errors) {
    add(e.message);
    if (e.error) add(*e.error);
  }
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += "\n\n";
    joined += part;
  }
  return truncate_text(joined, 2000);
}

}  // namespace rovedizi::simulators

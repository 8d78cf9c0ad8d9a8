#include "engine/automations/prompt_values.h"

#include <cstdio>

namespace rovedizi::automations::prompt_template {
namespace {

// The length of the Unicode white-space character that `text` starts with (at its start when
// `front`, else at its end), or 0.
std::size_t white_space_length(std::string_view text, bool front) {
  static constexpr std::string_view spaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (text.empty()) return 0;
  char c = front ? text.front() : text.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto space : spaces) {
    if (front ? text.starts_with(space) : text.ends_with(space)) return space.size();
  }
  return 0;
}

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = white_space_length(text, true)) text.remove_prefix(n);
  while (std::size_t n = white_space_length(text, false)) text.remove_suffix(n);
  return text;
}

std::string_view trim_ascii(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view trim_quotes(std::string_view value) {
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
  return value;
}

}  // namespace rovedizi::automations::prompt_template

namespace rovedizi::automations {

PromptFileLabels read_prompt_labels(std::string_view front_matter, std::string_view file_name) {
  PromptFileLabels labels;
  std::optional<std::string> name;
  while (!front_matter.empty()) {
    auto end = front_matter.find('\n');
    std::string_view line = front_matter.substr(0, end);
    front_matter =
        end == std::string_view::npos ? std::string_view{} : front_matter.substr(end + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = prompt_template::trim_ascii(line.substr(0, colon));
    std::string_view value =
        prompt_template::trim_quotes(prompt_template::trim_unicode(line.substr(colon + 1)));
    if (value.empty()) continue;
    if (key == "name") name = std::string(value);
    if (key == "description") labels.description = std::string(value);
  }
  if (name) {
    labels.name = std::move(*name);
  } else {
    labels.name = std::string(file_name.ends_with(".md") ? file_name.substr(0, file_name.size() - 3)
                                                         : file_name);
  }
  return labels;
}

std::string reschedule_note_time(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  auto minutes = floor<std::chrono::minutes>(instant);
  auto day = floor<days>(minutes);
  year_month_day date{day};
  hh_mm_ss clock{minutes - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()));
  return text;
}

}  // namespace rovedizi::automations

/*
 * Holds the text rules for prompt labels and run notes, working only on the strings and instants
 * passed in. Label reading walks the front matter line by line and uses the quote trimming on each
 * value.
 */
#include "engine/automations/prompt_values.h"

#include <cstdio>

#include "util/utf8.h"

namespace rovedizi::automations::prompt_template {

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
    // Splitting at the first colon leaves later ones in the value: "name: a: b" gives "a: b".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = util::trim_ascii(line.substr(0, colon));
    std::string_view value = prompt_template::trim_quotes(util::trim(line.substr(colon + 1)));
    if (value.empty()) continue;
    if (key == "name") name = std::string(value);
    if (key == "description") labels.description = std::string(value);
  }
  // The name is held apart until the loop ends, so the file name is used only when no line
  // supplied a non-empty one.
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
  // Subtracting the day leaves less than 24 hours, so the clock fields stay within 00:00 and
  // 23:59; 09:30:59 has already become 09:30.
  hh_mm_ss clock{minutes - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()));
  return text;
}

}  // namespace rovedizi::automations

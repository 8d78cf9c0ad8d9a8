#include "engine/automations/prompt_values.h"

#include <cstdio>

namespace rovedizi::automations::prompt_template {

std::string_view trim_quotes(std::string_view value) {
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
  return value;
}

}  // namespace rovedizi::automations::prompt_template

namespace rovedizi::automations {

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

#pragma once

// Text rules of automation prompt files and run notes.

#include <chrono>
#include <string>
#include <string_view>

namespace rovedizi::automations::prompt_template {

// The front-matter value without the double and single quote characters at its start and at its
// end; each end stops at its first other character, and nothing else is trimmed.
std::string_view trim_quotes(std::string_view value);

}  // namespace rovedizi::automations::prompt_template

namespace rovedizi::automations {

// The instant as "%Y-%m-%d %H:%M UTC" (seconds and fractions cut off), for the note
// "Moved the next run to " + this text.
std::string reschedule_note_time(std::chrono::system_clock::time_point instant);

}  // namespace rovedizi::automations

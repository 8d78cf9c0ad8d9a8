#pragma once

// Text rules of automation prompt files and run notes.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::automations::prompt_template {

// The front-matter value without the double and single quote characters at its start and at its
// end; each end stops at its first other character, and nothing else is trimmed.
std::string_view trim_quotes(std::string_view value);

}  // namespace rovedizi::automations::prompt_template

namespace rovedizi::automations {

// The name and description a prompt file's entry shows.
struct PromptFileLabels {
  std::string name;
  std::optional<std::string> description;
};

// Reads the front-matter lines (the text between the "---" fences): each line with a colon is
// split at its first colon, the key trimmed of white space, the value trimmed of Unicode white
// space and then of its quotes. Only "name" and "description" with a non-empty value are kept,
// a later line replacing an earlier one. Without a name the file name less ".md" is the name.
PromptFileLabels read_prompt_labels(std::string_view front_matter, std::string_view file_name);

// The instant as "%Y-%m-%d %H:%M UTC" (seconds and fractions cut off), for the note
// "Moved the next run to " + this text.
std::string reschedule_note_time(std::chrono::system_clock::time_point instant);

}  // namespace rovedizi::automations

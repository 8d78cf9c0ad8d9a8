#pragma once

// Automation prompt files (Markdown with an optional front matter in a project's
// `.rovedizi/automations` folder) and the text rules of run notes. Reading is blocking: call it
// on the pool.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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

struct PromptFile {
  std::string path;  // relative to the project: ".rovedizi/automations/<name>.md"
  std::string name;
  std::optional<std::string> description;
  std::string prompt;
  bool operator==(const PromptFile&) const = default;
};

// (front matter, body): a leading byte-order mark dropped; the front matter runs from a first
// "---" line to the next "\n---".
std::pair<std::string_view, std::string_view> split_front_matter(std::string_view text);

// Why a prompt file does not read: its path is not one of the project's prompt files (also for
// a file, or a folder on its way, whose real path leaves the project's real
// `.rovedizi/automations`), it is missing, it is over 32,768 bytes, or reading it failed.
struct PromptFileError {
  enum class Case { Outside, Missing, TooLong, Unreadable };
  Case which;
  std::string path;    // Missing, TooLong: the path as given
  std::error_code os;  // Unreadable

  static PromptFileError of(Case which, std::string path = {}) {
    return {which, std::move(path), {}};
  }
  static PromptFileError unreadable(std::error_code os) { return {Case::Unreadable, {}, os}; }
};

// "Prompt files live in .rovedizi/automations/ and end in .md", "<path> is missing", "<path> is
// too long", or the operating system's text.
std::string to_string(const PromptFileError& error);

// Reads one prompt file of the project.
std::expected<PromptFile, PromptFileError> read_prompt_file(const std::filesystem::path& project,
                                                            std::string_view relative);

// The prompt files of the project's folder (at most 200 entries looked at, ".md" only, files
// that fail to read skipped), sorted by path.
std::vector<PromptFile> list_prompt_files(const std::filesystem::path& project);

}  // namespace rovedizi::automations

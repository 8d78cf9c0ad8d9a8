/*
 * Finds the prompt files of a project, checks them and splits each into labels and prompt text. A
 * path is first checked as text, then resolved on disk, and only then is the file measured, read
 * and tested for UTF-8. The text is cut into front matter and body, and the front matter gives the
 * name and description. Listing sends each candidate through the same single-file read, so both
 * ways in apply the same checks.
 */
#include "engine/automations/prompt_files.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "util/read_file.h"

#include "util/utf8.h"

namespace rovedizi::automations::prompt_template {

// The result is a view of the caller's characters. The quotes need not pair up, so "name' loses
// both of its marks.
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
    // A last line without a newline empties the view, which is what ends the loop.
    front_matter =
        end == std::string_view::npos ? std::string_view{} : front_matter.substr(end + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = util::trim(line.substr(0, colon));
    // White space goes before the quotes and is not trimmed again, so blanks inside the quotes are
    // kept.
    std::string_view value = prompt_template::trim_quotes(util::trim(line.substr(colon + 1)));
    // Skipping here means that a later empty value does not clear an earlier one.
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
  // floor rounds towards the past even before 1970, where a plain cast would round towards zero.
  // It also keeps the time since the start of the day from being negative.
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

namespace rovedizi::automations {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolder = ".rovedizi/automations";
// The bound is inclusive: a file of exactly this size is still read.
constexpr std::uintmax_t kMaxPromptBytes = 32768;

using Case = PromptFileError::Case;

// The path's components without "." ones, or none when it has a root or a ".." component.
std::optional<std::vector<std::string>> plain_components(std::string_view relative) {
  if (relative.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Running up to and including the size handles the empty part after a trailing slash; that part
  // is dropped, and the next start lies past the end.
  while (start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    // Refused even where it would stay inside, as in "a/../b": if `a` is a link, the text alone
    // does not tell where ".." leads.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// Compares whole components, so "/p/automations2" is not inside "/p/automations" as it would be
// with a string prefix. The root itself does not count as inside. Both paths must already be
// canonical.
bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return p != path.end();
}

}  // namespace

std::string to_string(const PromptFileError& error) {
  switch (error.which) {
    case Case::Outside:
      break;
    case Case::Missing:
      return error.path + " is missing";
    case Case::TooLong:
      return error.path + " is too long";
    case Case::Unreadable:
      return error.os.message();
  }
  return "Prompt files live in " + std::string(kFolder) + "/ and end in .md";
}

// Both parts are views into `text`, which must outlive them. For "---\nname: a\n---\nHi" the fence
// is found at 11, the front matter is the 7 characters from 4, and the body, from 15, loses its
// newline and is "Hi".
std::pair<std::string_view, std::string_view> split_front_matter(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t open = 0;
  if (text.starts_with("---\n")) {
    open = 4;
  } else if (text.starts_with("---\r\n")) {
    open = 5;
  } else {
    return {{}, text};
  }
  auto close = text.find("\n---", open);
  // An opening fence that is never closed is ordinary text, so everything becomes the body.
  if (close == std::string_view::npos) return {{}, text};
  std::string_view front = text.substr(open, close - open);
  std::string_view body = text.substr(close + 4);
  if (body.starts_with('\r')) body.remove_prefix(1);
  if (body.starts_with('\n')) body.remove_prefix(1);
  return {front, body};
}

std::expected<PromptFile, PromptFileError> read_prompt_file(const fs::path& project,
                                                            std::string_view relative) {
  // The components drop "." and doubled slashes, so the prefix test on the raw text is needed as
  // well: it refuses "./.rovedizi/automations/a.md". Files in subfolders pass, although listing
  // looks only at the top level.
  auto parts = plain_components(relative);
  if (!parts || parts->size() < 3 || (*parts)[0] != ".rovedizi" || (*parts)[1] != "automations" ||
      !relative.starts_with(".rovedizi/automations/") || !relative.ends_with(".md"))
    return std::unexpected(PromptFileError::of(Case::Outside));
  fs::path file = project;
  for (const auto& part : *parts) file /= part;
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (ec || !fs::exists(status))
    return std::unexpected(PromptFileError::of(Case::Missing, std::string(relative)));
  // A link (the file or a folder on its way) must not lead out of the project's folder.
  auto root = fs::canonical(project / ".rovedizi" / "automations", ec);
  if (ec) return std::unexpected(PromptFileError::of(Case::Outside));
  // With both sides resolved, a project that is itself reached through a link still matches, while
  // a link inside the folder that points elsewhere does not.
  auto real = fs::canonical(file, ec);
  if (ec || !inside(root, real)) return std::unexpected(PromptFileError::of(Case::Outside));
  auto size = fs::file_size(real, ec);
  if (ec) return std::unexpected(PromptFileError::unreadable(ec));
  if (size > kMaxPromptBytes)
    return std::unexpected(PromptFileError::of(Case::TooLong, std::string(relative)));
  // Read to one byte past the bound: a file that grew since it was measured is refused too.
  auto text = util::read_file(real, kMaxPromptBytes + 1);
  if (!text) return std::unexpected(PromptFileError::unreadable(text.error()));
  if (text->size() > kMaxPromptBytes)
    return std::unexpected(PromptFileError::of(Case::TooLong, std::string(relative)));
  // A prompt is text: bytes that are not UTF-8 are refused, not handed on to the agent.
  if (!util::is_valid_utf8(*text))
    return std::unexpected(
        PromptFileError::unreadable(std::make_error_code(std::errc::illegal_byte_sequence)));
  // Views into `text`; the results below are copied out before it goes away.
  auto [front, body] = split_front_matter(*text);
  std::string front_text(front);
  for (std::size_t at = front_text.find("\r\n"); at != std::string::npos;
       at = front_text.find("\r\n", at))
    front_text.erase(at, 1);
  std::string file_name = parts->back();
  // Without a name in the front matter the last path component supplies it, so "sub/a.md" is
  // called "a".
  auto labels = read_prompt_labels(front_text, file_name);
  PromptFile prompt;
  prompt.path = std::string(relative);
  prompt.name = std::move(labels.name);
  prompt.description = std::move(labels.description);
  prompt.prompt = std::string(util::trim(body));
  return prompt;
}

std::vector<PromptFile> list_prompt_files(const fs::path& project) {
  std::vector<PromptFile> files;
  std::error_code ec;
  fs::directory_iterator it(project / ".rovedizi" / "automations", ec);
  // A project without the folder has no prompt files; this is not reported as an error.
  if (ec) return files;
  int looked = 0;
  // Entries of any kind count towards the 200, not just ".md" files. Directory order is
  // unspecified, so in a larger folder it decides which files are seen; sorting comes afterwards.
  for (; it != fs::directory_iterator() && looked < 200; it.increment(ec), ++looked) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.ends_with(".md")) continue;
    std::string relative = std::string(kFolder) + "/" + name;
    auto read = read_prompt_file(project, relative);
    if (!read) {
      spdlog::debug("skipping prompt file path={} error={}", relative, to_string(read.error()));
      continue;
    }
    files.push_back(std::move(*read));
  }
  std::sort(files.begin(), files.end(),
            [](const PromptFile& a, const PromptFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace rovedizi::automations

/*
 * Builds slash commands from skill files and folds them into an agent's own list.
 * parse_skill_front_matter cuts the text between the dashes out of a SKILL.md and asks
 * front_matter_value for its name and description. merge_skill_commands takes that list
 * afterwards. Both check names against the list built so far, so the earlier entry wins, and no
 * state is kept between calls.
 */
#include "harness/acp/skill_commands.h"

#include <algorithm>

#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::harness::acp {

namespace fs = std::filesystem;

namespace {

// The returned views point into the caller's text and are valid only while it lives. A trailing
// newline yields one more, empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool is_block_marker(std::string_view value) {
  return value == ">" || value == "|" || value == ">-" || value == "|-";
}

bool is_quote(char c) {
  return c == '\'' || c == '"';
}

bool listed(const std::vector<SlashCommand>& commands, std::string_view name) {
  return std::any_of(commands.begin(), commands.end(),
                     [&](const SlashCommand& c) { return c.name == name; });
}

}  // namespace

std::optional<std::string> front_matter_value(std::string_view front_matter, std::string_view key) {
  auto lines = split_lines(front_matter);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = lines[i];
    // The size check guards the index of the character after the key. The match starts at column
    // 0, so an indented key is not found.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    auto value = util::trim(line.substr(key.size() + 1));
    // Quotes are stripped from each end on its own, layer by layer, so a value made of quotes
    // alone becomes an empty string.
    if (!value.empty() && !is_block_marker(value)) {
      while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
      while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
      return std::string(value);
    }
    std::string joined;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      auto next = lines[j];
      // A blank line ends the block just as an unindented one does.
      if (next.empty() || (next.front() != ' ' && next.front() != '\t')) break;
      if (!joined.empty()) joined += ' ';
      joined += util::trim(next);
    }
    return joined;
  }
  return std::nullopt;
}

std::vector<SlashCommand> parse_skill_front_matter(const std::vector<fs::path>& folders) {
  std::vector<SlashCommand> out;
  for (const auto& folder : folders) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      auto file = it->path() / "SKILL.md";
      // Only a regular file (links followed): a FIFO in its place would block the read.
      std::error_code kind_ec;
      if (fs::is_regular_file(file, kind_ec)) files.push_back(std::move(file));
    }
    // Directory iteration has no fixed order; sorting keeps the winner among duplicate names the
    // same from run to run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      auto text = util::read_file(file);
      if (!text || text->size() < 3 || !text->starts_with("---")) continue;
      // Starting at 3 lets the newline of the opening line begin the closing marker, so "---\n---"
      // has empty front matter.
      auto end = text->find("\n---", 3);
      if (end == std::string::npos) continue;
      std::string_view front_matter = std::string_view(*text).substr(3, end - 3);
      auto name = front_matter_value(front_matter, "name");
      if (!name || name->empty() || listed(out, *name)) continue;
      std::string description(
          util::trim(front_matter_value(front_matter, "description").value_or("")));
      // Only the first sentence describes the command in a list.
      if (auto stop = description.find(". "); stop != std::string::npos)
        description.resize(stop + 1);
      out.push_back(SlashCommand{std::move(*name), std::move(description), std::nullopt});
    }
  }
  return out;
}

std::expected<std::vector<SlashCommand>, HarnessError> merge_skill_commands(
    std::expected<std::vector<SlashCommand>, HarnessError> discovered,
    const std::vector<SlashCommand>& skills, const std::vector<std::string>& hidden) {
  if (!discovered) {
    if (skills.empty()) return discovered;
    discovered = std::vector<SlashCommand>{};
  }
  // This runs before the skills are appended, so the hidden names filter the agent's commands
  // alone.
  std::erase_if(*discovered, [&](const SlashCommand& c) {
    return std::find(hidden.begin(), hidden.end(), c.name) != hidden.end();
  });
  for (const auto& skill : skills) {
    if (!listed(*discovered, skill.name)) discovered->push_back(skill);
  }
  return discovered;
}

}  // namespace rovedizi::harness::acp

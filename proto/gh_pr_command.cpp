#include "proto/gh_pr_command.h"

#include <string>
#include <unordered_set>

#include "proto/unicode.h"
#include "util/ascii.h"

namespace rovedizi::proto {
namespace {

bool reads_pull_requests(const SimpleCommand& c) {
  if (c.size() >= 2 && is_gh_program(c[0]) && c[1] == "api") return true;
  if (c.size() < 3 || !is_gh_program(c[0])) return false;
  return (c[1] == "pr" && (c[2] == "status" || c[2] == "list")) ||
         (c[1] == "search" && c[2] == "prs");
}

// Every run of ASCII letters and digits in `words`: the parts a pull request number is
// looked up among. A set, so that a long output is not checked against every word per line.
std::unordered_set<std::string_view> word_parts(const std::vector<std::string_view>& words) {
  std::unordered_set<std::string_view> parts;
  for (auto word : words) {
    std::size_t i = 0;
    while (i <= word.size()) {
      std::size_t end = i;
      while (end < word.size() && util::is_ascii_alnum(word[end])) ++end;
      parts.insert(word.substr(i, end - i));
      i = end + 1;
    }
  }
  return parts;
}

}  // namespace

bool is_gh_program(std::string_view word) {
  auto slash = word.rfind('/');
  return (slash == std::string_view::npos ? word : word.substr(slash + 1)) == "gh";
}

bool is_pr_create_invocation(const SimpleCommand& command) {
  if (command.size() < 3 || command[1] != "pr" || command[2] != "create" ||
      !is_gh_program(command[0])) {
    return false;
  }
  for (auto word : command) {
    if (word == "--help" || word == "-h" || word == "--dry-run") return false;
  }
  return true;
}

std::vector<std::string_view> other_command_words(const std::vector<SimpleCommand>& commands) {
  std::vector<std::string_view> words;
  for (const auto& command : commands) {
    if (is_pr_create_invocation(command)) continue;
    words.insert(words.end(), command.begin(), command.end());
  }
  return words;
}

std::vector<PullRequestRef> detect_gh_pr_command(std::string_view command_line,
                                                 std::string_view output) {
  std::string cleaned = normalize_shell_command(command_line);
  auto commands = split_simple_commands(cleaned);
  std::size_t creates = 0;
  for (const auto& command : commands) {
    if (is_pr_create_invocation(command)) ++creates;
  }
  if (creates == 0) return {};
  for (const auto& command : commands) {
    if (reads_pull_requests(command)) return {};
  }
  const auto named = word_parts(other_command_words(commands));

  std::vector<PullRequestRef> kept;
  std::unordered_set<std::string> kept_urls;
  std::size_t start = 0;
  while (start <= output.size()) {
    auto nl = output.find('\n', start);
    auto line = output.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    auto ref = parse_github_pr_url(line);
    if (!ref || unicode::any_char(unicode::trim(line), unicode::is_whitespace)) continue;
    // Another command on the line named this pull request (a view, a comment on it).
    if (named.contains(std::to_string(ref->number))) continue;
    if (!kept_urls.insert(ref->url).second) continue;
    kept.push_back(std::move(*ref));
    // More pull requests than creations: the output is not the creations' own.
    if (kept.size() > creates) return {};
  }
  return kept;
}

}  // namespace rovedizi::proto

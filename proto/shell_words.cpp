/*
 * Reduces a raw shell command line to the simple commands it would start, using plain scans and no
 * shell. Control runs in a fixed order: normalize_shell_command unwraps a shell's -c script, drops
 * heredoc bodies and then blanks quoted text, after which split_simple_commands cuts the result
 * and hands each piece to strip_command_wrappers. The scanners keep no shared state and report no
 * errors; an unterminated quote or heredoc just runs to the end of the text. The resulting words
 * are views, so the normalized string must outlive them.
 */
#include "proto/shell_words.h"

#include <array>
#include <optional>

#include "proto/unicode.h"

namespace rovedizi::proto {
namespace {

// Splits off the text up to the first whitespace character; none when there is none.
struct Split {
  std::string_view head;
  std::string_view tail;
};
// Cuts at one whitespace character, which may be several bytes long, and leaves further whitespace
// at the front of the tail.
std::optional<Split> split_once_at_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = unicode::decode_at(text, i);
    if (unicode::is_whitespace(d.code_point)) {
      return Split{text.substr(0, i), text.substr(i + d.length)};
    }
    i += d.length;
  }
  return std::nullopt;
}

// Compares only the part after the last slash, exactly and case-sensitively, so "/bin/bash" counts
// as "bash".
bool is_shell_program(std::string_view program) {
  auto slash = program.rfind('/');
  auto name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  return name == "bash" || name == "dash" || name == "zsh" || name == "ksh" || name == "sh";
}

// One level of shell quoting removed from a wrapper's script.
std::string unquote_once(std::string_view script) {
  std::string out;
  // Holds the open quote character, or 0 outside quotes. A quote that never closes takes in the
  // rest of the script.
  char quote = 0;
  for (std::size_t i = 0; i < script.size(); ++i) {
    char c = script[i];
    if (quote == 0) {
      if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '\\') {
        // Outside quotes the backslash goes and the next byte stays, whatever it is; a backslash
        // that ends the script adds nothing.
        if (i + 1 < script.size()) out += script[++i];
      } else {
        out += c;
      }
    } else if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        out += c;
      }
    } else if (c == '"') {
      quote = 0;
    } else if (c == '\\' && i + 1 < script.size()) {
      char next = script[i + 1];
      // Within double quotes a backslash disappears only before these four characters. Before
      // others both bytes stay, so \n remains two characters while \" becomes a bare quote.
      if (next == '"' || next == '$' || next == '\\' || next == '`') {
        out += next;
      } else {
        out += c;
        out += next;
      }
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

bool is_word_char(char32_t c) {
  return unicode::is_alphanumeric(c) || c == U'_';
}

// The heredoc delimiter that a line opens, or empty.
std::string_view heredoc_delimiter(std::string_view line) {
  auto at = line.rfind("<<");
  // A here-string "<<<" is no heredoc: rfind lands on its second "<", and the "<" before it gives
  // it away.
  if (at == std::string_view::npos || (at > 0 && line[at - 1] == '<')) return {};
  auto rest = line.substr(at + 2);
  while (rest.starts_with('-')) rest.remove_prefix(1);
  rest = unicode::trim_start(rest);
  while (rest.starts_with('\'') || rest.starts_with('"')) rest.remove_prefix(1);
  // Reads word characters only, so a closing quote or a following redirection ends the delimiter.
  // For "cat <<'EOF' > f" the quote is skipped and "EOF" is returned.
  std::size_t end = 0;
  while (end < rest.size()) {
    auto d = unicode::decode_at(rest, end);
    if (!is_word_char(d.code_point)) break;
    end += d.length;
  }
  return rest.substr(0, end);
}

// Copies lines until one opens a heredoc, then skips up to and including the line that equals the
// delimiter once trimmed. The opening line itself is kept. If the delimiter never comes,
// everything after the opening line is dropped. Each kept line gets a line feed, so "ls" comes
// back as "ls\n".
std::string drop_heredoc_bodies(std::string_view text) {
  std::string out;
  std::string_view skip_until;
  bool skipping = false;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (skipping) {
      if (unicode::trim(line) == skip_until) skipping = false;
    } else {
      out += line;
      out += '\n';
      skip_until = heredoc_delimiter(line);
      skipping = !skip_until.empty();
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool is_word_start_mark(char32_t c) {
  return unicode::is_whitespace(c) || c == U';' || c == U'&' || c == U'|' || c == U'(';
}

// Captures a "$(...)" substitution starting after its "("; returns where the walk resumes.
std::size_t capture_substitution(std::string_view text, std::size_t i, std::string& captured) {
  // Starts at 1 because the caller has already passed the opening parenthesis. With "date $(pwd))
  // x" the depth goes 2, 1, 0, and "date $(pwd)" is captured.
  int depth = 1;
  char inner = 0;
  while (i < text.size()) {
    char c = text[i];
    if (inner == 0) {
      if (c == '\\') {
        // The escaped byte is copied along with its backslash so that an escaped quote or
        // parenthesis does not change the state. Escapes stay in the captured text because
        // strip_quoting_at processes it again.
        captured += text.substr(i, 2);
        i += 2;
        continue;
      }
      if (c == '\'' || c == '"') {
        inner = c;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return i + 1;
      }
      captured += c;
      ++i;
      continue;
    }
    if (c == inner) {
      inner = 0;
    } else if (inner == '"' && c == '\\') {
      // Only double quotes honour escapes; within single quotes a backslash is ordinary text and
      // falls through to the plain copy.
      captured += text.substr(i, 2);
      i += 2;
      continue;
    }
    captured += c;
    ++i;
  }
  // Reached when no closing parenthesis was found. After a trailing backslash the index can be one
  // past the size, so callers must compare it with "<" and not "==".
  return i;
}

// Testing single bytes is enough, since these ASCII values never occur inside a multi-byte UTF-8
// sequence.
bool is_separator(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '{' || c == '}' ||
         c == '`' || c == '\n';
}

constexpr std::array<std::string_view, 14> kWrapperWords = {
    "!",    "do",   "if",   "env",   "time",  "sudo",  "exec",
    "then", "else", "elif", "nohup", "while", "until", "command",
};

// Needs a non-empty name of word characters before the first "=": "A=1" passes, "=1" and "a-b=1"
// do not.
bool is_assignment(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto name = word.substr(0, eq);
  for (std::size_t i = 0; i < name.size();) {
    auto d = unicode::decode_at(name, i);
    if (!is_word_char(d.code_point)) return false;
    i += d.length;
  }
  return true;
}

// Quoted substitutions nested deeper than this are not read: each level holds a copy of the
// text inside it, so a line of unterminated "$( would otherwise cost its length squared in
// time and its length in stack depth.
constexpr int kMaxSubstitutionDepth = 16;

std::string strip_quoting_at(std::string_view text, int depth) {
  std::string out;
  std::vector<std::string> substitutions;
  char quote = 0;
  // True where a "#" would begin a comment: at the start of the text and after whitespace or an
  // opening mark. So "a #b" loses "#b" while "a#b" keeps it.
  bool word_start = true;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (quote == 0) {
      if (c == '\'' || c == '"') {
        // The empty pair keeps the argument's place: rm "a b" becomes rm ''. The quote marks also
        // make is_literal_shell_word reject the word later.
        out += "''";
        quote = c;
        word_start = false;
        ++i;
      } else if (c == '\\') {
        word_start = false;
        i += 1;
        // Steps over a whole decoded character so that the walk never resumes in the middle of a
        // UTF-8 sequence.
        if (i < text.size()) i += unicode::decode_at(text, i).length;
      } else if (c == '#' && word_start) {
        auto nl = text.find('\n', i);
        // Stops on the line feed without consuming it, because split_simple_commands needs it to
        // separate the next line.
        i = nl == std::string_view::npos ? text.size() : nl;
      } else {
        auto d = unicode::decode_at(text, i);
        out.append(text.substr(i, d.length));
        word_start = is_word_start_mark(d.code_point);
        i += d.length;
      }
    } else if (quote == '\'') {
      if (c == '\'') quote = 0;
      ++i;
    } else if (c == '"') {
      quote = 0;
      ++i;
    } else if (c == '\\') {
      i += 1;
      if (i < text.size()) i += unicode::decode_at(text, i).length;
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '(') {
      // Only substitutions in double quotes need capturing. Unquoted ones stay in the output,
      // where their parentheses already act as separators.
      std::string captured;
      i = capture_substitution(text, i + 2, captured);
      // Too deep to read: dropped with the quoted text around it.
      if (depth < kMaxSubstitutionDepth) substitutions.push_back(std::move(captured));
    } else {
      ++i;
    }
  }
  // The leading line feed makes each substitution a command of its own: echo "$(date)" yields echo
  // '' and then date on the next line.
  for (const auto& sub : substitutions) {
    out += '\n';
    out += strip_quoting_at(sub, depth + 1);
  }
  return out;
}

}  // namespace

std::string normalize_shell_command(std::string_view command_line) {
  std::string work;
  auto line = unicode::trim_start(command_line);
  auto first = split_once_at_whitespace(line);
  auto second = first ? split_once_at_whitespace(first->tail) : std::nullopt;
  // Both splits must succeed, so "bash -c" with nothing after it is kept as it stands.
  if (first && second && is_shell_program(first->head) &&
      (second->head == "-c" || second->head == "-lc")) {
    work = unquote_once(unicode::trim_start(second->tail));
  } else {
    work = std::string(command_line);
  }
  // Heredocs must go first. Quote stripping would turn <<'EOF' into <<'', leaving no delimiter to
  // find, and the body would be read as commands.
  return strip_shell_quoting(drop_heredoc_bodies(work));
}

std::string strip_shell_quoting(std::string_view text) {
  return strip_quoting_at(text, 0);
}

std::vector<SimpleCommand> split_simple_commands(std::string_view cleaned) {
  std::vector<SimpleCommand> commands;
  std::size_t start = 0;
  // The "<=" allows a last piece that starts at the very end; start then becomes size + 1 and the
  // loop stops. For "a;b" start takes the values 0, 2 and 4.
  while (start <= cleaned.size()) {
    std::size_t end = start;
    while (end < cleaned.size() && !is_separator(cleaned[end])) ++end;
    auto piece = cleaned.substr(start, end - start);
    SimpleCommand words;
    std::size_t i = 0;
    std::size_t word_begin = std::string_view::npos;
    while (i < piece.size()) {
      auto d = unicode::decode_at(piece, i);
      if (unicode::is_whitespace(d.code_point)) {
        if (word_begin != std::string_view::npos) {
          words.push_back(piece.substr(word_begin, i - word_begin));
          word_begin = std::string_view::npos;
        }
      } else if (word_begin == std::string_view::npos) {
        word_begin = i;
      }
      i += d.length;
    }
    if (word_begin != std::string_view::npos) words.push_back(piece.substr(word_begin));
    words = strip_command_wrappers(std::move(words));
    // Pieces without words, such as the gap inside "&&", are left out here.
    if (!words.empty()) commands.push_back(std::move(words));
    start = end + 1;
  }
  return commands;
}

// Walks past leading words until one is neither wrapper nor assignment. "sudo timeout 5 ls -l"
// skips one word, then two, and leaves "ls -l".
SimpleCommand strip_command_wrappers(SimpleCommand words) {
  std::size_t first = 0;
  while (first < words.size()) {
    auto word = words[first];
    bool wrapper = false;
    for (auto w : kWrapperWords) wrapper = wrapper || word == w;
    if (wrapper || is_assignment(word)) {
      ++first;
    } else if (word == "timeout") {
      // With nothing after the duration there is no program to name, so the result is empty.
      if (words.size() - first <= 2) return {};
      first += 2;
    } else {
      break;
    }
  }
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(first));
  return words;
}

// Accepts words that can be taken at face value, with no expansion, option or blanked quote in
// them.
bool is_literal_shell_word(std::string_view word) {
  return !word.empty() && !word.starts_with('~') && !word.starts_with('-') &&
         word.find_first_of("$'`*") == std::string_view::npos;
}

}  // namespace rovedizi::proto

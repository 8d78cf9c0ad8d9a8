/*
 * Turns ignore-file text into bare globs with flags, then decides an entry by trying those globs
 * from last to first. Negation, folder-only and anchoring are settled in match_patterns; the glob
 * matcher knows nothing of them. That matcher steps through pattern and text side by side and
 * recurses only at stars, where several lengths must be tried. No state is kept between calls.
 */
#include "engine/checkouts/fs_walk/ignore_rules.h"

#include <fstream>
#include <iterator>

namespace rovedizi::fs_walk {

namespace {

// Matches one bracket class starting at pattern[p] == '[' against `c`; advances `p` past it.
// False with p unchanged-equivalent when the class is malformed (no closing bracket).
bool match_class(std::string_view pattern, std::size_t& p, char c, bool& ok) {
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  // A "]" in first place is a member, not the end: "[]a]" matches "]" or "a".
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    char lo = pattern[i];
    if (lo == '\\' && i + 1 < pattern.size()) lo = pattern[++i];
    char hi = lo;
    // A "-" just before the closing bracket is literal, so "[a-]" matches "a" or "-". In "[a-c]"
    // `i` moves on by 2 here and by 1 below, past the whole range.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      hi = pattern[i + 2];
      if (hi == '\\' && i + 3 < pattern.size()) {
        hi = pattern[i + 3];
        ++i;
      }
      i += 2;
    }
    if (c >= lo && c <= hi) matched = true;
    ++i;
  }
  if (i >= pattern.size()) {
    ok = false;
    return false;
  }
  ok = true;
  p = i + 1;
  return matched != negate;
}

// True only when the pattern from `p` matches all of the text from `t`; running out of pattern
// with text left over is a failure.
bool match_from(std::string_view pattern, std::size_t p, std::string_view text, std::size_t t) {
  while (p < pattern.size()) {
    char pc = pattern[p];
    if (pc == '*') {
      bool double_star = p + 1 < pattern.size() && pattern[p + 1] == '*';
      if (double_star) {
        bool at_start = p == 0 || pattern[p - 1] == '/';
        std::size_t after = p + 2;
        while (after < pattern.size() && pattern[after] == '*') ++after;
        if (at_start && (after == pattern.size() || pattern[after] == '/')) {
          if (after == pattern.size()) return true;  // "**" at the end: everything below
          // "**/": zero or more whole folders.
          std::size_t rest = after + 1;
          for (std::size_t s = t;;) {
            if (match_from(pattern, rest, text, s)) return true;
            auto slash = text.find('/', s);
            if (slash == std::string_view::npos) return false;
            s = slash + 1;
          }
        }
        // Moves to the last star of the run, so "a**b" acts like "a*b" and stays within one
        // folder.
        p = after - 1;  // an ordinary "*"
      }
      std::size_t rest = p + 1;
      // The rest is tried before the slash test, so it may itself begin by matching the slash or
      // the end of the text.
      for (std::size_t s = t;; ++s) {
        if (match_from(pattern, rest, text, s)) return true;
        if (s >= text.size() || text[s] == '/') return false;
      }
    }
    if (t >= text.size()) return false;
    if (pc == '?') {
      if (text[t] == '/') return false;
      ++p;
      ++t;
      continue;
    }
    if (pc == '[') {
      if (text[t] == '/') return false;
      bool ok = true;
      // Works on a copy of `p`, so that after a malformed class the literal comparison below still
      // starts at the bracket.
      std::size_t at = p;
      bool matched = match_class(pattern, at, text[t], ok);
      if (ok) {
        if (!matched) return false;
        p = at;
        ++t;
        continue;
      }
      // A malformed class is a literal "[".
    }
    if (pc == '\\' && p + 1 < pattern.size()) pc = pattern[++p];
    if (pc != text[t]) return false;
    ++p;
    ++t;
  }
  return t == text.size();
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  return match_from(pattern, 0, text, 0);
}

std::vector<IgnorePattern> parse_ignore_text(std::string_view text) {
  std::vector<IgnorePattern> out;
  std::size_t start = 0;
  // `start` ends up one past the text's size after the last line, which ends the loop even when
  // that line was skipped.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing spaces go unless escaped.
    while (!line.empty() && line.back() == ' ') {
      if (line.size() >= 2 && line[line.size() - 2] == '\\') {
        line.erase(line.size() - 2, 1);
        break;
      }
      line.pop_back();
    }
    if (line.empty() || line[0] == '#') {
      if (end == text.size()) break;
      continue;
    }
    IgnorePattern pattern;
    if (line[0] == '!') {
      pattern.negated = true;
      line.erase(0, 1);
    } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
      line.erase(0, 1);
    }
    if (!line.empty() && line.back() == '/') {
      pattern.dir_only = true;
      line.pop_back();
    }
    if (line.empty()) continue;
    // Must come after the trailing slash is cut and before the leading one is: "build/" stays
    // unanchored and matches at any depth, while "/build" is anchored although its glob becomes
    // "build".
    pattern.anchored = line.find('/') != std::string::npos;
    if (line[0] == '/') line.erase(0, 1);
    pattern.glob = std::move(line);
    out.push_back(std::move(pattern));
    if (end == text.size()) break;
  }
  return out;
}

std::vector<IgnorePattern> read_ignore_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_ignore_text(text);
}

Verdict match_patterns(const std::vector<IgnorePattern>& patterns, std::string_view relative,
                       bool is_dir) {
  auto slash = relative.rfind('/');
  std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  // Walking backwards lets the first hit decide: with "*.log" then "!keep.log", "keep.log" gives
  // Keep and "x.log" gives Ignore.
  for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
    // Only the entry itself is tested: "build/" gives no verdict for "build/x", so ignored parent
    // folders are the caller's concern.
    if (it->dir_only && !is_dir) continue;
    if (wildmatch(it->glob, it->anchored ? relative : name))
      return it->negated ? Verdict::Keep : Verdict::Ignore;
  }
  return Verdict::None;
}

}  // namespace rovedizi::fs_walk

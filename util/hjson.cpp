/*
 * Parses Hjson text into a Boost.JSON value by recursive descent, or reports the first fault with
 * its line and column. One cursor moves forward through the text: containers call back into the
 * value reader, which picks a reader by the next character. Quoted strings and numbers are handed
 * to the JSON parser for decoding, while multi-line and unquoted text is cut out here. Errors take
 * their position from the cursor, so a reader that wants to blame an earlier spot moves the cursor
 * back before failing.
 */
#include "util/hjson.h"

#include <vector>

#include <boost/json.hpp>

#include "util/ascii.h"
#include "util/json_read.h"
#include "util/utf8.h"

namespace rovedizi::util {

namespace json = boost::json;
using HjsonFault = HjsonError::Fault;

// ExpectedValue keeps the initial text of `what`; DuplicateField returns on its own because its
// message also carries the key.
std::string to_string(const HjsonError& error) {
  const char* what = "expected a value";
  switch (error.fault) {
    case HjsonFault::TrailingText:
      what = "unexpected text after the value";
      break;
    case HjsonFault::TooDeep:
      what = "nesting too deep";
      break;
    case HjsonFault::ExpectedValue:
      break;
    case HjsonFault::LineBreakInString:
      what = "line break inside a string";
      break;
    case HjsonFault::UnterminatedString:
      what = "unterminated string";
      break;
    case HjsonFault::InvalidString:
      what = "invalid string";
      break;
    case HjsonFault::UnterminatedMultiline:
      what = "unterminated multi-line string";
      break;
    case HjsonFault::ExpectedKey:
      what = "expected a key";
      break;
    case HjsonFault::ExpectedColon:
      what = "expected ':' after a key";
      break;
    case HjsonFault::UnterminatedObject:
      what = "unterminated object";
      break;
    case HjsonFault::UnterminatedArray:
      what = "unterminated array";
      break;
    case HjsonFault::DuplicateField:
      return "invalid hjson at line " + std::to_string(error.line) + ", column " +
             std::to_string(error.column) + ": duplicate field `" + error.key + "`";
  }
  return "invalid hjson at line " + std::to_string(error.line) + ", column " +
         std::to_string(error.column) + ": " + what;
}

namespace {

// Bounds the recursion, and so the stack that hostile or broken input can use. The outermost value
// has depth 0, so a value inside 128 containers is still read and one inside 129 is refused.
constexpr int kMaxDepth = 128;

// Holds the state of one parse: the cursor, the path of open keys and the duplicate rule. It views
// the caller's text without copying it, so that text must outlive the reader; the values it
// returns own their strings.
class Reader {
 public:
  Reader(std::string_view text, HjsonDuplicateRule refuse) : s_(text), refuse_(std::move(refuse)) {}

  std::expected<json::value, HjsonError> document() {
    skip();
    auto value = read_value(0);
    if (!value) return value;
    skip();
    if (pos_ < s_.size()) return fail(HjsonFault::TrailingText);
    return value;
  }

 private:
  std::unexpected<HjsonError> fail(HjsonError::Fault fault, std::string key = {}) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return std::unexpected(HjsonError{fault, line, column, std::move(key)});
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // The zero returned at the end matches no syntax character, so callers can compare without a
  // bounds check.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  // White space and comments.
  void skip() {
    while (!at_end()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
        while (!at_end() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        auto end = s_.find("*/", pos_ + 2);
        // A block comment that is never closed runs to the end of the text.
        pos_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  // White space and comments on the current line only.
  void skip_inline() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
  }

  // Expects the cursor on the first character of the value, with white space and comments already
  // skipped. `depth` is the number of containers around the value.
  std::expected<json::value, HjsonError> read_value(int depth) {
    if (depth > kMaxDepth) return fail(HjsonFault::TooDeep);
    char c = peek();
    if (c == '{') return read_object(depth + 1);
    if (c == '[') return read_array(depth + 1);
    if (c == '"' || c == '\'') {
      // Three quotes must be tested first, or the first two would be read as an empty
      // single-quoted string.
      if (s_.substr(pos_).starts_with("'''")) return read_multiline();
      auto text = read_quoted();
      if (!text) return std::unexpected(text.error());
      return json::value(json::string(*text));
    }
    if (at_end()) return fail(HjsonFault::ExpectedValue);
    if (c == '}' || c == ']' || c == ',' || c == ':') return fail(HjsonFault::ExpectedValue);
    return read_quoteless();
  }

  std::expected<std::string, HjsonError> read_quoted() {
    char quote = s_[pos_];
    std::size_t start = pos_;
    ++pos_;
    // The string is rebuilt as a double-quoted JSON string so that the JSON parser decodes its
    // escapes. For example, 'say "hi"' becomes "say \"hi\"".
    std::string raw(1, '"');
    while (!at_end() && s_[pos_] != quote) {
      char c = s_[pos_];
      if (c == '\n') return fail(HjsonFault::LineBreakInString);
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) break;
        char next = s_[pos_ + 1];
        // "\'" is an escape of single-quoted strings only.
        if (next == '\'') {
          raw += '\'';
        } else {
          // Both characters of an escape are taken in one step, so an escaped quote does not end
          // the string and the second backslash of a pair does not start another escape.
          raw += c;
          raw += next;
        }
        pos_ += 2;
        continue;
      }
      if (c == '"') raw += '\\';
      raw += c;
      ++pos_;
    }
    if (at_end()) {
      // Points the error at the opening quote instead of the end of the text.
      pos_ = start;
      return fail(HjsonFault::UnterminatedString);
    }
    ++pos_;
    raw += '"';
    auto parsed = json_parse(raw);
    if (!parsed || !parsed->is_string()) {
      pos_ = start;
      return fail(HjsonFault::InvalidString);
    }
    return std::string(parsed->get_string());
  }

  std::expected<json::value, HjsonError> read_multiline() {
    // The indentation of the opening quotes is removed from each following line.
    std::size_t line_start = s_.rfind('\n', pos_);
    // Counts every byte before the quotes on their line, a key included: in "  k: '''" the indent
    // is 5. Later lines lose at most that many leading spaces and tabs, so deeper indentation is
    // kept.
    std::size_t indent = pos_ - (line_start == std::string_view::npos ? 0 : line_start + 1);
    pos_ += 3;
    auto end = s_.find("'''", pos_);
    if (end == std::string_view::npos) return fail(HjsonFault::UnterminatedMultiline);
    std::string_view body = s_.substr(pos_, end - pos_);
    pos_ = end + 3;
    std::string out;
    std::size_t i = 0;
    bool first = true;
    // The bound includes body.size() so that an empty last line, after a final line break, still
    // gets its turn.
    while (i <= body.size()) {
      auto nl = body.find('\n', i);
      std::string_view line =
          body.substr(i, nl == std::string_view::npos ? body.size() - i : nl - i);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!first) {
        std::size_t drop = 0;
        while (drop < indent && drop < line.size() && (line[drop] == ' ' || line[drop] == '\t')) {
          ++drop;
        }
        line.remove_prefix(drop);
      }
      // A blank remainder after the opening quotes adds nothing, not even a line break, so the
      // text can start on the next line.
      if (!(first && trim_space_and_tab(line).empty())) {
        if (!out.empty() || !first) out += line;
        if (nl != std::string_view::npos) out += '\n';
      }
      first = false;
      if (nl == std::string_view::npos) break;
      i = nl + 1;
    }
    // The line break before the closing quotes is not part of the text.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    // Drops a last line of only spaces or tabs, left when the closing quotes are indented deeper
    // than the opening ones. With indent 2 and closing quotes at 4, "a\n  " becomes "a".
    if (auto last_nl = out.rfind('\n');
        last_nl != std::string::npos &&
        out.find_first_not_of(" \t", last_nl + 1) == std::string::npos) {
      out.erase(last_nl);
    }
    return json::value(json::string(out));
  }

  // A number or literal when the line's text is exactly one (before a comma, a comment or a
  // closing bracket), else the rest of the line as a string.
  std::expected<json::value, HjsonError> read_quoteless() {
    std::size_t start = pos_;
    std::size_t end = start;
    while (end < s_.size() && s_[end] != '\n' && s_[end] != '\r') ++end;
    std::string_view line = s_.substr(start, end - start);
    // The token up to a separator.
    std::size_t token_end = 0;
    // A token also ends at a space, so what follows decides its meaning: "5 # five" gives the
    // number 5, but "5 apples" is a string.
    while (token_end < line.size() && line[token_end] != ',' && line[token_end] != ']' &&
           line[token_end] != '}' && line[token_end] != ' ' && line[token_end] != '\t' &&
           line[token_end] != '#' && !line.substr(token_end).starts_with("//") &&
           !line.substr(token_end).starts_with("/*")) {
      ++token_end;
    }
    std::string_view token = line.substr(0, token_end);
    std::string_view after = line.substr(token_end);
    auto rest_is_separator = [&] {
      std::size_t i = after.find_first_not_of(" \t");
      if (i == std::string_view::npos) return true;
      char c = after[i];
      return c == ',' || c == ']' || c == '}' || c == '#' || after.substr(i).starts_with("//") ||
             after.substr(i).starts_with("/*");
    };
    if (!token.empty() && rest_is_separator()) {
      if (token == "true") {
        // Only the token is consumed; the comma, bracket or comment after it is left for the
        // caller.
        pos_ = start + token.size();
        return json::value(true);
      }
      if (token == "false") {
        pos_ = start + token.size();
        return json::value(false);
      }
      if (token == "null") {
        pos_ = start + token.size();
        return json::value(nullptr);
      }
      if (token.front() == '-' || is_ascii_digit(token.front())) {
        auto number = json_parse(token);
        // A token that starts like a number but does not parse as one, such as 1.2.3, falls
        // through and becomes text.
        if (number && number->is_number()) {
          pos_ = start + token.size();
          return std::move(*number);
        }
      }
    }
    // Commas, brackets and comment signs belong to an unquoted string: "a, b] # c" is taken whole.
    // A closing bracket must therefore stand on a later line.
    std::string_view text = line;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    pos_ = end;
    return json::value(json::string(text));
  }

  std::expected<std::string, HjsonError> read_key() {
    char c = peek();
    if (c == '"' || c == '\'') return read_quoted();
    std::size_t start = pos_;
    while (!at_end()) {
      char k = s_[pos_];
      if (k == ':' || k == ' ' || k == '\t' || k == '\n' || k == '\r' || k == ',' || k == '{' ||
          k == '}' || k == '[' || k == ']') {
        break;
      }
      ++pos_;
    }
    // An unquoted key cannot be empty, so a stray comma or colon where a key belongs ends here.
    if (pos_ == start) return fail(HjsonFault::ExpectedKey);
    return std::string(s_.substr(start, pos_ - start));
  }

  std::expected<json::value, HjsonError> read_object(int depth) {
    ++pos_;
    json::object object;
    for (;;) {
      skip();
      if (at_end()) return fail(HjsonFault::UnterminatedObject);
      if (peek() == '}') {
        ++pos_;
        return json::value(std::move(object));
      }
      const std::size_t key_at = pos_;
      auto key = read_key();
      if (!key) return std::unexpected(key.error());
      // The rule is asked only about a key already in this object, with the path of the keys
      // around it. If there is no rule, or it returns false, the later value replaces the earlier
      // one.
      if (refuse_ && object.contains(*key) && refuse_(path_, *key)) {
        // The cursor is already past the key, so it goes back to report where the repeated key
        // starts.
        pos_ = key_at;
        return fail(HjsonFault::DuplicateField, *key);
      }
      skip_inline();
      if (peek() != ':') return fail(HjsonFault::ExpectedColon);
      ++pos_;
      skip_inline();
      // The value may start on a later line, after blank lines and comments.
      if (peek() == '\n') skip();
      // The path names the enclosing keys only while the value is read; array positions add
      // nothing to it.
      path_.push_back(*key);
      auto value = read_value(depth);
      path_.pop_back();
      if (!value) return value;
      object[*key] = std::move(*value);
      skip();
      // Commas are optional and one may trail the last member. A second comma in a row is left,
      // and then fails as a missing key.
      if (peek() == ',') ++pos_;
    }
  }

  std::expected<json::value, HjsonError> read_array(int depth) {
    ++pos_;
    json::array array;
    for (;;) {
      skip();
      if (at_end()) return fail(HjsonFault::UnterminatedArray);
      if (peek() == ']') {
        ++pos_;
        return json::value(std::move(array));
      }
      auto value = read_value(depth);
      if (!value) return value;
      array.push_back(std::move(*value));
      skip();
      // As in objects, one comma is optional here: [1 2] fails to split on the space, since "1 2]"
      // is unquoted text, while [1, 2,] gives two numbers.
      if (peek() == ',') ++pos_;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  HjsonDuplicateRule refuse_;
  std::vector<std::string> path_;  // the keys of the objects being read, outermost first
};

}  // namespace

std::expected<json::value, HjsonError> hjson_parse(std::string_view text,
                                                   HjsonDuplicateRule refuse) {
  return Reader(text, std::move(refuse)).document();
}

}  // namespace rovedizi::util

/*
 * Translates Luau source text into Lua text in two passes, without building a syntax tree. The
 * first pass, Rewriter, scans characters from left to right, copies what Lua already understands
 * and replaces Luau forms such as compound assignment, `continue`, type annotations,
 * if-expressions and backtick strings. It keeps a read position, the output so far, a stack of
 * open blocks and the last token, and starts nested instances for sub-expressions. The second pass
 * splits that output into tokens and wraps operands of `..` in a call; it must come second because
 * its tokenizer knows no backtick strings. The result calls `__iter`, `__concat_text` and
 * `tostring`, which the script's environment has to provide.
 */
#include "visual/script/luau_front.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <tuple>
#include <vector>

namespace rovedizi::visual::script {

namespace {

// The cast is needed because the ctype functions take values in the range of unsigned char, and a
// byte above 127 can be negative as a plain char.
bool ident_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The closing bracket "]==]" of an opening of `open` characters.
std::string long_close(std::size_t open) {
  // `open` counts both brackets, so "[==[" gives 4 and the result is "]==]". It must be at least
  // 2, which holds for every non-zero result of long_open.
  std::string close(open, '=');
  close.front() = ']';
  close.back() = ']';
  return close;
}

// The length of a long bracket opening "[==[" at `i`, or 0.
std::size_t long_open(std::string_view s, std::size_t i) {
  // For "[==[" at 0 the scan stops with j at 3 and returns 4; "[=x" and a plain index "[i" return
  // 0. An `i` past the end is allowed, so callers need no check of their own.
  if (i >= s.size() || s[i] != '[') return 0;
  std::size_t j = i + 1;
  while (j < s.size() && s[j] == '=') ++j;
  return j < s.size() && s[j] == '[' ? j - i + 1 : 0;
}

// Consumes one text and builds its translation in out_. The handlers that step() picks share i_,
// the next unread byte, and out_, so a handler must move i_ past exactly what it has dealt with.
// The text is only viewed, not copied, and must outlive the object.
class Rewriter {
 public:
  // `expression`: the text is an expression part, so a leading `if` is an if-expression.
  explicit Rewriter(std::string_view text, bool expression = false)
      : s_(text), expression_(expression) {}

  // Ends only because each step moves i_ forward. The test is `<` and not `!=`, since a backslash
  // at the very end of a string can carry i_ one past the size.
  std::string run() {
    while (i_ < s_.size()) step();
    return out_;
  }

 private:
  // One entry per construct that its own `end` or `until` closes: function, statement `if`, plain
  // `do`, and the loops. The `do` of a `for` or `while` adds no entry, because it shares the
  // loop's `end`.
  struct Block {
    bool loop = false;
    // Set when a `continue` aimed at this loop was rewritten, so that the closing word knows it
    // must write the label first.
    bool continued = false;
    bool repeat = false;
    // A repeat body's locals after its first `continue` sit in a block of their own, so that
    // the jump to the label before `until` does not enter their scope.
    bool opened_do = false;
  };

  // The order of the tests matters. Comments go before operators because both may start with `-`,
  // and literals go before everything that would read their contents as code.
  void step() {
    const char c = s_[i_];
    if (c == '-' && peek(1) == '-') return comment();
    // Records a literal as a finished operand before its handler runs. An `if` after a string or
    // number then starts a statement and not an if-expression.
    if (c == '"' || c == '\'' || c == '`' || long_open(s_, i_) ||
        std::isdigit(static_cast<unsigned char>(c)))
      last_.assign(1, '"');
    if (c == '"' || c == '\'') return quoted(c);
    if (c == '`') return interpolated();
    if (long_open(s_, i_)) return long_string();
    if (std::isdigit(static_cast<unsigned char>(c))) return number();
    if (ident_start(c)) return word();
    if (c == ':' && peek(1) == ':') return cast();
    // Points one past the current end of out_ because the separator itself is appended further
    // down.
    if (c == ';') statement_start_ = out_.size() + 1;
    if (c == '\n') statement_start_ = out_.size() + 1;
    if (is_compound()) {
      compound();
      // A compound assignment is a whole statement, so the token left behind must be one after
      // which an `if` is a statement again.
      last_.assign(1, ')');
      return;
    }
    // Blanks and line breaks leave last_ alone, so an `if` on the line after `x =` still counts as
    // an expression.
    if (!std::isspace(static_cast<unsigned char>(c))) last_.assign(1, c);
    out_ += c;
    ++i_;
  }

  // Gives a zero byte past the end, which lets callers compare characters without bounds checks.
  char peek(std::size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  // Copies the comment unchanged. A long one ends at the closer of the same level, or at the end
  // of the text when there is none. A short one stops before the line break, which step() must
  // still see to mark a new statement.
  void comment() {
    const std::size_t start = i_;
    i_ += 2;
    if (std::size_t open = long_open(s_, i_)) {
      const std::string close = long_close(open);
      auto end = s_.find(close, i_ + open);
      i_ = end == std::string_view::npos ? s_.size() : end + close.size();
    } else {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    }
    out_.append(s_.substr(start, i_ - start));
  }

  // A backslash takes the next byte with it, so an escaped quote or an escaped line break does not
  // end the string. A bare line break does, which keeps an unclosed quote from swallowing the
  // lines below. substr clamps the length if i_ ran past the end.
  void quoted(char quote) {
    const std::size_t start = i_++;
    while (i_ < s_.size() && s_[i_] != quote && s_[i_] != '\n') {
      if (s_[i_] == '\\') ++i_;
      ++i_;
    }
    if (i_ < s_.size() && s_[i_] == quote) ++i_;
    out_.append(s_.substr(start, i_ - start));
  }

  void long_string() {
    const std::size_t open = long_open(s_, i_);
    const std::string close = long_close(open);
    auto end = s_.find(close, i_ + open);
    const std::size_t stop = end == std::string_view::npos ? s_.size() : end + close.size();
    out_.append(s_.substr(i_, stop - i_));
    i_ = stop;
  }

  // `a {x} b` becomes ("a " .. tostring(x) .. " b"); newlines inside stay newlines.
  void interpolated() {
    ++i_;
    // The parentheses make the whole concatenation one operand, whatever operator or method call
    // follows it.
    out_ += "(\"";
    while (i_ < s_.size() && s_[i_] != '`') {
      const char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        // Inside double quotes a backtick needs no escape, and Lua does not accept one, so the
        // backslash is dropped.
        out_ += s_[i_ + 1] == '`' ? std::string("`") : std::string(s_.substr(i_, 2));
        i_ += 2;
      } else if (c == '{') {
        ++i_;
        out_ += "\" .. tostring(";
        // Counts braces within the expression so that a table constructor does not end it. In
        // `{#{1, 2}}` the first closing brace belongs to the table and the second ends the
        // expression. Quoted strings are copied whole, so braces in them do not count.
        int depth = 0;
        while (i_ < s_.size() && !(s_[i_] == '}' && depth == 0)) {
          if (s_[i_] == '{') ++depth;
          if (s_[i_] == '}') --depth;
          if (s_[i_] == '"' || s_[i_] == '\'') {
            quoted(s_[i_]);
            continue;
          }
          out_ += s_[i_++];
        }
        if (i_ < s_.size()) ++i_;
        // Opens a new literal even when no text follows: `{x}` alone becomes ("" .. tostring(x) ..
        // "").
        out_ += ") .. \"";
      } else if (c == '"') {
        // The output is delimited by double quotes, so a quote that was plain text between
        // backticks needs an escape now.
        out_ += "\\\"";
        ++i_;
      } else if (c == '\n') {
        // A backslash before a line break is how a quoted Lua string holds one; the value and the
        // number of source lines both stay the same.
        out_ += "\\\n";
        ++i_;
      } else {
        out_ += c;
        ++i_;
      }
    }
    if (i_ < s_.size()) ++i_;
    out_ += "\")";
  }

  void number() {
    std::size_t j = i_;
    // Lua has no binary literals, so the value is written in decimal: 0b1010_0001 becomes 161.
    if (s_[j] == '0' && (peek(1) == 'b' || peek(1) == 'B')) {
      std::uint64_t value = 0;
      j += 2;
      while (j < s_.size() && (s_[j] == '0' || s_[j] == '1' || s_[j] == '_')) {
        if (s_[j] != '_') value = value * 2 + static_cast<std::uint64_t>(s_[j] - '0');
        ++j;
      }
      out_ += std::to_string(value);
      i_ = j;
      return;
    }
    // A sign belongs to the number only right after an exponent letter, as in 1e-5. In hexadecimal
    // E is a digit, so 0xE+1 stops before the plus and remains an addition. Underscores are left
    // out, which turns 1_000 into 1000.
    while (j < s_.size() &&
           (ident_char(s_[j]) || s_[j] == '.' ||
            ((s_[j] == '+' || s_[j] == '-') && j > i_ && (s_[j - 1] == 'e' || s_[j - 1] == 'E') &&
             !(s_[i_] == '0' && j > i_ + 1 && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X'))))) {
      if (s_[j] != '_') out_ += s_[j];
      ++j;
    }
    i_ = j;
  }

  // Handles keywords and names. A branch either writes its own output and returns, or falls
  // through to the end, where the word is copied as it stands.
  void word() {
    std::size_t j = i_;
    while (j < s_.size() && ident_char(s_[j])) ++j;
    const std::string_view w = s_.substr(i_, j - i_);
    const bool at_statement = only_space_since(statement_start_);
    // Must be worked out before last_ is overwritten, since the answer depends on the token before
    // this word.
    const bool if_expression_here = w == "if" && expression_context();
    last_.assign(w);
    i_ = j;
    // Becomes a jump to a label placed just before the loop's closing word. `for i = 1, 3 do if a
    // then continue end f() end` gives `for i = 1, 3 do if a then goto __continue end f()
    // ::__continue:: end`. Lua lets a goto pass local declarations when the label ends the block,
    // so `for` and `while` bodies need nothing more.
    if (w == "continue" && in_loop() && !used_as_name(j)) {
      for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
        if (it->loop) {
          it->continued = true;
          break;
        }
      }
      out_ += "goto __continue";
      return;
    }
    // A refusal leaves i_ and out_ untouched, and the word is then copied as a name. That is how a
    // call such as type(x) at the start of a line survives.
    if ((w == "type" || w == "export") && at_statement && type_declaration(w)) return;
    if (w == "for" || w == "while") {
      blocks_.push_back(Block{true, false});
      // Tells the next `do` that it belongs to this loop and must not open a block of its own.
      pending_loop_do_ = true;
    } else if (w == "do") {
      if (pending_loop_do_) {
        pending_loop_do_ = false;
        if (in_for_in_) close_iteration();
      } else {
        blocks_.push_back(Block{});
      }
    } else if (w == "in" && pending_loop_do_ && !blocks_.empty() && blocks_.back().loop) {
      // `for k, v in t do` becomes `for k, v in __iter(t) do`. The whole expression list goes into
      // the call, so `__iter` has to return what a generic `for` expects; the bracket is closed
      // when the loop's `do` arrives.
      out_ += "in __iter(";
      in_for_in_ = true;
      return;
    } else if (w == "function") {
      blocks_.push_back(Block{});
      out_ += w;
      parameters();
      return;
    } else if (w == "if") {
      // An if-expression has no `end`, so it must not push a block; otherwise a later `end` would
      // close the wrong one.
      if (if_expression_here) return if_expression();
      blocks_.push_back(Block{});
    } else if (w == "repeat") {
      blocks_.push_back(Block{true, false, true});
    } else if (w == "end" || w == "until") {
      // The extra `do` block closes first, then comes the label, then the closing word. `repeat if
      // a then continue end local x = f() until b` becomes `repeat if a then goto __continue end
      // do local x = f() end ::__continue:: until b`. An `end` with no open block is simply
      // copied.
      if (!blocks_.empty()) {
        if (blocks_.back().opened_do) out_ += "end ";
        if (blocks_.back().continued) out_ += "::__continue:: ";
        blocks_.pop_back();
      }
    } else if (w == "local") {
      if (!blocks_.empty() && blocks_.back().repeat && blocks_.back().continued &&
          !blocks_.back().opened_do) {
        blocks_.back().opened_do = true;
        out_ += "do ";
      }
      out_ += w;
      local_names();
      return;
    }
    out_ += w;
  }

  // Whether a word starting now stands where an expression is expected: after an assignment,
  // an opening bracket, a comma, an operator or one of the words that take an expression.
  bool expression_context() const {
    // No token yet means the start of the text. There the answer depends on whether this instance
    // was given a whole chunk or a part of an expression.
    if (last_.empty()) return expression_;
    if (last_.size() == 1 &&
        std::string_view("=([{,+-*/%^#<>~.").find(last_[0]) != std::string_view::npos)
      return true;
    return last_ == "return" || last_ == "and" || last_ == "or" || last_ == "not" || last_ == "in";
  }

  // Skips a string, comment or long bracket at `j` in the source; false when there is none.
  bool skip_literal(std::size_t& j) const {
    // The look-ahead twin of the copying handlers: it moves `j` and writes nothing. Quoted strings
    // stop at a line break, while backtick strings may run over several lines.
    const char c = s_[j];
    if (c == '-' && j + 1 < s_.size() && s_[j + 1] == '-') {
      j += 2;
      if (std::size_t open = long_open(s_, j)) {
        const std::string close = long_close(open);
        auto end = s_.find(close, j + open);
        j = end == std::string_view::npos ? s_.size() : end + close.size();
      } else {
        while (j < s_.size() && s_[j] != '\n') ++j;
      }
      return true;
    }
    if (c == '"' || c == '\'' || c == '`') {
      ++j;
      while (j < s_.size() && s_[j] != c && (c == '`' || s_[j] != '\n')) {
        if (s_[j] == '\\') ++j;
        ++j;
      }
      if (j < s_.size()) ++j;
      return true;
    }
    if (std::size_t open = long_open(s_, j)) {
      const std::string close = long_close(open);
      auto end = s_.find(close, j + open);
      j = end == std::string_view::npos ? s_.size() : end + close.size();
      return true;
    }
    return false;
  }

  // One part of an if-expression from `j`: its end and the word that ends it ("then", "else",
  // "elseif"), or for the last part (`last`) the end of the expression: a closing bracket, a
  // comma, a ";", a line end after a complete operand, or a block word.
  std::pair<std::size_t, std::string_view> expression_part(std::size_t j, bool last) const {
    // Words and separators count only at depth 0; whatever stands inside brackets opened in this
    // part belongs to it.
    int depth = 0;
    int nested = 0;  // if-expressions opened inside this part and not yet at their else
    char previous = '\0';
    std::string_view previous_word;
    while (j < s_.size()) {
      const char c = s_[j];
      const std::size_t before = j;
      if (skip_literal(j)) {
        // The letter stands for any finished operand, after which a line break may end the last
        // part.
        previous = 'a';
        previous_word = {};
        continue;
      }
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') {
        // This bracket was opened outside the part: in f(if a then b else c) the last part ends
        // before the closing parenthesis.
        if (depth == 0) return {j, {}};
        --depth;
      }
      if (depth == 0 && last && (c == ',' || c == ';')) return {j, {}};
      // A line break ends the expression only after a complete operand. `else c +` carries on to
      // the next line, and so does a bare `else`, because nothing has been read yet.
      if (depth == 0 && last && c == '\n' && previous != '\0' &&
          std::string_view("=([{,+-*/%^#<>~.").find(previous) == std::string_view::npos &&
          previous_word != "and" && previous_word != "or" && previous_word != "not")
        return {j, {}};
      // The look back at the previous byte keeps letters inside a number such as 0xff from being
      // read as a word.
      if (ident_start(c) && (j == 0 || !ident_char(s_[j - 1]))) {
        std::size_t w = j;
        while (w < s_.size() && ident_char(s_[w])) ++w;
        const std::string_view word = s_.substr(j, w - j);
        if (depth == 0) {
          // In `if a then if b then c else d else e`, the part after the first `then` raises
          // nested to 1 at the inner `if`, ignores the inner `then`, drops to 0 at the first
          // `else` and ends at the second.
          if (word == "if") {
            ++nested;
          } else if (word == "then" || word == "elseif") {
            if (nested == 0) return {j, word};
          } else if (word == "else") {
            if (nested == 0) return {j, word};
            --nested;
          } else if (nested == 0 && (word == "end" || word == "do" || word == "until" ||
                                     word == "local" || word == "return")) {
            return {j, {}};
          }
        }
        previous = 'a';
        previous_word = word;
        j = w;
        continue;
      }
      if (!std::isspace(static_cast<unsigned char>(c))) {
        previous = c;
        previous_word = {};
      }
      j = before + 1;
    }
    // The text ran out. For a condition or a `then` part the empty word tells the caller that this
    // is no if-expression.
    return {j, {}};
  }

  // `if c then a elseif d then b else e` as an expression becomes
  // `((c) and {a} or (d) and {b} or {e})[1]`: a table keeps a false or nil branch value.
  void if_expression() {
    // The translation is collected in a local string, and i_ moves only at the end. If a part does
    // not fit, just the word `if` is written and scanning resumes right behind it. The and/or
    // chain picks correctly because a table is true in Lua whatever it holds, and only the chosen
    // branch is evaluated.
    std::string out = "((";
    std::size_t j = i_;
    for (;;) {
      auto [cond_end, word] = expression_part(j, false);
      if (word != "then") {
        out_ += "if";  // not an if-expression after all: the VM reports the syntax
        return;
      }
      // Each part gets its own Rewriter in expression mode, so an if-expression that starts a part
      // is translated too.
      out += Rewriter(s_.substr(j, cond_end - j), true).run();
      out += ") and {";
      // Steps over the word `then`.
      j = cond_end + 4;
      auto [then_end, next] = expression_part(j, false);
      if (next != "else" && next != "elseif") {
        out_ += "if";
        return;
      }
      out += Rewriter(s_.substr(j, then_end - j), true).run();
      out += "} or ";
      j = then_end + next.size();
      if (next == "else") break;
      out += "(";
    }
    auto [end, unused] = expression_part(j, true);
    (void)unused;
    // Trailing blanks stay unread, so the outer scan copies them once, behind the closing bracket.
    std::size_t keep = end;
    while (keep > j && (s_[keep - 1] == ' ' || s_[keep - 1] == '\t')) --keep;
    out += "{" + Rewriter(s_.substr(j, keep - j), true).run() + "})[1]";
    out_ += out;
    i_ = keep;
  }

  void close_iteration() {
    // Drop the space before "do" inside the call.
    std::size_t end = out_.size();
    while (end > 0 && (out_[end - 1] == ' ' || out_[end - 1] == '\t')) --end;
    // Runs before `do` is written, so the end of out_ is still the end of the iterated expression.
    out_.insert(end, ")");
    in_for_in_ = false;
  }

  // `continue` followed by what an expression would continue with is a variable's name.
  bool used_as_name(std::size_t j) const {
    while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
    // The scan passes blanks but no line break, so a `continue` at the end of a line is the
    // statement whatever the next line starts with. A single `=` marks a variable, `==` does not.
    if (j >= s_.size()) return false;
    const char c = s_[j];
    return (c == '=' && (j + 1 >= s_.size() || s_[j + 1] != '=')) || c == '(' || c == '.' ||
           c == '[' || c == ':' || c == ',' || c == '"' || c == '\'' || c == '{';
  }

  // Outside a loop `continue` has no label to jump to and is copied as an ordinary word.
  bool in_loop() const {
    for (const auto& b : blocks_)
      if (b.loop) return true;
    return false;
  }

  // Looks at the output, not the source, so a type declaration that was dropped just before does
  // not count as text. An empty range gives true.
  bool only_space_since(std::size_t from) const {
    for (std::size_t k = from; k < out_.size(); ++k) {
      if (!std::isspace(static_cast<unsigned char>(out_[k]))) return false;
    }
    return true;
  }

  // `type X = ...` and `export type X = ...` on one line or more: the declaration is dropped,
  // its line breaks kept. The end is the first line whose braces balance.
  bool type_declaration(std::string_view w) {
    // Works on its own index, so the early returns leave the object unchanged.
    std::size_t j = i_;
    auto skip_space = [&] {
      while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
    };
    skip_space();
    if (w == "export") {
      if (s_.substr(j, 4) != "type") return false;
      j += 4;
      skip_space();
    }
    // Turns away type(x) and `type = 3`, where no name follows the word.
    if (j >= s_.size() || !ident_start(s_[j])) return false;
    while (j < s_.size() && ident_char(s_[j])) ++j;
    skip_space();
    if (j < s_.size() && s_[j] == '<') {
      while (j < s_.size() && s_[j] != '>') ++j;
      ++j;
      skip_space();
    }
    if (j >= s_.size() || s_[j] != '=') return false;
    // For a table type spread over lines, breaks inside the braces are written out as they are
    // passed. The one that ends the declaration stays unread, so step() copies it and marks the
    // next statement.
    int depth = 0;
    while (j < s_.size()) {
      const char c = s_[j];
      if (c == '{' || c == '(') ++depth;
      if (c == '}' || c == ')') --depth;
      if (c == '\n') {
        if (depth <= 0) break;
        out_ += '\n';
      }
      ++j;
    }
    i_ = j;
    return true;
  }

  // Skips a type after ":" up to one of the stop characters at depth 0.
  void skip_type(std::string_view stops) {
    // Drops the type and leaves the stop character for the caller. Brackets are counted so that
    // the commas in `{a: number, b: string}` or `(A, B) -> C` do not end it, and a closer at depth
    // 0 belongs to the surrounding code.
    int depth = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (depth == 0 && stops.find(c) != std::string_view::npos) return;
      if (c == '\n') return;
      if (c == '(' || c == '{' || c == '<') ++depth;
      if (c == ')' || c == '}' || c == '>') {
        if (depth == 0) return;
        --depth;
      }
      // Steps over the dash of `->` together with its `>`, which would otherwise count as a
      // closing angle bracket.
      if (c == '-' && peek(1) == '>') ++i_;
      ++i_;
    }
  }

  // `local a: T, b: U = ...` and `local function f<T>(...)`.
  void local_names() {
    // Copies names and commas and drops what follows a colon: `local a: number, b: string = 1, 2`
    // becomes `local a, b= 1, 2`. It stops at the `=`, so the values go through step() like other
    // code.
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t') {
        out_ += c;
        ++i_;
      } else if (ident_start(c)) {
        std::size_t j = i_;
        while (j < s_.size() && ident_char(s_[j])) ++j;
        const std::string_view w = s_.substr(i_, j - i_);
        // The word stays unread so that word() pushes the function's block and cleans its
        // parameters.
        if (w == "function") return;  // handled by word()
        out_.append(w);
        i_ = j;
      } else if (c == '<') {  // an attribute such as <const>
        std::size_t close = s_.find('>', i_);
        if (close == std::string_view::npos) return;
        // Attributes are Lua 5.4 syntax and are kept.
        out_.append(s_.substr(i_, close - i_ + 1));
        i_ = close + 1;
      } else if (c == ':') {
        ++i_;
        skip_type(",=;");
      } else if (c == ',') {
        out_ += c;
        ++i_;
      } else {
        return;
      }
    }
  }

  // A function's name, generic list and parameter list without types, and its return type.
  void parameters() {
    // Copies the name with its dots and colon; an anonymous function has none. `function
    // a.b:c<T>(x: T, ...)` comes out as `function a.b:c(x, ...)`.
    std::size_t j = i_;
    while (j < s_.size() && (ident_char(s_[j]) || s_[j] == '.' || s_[j] == ':' || s_[j] == ' '))
      ++j;
    out_.append(s_.substr(i_, j - i_));
    i_ = j;
    if (i_ < s_.size() && s_[i_] == '<') {
      while (i_ < s_.size() && s_[i_] != '>') ++i_;
      if (i_ < s_.size()) ++i_;
    }
    if (i_ >= s_.size() || s_[i_] != '(') return;
    out_ += '(';
    ++i_;
    while (i_ < s_.size() && s_[i_] != ')') {
      if (s_[i_] == ':') {
        ++i_;
        skip_type(",)");
        continue;
      }
      out_ += s_[i_++];
    }
    if (i_ < s_.size()) {
      out_ += ')';
      ++i_;
    }
    // Looks ahead with a separate index, so blanks that no return type follows remain for the
    // normal scan.
    std::size_t k = i_;
    while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
    if (k < s_.size() && s_[k] == ':') {
      i_ = k + 1;
      skip_type("\n");
      out_ += ' ';
    }
  }

  // `expr :: Type`: the cast is dropped.
  void cast() {
    // The stop characters are left in place: `(x :: number) + 1` becomes `(x ) + 1`.
    i_ += 2;
    skip_type(",)=;]}");
  }

  // The three-character operators are tested first. Comparisons such as `<=` and `~=` do not
  // match, because their first character is not among the arithmetic ones.
  bool is_compound() const {
    const char c = s_[i_];
    if (c == '/' && peek(1) == '/' && peek(2) == '=') return true;
    if (c == '.' && peek(1) == '.' && peek(2) == '=') return true;
    return (c == '+' || c == '-' || c == '*' || c == '/' || c == '%' || c == '^') &&
           peek(1) == '=' && peek(2) != '=';
  }

  // `target op= value` becomes `target = target op (value)`. The target is the assignable
  // expression just before the operator; the value runs to the end of the statement: a line
  // end, a ";", a closing bracket it did not open, or `end`, `else` or `elseif`.
  void compound() {
    // `x *= a + b` becomes `x = x * ( a + b) `; the parentheses keep the value together against
    // the operator's precedence.
    std::string op(1, s_[i_]);
    std::size_t width = 2;
    if (s_[i_] == '/' && peek(1) == '/') op = "//", width = 3;
    if (s_[i_] == '.') op = "..", width = 3;
    // The target was already copied, so it is read back from the end of out_, in its translated
    // form.
    std::size_t e = out_.size();
    while (e > 0 && (out_[e - 1] == ' ' || out_[e - 1] == '\t')) --e;
    std::size_t b = e;
    // Walks back over names, dots and whole index brackets, so for `a.b[c[1]] += 1` the target is
    // `a.b[c[1]]`. Nested brackets are counted to find the matching opener.
    while (b > 0) {
      const char c = out_[b - 1];
      if (ident_char(c) || c == '.') {
        --b;
      } else if (c == ']') {
        int depth = 0;
        while (b > 0) {
          const char d = out_[--b];
          if (d == ']') ++depth;
          if (d == '[' && --depth == 0) break;
        }
      } else {
        break;
      }
    }
    const std::string name = out_.substr(b, e - b);
    i_ += width;
    std::size_t end = i_;
    int depth = 0;
    while (end < s_.size()) {
      const char c = s_[end];
      if (c == '\n' || (c == ';' && depth == 0)) break;
      // Strings are stepped over so that a semicolon, a bracket or the word `end` inside one does
      // not cut the value short.
      if (c == '"' || c == '\'') {
        ++end;
        while (end < s_.size() && s_[end] != c && s_[end] != '\n') {
          if (s_[end] == '\\') ++end;
          ++end;
        }
        ++end;
        continue;
      }
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') {
        if (depth == 0) break;
        --depth;
      }
      // Compares whole words, so a variable such as `endpoint` does not end the value, while the
      // `end` in `if a then x += 1 end` does.
      if (depth == 0 && ident_start(c) && (end == 0 || !ident_char(s_[end - 1]))) {
        std::size_t w = end;
        while (w < s_.size() && ident_char(s_[w])) ++w;
        const auto word = s_.substr(end, w - end);
        if (word == "end" || word == "else" || word == "elseif") break;
        end = w;
        continue;
      }
      ++end;
    }
    std::string_view value = s_.substr(i_, end - i_);
    std::size_t keep = value.size();
    while (keep > 0 && (value[keep - 1] == ' ' || value[keep - 1] == '\t')) --keep;
    out_ += "= " + name + " " + op + " (";
    // Expression mode lets a value that starts with `if` be translated as an if-expression.
    Rewriter inner(value.substr(0, keep), true);
    out_ += inner.run();
    out_ += ") ";
    // Moves past the value alone. A closing `end` after it is still unread, and word() needs it to
    // pop the block.
    i_ += keep;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string out_;
  // An index into out_, not into the source.
  std::size_t statement_start_ = 0;
  std::vector<Block> blocks_;
  bool pending_loop_do_ = false;
  bool in_for_in_ = false;
  bool expression_ = false;
  std::string last_;  // the last token written (a word, a symbol, or `"` for a literal)
};

// ---- Number operands of `..` ----
// The VM writes a float with a whole value as "5.0" where Luau writes "5". Each operand of a
// concatenation that may be a number is passed through `__concat_text`, which gives a number
// its Luau text and leaves every other value (strings, tables with __concat) as it is.

enum class Tok { Name, Keyword, Number, String, Symbol };

// A half-open byte range in the tokenized string, plus a view of it. That string must stay alive
// and unchanged while the tokens are in use.
struct Token {
  Tok kind;
  std::size_t begin, end;
  std::string_view text;
};

bool is_keyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "and",      "break",  "do",   "else", "elseif", "end",  "false", "for",
      "function", "goto",   "if",   "in",   "local",  "nil",  "not",   "or",
      "repeat",   "return", "then", "true", "until",  "while"};
  for (auto k : kWords)
    if (k == w) return true;
  return false;
}

// Blanks and comments produce no token, so neighbours in the result are neighbours in the grammar.
// The recorded offsets still lead back to the original text.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto push = [&](Tok kind, std::size_t b, std::size_t e) {
    out.push_back(Token{kind, b, e, s.substr(b, e - b)});
  };
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      i += 2;
      if (std::size_t open = long_open(s, i)) {
        const std::string close = long_close(open);
        auto end = s.find(close, i + open);
        i = end == std::string_view::npos ? s.size() : end + close.size();
      } else {
        while (i < s.size() && s[i] != '\n') ++i;
      }
    } else if (c == '"' || c == '\'') {
      const std::size_t b = i++;
      // A backslash takes the next byte along, which covers escaped quotes and the escaped line
      // breaks that the first pass writes for backtick strings.
      while (i < s.size() && s[i] != c) {
        if (s[i] == '\\') ++i;
        ++i;
      }
      // An unclosed string or a trailing backslash could lead past the end, so the offset is
      // capped.
      i = std::min(i + 1, s.size());
      push(Tok::String, b, i);
    } else if (std::size_t open = long_open(s, i)) {
      const std::string close = long_close(open);
      auto end = s.find(close, i + open);
      const std::size_t b = i;
      i = end == std::string_view::npos ? s.size() : end + close.size();
      push(Tok::String, b, i);
    } else if (ident_start(c)) {
      const std::size_t b = i;
      while (i < s.size() && ident_char(s[i])) ++i;
      push(is_keyword(s.substr(b, i - b)) ? Tok::Keyword : Tok::Name, b, i);
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && i + 1 < s.size() &&
                std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      const std::size_t b = i;
      // Decides which letter may be followed by a sign: `p` in hexadecimal, where `e` is a digit,
      // and `e` otherwise.
      const bool hex = c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X');
      while (i < s.size() &&
             (ident_char(s[i]) || s[i] == '.' ||
              ((s[i] == '+' || s[i] == '-') && !hex && (s[i - 1] == 'e' || s[i - 1] == 'E')) ||
              ((s[i] == '+' || s[i] == '-') && hex && (s[i - 1] == 'p' || s[i - 1] == 'P'))))
        ++i;
      push(Tok::Number, b, i);
    } else {
      // The first match wins, so "..." must stand before ".."; in the other order a vararg would
      // look like a concatenation.
      static constexpr std::string_view kLong[] = {
          "...", "..", "==", "~=", "<=", ">=", "//", "::", "<<", ">>"};
      std::size_t width = 1;
      for (auto op : kLong) {
        if (s.substr(i, op.size()) == op) {
          width = op.size();
          break;
        }
      }
      push(Tok::Symbol, i, i + width);
      i += width;
    }
  }
  return out;
}

// Finds how far the operand on either side of a `..` reaches. Arithmetic binds tighter than `..`
// and belongs to the operand; comparisons and `and` or `or` bind looser and end it. Positions are
// signed so that -1 can mean "not understood". The token vector is held by reference and must
// outlive the object.
class ConcatOperands {
 public:
  explicit ConcatOperands(const std::vector<Token>& t) : t_(t) {}

  // The first token of the operand that ends at token `e`, or -1 when it is not one this
  // pass understands (it is then left alone).
  long back_operand(long e) const {
    long b = back_unary(e);
    // For `x + 1 .. "a"` it starts at the 1, sees a plus with an operand before it, and moves back
    // to x. A minus with no operand before it is a sign, which back_unary has already taken in.
    while (b > 1 && is_arith(t_[static_cast<std::size_t>(b - 1)]) && ends_operand(b - 2)) {
      b = back_unary(b - 2);
      if (b < 0) return -1;
    }
    return b;
  }

  // The last token of the operand that starts at token `b`, or -1.
  long forward_operand(long b) const {
    long e = forward_unary(b);
    // Steps from one arithmetic operator to the next; each right side may carry its own unary
    // operators.
    while (e >= 0 && at(e + 1) && is_arith(t_[static_cast<std::size_t>(e + 1)]))
      e = forward_unary(e + 2);
    return e;
  }

 private:
  bool at(long i) const { return i >= 0 && static_cast<std::size_t>(i) < t_.size(); }
  bool sym(long i, std::string_view text) const {
    return at(i) && t_[static_cast<std::size_t>(i)].kind == Tok::Symbol &&
           t_[static_cast<std::size_t>(i)].text == text;
  }
  static bool is_arith(const Token& t) {
    return t.kind == Tok::Symbol &&
           (t.text == "+" || t.text == "-" || t.text == "*" || t.text == "/" || t.text == "//" ||
            t.text == "%" || t.text == "^");
  }
  bool is_unary(long i) const {
    if (!at(i)) return false;
    const auto& t = t_[static_cast<std::size_t>(i)];
    return (t.kind == Tok::Symbol && (t.text == "-" || t.text == "#" || t.text == "~")) ||
           (t.kind == Tok::Keyword && t.text == "not");
  }
  // Whether token `i` can end an operand (so an operator after it is binary).
  bool ends_operand(long i) const {
    if (!at(i)) return false;
    const auto& t = t_[static_cast<std::size_t>(i)];
    switch (t.kind) {
      case Tok::Name:
      case Tok::Number:
      case Tok::String:
        return true;
      case Tok::Keyword:
        return t.text == "nil" || t.text == "true" || t.text == "false" || t.text == "end";
      case Tok::Symbol:
        return t.text == ")" || t.text == "]" || t.text == "}" || t.text == "...";
    }
    return false;
  }
  // Whether token `i` ends a prefix expression that call arguments or an index can follow.
  bool ends_prefix(long i) const {
    if (!at(i)) return false;
    const auto& t = t_[static_cast<std::size_t>(i)];
    return t.kind == Tok::Name || (t.kind == Tok::Symbol && (t.text == ")" || t.text == "]"));
  }
  // Compares symbol tokens only, so a bracket inside a string does not count. `e` must be the
  // closing bracket itself.
  long match_back(long e, std::string_view open, std::string_view close) const {
    int depth = 0;
    for (long i = e; i >= 0; --i) {
      if (sym(i, close)) ++depth;
      if (sym(i, open) && --depth == 0) return i;
    }
    return -1;
  }
  long match_forward(long b, std::string_view open, std::string_view close) const {
    int depth = 0;
    for (long i = b; at(i); ++i) {
      if (sym(i, open)) ++depth;
      if (sym(i, close) && --depth == 0) return i;
    }
    return -1;
  }

  long back_unary(long e) const {
    long b = back_suffixed(e);
    while (b > 0 && is_unary(b - 1) && !ends_operand(b - 2)) --b;
    return b;
  }
  // Walks back through a chain of calls, fields and indexes by recursion. For `a.b:c(1)` it goes
  // from the closing parenthesis to its opener, then to c, b and a. A value ending in the keyword
  // `end`, such as a function, gives -1.
  long back_suffixed(long e) const {
    if (!at(e)) return -1;
    const auto& t = t_[static_cast<std::size_t>(e)];
    switch (t.kind) {
      case Tok::Name:
        if (sym(e - 1, ".") || sym(e - 1, ":")) return back_suffixed(e - 2);
        return e;
      case Tok::Number:
        return e;
      case Tok::String:
        // A string right after a name or a closing bracket is a call argument, as in f"x", so the
        // operand starts further left.
        return ends_prefix(e - 1) ? back_suffixed(e - 1) : e;
      case Tok::Keyword:
        return t.text == "nil" || t.text == "true" || t.text == "false" ? e : -1;
      case Tok::Symbol:
        break;
    }
    if (t.text == "...") return e;
    if (t.text == ")") {
      const long p = match_back(e, "(", ")");
      if (p < 0) return -1;
      return ends_prefix(p - 1) ? back_suffixed(p - 1) : p;
    }
    if (t.text == "]") {
      const long p = match_back(e, "[", "]");
      return p > 0 ? back_suffixed(p - 1) : -1;
    }
    if (t.text == "}") {
      const long p = match_back(e, "{", "}");
      if (p < 0) return -1;
      return ends_prefix(p - 1) ? back_suffixed(p - 1) : p;
    }
    return -1;
  }

  long forward_unary(long b) const {
    while (is_unary(b)) ++b;
    return forward_suffixed(b);
  }
  // The mirror of back_suffixed: a first value, then as many fields, indexes and calls as follow.
  // Numbers, strings and table constructors take no suffix in Lua and end at once. An unmatched
  // bracket gives -1, which also ends the loop.
  long forward_suffixed(long b) const {
    if (!at(b)) return -1;
    const auto& t = t_[static_cast<std::size_t>(b)];
    long e = -1;
    if (t.kind == Tok::Number || t.kind == Tok::String) return b;
    if (t.kind == Tok::Keyword)
      return t.text == "nil" || t.text == "true" || t.text == "false" ? b : -1;
    if (t.kind == Tok::Name) {
      e = b;
    } else if (t.text == "...") {
      return b;
    } else if (t.text == "(") {
      e = match_forward(b, "(", ")");
    } else if (t.text == "{") {
      return match_forward(b, "{", "}");
    }
    while (e >= 0) {
      if (sym(e + 1, ".") && at(e + 2) && t_[static_cast<std::size_t>(e + 2)].kind == Tok::Name) {
        e += 2;
      } else if (sym(e + 1, "[")) {
        e = match_forward(e + 1, "[", "]");
      } else if (sym(e + 1, ":") && at(e + 2)) {
        // A method name must be followed by arguments, so they are looked for two tokens after the
        // colon.
        e = call_arguments(e + 3);
      } else if (sym(e + 1, "(") || sym(e + 1, "{") ||
                 (at(e + 1) && t_[static_cast<std::size_t>(e + 1)].kind == Tok::String)) {
        e = call_arguments(e + 1);
      } else {
        break;
      }
    }
    return e;
  }
  long call_arguments(long b) const {
    if (sym(b, "(")) return match_forward(b, "(", ")");
    if (sym(b, "{")) return match_forward(b, "{", "}");
    if (at(b) && t_[static_cast<std::size_t>(b)].kind == Tok::String) return b;
    return -1;
  }

  const std::vector<Token>& t_;
};

std::string wrap_concat_operands(std::string text) {
  const auto tokens = tokenize(text);
  ConcatOperands operands(tokens);
  std::vector<std::pair<long, long>> spans;
  auto add = [&](long b, long e) {
    if (b < 0 || e < b) return;
    // A lone string literal needs no conversion.
    if (b == e && tokens[static_cast<std::size_t>(b)].kind == Tok::String) return;
    // Neither does a call of tostring (interpolated strings are made of them).
    if (tokens[static_cast<std::size_t>(b)].text == "tostring" &&
        static_cast<std::size_t>(b + 1) < tokens.size() &&
        tokens[static_cast<std::size_t>(b + 1)].text == "(" &&
        tokens[static_cast<std::size_t>(e)].text == ")") {
      // The opening parenthesis of tostring must close exactly at the operand's end. In
      // `tostring(a) + tostring(b)` it closes earlier, so the sum is still wrapped.
      int depth = 0;
      long close = -1;
      for (long i = b + 1; i <= e; ++i) {
        const auto& x = tokens[static_cast<std::size_t>(i)];
        if (x.kind != Tok::Symbol) continue;
        if (x.text == "(") ++depth;
        if (x.text == ")" && --depth == 0) {
          close = i;
          break;
        }
      }
      if (close == e) return;
    }
    spans.emplace_back(b, e);
  };
  for (long k = 0; static_cast<std::size_t>(k) < tokens.size(); ++k) {
    const auto& t = tokens[static_cast<std::size_t>(k)];
    if (t.kind != Tok::Symbol || t.text != "..") continue;
    if (k > 0) add(operands.back_operand(k - 1), k - 1);
    add(k + 1, operands.forward_operand(k + 1));
  }
  if (spans.empty()) return text;
  // In `a .. b .. c` the middle operand is found once from each side. Without the removal of
  // duplicates it would be wrapped twice.
  std::sort(spans.begin(), spans.end());
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  // A piece of text to insert at a byte offset. The sort keys keep the calls properly nested when
  // several fall on the same offset.
  struct Insert {
    std::size_t pos;
    int order;  // closes before opens at one place
    long key;   // opens: the outer span first; closes: the inner span first
    bool open;
  };
  std::vector<Insert> inserts;
  for (auto [b, e] : spans) {
    inserts.push_back(Insert{tokens[static_cast<std::size_t>(b)].begin, 1, -e, true});
    inserts.push_back(Insert{tokens[static_cast<std::size_t>(e)].end, 0, -b, false});
  }
  std::sort(inserts.begin(), inserts.end(), [](const Insert& a, const Insert& b) {
    return std::tie(a.pos, a.order, a.key) < std::tie(b.pos, b.order, b.key);
  });
  // No line break follows the declaration, so the script's own lines keep their positions in error
  // messages.
  std::string out = "local __concat_text = __concat_text; ";
  out.reserve(text.size() + inserts.size() * 8 + 40);
  std::size_t at = 0;
  for (const auto& insert : inserts) {
    // The offsets are sorted, so the text is copied once from front to back, with its comments and
    // blanks intact.
    out.append(text, at, insert.pos - at);
    at = insert.pos;
    out += insert.open ? "__concat_text(" : ")";
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

// Both passes on one line: `s ..= n + 1` first becomes `s = s .. ( n + 1) `, and then `s =
// __concat_text(s) .. __concat_text(( n + 1)) ` behind the local declaration. Text without `..`
// comes back from the second pass unchanged.
std::string rewrite_luau(std::string_view text) {
  return wrap_concat_operands(Rewriter(text).run());
}

}  // namespace rovedizi::visual::script

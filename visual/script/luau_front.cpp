#include "visual/script/luau_front.h"

#include <cctype>
#include <cstdint>
#include <vector>

namespace rovedizi::visual::script {

namespace {

bool ident_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The length of a long bracket opening "[==[" at `i`, or 0.
std::size_t long_open(std::string_view s, std::size_t i) {
  if (i >= s.size() || s[i] != '[') return 0;
  std::size_t j = i + 1;
  while (j < s.size() && s[j] == '=') ++j;
  return j < s.size() && s[j] == '[' ? j - i + 1 : 0;
}

class Rewriter {
 public:
  explicit Rewriter(std::string_view text) : s_(text) {}

  std::string run() {
    while (i_ < s_.size()) step();
    return out_;
  }

 private:
  struct Block {
    bool loop = false;
    bool continued = false;
  };

  void step() {
    const char c = s_[i_];
    if (c == '-' && peek(1) == '-') return comment();
    if (c == '"' || c == '\'') return quoted(c);
    if (c == '`') return interpolated();
    if (long_open(s_, i_)) return long_string();
    if (std::isdigit(static_cast<unsigned char>(c))) return number();
    if (ident_start(c)) return word();
    if (c == ':' && peek(1) == ':') return cast();
    if (c == ';') statement_start_ = out_.size() + 1;
    if (c == '\n') statement_start_ = out_.size() + 1;
    if (is_compound()) return compound();
    out_ += c;
    ++i_;
  }

  char peek(std::size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  void comment() {
    const std::size_t start = i_;
    i_ += 2;
    if (std::size_t open = long_open(s_, i_)) {
      const std::string close = "]" + std::string(open - 2, '=') + "]";
      auto end = s_.find(close, i_ + open);
      i_ = end == std::string_view::npos ? s_.size() : end + close.size();
    } else {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    }
    out_.append(s_.substr(start, i_ - start));
  }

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
    const std::string close = "]" + std::string(open - 2, '=') + "]";
    auto end = s_.find(close, i_ + open);
    const std::size_t stop = end == std::string_view::npos ? s_.size() : end + close.size();
    out_.append(s_.substr(i_, stop - i_));
    i_ = stop;
  }

  // `a {x} b` becomes ("a " .. tostring(x) .. " b"); newlines inside stay newlines.
  void interpolated() {
    ++i_;
    out_ += "(\"";
    while (i_ < s_.size() && s_[i_] != '`') {
      const char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        out_ += s_[i_ + 1] == '`' ? std::string("`") : std::string(s_.substr(i_, 2));
        i_ += 2;
      } else if (c == '{') {
        ++i_;
        out_ += "\" .. tostring(";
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
        out_ += ") .. \"";
      } else if (c == '"') {
        out_ += "\\\"";
        ++i_;
      } else if (c == '\n') {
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
    while (j < s_.size() &&
           (ident_char(s_[j]) || s_[j] == '.' ||
            ((s_[j] == '+' || s_[j] == '-') && j > i_ && (s_[j - 1] == 'e' || s_[j - 1] == 'E') &&
             !(s_[i_] == '0' && j > i_ + 1 && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X'))))) {
      if (s_[j] != '_') out_ += s_[j];
      ++j;
    }
    i_ = j;
  }

  void word() {
    std::size_t j = i_;
    while (j < s_.size() && ident_char(s_[j])) ++j;
    const std::string_view w = s_.substr(i_, j - i_);
    const bool at_statement = only_space_since(statement_start_);
    i_ = j;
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
    if ((w == "type" || w == "export") && at_statement && type_declaration(w)) return;
    if (w == "for" || w == "while") {
      blocks_.push_back(Block{true, false});
      pending_loop_do_ = true;
    } else if (w == "do") {
      if (pending_loop_do_) {
        pending_loop_do_ = false;
        if (in_for_in_) close_iteration();
      } else {
        blocks_.push_back(Block{});
      }
    } else if (w == "in" && pending_loop_do_ && !blocks_.empty() && blocks_.back().loop) {
      out_ += "in __iter(";
      in_for_in_ = true;
      return;
    } else if (w == "function") {
      blocks_.push_back(Block{});
      out_ += w;
      parameters();
      return;
    } else if (w == "if" || w == "repeat") {
      blocks_.push_back(Block{});
    } else if (w == "end" || w == "until") {
      if (!blocks_.empty()) {
        if (blocks_.back().continued) out_ += "::__continue:: ";
        blocks_.pop_back();
      }
    } else if (w == "local") {
      out_ += w;
      local_names();
      return;
    }
    out_ += w;
  }

  void close_iteration() {
    // Drop the space before "do" inside the call.
    std::size_t end = out_.size();
    while (end > 0 && (out_[end - 1] == ' ' || out_[end - 1] == '\t')) --end;
    out_.insert(end, ")");
    in_for_in_ = false;
  }

  // `continue` followed by what an expression would continue with is a variable's name.
  bool used_as_name(std::size_t j) const {
    while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
    if (j >= s_.size()) return false;
    const char c = s_[j];
    return (c == '=' && (j + 1 >= s_.size() || s_[j + 1] != '=')) || c == '(' || c == '.' ||
           c == '[' || c == ':' || c == ',' || c == '"' || c == '\'' || c == '{';
  }

  bool in_loop() const {
    for (const auto& b : blocks_)
      if (b.loop) return true;
    return false;
  }

  bool only_space_since(std::size_t from) const {
    for (std::size_t k = from; k < out_.size(); ++k) {
      if (!std::isspace(static_cast<unsigned char>(out_[k]))) return false;
    }
    return true;
  }

  // `type X = ...` and `export type X = ...` on one line or more: the declaration is dropped,
  // its line breaks kept. The end is the first line whose braces balance.
  bool type_declaration(std::string_view w) {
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
    if (j >= s_.size() || !ident_start(s_[j])) return false;
    while (j < s_.size() && ident_char(s_[j])) ++j;
    skip_space();
    if (j < s_.size() && s_[j] == '<') {
      while (j < s_.size() && s_[j] != '>') ++j;
      ++j;
      skip_space();
    }
    if (j >= s_.size() || s_[j] != '=') return false;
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
      if (c == '-' && peek(1) == '>') ++i_;
      ++i_;
    }
  }

  // `local a: T, b: U = ...` and `local function f<T>(...)`.
  void local_names() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t') {
        out_ += c;
        ++i_;
      } else if (ident_start(c)) {
        std::size_t j = i_;
        while (j < s_.size() && ident_char(s_[j])) ++j;
        const std::string_view w = s_.substr(i_, j - i_);
        if (w == "function") return;  // handled by word()
        out_.append(w);
        i_ = j;
      } else if (c == '<') {  // an attribute such as <const>
        std::size_t close = s_.find('>', i_);
        if (close == std::string_view::npos) return;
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
    i_ += 2;
    skip_type(",)=;]}");
  }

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
    std::string op(1, s_[i_]);
    std::size_t width = 2;
    if (s_[i_] == '/' && peek(1) == '/') op = "//", width = 3;
    if (s_[i_] == '.') op = "..", width = 3;
    std::size_t e = out_.size();
    while (e > 0 && (out_[e - 1] == ' ' || out_[e - 1] == '\t')) --e;
    std::size_t b = e;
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
    Rewriter inner(value.substr(0, keep));
    out_ += inner.run();
    out_ += ") ";
    i_ += keep;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string out_;
  std::size_t statement_start_ = 0;
  std::vector<Block> blocks_;
  bool pending_loop_do_ = false;
  bool in_for_in_ = false;
};

}  // namespace

std::string rewrite_luau(std::string_view text) {
  return Rewriter(text).run();
}

}  // namespace rovedizi::visual::script

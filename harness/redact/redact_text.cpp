#include "harness/redact/redact_text.h"

#include <array>
#include <cctype>
#include <vector>

#include "util/ascii.h"
#include "util/utf8.h"

namespace rovedizi::harness::redact {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kCode = "[code]";

constexpr std::array<std::string_view, 2> kHeaderKeys = {"authorization", "proxy-authorization"};
constexpr std::array<std::string_view, 2> kExactKeys = {"access", "refresh"};
constexpr std::array<std::string_view, 13> kKeyParts = {
    "token",    "secret",  "password", "passwd", "key",        "code", "state",
    "verifier", "session", "cookie",   "auth",   "credential", "otp"};
constexpr std::array<std::string_view, 6> kHarmlessBeforeCode = {"http",   "exit",   "error",
                                                                 "status", "return", "response"};
constexpr std::array<std::string_view, 8> kSchemes = {"bearer",    "basic",  "digest", "ntlm",
                                                      "negotiate", "apikey", "token",  "hawk"};
constexpr std::array<std::string_view, 16> kCredentialPrefixes = {
    "sk-",  "sk_",         "pk_",  "rk_",   "ghp_",  "gho_",   "ghu_", "ghs_",
    "ghr_", "github_pat_", "xai-", "xoxb-", "xoxp-", "glpat-", "AKIA", "ya29."};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  for (auto item : list) {
    if (item == text) return true;
  }
  return false;
}

std::string lower(std::string_view text) {
  std::string out = util::ascii_lower(text);
  return out;
}

bool is_alnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}
bool is_quote(char c) {
  return c == '"' || c == '\'' || c == '`';
}

// The span from the first to the last character for which `keep` holds.
template <class Keep>
std::string_view cut_to(std::string_view text, Keep keep) {
  std::size_t a = 0;
  while (a < text.size() && !keep(text[a])) ++a;
  std::size_t b = text.size();
  while (b > a && !keep(text[b - 1])) --b;
  return text.substr(a, b - a);
}

std::string_view alnum_span(std::string_view text) {
  return cut_to(text, is_alnum);
}

bool has_sensitive_part(std::string_view lowered) {
  for (auto part : kKeyParts) {
    if (lowered.find(part) != std::string_view::npos) return true;
  }
  return false;
}

// Position of `q` in `text` from `from` on that is not escaped by a backslash.
std::size_t find_unescaped(std::string_view text, char q, std::size_t from = 0) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == q) return i;
  }
  return std::string_view::npos;
}

// The separator at the start of `text`: "=>", ":" or "=" (empty when none).
std::string_view leading_separator(std::string_view text) {
  if (text.starts_with("=>")) return text.substr(0, 2);
  if (text.starts_with(':') || text.starts_with('=')) return text.substr(0, 1);
  return {};
}

std::string strip_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 >= text.size()) break;
    char next = text[i + 1];
    if (next == '[') {
      std::size_t k = i + 2;
      while (k < text.size() && !(text[k] >= 0x40 && text[k] <= 0x7E)) ++k;
      i = k;  // the final character goes too
    } else if (next == ']') {
      std::size_t k = i + 2;
      while (k < text.size()) {
        if (text[k] == '\a') break;
        if (text[k] == '\x1b') {
          // The character after it goes too, all of its bytes.
          if (k + 1 < text.size()) k += util::decode_at(text, k + 1).length;
          break;
        }
        ++k;
      }
      i = k;
    } else {
      // Both go: the escape and the whole character after it.
      i += util::decode_at(text, i + 1).length;
    }
  }
  return out;
}

class Redactor {
 public:
  std::string run(std::string_view text) {
    std::size_t i = 0;
    std::size_t token_start = 0;
    auto flush = [&](std::size_t end) {
      if (end > token_start) {
        std::string_view token = text.substr(token_start, end - token_start);
        secrets(token);
        previous_ = lower(alnum_span(token));
      }
    };
    while (i < text.size()) {
      std::size_t n = util::whitespace_length(text, i);
      if (n == 0) {
        ++i;
        continue;
      }
      flush(i);
      if (text[i] == '\n' && (mode_ == Mode::ExpectSeparator || mode_ == Mode::InsideQuote ||
                              mode_ == Mode::RestOfLine)) {
        mode_ = Mode::Plain;
      }
      pending_.append(text.substr(i, n));
      i += n;
      token_start = i;
    }
    flush(text.size());
    out_ += pending_;
    return std::move(out_);
  }

 private:
  enum class Mode { Plain, ExpectSeparator, ExpectValue, InsideQuote, RestOfLine };

  // What is left of a token after a step: handled by the current mode's step, or as a plain
  // token whatever the mode. A token of many pieces is taken piece by piece, last pushed first,
  // so its length never deepens the stack.
  struct Piece {
    std::string_view text;
    bool plain;
  };
  using Pieces = std::vector<Piece>;

  void emit(std::string_view text) {
    out_ += pending_;
    pending_.clear();
    out_ += text;
  }
  void drop_pending() { pending_.clear(); }

  // One token through the state machine, its pieces in order.
  void secrets(std::string_view token) {
    token_end_ = token.data() + token.size();
    Pieces todo{Piece{token, false}};
    while (!todo.empty()) {
      const Piece piece = todo.back();
      todo.pop_back();
      if (piece.text.empty()) continue;
      if (piece.plain) {
        headers(piece.text, todo);
      } else {
        step(piece.text, todo);
      }
    }
  }

  // One piece in the current mode; what is left of it goes to `todo`.
  void step(std::string_view token, Pieces& todo) {
    switch (mode_) {
      case Mode::Plain:
        headers(token, todo);
        return;
      case Mode::ExpectSeparator: {
        auto sep = leading_separator(token);
        if (!sep.empty()) {
          emit(sep);
          mode_ = Mode::ExpectValue;
          todo.push_back({token.substr(sep.size()), false});
          return;
        }
        mode_ = Mode::Plain;
        headers(token, todo);
        return;
      }
      case Mode::ExpectValue:
        expect_value(token, todo);
        return;
      case Mode::InsideQuote:
        inside_quote(token, todo);
        return;
      case Mode::RestOfLine:
        if (!flag_) {
          emit(kRedacted);
          flag_ = true;
        } else {
          drop_pending();
        }
        return;
    }
  }

  void expect_value(std::string_view token, Pieces& todo) {
    if (token == "=>" || token == ":" || token == "=") {
      emit(token);
      return;
    }
    mode_ = Mode::Plain;
    bool header = flag_;
    if (!header && token == "{") {
      emit(token);
      return;
    }
    if (is_quote(token.front())) {
      char q = token.front();
      emit(token.substr(0, 1));
      std::string_view rest = token.substr(1);
      std::size_t close = find_unescaped(rest, q);
      if (close == std::string_view::npos) {
        if (header) {
          header_value(rest);
          mode_ = Mode::InsideQuote;
          quote_ = q;
          return;
        }
        bool emitted = !rest.empty();
        if (emitted) emit(kRedacted);
        mode_ = Mode::InsideQuote;
        quote_ = q;
        flag_ = emitted;
        return;
      }
      std::string_view content = rest.substr(0, close);
      if (!content.empty()) emit(!header && is_code(content) ? kCode : kRedacted);
      emit(rest.substr(close, 1));
      todo.push_back({rest.substr(close + 1), true});
      return;
    }
    if (header) {
      header_value(token);
      return;
    }
    auto quoteish = [](char c) { return c == '"' || c == '\''; };
    std::size_t a = 0;
    while (a < token.size() && quoteish(token[a])) ++a;
    std::size_t b = token.size();
    while (b > a && quoteish(token[b - 1])) --b;
    if (b > a) {
      std::string text(token.substr(0, a));
      text += is_code(token.substr(a, b - a)) ? kCode : kRedacted;
      text += token.substr(b);
      emit(text);
    } else {
      emit(token);
    }
  }

  // The value after a header key: a scheme word is kept and the rest of the line masked once.
  void header_value(std::string_view token) {
    if (one_of(lower(token), kSchemes)) {
      emit(token);
      mode_ = Mode::RestOfLine;
      flag_ = false;
      return;
    }
    if (!token.empty()) emit(kRedacted);
    mode_ = Mode::RestOfLine;
    flag_ = !token.empty();
  }

  void inside_quote(std::string_view token, Pieces& todo) {
    std::size_t close = find_unescaped(token, quote_);
    std::string_view part = token.substr(0, close == std::string_view::npos ? token.size() : close);
    if (flag_) {
      drop_pending();
    } else if (!part.empty()) {
      emit(kRedacted);
      flag_ = true;
    }
    if (close == std::string_view::npos) {
      flag_ = true;
      return;
    }
    if (flag_) drop_pending();
    emit(token.substr(close, 1));
    mode_ = Mode::Plain;
    todo.push_back({token.substr(close + 1), true});
  }

  // One token in plain mode; what is left of it goes to `todo`.
  void headers(std::string_view token, Pieces& todo) {
    auto [key_start, i] = lead_and_key(token);
    bool quoted = key_start > 0 && is_quote(token[key_start - 1]);
    std::string_view key = token.substr(key_start, i - key_start);
    bool key_counts = !key.empty() && key.size() <= 64 &&
                      std::isalpha(static_cast<unsigned char>(key.front())) &&
                      !is_secret_like(key) && !is_code(key);
    if (key_counts) {
      std::size_t after = i;
      if (quoted && after < token.size() && token[after] == token[key_start - 1]) ++after;
      std::string_view rest = token.substr(after);
      std::string_view sep;
      bool valid = true;
      if (!rest.empty()) {
        sep = leading_separator(rest);
        valid = !sep.empty() && !rest.substr(sep.size()).starts_with("//");
      }
      if (valid) {
        std::string lowered = lower(key);
        bool header = one_of(lowered, kHeaderKeys);
        bool sensitive = header || one_of(lowered, kExactKeys) || has_sensitive_part(lowered);
        if (lowered == "code") {
          sensitive = !one_of(previous_, kHarmlessBeforeCode);
        }
        std::size_t value_at = after + sep.size();
        if (sensitive && !sep.empty()) {
          emit(token.substr(0, value_at));
          mode_ = Mode::ExpectValue;
          flag_ = header;
          todo.push_back({token.substr(value_at), false});
          return;
        }
        if (sensitive && rest.empty()) {
          emit(tokens(token));
          mode_ = Mode::ExpectSeparator;
          flag_ = header;
          return;
        }
        if (!sensitive && !sep.empty() && value_at < token.size()) {
          emit(token.substr(0, value_at));
          todo.push_back({token.substr(value_at), true});
          return;
        }
      }
    }
    if (is_quote(token.front())) {
      std::size_t close = find_unescaped(token, token.front(), 1);
      if (close != std::string_view::npos && close + 1 < token.size()) {
        emit(tokens(token.substr(0, close + 1)));
        todo.push_back({token.substr(close + 1), true});
        return;
      }
    }
    std::size_t comma = token.find(',');
    if (comma != std::string_view::npos && comma + 1 < token.size() && !has_scheme(token)) {
      // Both halves as plain tokens, the first one first.
      todo.push_back({token.substr(comma + 1), true});
      todo.push_back({token.substr(0, comma + 1), true});
      return;
    }
    emit(tokens(token));
  }

  // Where the key of a plain token begins (after its leading punctuation) and ends. The pieces
  // of one token end where it ends, so a piece that begins inside the leading punctuation of a
  // piece already read has the same key: a long run of commas or quotes is read once.
  std::pair<std::size_t, std::size_t> lead_and_key(std::string_view token) {
    const char* begin = token.data();
    const char* end = begin + token.size();
    if (lead_.begin != nullptr && end == lead_.end && begin >= lead_.begin &&
        begin <= lead_.key_begin)
      return {static_cast<std::size_t>(lead_.key_begin - begin),
              static_cast<std::size_t>(lead_.key_end - begin)};
    auto lead = [](char c) {
      return c == '"' || c == '\'' || c == '(' || c == ',' || c == '-' || c == '[' || c == '`' ||
             c == '{';
    };
    auto key_char = [](char c) { return is_alnum(c) || c == '.' || c == '-' || c == '_'; };
    std::size_t key_start = 0;
    while (key_start < token.size() && lead(token[key_start])) ++key_start;
    std::size_t key_end = key_start;
    while (key_end < token.size() && key_char(token[key_end])) ++key_end;
    // Kept for the pieces that end where the whole token does: a piece cut off in front of a
    // comma is read on its own and leaves the token's run in place.
    if (end == token_end_) lead_ = LeadRun{begin, begin + key_start, begin + key_end, end};
    return {key_start, key_end};
  }

  // Whether `token` holds "://". The pieces of one token end where it ends, so one that lies
  // inside a piece already seen to hold none holds none either: a long list is searched once.
  bool has_scheme(std::string_view token) {
    const char* end = token.data() + token.size();
    if (!scheme_free_.empty() && token.data() >= scheme_free_.data() &&
        end == scheme_free_.data() + scheme_free_.size())
      return false;
    if (token.find("://") != std::string_view::npos) return true;
    // As with the leading run: a piece cut off in front of a comma leaves the token's answer.
    if (end == token_end_) scheme_free_ = token;
    return false;
  }

  // The masking of one token.
  std::string tokens(std::string_view token) const {
    auto opening = [](char c) {
      return c == '"' || c == '\'' || c == '(' || c == '[' || c == '<' || c == '{' || c == '`';
    };
    auto closing = [](char c) {
      return c == '"' || c == '\'' || c == '.' || c == ',' || c == ';' || c == ':' || c == ')' ||
             c == ']' || c == '}' || c == '>' || c == '`' || c == '!' || c == '?';
    };
    std::size_t a = 0;
    while (a < token.size() && opening(token[a])) ++a;
    std::size_t b = token.size();
    while (b > a && closing(token[b - 1])) --b;
    std::string_view core = token.substr(a, b - a);
    if (core.empty()) return std::string(token);

    std::string result(token.substr(0, a));
    if (previous_ == "basic" || previous_ == "bearer") {
      result += kRedacted;
    } else if (std::size_t scheme = core.find("://"); scheme != std::string_view::npos) {
      result += url(core, scheme);
    } else {
      result += key_value_or_plain(core);
    }
    result += token.substr(b);
    return result;
  }

  static std::string url(std::string_view core, std::size_t scheme) {
    std::string out(core.substr(0, scheme + 3));
    std::string_view rest = core.substr(scheme + 3);
    std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    if (std::size_t at = authority.find('@'); at != std::string_view::npos) {
      out += kRedacted;
      out += authority.substr(at);
    } else {
      out += authority;
    }
    if (authority_end == std::string_view::npos) return out;
    rest = rest.substr(authority_end);
    std::size_t query = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, query);
    std::size_t i = 0;
    while (i <= path.size()) {
      std::size_t slash = path.find('/', i);
      std::size_t end = slash == std::string_view::npos ? path.size() : slash;
      std::string_view segment = path.substr(i, end - i);
      out += (is_secret_like(segment) || is_code(segment)) ? kRedacted : segment;
      if (slash == std::string_view::npos) break;
      out += '/';
      i = slash + 1;
    }
    if (query != std::string_view::npos) out += "?\u2026";
    return out;
  }

  // For "=" and then ":", at each occurrence with text after it: when the part before it, cut to
  // its span of letters, digits and "_", holds a sensitive word, that part, the separator and
  // the mask. The spans before the occurrences all begin at the core's first such character and
  // only grow, so one search for the words' earliest ends decides every occurrence.
  static std::string key_value_or_plain(std::string_view core) {
    auto keyish = [](char c) { return is_alnum(c) || c == '_'; };
    std::size_t span_begin = 0;
    while (span_begin < core.size() && !keyish(core[span_begin])) ++span_begin;
    std::size_t word_end = std::string_view::npos;  // where the first sensitive word ends
    if (span_begin < core.size()) {
      const std::string lowered = lower(core.substr(span_begin));
      for (auto part : kKeyParts) {
        if (auto at = lowered.find(part); at != std::string::npos)
          word_end = std::min(word_end, span_begin + at + part.size());
      }
    }
    for (char sep : {'=', ':'}) {
      if (word_end == std::string_view::npos) break;
      std::size_t span_end = 0;  // just after the last letter, digit or "_" before `at`
      std::size_t scanned = 0;
      for (std::size_t at = core.find(sep); at != std::string_view::npos;
           at = core.find(sep, at + 1)) {
        if (at + 1 >= core.size()) break;
        for (; scanned < at; ++scanned) {
          if (keyish(core[scanned])) span_end = scanned + 1;
        }
        if (span_end > span_begin && word_end <= span_end) {
          std::string out(core.substr(0, at));
          out += sep;
          out += kRedacted;
          return out;
        }
      }
    }
    if (is_secret_like(core)) return std::string(kRedacted);
    if (is_code(core)) return std::string(kCode);
    return std::string(core);
  }

  std::string out_;
  std::string pending_;
  // The previous token lowercased, cut to its span from its first to its last letter or digit:
  // the only form in which it is asked, made once per token rather than once per piece.
  std::string previous_;
  Mode mode_ = Mode::Plain;
  char quote_ = '"';
  bool flag_ = false;
  std::string_view scheme_free_;  // the last piece seen to hold no "://"
  // The leading punctuation and the key of the last plain piece read, and where it ends.
  struct LeadRun {
    const char* begin = nullptr;
    const char* key_begin = nullptr;
    const char* key_end = nullptr;
    const char* end = nullptr;
  };
  LeadRun lead_;
  const char* token_end_ = nullptr;  // where the token being read ends
};

}  // namespace

bool is_secret_like(std::string_view text) {
  if (text.starts_with("eyJ") && text.find('.') != std::string_view::npos && text.size() >= 21) {
    return true;
  }
  for (auto prefix : kCredentialPrefixes) {
    if (text.starts_with(prefix) && text.size() >= prefix.size() + 8) return true;
  }
  if (text.empty() || text.front() == '/' || text.front() == '~' || text.front() == '.') {
    return false;
  }
  if (text.size() < 32 || text.find("..") != std::string_view::npos) return false;
  std::size_t slashes = 0;
  bool digit = false;
  bool letter = false;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isdigit(u)) {
      digit = true;
    } else if (std::isalpha(u)) {
      letter = true;
    } else if (c == '/') {
      ++slashes;
    } else if (c != '+' && c != '-' && c != '.' && c != '=' && c != '_') {
      return false;
    }
  }
  return slashes < 3 && digit && letter;
}

bool is_code(std::string_view text) {
  std::size_t groups = 0;
  bool digit = false;
  std::size_t start = 0;
  while (true) {
    std::size_t dash = text.find('-', start);
    std::string_view group =
        text.substr(start, dash == std::string_view::npos ? text.npos : dash - start);
    if (group.size() < 4) return false;
    for (char c : group) {
      if (std::isdigit(static_cast<unsigned char>(c))) {
        digit = true;
      } else if (!util::is_ascii_upper(c)) {
        return false;
      }
    }
    ++groups;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return groups >= 2 && digit;
}

std::string redact_text(std::string_view text) {
  std::string clean = strip_escapes(text);
  return Redactor{}.run(clean);
}

}  // namespace rovedizi::harness::redact

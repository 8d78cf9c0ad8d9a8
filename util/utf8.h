#pragma once

// UTF-8 text basics shared by every reader of outside text. Malformed bytes decode as U+FFFD
// one byte at a time, so that scanning always advances. Pure and thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace rovedizi::util {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed, at least 1
};

// Decodes the character that starts at `offset` (which must be inside `text`). Overlong forms,
// surrogates, values past U+10FFFF and truncated sequences are malformed.
Decoded decode_at(std::string_view text, std::size_t offset);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The White_Space property: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_whitespace(char32_t c);

// The byte length of the White_Space character that starts at `text[i]` (which must be inside
// `text`), or 0 when the character there is not white space (a malformed byte never is).
std::size_t whitespace_length(std::string_view text, std::size_t i);

// `text` without leading and trailing White_Space characters.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

// `text` as one line, for a log line made of another program's output: each of its lines
// (split at CR and LF) trimmed, the blank ones left out, the rest joined by "; ".
std::string one_line(std::string_view text);

// The white-space rules that texts are tested against; each caller names the one its format
// uses.
enum class WhiteSpace {
  Unicode,              // the White_Space property (is_whitespace)
  Ascii,                // space, tab, line feed, vertical tab, form feed, carriage return
  BlanksAndLineBreaks,  // space, tab, carriage return, line feed
};

// Space, tab, line feed, vertical tab, form feed and carriage return: the C locale's isspace.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// `text` without leading and trailing ASCII white space.
std::string_view trim_ascii(std::string_view text);

// `text` without leading and trailing spaces and tabs, and nothing else: HTTP's optional white
// space around a header value, and the blanks around a value in a setting.
std::string_view trim_space_and_tab(std::string_view text);

// True when `text` is empty or holds only white space by `rule`.
bool is_blank(std::string_view text, WhiteSpace rule = WhiteSpace::Unicode);

// The number of characters in `text`: every byte that does not continue a sequence counts.
std::size_t scalar_count(std::string_view text);

// The first `chars` characters of `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t chars);
// The last `chars` characters of `text` (all of it when shorter), counted as `scalar_count`
// counts them, so that no character is cut in two.
std::string_view last_chars(std::string_view text, std::size_t chars);

// Appends the UTF-8 form of `c`; a surrogate or a value past U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t c);

// `bytes` as well-formed UTF-8: every maximal ill-formed part (a byte that starts no sequence,
// or the longest prefix of a sequence that is cut off or broken) becomes one U+FFFD, everything
// else stays as it is.
std::string utf8_lossy(std::string_view bytes);
// The same into `out`, replacing what it held: valid text, nearly every text, goes into the room
// `out` already has.
void assign_utf8_lossy(std::string& out, std::string_view bytes);

}  // namespace rovedizi::util

/*
 * Encodes byte by byte and decodes in a single pass. The encoders differ in which bytes they keep
 * and in how they treat a space; all write their escapes through append_escaped. The three
 * decoders are one loop with two switches, for "+" and for a malformed escape. Decoded bytes are
 * not scanned again, so "%2541" gives "%41", not "A".
 */
#include "util/percent_encode.h"

#include "util/ascii.h"
#include "util/hex.h"

namespace rovedizi::util {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Takes an unsigned byte so that the shift gives an index from 0 to 15: 0xC3 becomes "%C3". A
// negative char would index outside the table.
void append_escaped(std::string& out, unsigned char b) {
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

enum class Plus { Kept, Space };
enum class BadEscape { Fails, Kept };

std::optional<std::string> decode(std::string_view text, Plus plus, BadEscape bad) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus == Plus::Space) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // A digit past the end counts as -1, so a text ending in "%" or "%4" is malformed and nothing
    // is read beyond it.
    const int high = i + 1 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      if (bad == BadEscape::Fails) return std::nullopt;
      // Only the "%" is copied and the scan goes on right after it, so a valid escape that follows
      // still counts: "%%41" becomes "%A".
      out.push_back(c);
      continue;
    }
    // "%41" gives 4 << 4 | 1 = 0x41, the letter "A".
    out.push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  return percent_encode_keeping(text, {});
}

std::string percent_encode_keeping(std::string_view text, std::string_view also_kept) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The 0x80 limit escapes each byte of a multi-byte character even when `also_kept` contains
    // it, since the search compares single bytes.
    if (is_ascii_alnum(b) || b == '-' || b == '.' || b == '_' || b == '~' ||
        (b < 0x80 && also_kept.find(c) != std::string_view::npos)) {
      out.push_back(c);
    } else {
      append_escaped(out, b);
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (is_ascii_alnum(b) || b == '*' || b == '-' || b == '.' || b == '_') {
      out.push_back(c);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      append_escaped(out, b);
    }
  }
  return out;
}

std::string percent_encode_segment(std::string_view text) {
  // Only a text made wholly of dots goes on to the loop: ".." becomes "%2E%2E", while "..a" stays
  // as it is.
  if (text.empty() || text.find_first_not_of('.') != std::string_view::npos) {
    return percent_encode(text);
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  return decode(text, Plus::Kept, BadEscape::Fails);
}

std::optional<std::string> form_decode(std::string_view text) {
  return decode(text, Plus::Space, BadEscape::Fails);
}

std::string form_decode_lenient(std::string_view text) {
  // The dereference is valid because BadEscape::Kept leaves no path that returns nullopt.
  return *decode(text, Plus::Space, BadEscape::Kept);
}

}  // namespace rovedizi::util

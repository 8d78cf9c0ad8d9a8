#include "crdt/utf8.h"

#include <cstdint>
#include <cstring>

#include "util/utf8.h"

namespace rovedizi::crdt::utf8 {

namespace {

bool encodable(char32_t c) {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

constexpr std::size_t kWord = sizeof(std::uint64_t);

// Whether the eight bytes at `at` are all in `in` and all ASCII.
bool ascii_word_at(std::string_view in, std::size_t at) {
  if (in.size() - at < kWord) return false;
  std::uint64_t word = 0;
  std::memcpy(&word, in.data() + at, kWord);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

std::string encode(std::u32string_view s) {
  std::string out;
  append(out, s);
  return out;
}

std::size_t encoded_size(std::u32string_view s) {
  std::size_t bytes = 0;
  for (char32_t c : s) bytes += c < 0x80 ? 1 : encodable(c) ? size(c) : 3;
  return bytes;
}

void append(std::string& out, std::u32string_view s) {
  const std::size_t start = out.size();
  out.resize(start + encoded_size(s));
  char* at = out.data() + start;
  const char32_t* c = s.data();
  const char32_t* const end = c + s.size();
  while (c != end) {
    // Runs of ASCII (most of any transcript) are copied without the per-byte branches.
    while (end - c >= 4 && (c[0] | c[1] | c[2] | c[3]) < 0x80) {
      at[0] = static_cast<char>(c[0]);
      at[1] = static_cast<char>(c[1]);
      at[2] = static_cast<char>(c[2]);
      at[3] = static_cast<char>(c[3]);
      at += 4;
      c += 4;
    }
    if (c == end) break;
    char32_t v = *c++;
    if (v < 0x80) {
      *at++ = static_cast<char>(v);
      continue;
    }
    if (!encodable(v)) v = U'\uFFFD';
    if (v < 0x800) {
      *at++ = static_cast<char>(0xC0 | (v >> 6));
      *at++ = static_cast<char>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
      *at++ = static_cast<char>(0xE0 | (v >> 12));
      *at++ = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      *at++ = static_cast<char>(0x80 | (v & 0x3F));
    } else {
      *at++ = static_cast<char>(0xF0 | (v >> 18));
      *at++ = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
      *at++ = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      *at++ = static_cast<char>(0x80 | (v & 0x3F));
    }
  }
}

std::uint32_t size(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

std::uint32_t size(std::u32string_view s) {
  std::uint32_t n = 0;
  for (char32_t c : s) n += size(c);
  return n;
}

std::u32string decode_lossy(std::string_view in) {
  std::u32string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const util::Decoded d = util::decode_at(in, i);
    out.push_back(d.code_point);
    i += d.length;
  }
  return out;
}

std::optional<std::uint32_t> count_strict(std::string_view in) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < in.size();) {
    // Eight ASCII bytes at a time: each is one code point.
    if (ascii_word_at(in, i)) {
      i += kWord;
      n += kWord;
      continue;
    }
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      ++i;
      ++n;
      continue;
    }
    const util::Decoded d = util::decode_at(in, i);
    // U+FFFD itself is three bytes long: a one-byte U+FFFD is a malformed byte.
    if (d.code_point == U'\uFFFD' && d.length == 1) return std::nullopt;
    ++n;
    i += d.length;
  }
  return n;
}

namespace {

// A byte that does not start a code point.
bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::size_t advance(std::string_view valid, std::size_t at, std::uint64_t n) {
  for (; n > 0 && at < valid.size(); --n) {
    ++at;
    while (at < valid.size() && continuation(valid[at])) ++at;
  }
  return at;
}

}  // namespace rovedizi::crdt::utf8

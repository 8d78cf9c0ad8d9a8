#include "crdt/utf8.h"

#include "util/utf8.h"

namespace rovedizi::crdt::utf8 {

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) util::append_utf8(out, c);
  return out;
}

std::uint32_t size(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

std::uint32_t size(std::u32string_view s) {
  std::uint32_t n = 0;
  for (char32_t c : s) n += size(c);
  return n;
}

bool decode_strict(std::string_view in, std::u32string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const util::Decoded d = util::decode_at(in, i);
    // U+FFFD itself is three bytes long: a one-byte U+FFFD is a malformed byte.
    if (d.code_point == U'\uFFFD' && d.length == 1) return false;
    out.push_back(d.code_point);
    i += d.length;
  }
  return true;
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

}  // namespace rovedizi::crdt::utf8

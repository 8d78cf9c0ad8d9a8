#include "crdt/utf8.h"

namespace rovedizi::crdt::utf8 {

namespace {

// Reads one scalar at `i`; returns its byte length, or 0 when the sequence is invalid.
std::size_t next(std::string_view in, std::size_t i, char32_t& c) {
  auto b = static_cast<unsigned char>(in[i]);
  std::size_t n;
  if (b < 0x80) {
    c = b;
    return 1;
  } else if ((b & 0xe0) == 0xc0) {
    c = b & 0x1f;
    n = 2;
  } else if ((b & 0xf0) == 0xe0) {
    c = b & 0x0f;
    n = 3;
  } else if ((b & 0xf8) == 0xf0) {
    c = b & 0x07;
    n = 4;
  } else {
    return 0;
  }
  if (i + n > in.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(in[i + k]);
    if ((cb & 0xc0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[n] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return n;
}

}  // namespace

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append(out, c);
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
    char32_t c = 0;
    std::size_t n = next(in, i, c);
    if (n == 0) return false;
    out.push_back(c);
    i += n;
  }
  return true;
}

std::u32string decode_lossy(std::string_view in) {
  std::u32string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    char32_t c = 0;
    std::size_t n = next(in, i, c);
    if (n == 0) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

}  // namespace rovedizi::crdt::utf8

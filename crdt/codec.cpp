/*
 * Turns integers, doubles and byte runs into a flat byte string and back. Writer appends to its
 * own string; Reader walks a borrowed view with a single position, and checks the bytes left
 * before it moves on. A failed read returns none but may leave the position past a length already
 * read, so the caller cannot simply retry from the same place.
 */
#include "crdt/codec.h"

#include <zlib.h>

#include <bit>
#include <cstring>

namespace rovedizi::crdt::codec {

// 300 becomes 0xAC 0x02: the low seven bits go first, with the top bit set while more bytes
// follow.
void Writer::uvarint(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void Writer::u32le(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void Writer::f64(double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

std::optional<std::uint8_t> Reader::byte() {
  if (pos_ >= in_.size()) return std::nullopt;
  return static_cast<std::uint8_t>(in_[pos_++]);
}

std::optional<std::uint64_t> Reader::uvarint() {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= in_.size()) return std::nullopt;
    auto b = static_cast<std::uint8_t>(in_[pos_++]);
    // Nine bytes have supplied 63 bits, so the tenth may hold only the last one and no
    // continuation bit.
    if (shift == 63 && b > 1) return std::nullopt;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

std::optional<std::int64_t> Reader::svarint() {
  auto v = uvarint();
  if (!v) return std::nullopt;
  return unzigzag(*v);
}

std::optional<std::uint32_t> Reader::u32le() {
  auto b = bytes(4);
  if (!b) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>((*b)[i])) << (8 * i);
  return v;
}

std::optional<double> Reader::f64() {
  auto b = bytes(8);
  if (!b) return std::nullopt;
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i)
    bits |= static_cast<std::uint64_t>(static_cast<std::uint8_t>((*b)[i])) << (8 * i);
  return std::bit_cast<double>(bits);
}

std::optional<std::string_view> Reader::bytes(std::size_t n) {
  // Comparing with what is left cannot overflow, as pos_ + n could. The view returned points into
  // the input and lives no longer than it.
  if (n > remaining()) return std::nullopt;
  auto out = in_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::optional<std::string_view> Reader::string() {
  auto n = uvarint();
  if (!n || *n > remaining()) return std::nullopt;
  return bytes(static_cast<std::size_t>(*n));
}

std::optional<std::size_t> Reader::count(std::size_t min_size) {
  auto n = uvarint();
  // Dividing avoids overflow in n * min_size: with 100 bytes left and min_size 3, a count of 33
  // passes and 34 fails.
  if (!n || min_size == 0 || *n > remaining() / min_size) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

std::uint32_t crc32(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes uInt lengths; feed large inputs in pieces.
  while (!bytes.empty()) {
    auto n = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace rovedizi::crdt::codec

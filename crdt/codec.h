// Byte-level reading and writing for the blob format: LEB128 varints, zigzag, length-prefixed
// strings. The reader never reads past its input; every read reports failure instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::crdt::codec {

inline std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

class Writer {
 public:
  void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void uvarint(std::uint64_t v);
  void svarint(std::int64_t v) { uvarint(zigzag(v)); }
  void u32le(std::uint32_t v);
  void f64(double v);
  void bytes(std::string_view b) { out_.append(b); }
  void string(std::string_view s) {
    uvarint(s.size());
    out_.append(s);
  }
  std::string& out() { return out_; }
  std::size_t size() const { return out_.size(); }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::optional<std::uint8_t> byte();
  std::optional<std::uint8_t> peek() const {
    if (pos_ >= in_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(in_[pos_]);
  }
  // At most 10 bytes; a value above 64 bits fails.
  std::optional<std::uint64_t> uvarint();
  std::optional<std::int64_t> svarint();
  std::optional<std::uint32_t> u32le();
  std::optional<double> f64();
  std::optional<std::string_view> bytes(std::size_t n);
  std::optional<std::string_view> string();
  // A count that cannot exceed the bytes left (each counted item takes at least `min_size`).
  std::optional<std::size_t> count(std::size_t min_size = 1);

  std::size_t remaining() const { return in_.size() - pos_; }
  bool done() const { return pos_ == in_.size(); }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

std::uint32_t crc32(std::string_view bytes);

}  // namespace rovedizi::crdt::codec

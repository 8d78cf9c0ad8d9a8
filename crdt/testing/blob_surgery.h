// Taking exported bytes apart and putting them back together, for tests and fuzzing that must
// reach the decoder behind the checksum and the compression: the body comes out inflated, can
// be changed, and goes back raw or deflated (with any declared size) under a fresh checksum.
// The layout is the one blob.h describes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/codec.h"

namespace rovedizi::crdt::testing {

inline constexpr std::size_t kBlobHeaderSize = 11;  // magic, format, kind, flags, checksum
inline constexpr std::uint8_t kCompressedFlag = 1;

struct BlobParts {
  std::string lead;  // magic, format, kind (6 bytes)
  std::uint8_t flags = 0;
  std::string start;  // version vectors in their byte form
  std::string end;
  std::string body;  // inflated
};

// Rewrites the checksum field so that changed bytes get past it.
inline std::string reseal(std::string bytes) {
  if (bytes.size() < kBlobHeaderSize) return bytes;
  auto crc = codec::crc32(std::string_view(bytes).substr(kBlobHeaderSize));
  for (int i = 0; i < 4; ++i) bytes[7 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  return bytes;
}

// Splits bytes into their parts; none when they do not have the shape or do not inflate
// (bodies inflating past `max_body` bytes count as not inflating).
inline std::optional<BlobParts> open_blob(std::string_view bytes,
                                          std::size_t max_body = std::size_t{16} << 20) {
  if (bytes.size() < kBlobHeaderSize) return std::nullopt;
  BlobParts parts;
  parts.lead = std::string(bytes.substr(0, 6));
  parts.flags = static_cast<std::uint8_t>(bytes[6]);
  codec::Reader r(bytes.substr(kBlobHeaderSize));
  auto start = r.string();
  auto end = r.string();
  auto stored = r.string();
  if (!start || !end || !stored || !r.done()) return std::nullopt;
  parts.start = std::string(*start);
  parts.end = std::string(*end);
  if (!(parts.flags & kCompressedFlag)) {
    parts.body = std::string(*stored);
    return parts;
  }
  codec::Reader br(*stored);
  auto size = br.uvarint();
  if (!size || *size > max_body) return std::nullopt;
  auto packed = *br.bytes(br.remaining());
  parts.body.resize(static_cast<std::size_t>(*size));
  uLongf got = static_cast<uLongf>(parts.body.size());
  if (uncompress(reinterpret_cast<Bytef*>(parts.body.data()), &got,
                 reinterpret_cast<const Bytef*>(packed.data()),
                 static_cast<uLong>(packed.size())) != Z_OK ||
      got != parts.body.size())
    return std::nullopt;
  return parts;
}

enum class Packing { raw, deflate };

// Puts the parts back together with a valid checksum. A deflated body declares its real size
// unless `declared_size` says otherwise.
inline std::string seal_blob(const BlobParts& parts, Packing packing,
                             std::optional<std::uint64_t> declared_size = std::nullopt) {
  std::string stored = parts.body;
  std::uint8_t flags = parts.flags & ~kCompressedFlag;
  if (packing == Packing::deflate) {
    uLongf bound = compressBound(static_cast<uLong>(parts.body.size()));
    std::string packed(bound, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &bound,
              reinterpret_cast<const Bytef*>(parts.body.data()),
              static_cast<uLong>(parts.body.size()), Z_BEST_COMPRESSION);
    packed.resize(bound);
    codec::Writer w;
    w.uvarint(declared_size.value_or(parts.body.size()));
    w.bytes(packed);
    stored = std::move(w.out());
    flags |= kCompressedFlag;
  }
  codec::Writer out;
  out.bytes(parts.lead);
  out.byte(flags);
  out.u32le(0);
  out.string(parts.start);
  out.string(parts.end);
  out.string(stored);
  return reseal(std::move(out.out()));
}

}  // namespace rovedizi::crdt::testing

// The binary form of exported document bytes (snapshots and updates), and the reader of their
// version metadata.
//
// Every blob is:
//   magic      4 bytes  "RVCD"
//   format     1 byte   1
//   kind       1 byte   0 = update, 1 = snapshot
//   flags      1 byte   bit 0: body is zlib-compressed
//   checksum   4 bytes  CRC-32 (zlib) of everything after this field, little-endian
//   start      version vector (byte form of VersionVector::encode): per peer in the blob, the
//              first counter it holds; empty for a snapshot
//   end        version vector: per peer, the end counter it holds
//   body_len   unsigned LEB128: length of the body as stored
//   body       the change log, raw or zlib-compressed (see below); a compressed body is its
//              inflated length (unsigned LEB128) then the zlib stream, and may inflate to at
//              most 64 times the stream's length and at most 64 MiB (encoders store bodies
//              that would not raw; readers refuse them as too_large)
//
// The body (after decompression) is
//   peers      count, then each peer id (unsigned LEB128)
//   containers count, then each: type byte, root flag byte, then the root name (length-prefixed
//              UTF-8) or the creating atom (peer index, counter)
//   changes    count, then each change:
//                peer index, first counter, lamport, dependency count, dependencies (peer index,
//                counter), operation count, operations
// An operation is: container index, kind byte, then by kind
//   1 insert text       left origin, right origin, UTF-8 text (length-prefixed)
//   2 insert values     left origin, right origin, value count, values
//   3 delete            target peer index, target counter, signed length (zigzag; negative
//                       runs backwards from the target)
//   4 map set           key, value flag (0 value, 1 child container, 2 removal), then the value
//                       or the container type byte
//   5 move              element (peer index, counter), left origin, right origin
// An origin is 0 (none) or 1 followed by (peer index, counter). A value is a tag byte (0 null,
// 1 false, 2 true, 3 integer zigzag LEB128, 4 double 8 bytes LE, 5 string, 6 list, 7 map,
// 8 child container marker + type byte) and its payload. All integers are LEB128 varints.
// Each change covers consecutive counters of its peer (one per character, element, write or
// move); the lamport of an atom is the change's lamport plus the atom's offset.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "crdt/error.h"
#include "crdt/version.h"

namespace rovedizi::crdt {

enum class BlobKind : std::uint8_t { update = 0, snapshot = 1 };
enum class ChecksumCheck { verify, skip };

struct BlobMeta {
  BlobKind kind = BlobKind::update;
  // Partial start: per peer in the blob, its first counter (empty for a snapshot).
  VersionVector start;
  // Per peer in the blob, the end counter of its operations.
  VersionVector end;
};

// Reads the header and version vectors of exported bytes without decoding the changes.
std::expected<BlobMeta, CrdtError> decode_blob_meta(std::string_view bytes,
                                                    ChecksumCheck check = ChecksumCheck::verify);

}  // namespace rovedizi::crdt

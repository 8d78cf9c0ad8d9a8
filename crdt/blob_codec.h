// Encoding and decoding of whole blobs (header, version vectors and change log); the layout is
// described in blob.h.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/blob.h"
#include "crdt/change.h"
#include "crdt/error.h"

namespace rovedizi::crdt::detail {

struct DecodedBlob {
  BlobMeta meta;
  std::vector<ContainerId> containers;  // op.container indexes this table
  std::vector<Change> changes;
};

// `container_of` maps an op's container index to its id. Large bodies are compressed.
std::string encode_blob(BlobKind kind, const std::vector<const Change*>& changes,
                        const std::function<ContainerId(std::uint32_t)>& container_of);

// A blob in two steps: the first reads the changes (under the document's lock), the second
// compresses and frames what it wrote and reads nothing of the document, so it can run after
// the lock is released. seal_blob(write_blob_body(...)) is encode_blob(...).
struct BlobBody {
  BlobKind kind = BlobKind::snapshot;
  std::string body;
  VersionVector start;
  VersionVector end;
};
BlobBody write_blob_body(BlobKind kind, const std::vector<const Change*>& changes,
                         const std::function<ContainerId(std::uint32_t)>& container_of);
std::string seal_blob(BlobBody blob);
// Bodies up to this size are stored raw.
inline constexpr std::size_t kCompressAbove = 1024;
// The kind and version vectors of a blob of changes with these headers, its body left empty.
BlobBody blob_frame(BlobKind kind, const std::vector<const ChangeHeader*>& changes);

// A body written in pieces, as write_blob_body writes it: `changes` headers, each followed by
// its ops, then finish(). For a caller that reads the changes a few at a time.
//
// The log may also be taken out in stretches (take_log) and some stretches not written at all
// but adopted from an earlier body: peers and containers are numbered in the order the log
// first names them, so a stretch's bytes hold for any body whose log before it registered the
// same peers and containers, and adopting it registers those it named after them.
class BodyBuilder {
 public:
  BodyBuilder(std::size_t changes, std::function<ContainerId(std::uint32_t)> container_of);
  ~BodyBuilder();
  BodyBuilder(const BodyBuilder&) = delete;
  BodyBuilder& operator=(const BodyBuilder&) = delete;

  // The header of `c`, announcing `ops` ops (which may be fewer than it holds now).
  void change(const ChangeHeader& c, std::size_t ops);
  void op(const Op& op);
  // Bytes of the log written so far (since the last take_log).
  std::size_t written() const;
  // The log's bytes written since the last call.
  std::string take_log();
  // The peers and containers (document indexes) the log has registered, in body order.
  const std::vector<PeerId>& peers() const;
  const std::vector<std::uint32_t>& containers() const;
  // Registers what a stretch written elsewhere named first; none may be registered yet.
  void adopt(std::span<const PeerId> peers, std::span<const std::uint32_t> containers);
  // The container table is read here. finish() is head() followed by the log not taken.
  std::string finish();
  std::string head();
  // head() in parts, for a caller that keeps some of the table: lead() + table(0, n) +
  // change_count(), with n the containers registered, where lead() is asked for after the whole
  // table (whose entries may register peers). Entries not written must have their peers adopted.
  std::string table(std::size_t from, std::size_t to);
  std::string lead() const;
  std::string change_count() const;
  void adopt_peers(std::span<const PeerId> peers);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A piece of a zlib stream's deflate data, from a fresh raw deflater (so nothing in it refers
// back before it): every piece but the last ends on a byte boundary with a sync flush, the last
// one with the final block. Pieces in order behind one zlib header, with the Adler-32 of all
// their input combined from theirs, are one zlib stream.
struct DeflatedPiece {
  std::string bytes;
  std::uint32_t adler = 1;  // of its input
  std::uint32_t crc = 0;    // CRC-32 of `bytes`
  std::size_t raw_len = 0;
};

class PieceDeflater {
 public:
  // Packed: the fastest level. Stored: the bytes as they are, in stored blocks (for a piece
  // that the next export writes again anyway, where deflating would be work thrown away).
  enum class Level { packed, stored };
  explicit PieceDeflater(Level level = Level::packed);
  ~PieceDeflater();
  PieceDeflater(const PieceDeflater&) = delete;
  PieceDeflater& operator=(const PieceDeflater&) = delete;
  enum class End { flush, last };
  // None when zlib fails (it has no memory for its state).
  std::optional<DeflatedPiece> deflate(std::string_view raw, End end);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The blob of `frame` whose body is the inflated `pieces` (the last ended as last), stored
// compressed; none when that form must not be stored (too small to compress, not smaller than
// the body, or past the inflate bounds), in which case seal_blob of the raw body decides.
std::optional<std::string> seal_pieces(const BlobBody& frame,
                                       std::span<const DeflatedPiece* const> pieces);

// Decodes and checks everything: checksum, bounds, op kinds against container types, counter
// and lamport limits, and that the header's version vectors match the changes.
std::expected<DecodedBlob, CrdtError> decode_blob(std::string_view bytes);

}  // namespace rovedizi::crdt::detail

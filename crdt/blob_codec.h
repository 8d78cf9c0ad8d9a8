// Encoding and decoding of whole blobs (header, version vectors and change log); the layout is
// described in blob.h.
#pragma once

#include <expected>
#include <functional>
#include <memory>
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
// The kind and version vectors of a blob of changes with these headers, its body left empty.
BlobBody blob_frame(BlobKind kind, const std::vector<const ChangeHeader*>& changes);

// A body written in pieces, as write_blob_body writes it: `changes` headers, each followed by
// its ops, then finish(). For a caller that reads the changes a few at a time.
class BodyBuilder {
 public:
  BodyBuilder(std::size_t changes, std::function<ContainerId(std::uint32_t)> container_of);
  ~BodyBuilder();
  BodyBuilder(const BodyBuilder&) = delete;
  BodyBuilder& operator=(const BodyBuilder&) = delete;

  // The header of `c`, announcing `ops` ops (which may be fewer than it holds now).
  void change(const ChangeHeader& c, std::size_t ops);
  void op(const Op& op);
  // Bytes of the log written so far.
  std::size_t written() const;
  // The container table is read here.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes and checks everything: checksum, bounds, op kinds against container types, counter
// and lamport limits, and that the header's version vectors match the changes.
std::expected<DecodedBlob, CrdtError> decode_blob(std::string_view bytes);

}  // namespace rovedizi::crdt::detail

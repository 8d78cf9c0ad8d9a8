// Encoding and decoding of whole blobs (header, version vectors and change log); the layout is
// described in blob.h.
#pragma once

#include <expected>
#include <functional>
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
                        const std::function<const ContainerId&(std::uint32_t)>& container_of);

// Decodes and checks everything: checksum, bounds, op kinds against container types, counter
// and lamport limits, and that the header's version vectors match the changes.
std::expected<DecodedBlob, CrdtError> decode_blob(std::string_view bytes);

}  // namespace rovedizi::crdt::detail

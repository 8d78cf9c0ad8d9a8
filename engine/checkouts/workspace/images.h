#pragma once

// Image previews (ReadWorkspaceImage): a file of at most 8 MiB, delivered in chunks of
// 393,216 bytes. Every chunk re-reads and re-hashes the whole file, so a chunk is never taken
// from a file that changed: the request names the hash the first chunk answered. Blocking;
// run on the pool. No state is kept between requests.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/checkouts/workspace/paths.h"
#include "engine/wire/rpc_types/workspace_results.h"

namespace rovedizi::workspace {

inline constexpr std::uint64_t kImageLimit = 8 * 1024 * 1024;
inline constexpr std::uint64_t kImageChunk = 393'216;

struct ImageRequest {
  std::string path;
  std::uint64_t offset = 0;
  std::string expected_checkout_id;
  std::optional<std::string> expected_content_hash;
};

// The MIME type of the file name's extension (ASCII case ignored); none when not an image.
std::optional<std::string> image_mime_type(std::string_view path);

// The chunk at the request's offset of the image `relative` names below `root`.
PathResult<rpc_types::ReadWorkspaceImageResult> read_image_chunk(const std::filesystem::path& root,
                                                                 std::string_view relative,
                                                                 const ImageRequest& request);

// The ReadWorkspaceImage body: a relative path, or with `absolute` a chat's absolute path. A
// relative path, and an absolute one inside the workspace, only with the current checkout id:
// "Workspace changed before image read".
PathResult<rpc_types::ReadWorkspaceImageResult> read_requested_image(
    const std::string& checkout_id, const std::filesystem::path& root, const ImageRequest& request,
    bool absolute);

}  // namespace rovedizi::workspace

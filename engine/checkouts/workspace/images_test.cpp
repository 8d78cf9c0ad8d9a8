// Image previews in chunks on real files: the type table, the chunk edges, the 8 MiB limit,
// the continuation hash and the checkout check of a chat's absolute path.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/checkouts/workspace/images.h"
#include "store/testing/temp_store.h"
#include "util/base64.h"

namespace rovedizi::workspace {
namespace {

namespace fs = std::filesystem;

// Replaces an existing file. The stream is a temporary, so the content is written out and the file
// closed before the next statement reads it.
void write(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

std::string error_of(const PathResult<rpc_types::ReadWorkspaceImageResult>& result) {
  return result ? "" : to_string(result.error());
}

class Images : public ::testing::Test {
 protected:
  // Canonical, so that a link in the temp folder's own path does not mix with the link a test
  // makes.
  void SetUp() override { root_ = fs::canonical(dir_.path()); }
  // Sends the id that read_requested_image holds as current, so the checkout check passes and the
  // tests see the later checks.
  PathResult<rpc_types::ReadWorkspaceImageResult> read(std::string path, std::uint64_t offset,
                                                       std::optional<std::string> hash = {}) {
    return read_requested_image("id", root_, ImageRequest{path, offset, "id", hash}, false);
  }
  store::testing::TempDir dir_;
  fs::path root_;
};

TEST(ImageTypes, ByLowerCasedExtension) {
  EXPECT_EQ(image_mime_type("a/B.PNG"), "image/png");
  EXPECT_EQ(image_mime_type("x.jpeg"), "image/jpeg");
  EXPECT_EQ(image_mime_type("icon.ico"), "image/x-icon");
  EXPECT_EQ(image_mime_type("photo.heic"), std::nullopt);
  // Without a dot the whole name is a name, even when it spells a known extension.
  EXPECT_EQ(image_mime_type("png"), std::nullopt);
}

TEST_F(Images, ChunksAtTheirEdgesAndRefusesWhatItMust) {
  // The sizes lie on both sides of the chunk edge and of the size limit, to catch an off-by-one in
  // either comparison.
  write(root_ / "exact.png", kImageChunk);
  write(root_ / "two.png", kImageChunk + 1);
  write(root_ / "max.png", kImageLimit);
  write(root_ / "over.png", kImageLimit + 1);
  write(root_ / "photo.heic", 10);
  fs::create_symlink(root_ / "exact.png", root_ / "link.png");

  auto exact = read("exact.png", 0);
  ASSERT_TRUE(exact) << error_of(exact);
  // A file of exactly one chunk is done at once and needs no empty second request.
  EXPECT_TRUE(exact->done);
  EXPECT_EQ(exact->nextOffset, kImageChunk);
  EXPECT_EQ(exact->mimeType, "image/png");
  EXPECT_EQ(exact->checkoutId, "id");

  auto first = read("two.png", 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->done);
  auto second = read("two.png", first->nextOffset, first->contentHash);
  ASSERT_TRUE(second) << error_of(second);
  EXPECT_TRUE(second->done);
  // The second chunk holds the single byte past the edge.
  EXPECT_EQ(util::base64_decode(second->data), std::string(1, 'x'));
  // The size itself is a valid offset and gives an empty chunk; one byte further is refused.
  auto at_end = read("two.png", kImageChunk + 1, first->contentHash);
  ASSERT_TRUE(at_end);
  EXPECT_TRUE(at_end->done);
  EXPECT_TRUE(at_end->data.empty());
  EXPECT_EQ(error_of(read("two.png", kImageChunk + 2, first->contentHash)), "Invalid image offset");
  // The offset is in range here, so the missing hash alone causes the refusal.
  EXPECT_EQ(error_of(read("two.png", kImageChunk)), "Image continuation requires a content hash");

  // The limit is inclusive: 8 MiB passes and one more byte does not.
  EXPECT_TRUE(read("max.png", 0));
  EXPECT_EQ(error_of(read("over.png", 0)), "Image exceeds 8 MiB preview limit");
  EXPECT_EQ(error_of(read("photo.heic", 0)), "Unsupported workspace image format");
  // The name passes the type check, so the refusal comes from the path check, although the link's
  // target is a readable image.
  EXPECT_EQ(error_of(read("link.png", 0)), "path is a symlink");

  // The offset still lies inside the longer file, so only the hash of the whole content gives the
  // change away.
  write(root_ / "two.png", kImageChunk + 2);  // changed between chunks
  EXPECT_EQ(error_of(read("two.png", first->nextOffset, first->contentHash)),
            "Image changed between chunks; reload preview");
}

TEST_F(Images, AbsolutePathInsideNeedsTheCheckoutOutsideDoesNot) {
  write(root_ / "ws/in.gif", 3);
  write(root_ / "elsewhere/out.gif", 3);
  const fs::path ws = root_ / "ws";
  // Neither value names the current checkout, so a relative path is refused although the file
  // exists.
  for (std::string stale : {"", "stale"})
    EXPECT_EQ(error_of(read_requested_image("id", ws, ImageRequest{"in.gif", 0, stale, {}}, false)),
              "Workspace changed before image read")
        << stale;
  ImageRequest inside{(ws / "in.gif").string(), 0, "stale", std::nullopt};
  EXPECT_EQ(error_of(read_requested_image("id", ws, inside, true)),
            "Workspace changed before image read");
  // The id is the one thing changed, which shows that it alone caused the refusal above.
  inside.expected_checkout_id = "id";
  EXPECT_TRUE(read_requested_image("id", ws, inside, true));
  // Keeps the stale id: a file beside the workspace is read regardless of it.
  ImageRequest outside{(root_ / "elsewhere/out.gif").string(), 0, "stale", std::nullopt};
  EXPECT_TRUE(read_requested_image("id", ws, outside, true));
}

}  // namespace
}  // namespace rovedizi::workspace

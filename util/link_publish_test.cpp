/*
 * Publishes twice to one name in a fresh folder, then reads back the content and counts the
 * folder's entries.
 */
#include "util/link_publish.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "util/testing/temp_dir.h"

namespace rovedizi::util {
namespace {
namespace fs = std::filesystem;

TEST(PublishByLink, FirstWriterWinsAndNoTemporaryStays) {
  testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  auto first = publish_by_link(dir / "id", "one");
  auto second = publish_by_link(dir / "id", "two");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, LinkPublish::Created);
  // Losing is still a successful call: the expected holds a value, and the file keeps "one".
  EXPECT_EQ(*second, LinkPublish::AlreadyExists);
  std::ifstream in(dir / "id");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one");
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
  // Only "id" is left, so both the winning and the losing call removed their temporary.
  EXPECT_EQ(entries, 1u);
  // The temporary would lie in the same missing folder, so this already fails at writing it.
  EXPECT_FALSE(publish_by_link(dir / "missing-folder" / "id", "x"));
}

}  // namespace
}  // namespace rovedizi::util

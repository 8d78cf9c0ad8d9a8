#include "util/link_publish.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace rovedizi::util {
namespace {
namespace fs = std::filesystem;

TEST(PublishByLink, FirstWriterWinsAndNoTemporaryStays) {
  fs::path dir = fs::temp_directory_path() / ("link-publish-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto first = publish_by_link(dir / "id", "one");
  auto second = publish_by_link(dir / "id", "two");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, LinkPublish::Created);
  EXPECT_EQ(*second, LinkPublish::AlreadyExists);
  std::ifstream in(dir / "id");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one");
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_FALSE(publish_by_link(dir / "missing-folder" / "id", "x"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rovedizi::util

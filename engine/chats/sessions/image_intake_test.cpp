// Generated-image intake on real files in a temp folder: what is stored, under which name, and
// every refusal of the source.

#include "engine/chats/sessions/image_intake.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "store/testing/temp_store.h"
#include "util/read_file.h"

namespace rovedizi::sessions {
namespace {

namespace fs = std::filesystem;

// The bare signature is enough for a file to be accepted, as nothing after it is decoded; the
// tests append arbitrary text to it.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);
// Spelled out here rather than taken from `to_string`, so a change of wording there fails the
// tests.
constexpr std::string_view kImageSourceRefused = "Generated image source is invalid or changed";
using Refusal = ImageIntakeError::Case;

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the caller ingests it. An existing file is truncated.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Source folder and cache are siblings in one temp folder, and neither exists until a test or an
// ingest creates it. Googletest builds a new fixture for each test, so cache counts start from
// zero.
class ImageIntakeTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "generated_images"; }
  fs::path cache() const { return dir_.path() / "uploads"; }
  std::expected<IngestedImage, ImageIntakeError> ingest(const fs::path& source,
                                                        std::string_view key = "k") {
    return ingest_generated_image(source.string(), root(), key, cache());
  }
  // Counts each entry, so a leftover temporary file shows up too. The existence check is needed
  // because `directory_iterator` throws on a missing folder.
  std::size_t cache_files() const {
    if (!fs::exists(cache())) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(cache()), fs::directory_iterator()));
  }
  store::testing::TempDir dir_;
};

TEST_F(ImageIntakeTest, StoresTheImageUnderItsKeyDigestAndDetectedFormat) {
  struct Case {
    std::string file, bytes, name, mime;
  };
  const std::vector<Case> cases = {
      {"a.png", kPng + "body", "generated.png", "image/png"},
      {"b.jpg", std::string("\xff\xd8\xff\xe0", 4) + "jfif", "generated.jpg", "image/jpeg"},
      {"c.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "generated.webp", "image/webp"},
      {"named.png", "GIF89a....", "generated.gif", "image/gif"},  // the bytes decide
  };
  for (const auto& c : cases) {
    write(root() / "nested" / c.file, c.bytes);
    // The file name serves as the key, which gives each case its own stored file.
    auto stored = ingest(root() / "nested" / c.file, c.file);
    ASSERT_TRUE(stored.has_value()) << c.file << ": " << to_string(stored.error());
    EXPECT_EQ(stored->name, c.name);
    EXPECT_EQ(stored->mime_type, c.mime);
    const fs::path path(stored->path);
    // The cache is resolved before the stored path is built, so the expected parent must be
    // canonical too, in case the temp folder itself lies behind a link.
    EXPECT_EQ(path.parent_path(), fs::canonical(cache()));
    // 32 digest bytes make 64 hex digits, then the dash and the name: 64 + 1 + 13 = 78 for
    // "generated.png".
    EXPECT_EQ(path.filename().string().size(), 64 + 1 + c.name.size());
    EXPECT_TRUE(path.filename().string().ends_with("-" + c.name));
    EXPECT_EQ(util::read_file(path).value(), c.bytes);
  }
  // The same key maps to the same file: a later ingest replaces it.
  write(root() / "again.png", kPng + "newer");
  auto first = ingest(root() / "again.png", "same");
  write(root() / "again2.png", kPng + "newest");
  // Key and format both match the first ingest, so the rename replaces that file; only the newer
  // bytes can be read back.
  auto second = ingest(root() / "again2.png", "same");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->path, second->path);
  EXPECT_EQ(util::read_file(second->path).value(), kPng + "newest");
}

TEST_F(ImageIntakeTest, RefusesSourcesOutsideTheFolderOrNotImages) {
  write(root() / "text.png", "not an image at all");
  write(root() / "tiny.png", "\xff\xd8");
  // A valid PNG, so its location is the only ground for refusing it, directly or through the link
  // below.
  write(dir_.path() / "outside.png", kPng);
  fs::create_directories(root());
  fs::create_symlink(dir_.path() / "outside.png", root() / "link-out.png");
  fs::create_directories(root() / "folder.png");
  struct Case {
    std::string source;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"", "empty"},
      {"relative/a.png", "not absolute"},
      {(root() / "text.png").string(), "no image header"},
      {(root() / "tiny.png").string(), "fewer than three bytes"},
      {(dir_.path() / "outside.png").string(), "outside the folder"},
      {(root() / "link-out.png").string(), "a link that leads outside"},
      {root().string(), "the folder itself"},
      {(root() / "folder.png").string(), "a folder"},
  };
  for (const auto& c : cases) {
    // Called directly rather than through `ingest`, so each source string arrives exactly as the
    // table spells it.
    auto stored = ingest_generated_image(c.source, root(), "k", cache());
    ASSERT_FALSE(stored.has_value()) << c.why;
    EXPECT_EQ(stored.error().which, Refusal::SourceRefused) << c.why;
    EXPECT_EQ(to_string(stored.error()), kImageSourceRefused) << c.why;
  }
  // A missing file is the system's error, not a refusal.
  auto missing = ingest(root() / "missing.png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().which, Refusal::System);
  // Compares a code with a portable condition, which works because the intake puts `errno` values
  // and library errors into standard categories.
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_NE(to_string(missing.error()), kImageSourceRefused);
  // Each source above fails before the cache folder is created, so there is nothing to count.
  EXPECT_EQ(cache_files(), 0u);
}

// Only where a link ends matters: "alias/a.png" resolves to "real/a.png", still under the root,
// and that resolved path is the one opened without following links.
TEST_F(ImageIntakeTest, ALinkInsideTheFolderIsFollowedToItsTarget) {
  write(root() / "real" / "a.png", kPng + "x");
  fs::create_directory_symlink(root() / "real", root() / "alias");
  auto stored = ingest(root() / "alias" / "a.png");
  ASSERT_TRUE(stored.has_value()) << to_string(stored.error());
  EXPECT_EQ(util::read_file(stored->path).value(), kPng + "x");
}

TEST_F(ImageIntakeTest, TheSizeLimitIsTwentyFourMebibytesExactly) {
  std::string body = kPng;
  // The resize counts the 8 signature bytes, so the file is exactly 25165824 bytes long.
  body.resize(kMaxGeneratedImageBytes, 'x');
  write(root() / "max.png", body);
  auto at_limit = ingest(root() / "max.png", "max");
  ASSERT_TRUE(at_limit.has_value()) << to_string(at_limit.error());
  EXPECT_EQ(fs::file_size(at_limit->path), kMaxGeneratedImageBytes);
  // One byte more gives 25165825, which the size check on the opened file refuses before any
  // copying.
  body.push_back('x');
  write(root() / "over.png", body);
  auto over = ingest(root() / "over.png", "over");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().which, Refusal::SourceRefused);
  EXPECT_EQ(to_string(over.error()), kImageSourceRefused);
  // The one file is the stored "max.png".
  EXPECT_EQ(cache_files(), 1u);  // no temporary file is left behind
}

TEST(ImageType, SniffedFromTheFirstBytes) {
  auto sniff = [](std::string_view bytes) {
    auto t = sniff_image_type(
        std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    return t ? std::string(t->mime_type) : std::string("none");
  };
  EXPECT_EQ(sniff(kPng), "image/png");
  // One byte short of the signature must not match, which exercises the length check.
  EXPECT_EQ(sniff(kPng.substr(0, 7)), "none");
  EXPECT_EQ(sniff("\xff\xd8\xff"), "image/jpeg");
  EXPECT_EQ(sniff("RIFF1234WEBP"), "image/webp");
  // Eleven bytes: the second tag would end at byte 12, so its last letter is lacking.
  EXPECT_EQ(sniff("RIFF1234WEB"), "none");
  EXPECT_EQ(sniff("GIF87a"), "image/gif");
  // Only the versions 87a and 89a are accepted, not everything that begins with "GIF".
  EXPECT_EQ(sniff("GIF88a"), "none");
}

// The first three texts are fixed in `to_string`; the last row's comes from the error code's own
// category, which shows that a system error's message is passed through unchanged.
TEST(ImageIntakeError, EachCaseHasItsText) {
  const struct {
    ImageIntakeError error;
    std::string_view text;
  } rows[] = {
      {ImageIntakeError::of(Refusal::SourceRefused), kImageSourceRefused},
      {ImageIntakeError::of(Refusal::InvalidPath), "Invalid generated image path"},
      {ImageIntakeError::of(Refusal::NotConfigured), "Generated image intake is not configured"},
      {ImageIntakeError::os(std::make_error_code(std::errc::permission_denied)),
       "Permission denied"},
  };
  for (const auto& row : rows) EXPECT_EQ(to_string(row.error), row.text);
}

}  // namespace
}  // namespace rovedizi::sessions

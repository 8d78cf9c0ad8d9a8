/*
 * Runs inline_attachments on real files in a temporary folder and compares the blocks with what
 * each case expects. A case lists files, limits, the images that must be kept and a text that must
 * be logged for a skipped one. The parameterized test writes the files, captures the log, runs the
 * coroutine to its end and checks the blocks field by field. A plain test at the end covers
 * sniff_image_type alone.
 */
#include "harness/attachments.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "harness/testing/run_async.h"
#include "util/base64.h"
#include "util/blocking.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::harness {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace json = boost::json;

constexpr std::size_t kMiB = 1024 * 1024;
// The full eight-byte PNG signature, though sniff_image_type looks at the first four bytes only.
const std::string kPng = "\x89PNG\r\n\x1a\n";

// A file's content for a case: the magic bytes padded with zeros to `size`.
struct FileSpec {
  std::string name;
  // Content longer than `size` would be cut, shorter content is padded.
  std::string head;
  std::size_t size;
};

struct InlineCase {
  std::string label;
  std::vector<FileSpec> files;  // written in order; an empty head means "not written"
  std::size_t per_image;
  std::size_t total;
  std::vector<std::pair<std::string, std::string>> kept;  // name and type inlined, in order
  std::string logged;  // a text the skipping logs ("" when nothing is skipped)
};

// dir_ is initialized from tmp_, so tmp_ has to stay declared first.
class InlineAttachments : public ::testing::TestWithParam<InlineCase> {
 protected:
  util::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

// Blocks the test until the coroutine has finished, which lets the lambda capture the arguments by
// reference. It then gives the blocking pool up to ten seconds to finish its jobs.
json::array run_inline(std::vector<std::string> paths, std::size_t per_image, std::size_t total) {
  auto blocks = testing::run_async([&](asio::any_io_executor) -> asio::awaitable<json::array> {
    co_return co_await inline_attachments(paths, per_image, total);
  });
  util::wait_for_blocking_jobs(std::chrono::seconds(10));
  return blocks;
}

TEST_P(InlineAttachments, KeepsTheImagesWithinTheLimitsInOrder) {
  const auto& c = GetParam();
  std::vector<std::string> paths;
  for (const auto& f : c.files) {
    auto path = dir_ / f.name;
    // The path goes in before the check for an empty head, so a file that is not written is still
    // asked for and its size lookup fails.
    paths.push_back(path.string());
    if (f.head.empty()) continue;
    std::string bytes = f.head;
    bytes.resize(f.size, '\0');
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Capturing must start before the run, or the skip messages would be missed.
  util::testing::LogCapture log;
  auto blocks = run_inline(paths, c.per_image, c.total);
  // An ASSERT, because the loop below indexes c.kept by block number.
  ASSERT_EQ(blocks.size(), c.kept.size()) << c.label;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& block = blocks[i].as_object();
    // Finds the file spec behind this kept image by name. Each name in `kept` must also appear in
    // `files`, since the search has no other end.
    std::size_t at = 0;
    while (c.files[at].name != c.kept[i].first) ++at;
    // Rebuilds the bytes that were written instead of reading the file back, so the Base64 is
    // compared with the case's own data.
    std::string bytes = c.files[at].head;
    bytes.resize(c.files[at].size, '\0');
    EXPECT_EQ(block.at("type").as_string(), "image") << c.label;
    EXPECT_EQ(block.at("mimeType").as_string(), c.kept[i].second) << c.label;
    EXPECT_EQ(block.at("data").as_string(), util::base64_encode(bytes)) << c.label;
    // Boost.JSON objects keep insertion order, so this pins the order of the keys as well as the
    // absence of further ones.
    std::vector<std::string> keys;
    for (const auto& kv : block) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "data", "mimeType"})) << c.label;
  }
  if (!c.logged.empty()) {
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.label << "\n" << log.text();
  }
}

// These repeat the start of the log messages in inline_attachments, up to the path, and must
// change together with them.
const std::string kOver = "Pi attachment over inline cap; path ref only";
const std::string kUnreadable = "Pi attachment unreadable; path ref only";
const std::string kNotImage = "Pi attachment is not an inlinable image; path ref only";

// The limits in numbers: 20 MiB passes and 20 MiB plus one byte does not; 5 MiB is over the 4 MiB
// per image; two images of 3 MiB leave 2 MiB of the 8 MiB total, too little for the third. The
// RIFF contents are built with an explicit length because they contain zero bytes, at which a
// plain literal would end.
INSTANTIATE_TEST_SUITE_P(
    Cases, InlineAttachments,
    ::testing::Values(
        InlineCase{"a png at the large limit is kept, one byte more is not",
                   {{"max.png", kPng, kLargeImageLimit}, {"over.png", kPng, kLargeImageLimit + 1}},
                   kLargeImageLimit,
                   kNoTotalImageLimit,
                   {{"max.png", "image/png"}},
                   kOver},
        InlineCase{"the content names the type, never the file name",
                   {{"shot.png", "just some text", 14}, {"notes.txt", kPng, 64}},
                   kLargeImageLimit,
                   kNoTotalImageLimit,
                   {{"notes.txt", "image/png"}},
                   kNotImage},
        InlineCase{"a missing file in the middle is skipped",
                   {{"a.gif", "GIF89a", 32}, {"missing.png", "", 0}, {"c.jpg", "\xFF\xD8\xFF", 32}},
                   kLargeImageLimit,
                   kNoTotalImageLimit,
                   {{"a.gif", "image/gif"}, {"c.jpg", "image/jpeg"}},
                   kUnreadable},
        InlineCase{"a webp needs twelve bytes, two bytes are never an image",
                   {{"w.webp", std::string("RIFF\0\0\0\0WEBP", 12), 12},
                    {"short.webp", std::string("RIFF\0\0\0\0WEB", 11), 11},
                    {"tiny", "\xFF\xD8", 2}},
                   kLargeImageLimit,
                   kNoTotalImageLimit,
                   {{"w.webp", "image/webp"}},
                   kNotImage},
        InlineCase{"an image over the small per-image limit is skipped",
                   {{"big.png", kPng, 5 * kMiB}},
                   kImageLimit,
                   kTotalImageLimit,
                   {},
                   kOver},
        InlineCase{
            "the third of three images would bring the total over the small total",
            {{"1.png", kPng, 3 * kMiB}, {"2.png", kPng, 3 * kMiB}, {"3.png", kPng, 3 * kMiB}},
            kImageLimit,
            kTotalImageLimit,
            {{"1.png", "image/png"}, {"2.png", "image/png"}},
            kOver}));

TEST(InlineAttachmentsTypes, NamesEachImageTypeByItsFirstBytes) {
  EXPECT_EQ(sniff_image_type(kPng), "image/png");
  EXPECT_EQ(sniff_image_type("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(sniff_image_type("GIF87a"), "image/gif");
  EXPECT_EQ(sniff_image_type(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), "image/webp");
  // Four bytes match the container's start but stop short of the twelve a WebP needs.
  EXPECT_EQ(sniff_image_type("RIFF"), "");
  EXPECT_EQ(sniff_image_type(""), "");
}

}  // namespace
}  // namespace rovedizi::harness

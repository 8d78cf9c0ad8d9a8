// The upload cache on a real temp folder: chunk files, commit, limits, naming and the lookup of
// a committed upload; and the attachment chunk reads.

#include "engine/chats/dochost/upload_cache.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "engine/chats/dochost/attachment_read.h"
#include "engine/chats/dochost/pending_uploads.h"
#include "store/testing/temp_store.h"
#include "util/base64.h"
#include "util/read_file.h"

namespace rovedizi::dochost {
namespace {

namespace fs = std::filesystem;

std::string error_text(const engine::EngineError& e) {
  return engine::to_string(e);
}

class UploadCacheTest : public ::testing::Test {
 protected:
  void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  store::testing::TempDir dir_;
  boost::asio::io_context io_;
  UploadCache cache_{dir_.path() / "uploads", io_.get_executor()};
};

TEST_F(UploadCacheTest, ChunksAreStoredAndJoinedOnCommit) {
  const std::string text = util::base64_encode("hello, upload");
  ASSERT_TRUE(cache_.upload_chunk("up1", text.substr(0, 8), std::nullopt));
  ASSERT_TRUE(cache_.upload_chunk("up1", "  " + text.substr(8) + "\n", std::nullopt));
  EXPECT_TRUE(fs::exists(cache_.staging() / "up1" / "000000.b64"));
  EXPECT_TRUE(fs::exists(cache_.staging() / "up1" / "000001.b64"));
  auto path = cache_.upload_commit("up1", "../notes.txt");
  ASSERT_TRUE(path) << error_text(path.error());
  EXPECT_EQ(*path, fs::absolute(cache_.root() / "up1-notes.txt"));
  EXPECT_EQ(util::read_file(*path).value(), "hello, upload");
  EXPECT_FALSE(fs::exists(cache_.staging() / "up1"));
  EXPECT_EQ(cache_.landed("up1", "notes.txt"), cache_.root() / "up1-notes.txt");
  EXPECT_FALSE(cache_.landed("up2", "notes.txt"));
}

TEST_F(UploadCacheTest, RefusalsTable) {
  EXPECT_EQ(error_text(cache_.upload_chunk("bad id", "AA==", std::nullopt).error()),
            "Invalid upload id");
  EXPECT_EQ(error_text(cache_.upload_chunk(std::string(65, 'a'), "AA==", 0).error()),
            "Invalid upload id");
  EXPECT_EQ(error_text(cache_.upload_chunk("u", "AA==", 1'000'001).error()), "Invalid chunk index");
  ASSERT_TRUE(cache_.upload_chunk("u", "AA==", 1'000'000));
  EXPECT_EQ(error_text(cache_.upload_commit("none", "x").error()), "Unknown or expired upload");
  EXPECT_EQ(error_text(cache_.upload_commit("u", "x").error()), "Upload is missing a chunk");
  ASSERT_TRUE(cache_.upload_chunk("b", "AB!=", 0));
  EXPECT_EQ(error_text(cache_.upload_commit("b", "x").error()),
            "upload is not valid base64: Invalid symbol 33, offset 2.");
  EXPECT_TRUE(fs::exists(cache_.staging() / "b"));  // can be completed and committed again
}

TEST_F(UploadCacheTest, StagedTextOverTheBoundRemovesTheUpload) {
  // Sparse chunk files stand for the large staged text.
  ASSERT_TRUE(cache_.upload_chunk("u", "AAAA", 0));
  fs::resize_file(cache_.staging() / "u" / "000000.b64", 44'739'239);
  ASSERT_TRUE(cache_.upload_chunk("u", "AAAA", 1));     // 3 x 44,739,243 = 134,217,729: allowed
  auto refused = cache_.upload_chunk("u", "AAAAA", 1);  // 3 x 44,739,244 = 134,217,732
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "Upload too large");
  EXPECT_FALSE(fs::exists(cache_.staging() / "u"));
}

TEST_F(UploadCacheTest, IdleStagingFoldersAreSweptByTheNextChunk) {
  ASSERT_TRUE(cache_.upload_chunk("old", "AAAA", 0));
  const auto past = fs::file_time_type::clock::now() - std::chrono::seconds(601);
  fs::last_write_time(cache_.staging() / "old" / "000000.b64", past);
  ASSERT_TRUE(cache_.upload_chunk("fresh", "AAAA", 0));
  EXPECT_FALSE(fs::exists(cache_.staging() / "old"));
  EXPECT_TRUE(fs::exists(cache_.staging() / "fresh"));
}

// Regression: committed names keep only 8 characters of the id, so two uploads with the same
// id prefix and file name wrote the same file and each lookup found the other's bytes.
TEST_F(UploadCacheTest, UploadsSharingAnIdPrefixNeverOverwriteEachOther) {
  ASSERT_TRUE(cache_.upload_chunk("abcdefgh-1111", util::base64_encode("first"), 0));
  ASSERT_TRUE(cache_.upload_chunk("abcdefgh-2222", util::base64_encode("second"), 0));
  auto first = cache_.upload_commit("abcdefgh-1111", "photo.png");
  auto second = cache_.upload_commit("abcdefgh-2222", "photo.png");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "abcdefgh-photo.png");
  EXPECT_NE(*first, *second);
  EXPECT_EQ(util::read_file(*first).value(), "first");
  EXPECT_EQ(util::read_file(*second).value(), "second");
  EXPECT_EQ(util::read_file(cache_.landed("abcdefgh-1111", "photo.png").value()).value(), "first");
  EXPECT_EQ(util::read_file(cache_.landed("abcdefgh-2222", "photo.png").value()).value(), "second");
  // Committing the first upload again keeps its own file.
  ASSERT_TRUE(cache_.upload_chunk("abcdefgh-1111", util::base64_encode("first again"), 0));
  EXPECT_EQ(cache_.upload_commit("abcdefgh-1111", "photo.png").value(), *first);
  EXPECT_EQ(util::read_file(*second).value(), "second");
}

TEST_F(UploadCacheTest, PendingReferenceCases) {
  using chat_doc::parse_pending_upload;
  using chat_doc::PendingUpload;
  EXPECT_EQ(parse_pending_upload("pending://abc/photo.png"), PendingUpload("abc", "photo.png"));
  EXPECT_EQ(parse_pending_upload("pending://abc/dir/photo.png"),
            PendingUpload("abc", "dir/photo.png"));
  for (const char* malformed : {"pending://abc", "pending://abc/", "pending:///photo.png"}) {
    EXPECT_FALSE(parse_pending_upload(malformed)) << malformed;
    EXPECT_FALSE(landed_pending_upload(cache_, malformed)) << malformed;
  }
  EXPECT_EQ(pending_attachment_uploads("see\n  - pending://u1/a.txt  \n  * pending://u2/b.txt"),
            std::vector<std::string>{"pending://u1/a.txt"});
  chat_doc::QueuedMessage m;
  m.text = "look\n- pending://u1/a.txt";
  m.attachments = {"pending://u1/a.txt", "/tmp/local.png"};
  EXPECT_EQ(queued_message_pending_uploads(&cache_, m),
            std::vector<std::string>{"pending://u1/a.txt"});
  EXPECT_TRUE(queued_message_pending_uploads(nullptr, m).empty());  // no cache: nothing waits
}

TEST_F(UploadCacheTest, LandedReferencesBecomeLocalPaths) {
  ASSERT_TRUE(cache_.upload_chunk("u1", util::base64_encode("bytes"), 0));
  const fs::path path = cache_.upload_commit("u1", "a.txt").value();
  std::string text = "twice: pending://u1/a.txt and pending://u1/a.txt";
  std::vector<std::string> attachments{"pending://u1/a.txt", "pending://u9/b.txt", "/x.png"};
  resolve_landed_uploads(&cache_, text, attachments);
  EXPECT_EQ(text, "twice: " + path.string() + " and " + path.string());
  EXPECT_EQ(attachments, (std::vector<std::string>{path.string(), "pending://u9/b.txt", "/x.png"}));
}

class AttachmentReadTest : public UploadCacheTest {
 protected:
  AttachmentRoots roots() { return AttachmentRoots{cache_.root(), {}, {dir_.path() / "chat"}}; }
  std::expected<AttachmentChunk, engine::EngineError> read(const fs::path& path,
                                                           std::uint64_t offset = 0) {
    return read_attachment_chunk(path.string(), offset, roots(), &cache_);
  }
};

TEST_F(AttachmentReadTest, ChunksOfAFile) {
  write(cache_.root() / "big.bin", std::string(45'001, 'z'));
  auto first = read(cache_.root() / "big.bin");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data.size(), 45'000u);
  EXPECT_EQ(first->next_offset, 45'000u);
  EXPECT_FALSE(first->done);
  EXPECT_EQ(first->mime_type, "application/octet-stream");
  auto last = read(cache_.root() / "big.bin", 45'000);
  EXPECT_EQ(last->data, "z");
  EXPECT_TRUE(last->done);
  auto beyond = read(cache_.root() / "big.bin", 99'999);
  EXPECT_EQ(beyond->data, "");
  EXPECT_EQ(beyond->next_offset, 45'001u);
  EXPECT_TRUE(beyond->done);
  write(cache_.root() / "exact.bin", std::string(45'000, 'z'));
  EXPECT_TRUE(read(cache_.root() / "exact.bin")->done);
}

TEST_F(AttachmentReadTest, RootsAndTypes) {
  write(dir_.path() / "chat" / "PHOTO.JPG", "jpg");
  write(dir_.path() / "chat" / "notes.txt", "txt");
  write(cache_.root() / "notes.txt", "txt");
  write(dir_.path() / "elsewhere.png", "png");
  fs::create_directories(cache_.root() / "folder");
  fs::create_symlink(dir_.path() / "elsewhere.png", cache_.root() / "link.png");
  EXPECT_EQ(read(dir_.path() / "chat" / "PHOTO.JPG")->mime_type, "image/jpeg");
  EXPECT_EQ(read(cache_.root() / "notes.txt")->mime_type, "application/octet-stream");
  struct Case {
    fs::path path;
    std::string error;
  };
  for (const auto& c : {
           Case{dir_.path() / "chat" / "notes.txt", "Attachment is not a supported image"},
           Case{dir_.path() / "elsewhere.png", "Attachment is outside the upload cache"},
           Case{cache_.root() / "link.png", "Attachment is outside the upload cache"},
           Case{cache_.root() / ".." / "elsewhere.png", "Attachment is outside the upload cache"},
           Case{fs::path("relative.png"), "Attachment is outside the upload cache"},
           Case{cache_.root() / "folder", "Attachment is not a file"},
       }) {
    auto r = read(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(error_text(r.error()), c.error) << c.path;
  }
  // A path into the chat folder through a parent component is judged by its normal form.
  EXPECT_EQ(read(cache_.root() / ".." / "chat" / "PHOTO.JPG")->name, "PHOTO.JPG");
}

TEST_F(AttachmentReadTest, PendingReferenceReadsTheLandedUpload) {
  EXPECT_EQ(error_text(read_attachment_chunk("pending://u1/a.png", 0, roots(), &cache_).error()),
            "Attachment is outside the upload cache");
  ASSERT_TRUE(cache_.upload_chunk("u1", util::base64_encode("png bytes"), 0));
  ASSERT_TRUE(cache_.upload_commit("u1", "a.png"));
  auto chunk = read_attachment_chunk("pending://u1/a.png", 0, roots(), &cache_);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->name, "u1-a.png");
  EXPECT_EQ(chunk->mime_type, "image/png");
  EXPECT_EQ(chunk->data, "png bytes");
}

}  // namespace
}  // namespace rovedizi::dochost

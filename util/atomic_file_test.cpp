#include "util/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace rovedizi::util {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rovedizi-atomic-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
};

TEST_F(AtomicFile, CreatesAndReplacesWholeFiles) {
  const fs::path path = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomic(path, "first").has_value());
  EXPECT_EQ(read(path), "first");
  ASSERT_TRUE(write_file_atomic(path, std::string("sec\0ond", 7)).has_value());
  EXPECT_EQ(read(path), std::string("sec\0ond", 7));
  ASSERT_TRUE(write_file_atomic(path, "").has_value());
  EXPECT_EQ(read(path), "");
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(AtomicFile, SetsTheExactMode) {
  const mode_t old_umask = umask(077);
  for (mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0640}}) {
    const fs::path path = dir_ / "file";
    ASSERT_TRUE(write_file_atomic(path, "x", mode).has_value());
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
  }
  umask(old_umask);
}

TEST_F(AtomicFile, FailureLeavesTheOldFileAndNoTemporary) {
  // The target is a non-empty folder, so the rename fails after the data was written.
  const fs::path path = dir_ / "busy";
  fs::create_directory(path);
  std::ofstream(path / "inside") << "keep";
  auto result = write_file_atomic(path, "new");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(read(path / "inside"), "keep");
  EXPECT_EQ(entries(), 1u);

  // A missing folder fails at once with its own error.
  auto missing = write_file_atomic(dir_ / "no-such-folder" / "file", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST_F(AtomicFile, OwnerOnlyWhateverTheUmask) {
  const fs::path path = dir_ / "secret";
  const mode_t old_umask = umask(0777);
  auto written = write_file_atomic(path, "token\n", 0600, "ipc-token");
  umask(old_umask);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(read(path), "token\n");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, NewFileIsWrittenOnceAndNeverReplaced) {
  const fs::path path = dir_ / "new";
  const mode_t old_umask = umask(022);
  ASSERT_TRUE(write_new_file(path, "first", 0666).has_value());
  umask(old_umask);
  EXPECT_EQ(read(path), "first");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);  // the umask narrows the mode

  auto again = write_new_file(path, "second");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(read(path), "first");
}

}  // namespace
}  // namespace rovedizi::util

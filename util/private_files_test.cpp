#include "util/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "util/sqlite.h"
#include "util/testing/temp_dir.h"
#include "util/testing/umask.h"

namespace rovedizi::util {
namespace {
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Every case runs under a umask that would widen nothing but narrow everything, and under
// none at all: the modes must come out the same.
class PrivateFiles : public ::testing::TestWithParam<mode_t> {
 protected:
  void SetUp() override { umask_.emplace(GetParam()); }
  void TearDown() override { umask_.reset(); }
  testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::optional<testing::UmaskFor> umask_;
};

TEST_P(PrivateFiles, FoldersAndFilesAreOwnerOnlyWhateverTheUmask) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(create_private_dirs(deep));
  for (const fs::path& level : {dir_ / "a", dir_ / "a" / "b", deep}) {
    EXPECT_EQ(mode_of(level), 0700u) << level;
  }
  const int fd = open_private(deep / "file", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  EXPECT_EQ(mode_of(deep / "file"), 0600u);

  // SQLite's own files take the database file's mode.
  {
    auto db = sqlite::Database::open(deep / "docs.sqlite3");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    for (const char* name : {"docs.sqlite3", "docs.sqlite3-wal", "docs.sqlite3-shm"}) {
      EXPECT_EQ(mode_of(deep / name), 0600u) << name;
    }
  }
}

TEST_P(PrivateFiles, AnOpenFolderOrFileIsTightened) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  auto tightened = tighten_to_owner(dir_);
  ASSERT_TRUE(tightened);
  EXPECT_EQ(tightened->value_or(0), 0777u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  auto again = tighten_to_owner(dir_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());  // owner-only already: nothing to say

  // An existing file opened to be written is narrowed too.
  const fs::path file = dir_ / "old.log";
  const int made = ::open(file.c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(made, 0);
  ::fchmod(made, 0666);
  ::close(made);
  const int fd = open_private(file, O_WRONLY | O_CREAT | O_APPEND);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(mode_of(file), 0600u);
}

// The synced form makes the same folders (an existing level left as it was) and stops at a level
// that is a file.
TEST_P(PrivateFiles, SyncedFoldersAreMadeLikeThePlainOnes) {
  ASSERT_EQ(::mkdir((dir_ / "kept").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_ / "kept").c_str(), 0755), 0);
  const fs::path deep = dir_ / "kept" / "b" / "c";
  ASSERT_TRUE(create_private_dirs_synced(deep));
  EXPECT_EQ(mode_of(dir_ / "kept"), 0755u);
  for (const fs::path& level : {dir_ / "kept" / "b", deep}) {
    EXPECT_EQ(mode_of(level), 0700u) << level;
  }
  EXPECT_TRUE(create_private_dirs_synced(deep));

  const int fd = open_private(deep / "file", O_WRONLY | O_CREAT);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto blocked = create_private_dirs_synced(deep / "file" / "below");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), std::make_error_code(std::errc::not_a_directory));
}

INSTANTIATE_TEST_SUITE_P(Umasks, PrivateFiles,
                         ::testing::Values(mode_t{0}, mode_t{022}, mode_t{0277}));

}  // namespace
}  // namespace rovedizi::util

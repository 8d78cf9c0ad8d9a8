#include "util/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/private_files.h"

#include "util/testing/temp_dir.h"
#include "util/testing/umask.h"

namespace rovedizi::util {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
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
  const testing::UmaskFor narrow(077);
  for (mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0640}}) {
    const fs::path path = dir_ / "file";
    ASSERT_TRUE(write_file_atomic(path, "x", mode).has_value());
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
  }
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
  // The staged form names the step: the rename.
  auto staged = replace_file_atomic(path, "new", kPrivateFileMode);
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().step, ReplaceError::Step::Rename);
  EXPECT_EQ(staged.error().cause, result.error());
  EXPECT_EQ(entries(), 1u);

  // A missing folder fails at once with its own error, at the write.
  auto missing = write_file_atomic(dir_ / "no-such-folder" / "file", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  auto staged_missing =
      replace_file_atomic(dir_ / "no-such-folder" / "file", "x", kPrivateFileMode);
  ASSERT_FALSE(staged_missing.has_value());
  EXPECT_EQ(staged_missing.error().step, ReplaceError::Step::Write);
  EXPECT_EQ(staged_missing.error().cause, std::errc::no_such_file_or_directory);
}

TEST_F(AtomicFile, OwnerOnlyWhateverTheUmask) {
  const fs::path path = dir_ / "secret";
  auto written = [&] {
    const testing::UmaskFor no_bits(0777);
    return write_file_atomic(path, "token\n", 0600, "ipc-token");
  }();
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(read(path), "token\n");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(), 1u);
}

// Only the writer's own temporaries that a crash left go: its name pattern, and old enough.
TEST_F(AtomicFile, StaleTemporariesAreRemovedAndNothingElse) {
  struct Case {
    std::string name;
    bool old_enough;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".state.json.0123456789abcdef.tmp", true, true},
      {".automations.json.fedcba9876543210.tmp", true, true},
      {".state.json.0123456789abcdef.tmp.keep", true, false},
      {".fresh.json.0123456789abcdef.tmp", false, false},
      {".state.json.0123456789ABCDEF.tmp", true, false},
      {".state.json.0123456789abcde.tmp", true, false},
      {"state.json.0123456789abcdef.tmp", true, false},
      {"..0123456789abcdef.tmp", true, false},
      {".0123456789abcdef.tmp", true, false},
      {"notes.tmp", true, false},
  };
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const auto& c : cases) {
    std::ofstream(dir_ / c.name) << "partial";
    if (c.old_enough) fs::last_write_time(dir_ / c.name, old);
  }
  fs::create_directories(dir_ / ".folder.json.0123456789abcdef.tmp");
  fs::last_write_time(dir_ / ".folder.json.0123456789abcdef.tmp", old);
  EXPECT_EQ(remove_stale_temporaries(dir_, std::chrono::minutes(1)), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(dir_ / ".folder.json.0123456789abcdef.tmp"));
  // A write cut short between its temporary file and the rename is what this finds.
  ASSERT_TRUE(write_file_atomic(dir_ / "kept.json", "whole"));
  EXPECT_EQ(remove_stale_temporaries(dir_, std::chrono::seconds(0)), 1u);  // the fresh one
  EXPECT_EQ(read(dir_ / "kept.json"), "whole");

  // Named files only: another file's temporary, and a name that only begins like one, stay.
  for (const char* name : {".mine.json.0123456789abcdef.tmp", ".theirs.json.0123456789abcdef.tmp",
                           ".mine.json.old.0123456789abcdef.tmp"})
    std::ofstream(dir_ / name) << "partial";
  EXPECT_EQ(remove_stale_temporaries_of(dir_, {"mine.json"}, std::chrono::seconds(0)), 1u);
  EXPECT_FALSE(fs::exists(dir_ / ".mine.json.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / ".theirs.json.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / ".mine.json.old.0123456789abcdef.tmp"));
}

// Through a named temporary: one a killed write left is replaced, the mode is exact, and a
// failed rename leaves the old target and no temporary.
TEST_F(AtomicFile, ANamedTemporaryLeftBehindIsReplacedAndNeverKept) {
  const fs::path path = dir_ / "prefs.json";
  const fs::path temporary = dir_ / "prefs.json.tmp";
  std::ofstream(temporary) << "half a file";
  {
    const testing::UmaskFor narrow(077);
    ASSERT_TRUE(write_file_through(path, temporary, "whole", 0640).has_value());
  }
  EXPECT_EQ(read(path), "whole");
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(entries(), 1u);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  const fs::path busy = dir_ / "busy";
  fs::create_directory(busy);
  std::ofstream(busy / "inside") << "keep";
  auto refused = write_file_through(busy, dir_ / "busy.tmp", "new", 0600);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(read(busy / "inside"), "keep");
  EXPECT_FALSE(fs::exists(dir_ / "busy.tmp"));
  EXPECT_EQ(entries(), 2u);
}

TEST_F(AtomicFile, NewFileIsWrittenOnceAndNeverReplaced) {
  const fs::path path = dir_ / "new";
  auto written = [&] {
    const testing::UmaskFor narrow(022);
    return write_new_file(path, "first", 0666);
  }();
  ASSERT_TRUE(written.has_value());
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

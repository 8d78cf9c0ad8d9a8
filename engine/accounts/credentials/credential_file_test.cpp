#include "engine/accounts/credentials/credential_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "harness/testing/temp_dir.h"
#include "util/read_file.h"

namespace rovedizi::credentials {
namespace {

namespace fs = std::filesystem;
using harness::testing::TempDir;

mode_t file_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(CredentialFile, CreatesTheFoldersAndWritesOwnerOnlyBytesUnchanged) {
  TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "auth.json";
  const std::string bytes("{\"token\":\"x\"}\0tail", 18);
  ASSERT_TRUE(write_atomic_file(target, bytes));
  EXPECT_EQ(util::read_file(target).value(), bytes);
  EXPECT_EQ(file_mode(target), 0600u);
  ASSERT_TRUE(write_atomic_file(target, "second"));
  EXPECT_EQ(util::read_file(target).value(), "second");
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_EQ(entries_in(target.parent_path()), 1u);  // no temporary file is left
}

TEST(CredentialFile, TemporaryNameCarriesTheNameThePidAndAUuid) {
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  const std::string pid = std::to_string(::getpid());
  struct Case {
    fs::path target;
    std::string folder;
    std::string name;
  } cases[] = {
      {"/x/creds.toml", "/x", "creds.toml"},
      {"plain", ".", "plain"},
      {fs::path("/x") / std::string("bad\xff", 4), "/x", "file"},
  };
  for (const auto& c : cases) {
    const fs::path temporary = temporary_path_for(c.target);
    EXPECT_EQ(temporary.parent_path(), fs::path(c.folder)) << c.target;
    EXPECT_TRUE(
        std::regex_match(temporary.filename().string(),
                         std::regex("\\." + std::regex_replace(c.name, std::regex("\\."), "\\.") +
                                    "\\.tmp-" + pid + "-" + uuid)))
        << temporary;
  }
  EXPECT_NE(temporary_path_for("/x/a"), temporary_path_for("/x/a"));
}

// A folder that cannot be made (its parent is a file) and a rename that cannot happen (the
// target is a folder with content): each is an Io error, and nothing of the write stays.
TEST(CredentialFile, FailedWriteLeavesTheTargetAndNoTemporary) {
  TempDir dir;
  std::ofstream(dir.path() / "plain") << "file";
  fs::create_directories(dir.path() / "taken" / "inner");
  for (const fs::path& target : {dir.path() / "plain" / "auth.json", dir.path() / "taken"}) {
    const std::size_t before = entries_in(dir.path());
    auto written = write_atomic_file(target, "new");
    ASSERT_FALSE(written) << target;
    EXPECT_TRUE(to_string(written.error()).starts_with("io: ")) << to_string(written.error());
    EXPECT_EQ(entries_in(dir.path()), before) << target;
  }
  EXPECT_EQ(util::read_file(dir.path() / "plain").value(), "file");
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken" / "inner"));
}

}  // namespace
}  // namespace rovedizi::credentials

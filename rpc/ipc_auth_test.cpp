#include "rpc/ipc_auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "registry/testing/log_capture.h"
#include "util/testing/temp_dir.h"
#include "util/testing/umask.h"

namespace rovedizi::rpc::ipc_auth {
namespace {
namespace fs = std::filesystem;

class IpcAuthTest : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  util::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(IpcAuthTest, TokensAreLowerHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto token = generate_token();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(IpcAuthTest, PrivateFileIsOwnerOnlyWhateverTheUmask) {
  // A umask that takes every bit away: without the explicit mode the file would be 0000. (The
  // folder exists already: folders made under this umask would shut out everyone but root.)
  fs::path target = dir_ / "ipc-token";
  auto written = [&] {
    const util::testing::UmaskFor no_bits(0777);
    return write_private_file(target, "secret");
  }();
  ASSERT_TRUE(written) << to_string(written.error());
  EXPECT_EQ(read(target), "secret\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IpcAuthTest, PrivateFileCreatesMissingFoldersAndLeavesNoTemporary) {
  fs::path target = dir_ / "a" / "b" / "ipc-token";
  auto written = write_private_file(target, "secret");
  ASSERT_TRUE(written) << to_string(written.error());
  EXPECT_EQ(read(target), "secret\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(IpcAuthTest, FailedRenameLeavesTargetAndNoTemporary) {
  fs::path target = dir_ / "occupied";
  fs::create_directories(target / "child");
  auto written = write_private_file(target, "x");
  EXPECT_FALSE(written);
  EXPECT_TRUE(fs::is_directory(target / "child"));
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(IpcAuthTest, FailedWritesSayWhichStepFailedAndKeepTheSystemError) {
  std::ofstream(dir_ / "plain") << "x";
  fs::create_directories(dir_ / "occupied" / "child");
  struct Case {
    fs::path target;
    IoError::Case what;
    std::errc code;
    std::string text;
  };
  const Case cases[] = {
      {dir_ / "plain" / "sub" / "token", IoError::Case::FolderNotMade, std::errc::not_a_directory,
       "create folder: Not a directory"},
      {dir_ / "occupied", IoError::Case::NotWritten, std::errc::is_a_directory,
       "write " + (dir_ / "occupied").string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    auto written = write_private_file(c.target, "secret");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().what, c.what);
    EXPECT_TRUE(written.error().code == c.code) << written.error().code.message();
    EXPECT_EQ(to_string(written.error()), c.text);
  }
  // OpenSSL's reason is kept in its own words.
  const IoError no_randomness{IoError::Case::NoRandomness,
                              std::make_error_code(std::errc::io_error),
                              {},
                              "PRNG not seeded"};
  EXPECT_EQ(to_string(no_randomness), "no OS randomness for the IPC token: PRNG not seeded");
}

TEST_F(IpcAuthTest, ReadTokenTrimsAndToleratesProblems) {
  std::ofstream(dir_ / "padded") << "  abc123\n";
  std::ofstream(dir_ / "blank") << " \n\t ";
  // White space is Unicode's: a no-break space and an ideographic space are trimmed too.
  std::ofstream(dir_ / "unicode") << "\xc2\xa0"
                                     "abc123\xe3\x80\x80\n";
  std::ofstream(dir_ / "not-utf8") << "abc\xff"
                                      "123\n";
  fs::create_directories(dir_ / "folder");
  registry::testing::LogCapture log;
  EXPECT_EQ(read_token(dir_ / "padded"), "abc123");
  EXPECT_EQ(read_token(dir_ / "blank"), std::nullopt);
  EXPECT_EQ(read_token(dir_ / "unicode"), "abc123");
  EXPECT_EQ(read_token(dir_ / "missing"), std::nullopt);
  EXPECT_EQ(log.count("rpc: cannot read the IPC token"), 0u);
  // Only a file that is there and cannot be read as text is logged.
  EXPECT_EQ(read_token(dir_ / "folder"), std::nullopt);
  EXPECT_EQ(log.count("rpc: cannot read the IPC token"), 1u);
  EXPECT_EQ(read_token(dir_ / "not-utf8"), std::nullopt);
  EXPECT_EQ(log.count("rpc: cannot read the IPC token"), 2u);
}

TEST(TokenCandidates, TrimmedDistinctInOrder) {
  std::vector<std::string> list;
  add_token_candidate(list, "  A \n");
  add_token_candidate(list, "A");
  add_token_candidate(list, std::nullopt);
  add_token_candidate(list, "");
  add_token_candidate(list, "B");
  EXPECT_EQ(list, (std::vector<std::string>{"A", "B"}));
}

TEST(TokenEquals, ComparesWholeTokens) {
  EXPECT_TRUE(token_equals("abc", "abc"));
  EXPECT_FALSE(token_equals("abd", "abc"));
  EXPECT_FALSE(token_equals("ab", "abc"));
  EXPECT_FALSE(token_equals("abcd", "abc"));
}

}  // namespace
}  // namespace rovedizi::rpc::ipc_auth

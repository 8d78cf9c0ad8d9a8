// A checkout with a submodule: the capture lists the submodule as one modified path whose patch
// is git's "Subproject commit" lines (its own files are never listed), and a discard refuses to
// touch it, leaving the submodule's commit, files and the outer tree as they were.
#include <gtest/gtest.h>

#include "engine/checkouts/diffs/capture.h"
#include "engine/checkouts/diffs/discard.h"
#include "engine/checkouts/diffs/testing/diff_fixture.h"

namespace rovedizi::diff_sync {
namespace {

namespace fs = std::filesystem;
using repos::testing::git;
using repos::testing::run;
using testing::read_bytes;
using testing::write_file;

class Submodule : public ::testing::Test {
 protected:
  void SetUp() override {
    repos::testing::isolate_git_env();
    const fs::path root = fs::canonical(dir_.path());
    repo_ = root / "repo";
    testing::seed_repo(repo_);
    const fs::path lib = root / "lib";
    testing::seed_repo(lib);
    git(repo_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
    git(repo_, {"commit", "-q", "-m", "add lib"});
  }
  DiffCapture capture() {
    auto captured = run(capture_diff(repo_));
    if (!captured) throw std::runtime_error(to_string(captured.error()));
    return *captured;
  }
  std::vector<std::string> paths(const DiffCapture& c) {
    std::vector<std::string> out;
    for (const auto& f : c.files) out.push_back(f.path);
    return out;
  }
  harness::testing::TempDir dir_;
  fs::path repo_;
};

TEST_F(Submodule, CaptureListsItAsOnePathAndDiscardRefusesIt) {
  EXPECT_TRUE(capture().files.empty()) << "a clean submodule is no change";

  // The submodule moves to a new commit and gains a file of its own; the outer tree changes too.
  const std::string before = git(repo_ / "lib", {"rev-parse", "HEAD"});
  const std::string after = repos::testing::commit(repo_ / "lib", "lib moves", "lib.txt");
  write_file(repo_ / "lib" / "scratch.txt", "inside the submodule\n");
  write_file(repo_ / "a.txt", "changed\n");

  const DiffCapture c = capture();
  EXPECT_EQ(paths(c), (std::vector<std::string>{"a.txt", "lib"}));
  const auto& lib = c.files[1];
  EXPECT_EQ(lib.status, rpc_types::DiffFileStatus::modified);
  EXPECT_NE(c.patch.find("-Subproject commit " + before), std::string::npos) << c.patch;
  EXPECT_NE(c.patch.find("+Subproject commit " + after), std::string::npos) << c.patch;
  EXPECT_EQ(c.patch.find("scratch.txt"), std::string::npos) << c.patch;

  const std::string status = git(repo_, {"status", "--porcelain"});
  auto refused = run(discard_changes(repo_, c.checksum));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DiffError::Kind::DirectoryChange);
  EXPECT_EQ(git(repo_ / "lib", {"rev-parse", "HEAD"}), after);
  EXPECT_EQ(read_bytes(repo_ / "lib" / "scratch.txt"), "inside the submodule\n");
  EXPECT_EQ(read_bytes(repo_ / "a.txt"), "changed\n");
  EXPECT_EQ(git(repo_, {"status", "--porcelain"}), status);
  EXPECT_EQ(capture().checksum, c.checksum);
}

// With the submodule back at its recorded commit, the outer change alone is discarded.
TEST_F(Submodule, DiscardWithAQuietSubmoduleRestoresTheRest) {
  write_file(repo_ / "a.txt", "changed\n");
  write_file(repo_ / "new.txt", "untracked\n");
  const DiffCapture c = capture();
  EXPECT_EQ(paths(c), (std::vector<std::string>{"a.txt", "new.txt"}));
  auto done = run(discard_changes(repo_, c.checksum));
  ASSERT_TRUE(done) << to_string(done.error());
  EXPECT_TRUE(done->files.empty());
  EXPECT_EQ(read_bytes(repo_ / "a.txt"), "one\ntwo\n");
  EXPECT_FALSE(fs::exists(repo_ / "new.txt"));
  EXPECT_TRUE(fs::exists(repo_ / "lib" / "a.txt"));
  EXPECT_EQ(git(repo_, {"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace rovedizi::diff_sync

#include "engine/checkouts/diffs/discard.h"

#include <gtest/gtest.h>

#include "engine/checkouts/diffs/testing/diff_fixture.h"

namespace rovedizi::diff_sync {
namespace {

namespace fs = std::filesystem;
using repos::testing::git;
using repos::testing::run;
using testing::read_bytes;
using testing::write_file;

class Discard : public ::testing::Test {
 protected:
  void SetUp() override {
    repos::testing::isolate_git_env();
    repo_ = fs::canonical(dir_.path()) / "repo";
    testing::seed_repo(repo_);
  }
  std::string checksum() {
    auto c = run(capture_diff(repo_));
    if (!c) throw std::runtime_error(to_string(c.error()));
    return c->checksum;
  }
  harness::testing::TempDir dir_;
  fs::path repo_;
};

TEST_F(Discard, RestoresTrackedRemovesUntrackedAndKeepsIgnored) {
  write_file(repo_ / ".gitignore", "*.log\n");
  git(repo_, {"add", ".gitignore"});
  git(repo_, {"commit", "-q", "-m", "ignore"});
  write_file(repo_ / "a.txt", "changed\n");
  git(repo_, {"mv", "old.txt", "renamed.txt"});
  write_file(repo_ / "n" / "e" / "w.txt", "new\n");
  write_file(repo_ / "star*.txt", "literal\n");
  write_file(repo_ / "stay.log", "ignored\n");
  write_file(repo_ / "starry.txt", "x\n");
  const std::string confirmed = checksum();
  auto done = run(discard_changes(repo_, confirmed));
  ASSERT_TRUE(done) << to_string(done.error());
  EXPECT_TRUE(done->files.empty());
  EXPECT_EQ(read_bytes(repo_ / "a.txt"), "one\ntwo\n");
  EXPECT_TRUE(fs::exists(repo_ / "old.txt"));
  EXPECT_FALSE(fs::exists(repo_ / "renamed.txt"));
  EXPECT_FALSE(fs::exists(repo_ / "n"));
  EXPECT_FALSE(fs::exists(repo_ / "star*.txt"));
  EXPECT_TRUE(fs::exists(repo_ / "stay.log"));
  EXPECT_EQ(git(repo_, {"status", "--porcelain"}), "");
}

TEST_F(Discard, RefusalsLeaveTheTreeUntouched) {
  write_file(repo_ / "a.txt", "changed\n");
  const std::string confirmed = checksum();
  write_file(repo_ / "later.txt", "x\n");
  auto changed = run(discard_changes(repo_, confirmed));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, DiffError::Kind::TreeChanged);
  EXPECT_EQ(read_bytes(repo_ / "a.txt"), "changed\n");

  fs::remove(repo_ / "later.txt");
  repos::testing::init_repo(repo_ / "inner");
  auto nested = run(discard_changes(repo_, checksum()));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind, DiffError::Kind::NestedRepository);
  EXPECT_EQ(read_bytes(repo_ / "a.txt"), "changed\n");

  fs::path fresh = fs::canonical(dir_.path()) / "fresh";
  repos::testing::init_repo(fresh);
  write_file(fresh / "x.txt", "x\n");
  auto c = run(capture_diff(fresh));
  ASSERT_TRUE(c);
  auto first = run(discard_changes(fresh, c->checksum));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, DiffError::Kind::NoFirstCommit);
  EXPECT_TRUE(fs::exists(fresh / "x.txt"));
}

TEST_F(Discard, AFileCreatedAfterTheConfirmedCaptureIsNeverDeleted) {
  write_file(repo_ / "a.txt", "changed\n");
  write_file(repo_ / "draft.txt", "confirmed\n");
  const std::string confirmed = checksum();
  // An editor's autosave lands right after the confirmed capture was taken.
  auto result = run(
      discard_changes(repo_, confirmed, [&] { write_file(repo_ / "autosave.txt", "keep me\n"); }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, DiffError::Kind::NotAllDiscarded);
  EXPECT_EQ(read_bytes(repo_ / "autosave.txt"), "keep me\n");
  EXPECT_FALSE(fs::exists(repo_ / "draft.txt"));
  EXPECT_EQ(read_bytes(repo_ / "a.txt"), "one\ntwo\n");
}

// A confirmed file rewritten once the confirmation was checked keeps its new text, and the
// answer says so; the files still as confirmed are discarded.
TEST_F(Discard, AFileRewrittenAfterTheCheckKeepsItsNewText) {
  for (int i = 0; i < 50; ++i) write_file(repo_ / "many" / ("f" + std::to_string(i)), "edit\n");
  write_file(repo_ / "a.txt", "confirmed\n");
  write_file(repo_ / "untracked.txt", "confirmed\n");
  const std::string confirmed = checksum();
  auto result = run(discard_changes(repo_, confirmed, [&] {
    write_file(repo_ / "a.txt", "rewritten\n");
    write_file(repo_ / "untracked.txt", "rewritten\n");
  }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, DiffError::Kind::NotAllDiscarded);
  EXPECT_EQ(read_bytes(repo_ / "a.txt"), "rewritten\n");
  EXPECT_EQ(read_bytes(repo_ / "untracked.txt"), "rewritten\n");
  EXPECT_FALSE(fs::exists(repo_ / "many"));
}

TEST(DiscardChunks, SplitsAtSixteenKibibytes) {
  EXPECT_TRUE(chunk_paths({}).empty());
  std::vector<std::string> paths(3000, std::string(9, 'p'));  // 10 bytes each with the separator
  auto chunks = chunk_paths(paths);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 1638u);
  EXPECT_EQ(chunks[1].size(), 3000u - 1638u);
  auto single = chunk_paths({std::string(20000, 'x'), "y"});
  ASSERT_EQ(single.size(), 2u);
  EXPECT_EQ(single[1], std::vector<std::string>{"y"});
}

TEST_F(Discard, ThousandsOfPathsRunInChunks) {
  for (int i = 0; i < 2500; ++i)
    write_file(repo_ / "many" / ("file-with-a-long-name-" + std::to_string(i) + ".txt"), "x\n");
  auto done = run(discard_changes(repo_, checksum()));
  ASSERT_TRUE(done) << to_string(done.error());
  EXPECT_FALSE(fs::exists(repo_ / "many"));
}

}  // namespace
}  // namespace rovedizi::diff_sync

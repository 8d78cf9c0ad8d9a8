/*
 * Runs the commit diff, merge base and blob functions against real repositories in temporary
 * folders, with run() driving each coroutine to its result. The path guard, blob text, required
 * fields and turn matching are plain functions and are tested without a repository.
 */
#include "engine/checkouts/diffs/bases.h"

#include <gtest/gtest.h>

#include "engine/checkouts/diffs/sha256.h"
#include "engine/checkouts/diffs/testing/diff_fixture.h"

namespace rovedizi::diff_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using repos::testing::git;
using repos::testing::run;
using testing::write_file;

TEST(DiffBases, RootCommitShowsEveryFileAddedAndOptionLikeRevisionsAreBad) {
  repos::testing::isolate_git_env();
  harness::testing::TempDir dir;
  fs::path repo = fs::canonical(dir.path()) / "repo";
  testing::seed_repo(repo);
  const std::string root = git(repo, {"rev-parse", "HEAD"});
  // A shortened id shows that the caller's spelling is kept: headSha and the checksum below must
  // carry these ten characters and not the full id.
  const std::string abbreviated = root.substr(0, 10);
  auto diff = run(commit_diff(repo, abbreviated));
  ASSERT_TRUE(diff) << to_string(diff.error());
  ASSERT_EQ(diff->files.size(), 2u);
  for (const auto& f : diff->files) EXPECT_EQ(f.status, rpc_types::DiffFileStatus::added);
  EXPECT_EQ(diff->headSha, std::optional<std::string>(abbreviated));
  // Rebuilds the checksum from its parts, so it fails when the order of the parts or the JSON text
  // of the files changes. The last argument says the diff was not truncated.
  EXPECT_EQ(diff->checksum,
            diff_checksum("main", abbreviated, diff->patch, write_files_json(diff->files), false));
  EXPECT_EQ(run(verify_rev(repo, root)), kEmptyTree);

  const fs::path target = repo / "written.txt";
  // --output is a real git diff option that would create the file. The check that `target` does
  // not exist shows that git took the text as a revision in all three calls.
  const std::string option = "--output=" + target.string();
  auto bad_commit = run(commit_diff(repo, option));
  ASSERT_FALSE(bad_commit);
  // verify_rev turns the unresolved revision into the empty tree, so this error comes from the
  // diff run that follows it.
  EXPECT_EQ(bad_commit.error().kind, DiffError::Kind::GitStderr) << to_string(bad_commit.error());
  EXPECT_EQ(to_string(bad_commit.error()).rfind("git: ", 0), 0u);
  auto bad_base = run(merge_base(repo, option));
  ASSERT_FALSE(bad_base);
  auto bad_blob = run(read_blob(repo, option, "a.txt"));
  ASSERT_FALSE(bad_blob);
  EXPECT_FALSE(fs::exists(target));

  auto blob = run(read_blob(repo, "HEAD", "a.txt"));
  ASSERT_TRUE(blob) << to_string(blob.error());
  EXPECT_EQ(blob->stdout_bytes, "one\ntwo\n");
  auto base = run(merge_base(repo, "main"));
  ASSERT_TRUE(base) << to_string(base.error());
  // HEAD is main's own tip here, so the merge base is that same commit.
  EXPECT_EQ(*base, root);
}

TEST(DiffBases, CommitPatchPastTheCapEndsWithItsOwnMarker) {
  repos::testing::isolate_git_env();
  harness::testing::TempDir dir;
  fs::path repo = fs::canonical(dir.path()) / "repo";
  testing::seed_repo(repo);
  std::string big;
  // The text must stay larger than kPatchCap; a patch that fits would not be truncated and would
  // get no marker.
  for (int i = 0; big.size() < 3300000; ++i) big += "row " + std::to_string(i) + "\n";
  write_file(repo / "big.txt", big);
  git(repo, {"add", "big.txt"});
  git(repo, {"commit", "-q", "-m", "big"});
  auto diff = run(commit_diff(repo, "HEAD"));
  ASSERT_TRUE(diff) << to_string(diff.error());
  EXPECT_TRUE(diff->truncated);
  const auto marker = std::string(kCommitTruncatedMarker);
  // cut_patch appends the marker last, so a truncated patch is at least as long as the marker and
  // the subtraction cannot wrap.
  EXPECT_EQ(diff->patch.substr(diff->patch.size() - marker.size()), marker);
}

TEST(DiffBases, PathGuardBlobTextAndRequiredFields) {
  // Empty parts and inner "." parts are accepted, while the list below has a ".." at the start and
  // in the middle and a "." that comes first.
  for (const char* ok : {"src/main.c", "a/./b", "a/b/", "a//b"})
    EXPECT_TRUE(check_diff_path(ok)) << ok;
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "./a", "."}) {
    auto refused = check_diff_path(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, DiffError::Kind::PathEscapes);
    EXPECT_EQ(to_string(refused.error()), "diff path escapes checkout");
  }
  // The s suffix keeps the NUL in the string; a plain literal would be read as "abc" and count as
  // text.
  EXPECT_TRUE(blob_text("abc\0"s).binary);
  // The byte 0xff does not occur in valid UTF-8.
  EXPECT_TRUE(blob_text("\xff").binary);
  auto text = blob_text("hello\n");
  EXPECT_EQ(text.text, std::optional<std::string>("hello\n"));
  EXPECT_EQ(text.contentHash, std::optional<std::string>(sha256_hex("hello\n")));
  // An empty file is a text side with a hash, not a binary or missing one.
  auto empty = blob_text("");
  EXPECT_EQ(empty.text, std::optional<std::string>(""));
  EXPECT_EQ(*empty.contentHash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_string(require_commit_sha(std::nullopt).error()), "commitSha required");
  EXPECT_EQ(to_string(require_base_ref(std::nullopt).error()), "baseRef required");
  EXPECT_EQ(to_string(require_chat_id(std::nullopt).error()), "chatId required");
  EXPECT_EQ(require_chat_id(std::nullopt).error().kind, DiffError::Kind::Missing);
}

TEST(DiffBases, TurnRecordKeptOnlyForItsOwnCheckoutPath) {
  struct Case {
    const char* recorded;
    const char* asked;
    bool kept;
  };
  const Case cases[] = {
      {"/r/a/b", "/r/a/b", true},    {"/r/a/b", "/r/a//b", true}, {"/r/a/b", "/r/a/./b", true},
      {"/r/a/b", "/r/a/b/", true},   {"/r/a/b", "/r/a/c", false}, {"/r/a/b", "/r/a/x/../b", false},
      {"/r/a/b", "/r/a/b/c", false}, {"/r/a/b", "r/a/b", false},
  };
  for (const auto& row : cases) {
    TurnRecord turn;
    turn.checkout_root = row.recorded;
    EXPECT_EQ(turn_for_checkout(turn, row.asked).has_value(), row.kept)
        << row.recorded << " vs " << row.asked;
  }
  EXPECT_FALSE(turn_for_checkout(std::nullopt, "/r/a/b"));
}

}  // namespace
}  // namespace rovedizi::diff_sync

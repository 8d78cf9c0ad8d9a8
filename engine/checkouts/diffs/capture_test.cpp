/*
 * Checks the diff capture and the git runner against real repositories in temporary directories.
 * Tests on the `Capture` fixture get a freshly seeded repository, change its working tree and
 * compare the resulting `DiffCapture` with the files, counts, patch text and checksum that change
 * must give. The parser and fault tests run no git: they pass in literal bytes or a hand-made
 * `GitExit`. Literals with embedded NULs carry the `s` suffix, since without it the string would
 * end at its first NUL.
 */
#include "engine/checkouts/diffs/capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <system_error>

#include "engine/checkouts/diffs/git_runner.h"
#include "engine/checkouts/diffs/testing/diff_fixture.h"
#include "engine/checkouts/diffs/untracked.h"

namespace rovedizi::diff_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using repos::testing::git;
using repos::testing::run;
using testing::read_bytes;
using testing::write_file;

// The git environment is isolated before the repository is seeded, so the seeding commands already
// run under it. A failed capture throws out of `capture()`, which gtest reports as a failure of
// that test with the error's text.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    repos::testing::isolate_git_env();
    // Canonical, so that the checkout path holds no symbolic link even where the temporary
    // directory is reached through one.
    repo_ = fs::canonical(dir_.path()) / "repo";
    testing::seed_repo(repo_);
  }
  DiffCapture capture(std::optional<std::string> base = std::nullopt) {
    auto captured = run(capture_diff(repo_, std::move(base)));
    if (!captured) throw std::runtime_error(to_string(captured.error()));
    return *captured;
  }
  // The pointer goes into `c.files` and lives only as long as `c`; on a temporary capture it is
  // good for nothing but a null test within the same expression.
  const DiffFile* file(const DiffCapture& c, const std::string& path) {
    for (const auto& f : c.files)
      if (f.path == path) return &f;
    return nullptr;
  }
  harness::testing::TempDir dir_;
  fs::path repo_;
};

TEST(GitRunner, CapsOutputAndReportsFailures) {
  repos::testing::isolate_git_env();
  harness::testing::TempDir dir;
  const std::string text = "0123456789";
  const auto echo = [&](std::size_t cap) {
    // `git var GIT_EDITOR` prints the configured value and a line feed.
    return run(run_git(dir.path(), {"-c", "core.editor=" + text, "var", "GIT_EDITOR"}, cap));
  };
  // Ten digits and the line feed make 11 bytes, so a cap of 11 is filled exactly; output counts as
  // truncated only when a byte beyond the cap exists.
  auto exact = echo(text.size() + 1);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->stdout_bytes, text + "\n");
  EXPECT_FALSE(exact->truncated);
  auto cut = echo(4);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->stdout_bytes, "0123");
  EXPECT_TRUE(cut->truncated);
  // With a cap of zero nothing is kept, yet the dropped bytes still set the mark: an empty answer
  // and a fully cut one stay distinguishable.
  auto none = echo(0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->stdout_bytes, "");
  EXPECT_TRUE(none->truncated);

  // Git itself starts and then complains about the directory, so the failure comes as GitStderr
  // and not as GitNotStarted.
  auto fatal = run(run_git(dir.path() / "missing", {"status"}, 256));
  ASSERT_FALSE(fatal);
  EXPECT_EQ(fatal.error().kind, DiffError::Kind::GitStderr);
  EXPECT_EQ(to_string(fatal.error()).rfind("git: fatal: cannot change to", 0), 0u)
      << to_string(fatal.error());
  // The complaint is whole even where the answer's cap is smaller than it.
  const std::string far = std::string(400, 'm');
  auto long_fatal = run(run_git(dir.path() / far, {"status"}, 256));
  ASSERT_FALSE(long_fatal);
  EXPECT_EQ(long_fatal.error().kind, DiffError::Kind::GitStderr);
  // The closing quote directly after the 400-character name shows that the end of the complaint
  // was kept, although the cap passed for standard output is 256.
  EXPECT_NE(to_string(long_fatal.error()).find(far + "'"), std::string::npos)
      << to_string(long_fatal.error());
  // A complaint past its bound is kept to it, and git still runs to its end.
  const std::string huge = std::string(100 * 1024, 'q');
  auto huge_fatal = run(run_git(dir.path(), {"rev-parse", "--verify", huge}, 256));
  ASSERT_FALSE(huge_fatal);
  EXPECT_EQ(huge_fatal.error().kind, DiffError::Kind::GitStderr);
  const std::string huge_text = to_string(huge_fatal.error());
  EXPECT_EQ(huge_text.rfind("git: fatal: ", 0), 0u) << huge_text.substr(0, 80);
  // The text may hold 64 KiB of complaint; the further 64 bytes leave room for the "git: " put
  // before it.
  EXPECT_LE(huge_text.size(), 64u * 1024 + 64);
  write_file(dir.path() / "a", "1\n");
  write_file(dir.path() / "b", "2\n");
  // With `--quiet` differing files give exit status 1 and no output on either stream, which leaves
  // only the status to report.
  auto silent = run(run_git(dir.path(), {"diff", "--no-index", "--quiet", "a", "b"}, 256));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, DiffError::Kind::GitExited);
  EXPECT_EQ(to_string(silent.error()), "git exited exit status: 1");
}

// A run whose answer could not be read whole says why, before anything git printed.
TEST(GitRunner, FaultsOfAStartedGitHaveTheirOwnTexts) {
  using Kind = repos::GitRunFault::Kind;
  const auto broken_pipe = std::make_error_code(std::errc::broken_pipe);
  // The same error code goes into each case, but the text for StdoutUnavailable leaves it out.
  const struct {
    Kind kind;
    std::string text;
  } cases[] = {
      {Kind::StdoutUnavailable, "git stdout unavailable"},
      {Kind::ReadFailed, "git read failed: " + broken_pipe.message()},
      {Kind::WaitFailed, "git wait failed: " + broken_pipe.message()},
  };
  for (const auto& c : cases) {
    repos::GitExit exit;
    exit.err = "fatal: something";
    exit.fault = repos::GitRunFault{c.kind, broken_pipe};
    EXPECT_FALSE(exit.success());
    // Both standard error and a fallback kind are on offer here, and the fault must win over the
    // two of them.
    const auto failed = DiffError::git_failed(exit, DiffError::Kind::GitExited);
    EXPECT_EQ(failed.kind, DiffError::Kind::GitUnread);
    EXPECT_EQ(to_string(failed), c.text);
    EXPECT_EQ(to_string(repos::GitError::failed({"status"}, exit)), c.text);
  }
}

TEST_F(Capture, ListsTrackedRenamedUntrackedAndNestedFiles) {
  write_file(repo_ / "a.txt", "one\nTWO\nthree\n");
  git(repo_, {"mv", "old.txt", "new.txt"});
  // No line feed after "b": the unfinished last line still counts, giving two additions and a hunk
  // of `+1,2`.
  write_file(repo_ / "my notes.txt", "a\nb");
  write_file(repo_ / ".gitignore", "*.log\n");
  write_file(repo_ / "debug.log", "noise\n");
  repos::testing::init_repo(repo_ / "nested");
  write_file(repo_ / "sub" / "deep.txt", "x\n");

  auto c = capture();
  ASSERT_TRUE(c.headSha);
  EXPECT_EQ(c.branch, "main");
  const auto* modified = file(c, "a.txt");
  ASSERT_TRUE(modified);
  EXPECT_EQ(modified->status, rpc_types::DiffFileStatus::modified);
  // From the seeded "one\ntwo\n", "two" becomes "TWO" (one deletion, one addition) and "three" is
  // new (one more addition).
  EXPECT_EQ(modified->additions, 2u);
  EXPECT_EQ(modified->deletions, 1u);
  const auto* renamed = file(c, "new.txt");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->status, rpc_types::DiffFileStatus::renamed);
  EXPECT_EQ(renamed->oldPath, std::optional<std::string>("old.txt"));
  const auto* notes = file(c, "my notes.txt");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->status, rpc_types::DiffFileStatus::added);
  EXPECT_EQ(notes->additions, 2u);
  EXPECT_NE(c.patch.find("diff --git \"a/my notes.txt\" \"b/my notes.txt\"\nnew file mode 100644\n"
                         "--- /dev/null\n+++ \"b/my notes.txt\"\n@@ -0,0 +1,2 @@\n+a\n+b\n"),
            std::string::npos)
      << c.patch;
  // A nested repository is a single entry with a trailing slash, marked binary with zero counts;
  // its contents are not listed, unlike those of the plain directory `sub`.
  const auto* nested = file(c, "nested/");
  ASSERT_TRUE(nested) << write_files_json(c.files);
  EXPECT_TRUE(nested->binary);
  EXPECT_EQ(nested->additions, 0u);
  EXPECT_TRUE(file(c, "sub/deep.txt"));
  EXPECT_FALSE(file(c, "debug.log"));
  EXPECT_FALSE(c.truncated);
  ASSERT_TRUE(c.gitStatus);
  EXPECT_TRUE(c.statusComplete);
  EXPECT_EQ(c.checksum, capture().checksum) << "a quiet tree keeps its checksum";
  // One more line changes both the patch and the counts in the files JSON, so the checksum has to
  // move.
  write_file(repo_ / "a.txt", "one\nTWO\nthree\nfour\n");
  EXPECT_NE(c.checksum, capture().checksum);
}

TEST_F(Capture, NeverWritesTheRepositoryIndex) {
  // Stale stat data in the index: a porcelain diff would refresh and rewrite .git/index.
  write_file(repo_ / "a.txt", "one\ntwo\n");
  ::utimensat(AT_FDCWD, (repo_ / "a.txt").c_str(), nullptr, 0);
  // A real change beside the merely touched a.txt: the capture must list this one and leave out
  // the other, whose content equals the commit.
  write_file(repo_ / "old.txt", "changed\n");
  const auto index = repo_ / ".git" / "index";
  const std::string before = read_bytes(index);
  struct stat st_before {};
  ::stat(index.c_str(), &st_before);
  auto c = capture();
  EXPECT_TRUE(file(c, "old.txt"));
  EXPECT_FALSE(file(c, "a.txt"));
  struct stat st_after {};
  ::stat(index.c_str(), &st_after);
  EXPECT_EQ(read_bytes(index), before);
  // Equal bytes alone would not reveal a rewrite with the same content; the modification time,
  // down to nanoseconds, does.
  EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "index.lock"));
}

TEST_F(Capture, SameSizeEditInTheIndexTickIsSeenThroughThePrivateIndex) {
  // Written in the same timestamp tick as the index: only the index's own time tells git to
  // compare contents, so the private copy must keep it.
  for (int i = 0; i < 3; ++i) {
    write_file(repo_ / "a.txt", "one\ntwo\n");
    git(repo_, {"add", "a.txt"});
    // Both contents are eight bytes long, so the size cannot give the edit away. The loop repeats
    // the race because a clock tick may fall between the two writes and make a single round prove
    // nothing.
    write_file(repo_ / "a.txt", "one\nTWO\n");
    EXPECT_TRUE(file(capture(), "a.txt")) << i;
  }
}

TEST_F(Capture, RepositoryWithoutCommitsDiffsAgainstTheEmptyTree) {
  fs::path fresh = fs::canonical(dir_.path()) / "fresh";
  repos::testing::init_repo(fresh);
  write_file(fresh / "x.txt", "x\n");
  git(fresh, {"add", "x.txt"});
  auto c = run(capture_diff(fresh));
  ASSERT_TRUE(c) << to_string(c.error());
  // Without a commit there is no head id, and the checksum takes an empty string in its place.
  EXPECT_FALSE(c->headSha);
  ASSERT_EQ(c->files.size(), 1u);
  EXPECT_EQ(c->files[0].status, rpc_types::DiffFileStatus::added);
  EXPECT_EQ(c->checksum, diff_checksum(c->branch, "", c->patch, write_files_json(c->files), false));
}

TEST_F(Capture, CutsAPatchPastThreeMebibytesAtALine) {
  std::string big;
  // 3,500,000 bytes lie above three mebibytes (3,145,728), so the added lines alone overrun the
  // patch bound.
  for (int i = 0; big.size() < 3500000; ++i) big += "line number " + std::to_string(i) + "\n";
  write_file(repo_ / "big.txt", "start\n");
  git(repo_, {"add", "big.txt"});
  // Committed first, so that the large rewrite arrives through git's own patch and not through the
  // code for untracked files.
  git(repo_, {"commit", "-q", "-m", "big"});
  write_file(repo_ / "big.txt", big);
  auto c = capture();
  EXPECT_TRUE(c.truncated);
  ASSERT_GE(c.patch.size(), kTruncatedMarker.size());
  EXPECT_EQ(c.patch.substr(c.patch.size() - kTruncatedMarker.size()), kTruncatedMarker);
  EXPECT_LE(c.patch.size(), kPatchCap + kTruncatedMarker.size());
  // The checksum covers the patch as cut, marker included, and the truncation flag, so it can be
  // recomputed from the capture's own fields.
  EXPECT_EQ(c.checksum,
            diff_checksum(c.branch, *c.headSha, c.patch, write_files_json(c.files), true));
}

TEST(CaptureParsers, NameStatusNumstatAndUntrackedQuoting) {
  // A rename record takes two paths after its status, the old one first; the other records take
  // one.
  auto files = parse_name_status("R100\0old.txt\0new.txt\0M\0a.txt\0A\0img.png\0"s);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "new.txt");
  EXPECT_EQ(files[0].oldPath, std::optional<std::string>("old.txt"));
  // For a rename the path after the second tab is empty and the old and new names follow as
  // separate NUL-ended pieces. Dashes in place of counts mean binary, and the counts stay zero.
  merge_numstat(files,
                "3\t1\t\0old.txt\0new.txt\0"
                "5\t0\ta.txt\0-\t-\timg.png\0"s);
  EXPECT_EQ(files[0].additions, 3u);
  EXPECT_EQ(files[0].deletions, 1u);
  EXPECT_EQ(files[1].additions, 5u);
  EXPECT_TRUE(files[2].binary);
  EXPECT_EQ(files[2].additions, 0u);
  EXPECT_EQ(
      write_files_json({files[0]}),
      R"([{"path":"new.txt","oldPath":"old.txt","status":"renamed","additions":3,"deletions":1,"binary":false}])");
  EXPECT_EQ(quote_diff_path("b/plain.txt"), "b/plain.txt");
  EXPECT_EQ(quote_diff_path("b/my notes.txt"), "\"b/my notes.txt\"");
  EXPECT_EQ(quote_diff_path("b/q\"\\\x01.txt"), "\"b/q\\\"\\\\\\u0001.txt\"");
  // Named escapes for the usual control characters, DEL and UTF-8 bytes as they are.
  EXPECT_EQ(quote_diff_path("b/\b\f\n\r\t\x1f\x7f\xc3\xa9"),
            "\"b/\\b\\f\\n\\r\\t\\u001f\x7f\xc3\xa9\"");
  // The cut drops the last line feed too, as the marker starts with one of its own. Text without a
  // line feed has no whole line to keep, so only the marker remains.
  std::string cut = "abc\ndef";
  cut_patch(cut, kTruncatedMarker);
  EXPECT_EQ(cut, "abc" + std::string(kTruncatedMarker));
  std::string none = "abcdef";
  cut_patch(none, kTruncatedMarker);
  EXPECT_EQ(none, std::string(kTruncatedMarker));
}

TEST_F(Capture, UntrackedBudgetAndSpecialFiles) {
  write_file(repo_ / "empty.txt", "");
  write_file(repo_ / "bin.dat", "a\0b"s);
  write_file(repo_ / "huge.txt", std::string(4 * 1024 * 1024, 'x'));
  // The link's target does not exist; its text "../target" is the one added line, so the link is
  // read and not followed.
  fs::create_symlink("../target", repo_ / "link");
  ::mkfifo((repo_ / "pipe").c_str(), 0600);
  std::vector<DiffFile> files;
  std::string patch;
  bool truncated = false;
  // Handed over directly as NUL-ended status records, so no git run is involved; `files` comes
  // back in this order, which the indexes below rely on.
  const std::string status = "?? bin.dat\0?? empty.txt\0?? huge.txt\0?? link\0?? pipe\0"s;
  add_untracked_files(repo_, status, files, patch, truncated);
  ASSERT_EQ(files.size(), 5u);
  EXPECT_TRUE(truncated);  // huge.txt
  EXPECT_TRUE(files[0].binary);
  EXPECT_EQ(files[1].additions, 0u);
  // An empty file still gets a hunk header, with a count of zero and a blank line after it.
  EXPECT_NE(patch.find("+++ b/empty.txt\n@@ -0,0 +1,0 @@\n\n"), std::string::npos) << patch;
  EXPECT_TRUE(files[2].binary);
  EXPECT_EQ(files[3].additions, 1u);
  EXPECT_NE(patch.find("+++ b/link\n@@ -0,0 +1,1 @@\n+../target\n"), std::string::npos);
  // Opening a pipe for reading would block until a writer came, and the test would hang here.
  EXPECT_TRUE(files[4].binary);  // the pipe is never opened
}

}  // namespace
}  // namespace rovedizi::diff_sync

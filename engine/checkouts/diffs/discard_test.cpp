/*
 * Runs discards against git repositories in a temporary folder and checks both the answer and what
 * is left on disk. A typical test changes the seeded repository, takes the checksum of a fresh
 * capture as the user's confirmation and hands it to discard_changes. Changes that race with a
 * discard are staged through the after_confirm hook, which runs between the checksum match and the
 * first git command that alters the tree. Other tests cover the guards of discard_working_tree, a
 * git run that outlasts the engine's stop, and the chunk sizes.
 */
#include "engine/checkouts/diffs/discard.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "engine/checkouts/diffs/handlers.h"
#include "engine/checkouts/diffs/testing/diff_fixture.h"
#include "engine/checkouts/repos/checkout.h"
#include "process/blocking_child.h"
#include "registry/chats.h"

namespace rovedizi::diff_sync {
namespace {

namespace fs = std::filesystem;
using repos::testing::git;
using repos::testing::run;
using testing::read_bytes;
using testing::write_file;

// The repository sits in a sub-folder of the temporary folder, so that a test can put other trees
// beside it, such as a second worktree or a link's target, without their being part of the
// checkout.
class Discard : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before seed_repo, so that the git runs that build the repository are covered too.
    repos::testing::isolate_git_env();
    // Resolves links in the temporary folder's own path. The last part is added afterwards, since
    // canonical fails on a path that does not exist.
    repo_ = fs::canonical(dir_.path()) / "repo";
    testing::seed_repo(repo_);
  }
  // The checksum of the tree as it is now. A failed capture throws, because ASSERT macros work
  // only in functions that return void; gtest reports the exception as a failure of the test.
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
  // Committed before the other changes, so that .gitignore is not itself a change to discard.
  git(repo_, {"add", ".gitignore"});
  git(repo_, {"commit", "-q", "-m", "ignore"});
  write_file(repo_ / "a.txt", "changed\n");
  // Both names have to reach the restore: old.txt comes back from the head commit, and
  // renamed.txt, which that commit lacks, is removed.
  git(repo_, {"mv", "old.txt", "renamed.txt"});
  // Once the file is gone its folders must go too: the tidying climbs from n/e to n and stops at
  // the checkout.
  write_file(repo_ / "n" / "e" / "w.txt", "new\n");
  // The star is part of the name. With --literal-pathspecs git does not read it as a pattern,
  // which would match starry.txt as well.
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
  // Ignored files are on neither list, and clean runs without -x.
  EXPECT_TRUE(fs::exists(repo_ / "stay.log"));
  // Empty only if the index was reset along with the files, since the rename was staged.
  EXPECT_EQ(git(repo_, {"status", "--porcelain"}), "");
}

TEST_F(Discard, RefusalsLeaveTheTreeUntouched) {
  write_file(repo_ / "a.txt", "changed\n");
  const std::string confirmed = checksum();
  // One more untracked file changes the checksum, so the call ends before git restores anything.
  write_file(repo_ / "later.txt", "x\n");
  auto changed = run(discard_changes(repo_, confirmed));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, DiffError::Kind::TreeChanged);
  EXPECT_EQ(read_bytes(repo_ / "a.txt"), "changed\n");

  fs::remove(repo_ / "later.txt");
  repos::testing::init_repo(repo_ / "inner");
  // The checksum is taken with the nested repository in place, so the refusal comes from the
  // directory check and not from a checksum that no longer matches.
  auto nested = run(discard_changes(repo_, checksum()));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind, DiffError::Kind::NestedRepository);
  EXPECT_EQ(read_bytes(repo_ / "a.txt"), "changed\n");

  fs::path fresh = fs::canonical(dir_.path()) / "fresh";
  repos::testing::init_repo(fresh);
  write_file(fresh / "x.txt", "x\n");
  auto c = run(capture_diff(fresh));
  ASSERT_TRUE(c);
  // The capture's own checksum is passed, which leaves the lack of a commit to restore from as the
  // reason for the refusal.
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
  // autosave.txt is not in the confirmed status listing, so neither restore nor clean is given its
  // name. The final capture then finds it, and the answer is an error although both confirmed
  // changes are gone.
  EXPECT_EQ(result.error().kind, DiffError::Kind::NotAllDiscarded);
  EXPECT_EQ(read_bytes(repo_ / "autosave.txt"), "keep me\n");
  EXPECT_FALSE(fs::exists(repo_ / "draft.txt"));
  EXPECT_EQ(read_bytes(repo_ / "a.txt"), "one\ntwo\n");
}

// A confirmed file rewritten once the confirmation was checked keeps its new text, and the
// answer says so; the files still as confirmed are discarded.
TEST_F(Discard, AFileRewrittenAfterTheCheckKeepsItsNewText) {
  // With untracked.txt these paths come to 454 bytes, separators included, so they share one chunk
  // with it. They must still go while it is kept, as the check is made path by path.
  for (int i = 0; i < 50; ++i) write_file(repo_ / "many" / ("f" + std::to_string(i)), "edit\n");
  write_file(repo_ / "a.txt", "confirmed\n");
  write_file(repo_ / "untracked.txt", "confirmed\n");
  const std::string confirmed = checksum();
  // The contents are read before the capture and again after this hook. They differ for these two
  // files, so both drop out of the confirmed set and are kept.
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

// A diff too large to capture whole is never discarded, even under its own checksum.
TEST_F(Discard, APartialCaptureIsRefusedEvenUnderItsOwnChecksum) {
  std::string big;
  // Stops just past 4 MiB (4,194,304 bytes), enough for the capture to come back truncated.
  for (int i = 0; big.size() <= (4u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  write_file(repo_ / "a.txt", big);
  write_file(repo_ / "new.txt", "new\n");
  auto c = run(capture_diff(repo_));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->truncated);
  auto refused = run(discard_changes(repo_, c->checksum));
  ASSERT_FALSE(refused);
  // Truncation is checked before the checksum, so a matching checksum does not help.
  EXPECT_EQ(refused.error().kind, DiffError::Kind::PartialSnapshot);
  EXPECT_EQ(read_bytes(repo_ / "a.txt"), big);
  EXPECT_TRUE(fs::exists(repo_ / "new.txt"));
}

// Emptied folders are removed inside the checkout only: a folder swapped for a link to another
// place is not followed when the emptied folders are tidied.
TEST_F(Discard, TidyingEmptiedFoldersNeverFollowsALinkOut) {
  write_file(repo_ / "a" / "b" / "c.txt", "new\n");
  const fs::path outside = fs::canonical(dir_.path()) / "outside";
  const std::string confirmed = checksum();
  auto result = run(discard_changes(repo_, confirmed, [&] {
    fs::remove_all(repo_ / "a");
    // Through the link a/b now leads to this empty folder, which tidying would remove if it
    // followed links. It stops at a, which lstat reports as a link and not as a folder.
    fs::create_directories(outside / "b");
    fs::create_directory_symlink(outside, repo_ / "a");
  }));
  ASSERT_FALSE(result);
  // a/b/c.txt is absent by the time it is read again, so it counts as changed and is kept.
  EXPECT_EQ(result.error().kind, DiffError::Kind::NotAllDiscarded);
  EXPECT_TRUE(fs::is_directory(outside / "b"));
  EXPECT_TRUE(fs::is_symlink(repo_ / "a"));
}

// The guards a DiscardWorkingTree call passes before anything is discarded. Without a diff-sync
// service a call that passes every guard ends with "discard task failed: no service", so the
// table reads which guard, if any, stopped each call; the tree is never touched.
TEST_F(Discard, TheCallRefusesWhileAnAgentWorksInTheSameCheckout) {
  const std::string device = "this-device";
  write_file(repo_ / "a.txt", "changed\n");
  const fs::path other_tree = fs::canonical(dir_.path()) / "other";
  // Another worktree of the same repository is a checkout of its own, so an agent at work there
  // must not block this one.
  git(repo_, {"worktree", "add", "-q", "-b", "other", other_tree.string()});
  const fs::path gone = fs::canonical(dir_.path()) / "gone";
  // Only the parent is made. The chat in the last case points at "x" inside it, which does not
  // exist.
  fs::create_directories(gone);
  fs::create_directories(repo_ / "sub");
  auto identity = run(repos::resolve_checkout(device, repo_));
  ASSERT_TRUE(identity);
  const std::string id = identity->checkout_id;
  // Taken once for all cases, which holds because no call changes the tree.
  const std::string sum = checksum();

  // Leaves unset what a case does not give, so that a row can be matched by its folder alone, by
  // its stored checkout id alone, or by either.
  auto chat = [&](std::string chat_id, std::optional<fs::path> cwd,
                  std::optional<std::string> checkout_id = std::nullopt,
                  std::string on = "this-device") {
    registry::Chat row;
    row.id = std::move(chat_id);
    row.device_id = std::move(on);
    if (cwd) row.cwd = cwd->string();
    row.checkout_id = std::move(checkout_id);
    return row;
  };
  struct Case {
    const char* what;
    std::vector<registry::Chat> others;
    // The ids of the chats whose agent counts as active.
    std::set<std::string> active;
    std::string expected;
  };
  const std::string agent = "an agent is active in this working tree";
  const std::string passed = "discard task failed: no service";
  const Case cases[] = {
      {"its own agent awaits input", {}, {"chat"}, agent},
      {"another chat in a sub-folder works", {chat("b", repo_ / "sub")}, {"b"}, agent},
      {"another chat's stored identity matches", {chat("b", std::nullopt, id)}, {"b"}, agent},
      {"a stale stored identity, the folder matches", {chat("b", repo_, "stale")}, {"b"}, agent},
      {"the other chat is idle", {chat("b", repo_)}, {}, passed},
      {"a chat of another device", {chat("b", repo_, id, "elsewhere")}, {"b"}, passed},
      {"a chat of another worktree", {chat("b", other_tree)}, {"b"}, passed},
      {"a chat whose folder is gone", {chat("b", gone / "x")}, {"b"}, passed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new registry for each case, so that rows written for one are not seen by the next.
    auto shared = std::make_shared<registry::SharedRegistry>();
    std::vector<registry::Chat> rows = c.others;
    // The calling chat is part of every case, so an active "chat" means that its own agent is at
    // work.
    rows.push_back(chat("chat", repo_));
    for (const auto& row : rows)
      registry::write_field(shared->replica, "chats", row.id, registry::OpKind::Upsert,
                            registry::chat_row_fields(row));
    DiffHandles handles;
    handles.device_id = device;
    handles.registry = shared;
    handles.agent_active = [active = c.active](std::string_view chat_id) {
      return active.contains(std::string(chat_id));
    };
    // The chat, checkout id and checksum are the same in each call, so only the other rows and the
    // active set can change the answer.
    auto answer = run(discard_working_tree(handles, {"chat", id, sum}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(engine::to_string(answer.error()), c.expected);
    EXPECT_EQ(read_bytes(repo_ / "a.txt"), "changed\n");
  }
}

// A discard's git, once started, is not ended with the engine's other children at stop.
TEST_F(Discard, AStartedDiscardGitRunsToItsEndWhileTheEngineStops) {
  const fs::path started = dir_.path() / "started";
  const fs::path released = dir_.path() / "released";
  // An alias of the command line: a git that is seen to have begun and then runs on until the
  // engine's stop has ended its other children.
  std::vector<std::string> args = {"-c",
                                   "alias.slow=!touch '" + started.string() + "' && until [ -e '" +
                                       released.string() + "' ]; do sleep 0.01; done; true",
                                   "slow"};
  // The run below blocks until git ends, so the stop has to come from another thread. It waits for
  // the started file, because a stop before git has begun would show nothing about a running one.
  std::thread stopper([&] {
    // A git that never begins fails the test below rather than holding it here.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    process::end_children_at_stop(std::chrono::milliseconds(100));
    // Written only after the stop call has returned, so the alias is still looping throughout that
    // call. Had the stop ended it, the run would answer with an error.
    std::ofstream(released).put('\n');
  });
  // One path is needed, since an empty list gives no chunk and git would not run. It is passed on
  // to the alias's closing true, which ignores its arguments.
  auto ran = run(run_git_chunked(repo_, args, {"a.txt"}));
  stopper.join();
  EXPECT_TRUE(fs::exists(started));
  EXPECT_TRUE(ran) << (ran ? std::string() : to_string(ran.error()));
}

TEST(DiscardChunks, SplitsAtSixteenKibibytes) {
  // No paths must give no chunks rather than one empty chunk: a clean with nothing after the --
  // would take in the whole checkout.
  EXPECT_TRUE(chunk_paths({}).empty());
  std::vector<std::string> paths(3000, std::string(9, 'p'));  // 10 bytes each with the separator
  auto chunks = chunk_paths(paths);
  ASSERT_EQ(chunks.size(), 2u);
  // 1638 paths make 16,380 bytes, and one more would make 16,390, past the limit of 16,384. The
  // other 1362 take 13,620 bytes and fit in the second chunk.
  EXPECT_EQ(chunks[0].size(), 1638u);
  EXPECT_EQ(chunks[1].size(), 3000u - 1638u);
  // The long path costs 20,001 bytes, over the limit, but a path cannot be split, so it fills the
  // first chunk alone and "y" starts the next.
  auto single = chunk_paths({std::string(20000, 'x'), "y"});
  ASSERT_EQ(single.size(), 2u);
  EXPECT_EQ(single[1], std::vector<std::string>{"y"});
}

TEST_F(Discard, ThousandsOfPathsRunInChunks) {
  // With separators these paths come to 88,890 bytes, so clean runs over six chunks.
  for (int i = 0; i < 2500; ++i)
    write_file(repo_ / "many" / ("file-with-a-long-name-" + std::to_string(i) + ".txt"), "x\n");
  auto done = run(discard_changes(repo_, checksum()));
  ASSERT_TRUE(done) << to_string(done.error());
  // The folder can go only when its last file has, so this shows that every chunk was cleaned.
  EXPECT_FALSE(fs::exists(repo_ / "many"));
}

}  // namespace
}  // namespace rovedizi::diff_sync

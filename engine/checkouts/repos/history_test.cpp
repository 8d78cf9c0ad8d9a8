/*
 * Checks history pages, ref labels, the branch comparison and fetching against real repositories,
 * and the two output readers against hand-built text. The fixture gives each test its own
 * temporary directory, in which the tests build a small source repository and often a clone of it,
 * so that remote refs and upstreams exist. Several tests call the listing repeatedly while
 * changing one thing in between, because results are cached per repository state and a stale
 * answer would show up there. Failure tests bypass the throwing helper and inspect the returned
 * error.
 */
#include "engine/checkouts/repos/history.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "engine/checkouts/repos/history_search.h"

#include "engine/checkouts/repos/testing/git_fixture.h"

namespace rovedizi::repos {
namespace {

namespace fs = std::filesystem;
using rpc_types::GitRefKind;
using rpc_types::GitRefLabel;
using testing::commit;
using testing::git;
using testing::run;
using testing::TempDir;

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolate_git_env();
    repo = tmp.path() / "repo";
  }
  // Throws git's message on failure, so the tests can use the page without checking it first.
  rpc_types::GitHistoryPage page(const fs::path& dir, std::size_t cursor, std::size_t limit) {
    auto result = run(list_git_history(dir, cursor, limit));
    if (!result) throw std::runtime_error(engine::to_string(result.error()));
    return *result;
  }
  TempDir tmp;
  fs::path repo;
};

TEST_F(HistoryTest, EmptyRepositoryAnswersAnEmptyPage) {
  testing::init_repo(repo);
  auto p = page(repo, 0, 100);
  EXPECT_TRUE(p.commits.empty());
  EXPECT_TRUE(p.branchTips.empty());
  EXPECT_FALSE(p.headSha);
  EXPECT_FALSE(p.nextCursor);
  // Both counts are present and 0. An absent count means something else: that the page does not
  // carry it.
  EXPECT_EQ(p.totalCount, std::optional<std::uint64_t>(0));
  EXPECT_EQ(p.headCommitCount, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(p.comparison);
}

TEST_F(HistoryTest, PagesEndExactlyAndLaterPagesCarryNoTotals) {
  testing::fast_import_linear(repo, 6);
  auto first = page(repo, 0, 5);
  ASSERT_EQ(first.commits.size(), 5u);
  // Commits come newest first, so the last one imported leads the page.
  EXPECT_EQ(first.commits[0].subject, "commit 6");
  EXPECT_EQ(first.nextCursor, std::optional<std::uint64_t>(5));
  EXPECT_EQ(first.totalCount, std::optional<std::uint64_t>(6));
  EXPECT_EQ(first.headCommitCount, std::optional<std::uint64_t>(6));
  EXPECT_EQ(first.headSha, std::optional<std::string>(first.commits[0].sha));
  // The one branch and HEAD share a commit, so the single tip equals the first entry.
  ASSERT_EQ(first.branchTips.size(), 1u);
  EXPECT_EQ(first.branchTips[0].sha, first.commits[0].sha);

  // Skipping 5 of 6 commits leaves the root, which has no parents. The tips and both counts belong
  // to the first page, while HEAD's SHA comes with this one too.
  auto second = page(repo, 5, 5);
  ASSERT_EQ(second.commits.size(), 1u);
  EXPECT_EQ(second.commits[0].subject, "commit 1");
  EXPECT_TRUE(second.commits[0].parentShas.empty());
  EXPECT_FALSE(second.nextCursor);
  EXPECT_TRUE(second.branchTips.empty());
  EXPECT_FALSE(second.totalCount);
  EXPECT_FALSE(second.headCommitCount);
  EXPECT_TRUE(second.headSha);

  // A full page alone must not produce a cursor: 6 commits with a limit of 6 leave nothing to
  // fetch. In the same way, skipping 1 and listing 5 below reaches the end.
  EXPECT_FALSE(page(repo, 0, 6).nextCursor) << "exactly the limit at the end of history";
  EXPECT_EQ(page(repo, 1, 5).nextCursor, std::nullopt);
}

TEST_F(HistoryTest, PageSizeIsClamped) {
  testing::fast_import_linear(repo, 210);
  // A limit of 0 gives one commit and a next cursor of 1, so a caller that pages with it still
  // advances.
  EXPECT_EQ(page(repo, 0, 0).commits.size(), 1u);
  EXPECT_EQ(page(repo, 0, 0).nextCursor, std::optional<std::uint64_t>(1));
  // 500 is cut to 200, and the cursor follows the cut size rather than the requested one.
  auto big = page(repo, 0, 500);
  EXPECT_EQ(big.commits.size(), 200u);
  EXPECT_EQ(big.nextCursor, std::optional<std::uint64_t>(200));
}

TEST_F(HistoryTest, CommitRecordsAndRefLabels) {
  testing::init_repo(repo);
  commit(repo, "first");
  std::string second = commit(repo, "second");
  // An annotated tag is an object with its own id, yet it has to label the commit it points at,
  // just as the lightweight tag below does.
  git(repo, {"tag", "-a", "v1", "-m", "annotated"});
  git(repo, {"tag", "light"});
  git(repo, {"branch", "zeta"});
  // A remote with a symbolic HEAD: the remote branch labels, the symbolic ref does not.
  fs::path clone = tmp.path() / "clone";
  // The clone checks out one local branch and sees the others as remote branches, so zeta can
  // appear there only as origin/zeta.
  git(tmp.path(), {"clone", "-q", repo.string(), clone.string()});
  auto p = page(clone, 0, 10);
  ASSERT_EQ(p.commits.size(), 2u);
  const auto& top = p.commits[0];
  EXPECT_EQ(top.sha, second);
  EXPECT_EQ(top.subject, "second");
  EXPECT_EQ(top.authorName, "Ada Tester");
  EXPECT_EQ(top.authorEmail, "ada@example.com");
  // The strict ISO form with a numeric offset has 10 characters of date, a T, 8 of time and 6 of
  // offset: 25.
  EXPECT_EQ(top.authoredAt.size(), 25u) << top.authoredAt;
  std::vector<std::pair<GitRefKind, std::string>> labels;
  for (const auto& r : top.refs) labels.emplace_back(r.kind, r.label);
  // Kinds come in the order branch, tag, remote, and labels ascend within each, so "light"
  // precedes "v1" although it was created later. The remote's symbolic HEAD is absent.
  EXPECT_EQ(labels,
            (std::vector<std::pair<GitRefKind, std::string>>{{GitRefKind::branch, "main"},
                                                             {GitRefKind::tag, "light"},
                                                             {GitRefKind::tag, "v1"},
                                                             {GitRefKind::remote, "origin/main"},
                                                             {GitRefKind::remote, "origin/zeta"}}));
  EXPECT_TRUE(p.commits[1].refs.empty());
  EXPECT_EQ(p.commits[0].parentShas, std::vector<std::string>{p.commits[1].sha});
}

TEST_F(HistoryTest, DetachedHeadHasCountsButNoComparison) {
  testing::fast_import_linear(repo, 3);
  // HEAD now names a commit and no branch, so there is nothing to compare. It reaches 2 commits,
  // while the total stays 3 because the branch still holds the newest.
  git(repo, {"checkout", "-q", "--detach", "HEAD~1"});
  auto p = page(repo, 0, 10);
  EXPECT_FALSE(p.comparison);
  EXPECT_EQ(p.headCommitCount, std::optional<std::uint64_t>(2));
  EXPECT_EQ(p.totalCount, std::optional<std::uint64_t>(3));
}

TEST_F(HistoryTest, ComparisonPrefersTheRemoteDefaultOverFixedNamesAndTracking) {
  testing::fast_import_linear(repo, 3);
  // develop stays at the first of the three commits. Pointing HEAD at it makes it the default
  // branch that the clone records as origin/HEAD.
  git(repo, {"branch", "develop", "HEAD~2"});
  git(repo, {"symbolic-ref", "HEAD", "refs/heads/develop"});
  fs::path clone = tmp.path() / "clone";
  git(tmp.path(), {"clone", "-q", repo.string(), clone.string()});  // origin/HEAD: develop
  git(clone, {"checkout", "-q", "-b", "work", "--track", "origin/main"});
  commit(clone, "mine");
  auto p = page(clone, 0, 10);
  ASSERT_TRUE(p.comparison);
  // The branch tracks origin/main, yet the remote's default wins. It holds the three imported
  // commits and "mine", develop holds just the first, so it is 3 ahead and 0 behind.
  EXPECT_EQ(p.comparison->base, "origin/develop");
  EXPECT_EQ(p.comparison->ahead, 3u);
  EXPECT_EQ(p.comparison->behind, 0u);

  // Without a remote default the fixed names come next.
  git(clone, {"remote", "set-head", "origin", "-d"});
  // Deleting origin/HEAD changes the ref listing and with it the cache key, so the comparison is
  // worked out again. Against origin/main only "mine" is ahead.
  auto fixed = page(clone, 0, 10);
  ASSERT_TRUE(fixed.comparison);
  EXPECT_EQ(fixed.comparison->base, "origin/main");
  EXPECT_EQ(fixed.comparison->ahead, 1u);
}

// The first page's totals, tips and comparison and the search's history are read once per state
// of the repository; every change of HEAD, a ref or the branch's upstream shows in the next call.
TEST_F(HistoryTest, RepeatedCallsSeeEachChangeOfHeadRefsAndUpstream) {
  testing::fast_import_linear(repo, 3);
  fs::path clone = tmp.path() / "clone";
  git(tmp.path(), {"clone", "-q", repo.string(), clone.string()});
  git(clone, {"remote", "rename", "origin", "fork"});  // no remote default, no fixed base names
  git(clone, {"checkout", "-q", "-b", "work"});
  auto search = [&](const std::string& query) {
    auto result = run(search_git_history(clone, 0, query, 10));
    if (!result) throw std::runtime_error(engine::to_string(result.error()));
    return *result;
  };

  auto start = page(clone, 0, 10);
  EXPECT_FALSE(start.comparison);
  EXPECT_EQ(start.totalCount, std::optional<std::uint64_t>(3));
  // This call caches the history for the present state, which makes the later search for the new
  // commit meaningful. "commit N" has no n after its i and hashes contain none, so "mine" matches
  // nothing yet.
  EXPECT_EQ(search("mine").totalCount, std::optional<std::uint64_t>(0));

  // No commit or ref moves here, so the walk key stays the same and the upstream in the page key
  // is what brings up the comparison. Both branches are at the same commit, hence 0 ahead.
  git(clone, {"branch", "-q", "-u", "fork/main"});  // only the configuration changes
  auto tracking = page(clone, 0, 10);
  ASSERT_TRUE(tracking.comparison);
  EXPECT_EQ(tracking.comparison->base, "fork/main");
  EXPECT_EQ(tracking.comparison->ahead, 0u);

  // Committing moves HEAD and the work branch together: 4 commits in all, one of them ahead of
  // fork/main.
  commit(clone, "mine");
  auto moved = page(clone, 0, 10);
  EXPECT_EQ(moved.totalCount, std::optional<std::uint64_t>(4));
  EXPECT_EQ(moved.headCommitCount, std::optional<std::uint64_t>(4));
  ASSERT_TRUE(moved.comparison);
  EXPECT_EQ(moved.comparison->ahead, 1u);
  ASSERT_FALSE(moved.commits.empty());
  EXPECT_EQ(moved.commits[0].subject, "mine");
  EXPECT_EQ(search("mine").totalCount, std::optional<std::uint64_t>(1));

  // A tag adds no commit, but labels are stored inside the cached commits. The ref listing is part
  // of the search's key for this reason, so the tag must appear in the search results as well as
  // on the page.
  git(clone, {"tag", "v9"});
  auto labels = [](const rpc_types::GitCommit& c) {
    std::vector<std::string> out;
    for (const auto& r : c.refs) out.push_back(r.label);
    return out;
  };
  auto tagged = page(clone, 0, 10);
  ASSERT_FALSE(tagged.commits.empty());
  // main stays behind on the older commit, so the newest carries just the branch work and the tag.
  EXPECT_EQ(labels(tagged.commits[0]), (std::vector<std::string>{"work", "v9"}));
  auto found = search("mine");
  ASSERT_EQ(found.commits.size(), 1u);
  EXPECT_EQ(labels(found.commits[0]), (std::vector<std::string>{"work", "v9"}));
}

// When the page's log and the first page's branch-tips log both fail, the call answers the
// page's failure; a failing tips log alone is the answer too.
TEST_F(HistoryTest, ThePageLogsFailureComesBeforeTheTipsLogs) {
  testing::fast_import_linear(repo, 3);
  // The script below starts git by this full path, so it cannot find itself again through PATH.
  std::string real = git(repo, {"--exec-path"}) + "/git";
  fs::create_directories(tmp.path() / "bin");
  const struct {
    // Separated by spaces; the shell loop in the script splits the text into single options.
    std::string fails;  // the log options whose run fails
    std::string answer;
  } cases[] = {
      {"--topo-order --no-walk=sorted", "git: page log failed"},
      {"--no-walk=sorted", "git: tips log failed"},
      {"--topo-order", "git: page log failed"},
  };
  for (const auto& c : cases) {
    // Stands in for git: it compares each argument with the listed options, and on a match names
    // the failing log on standard error and exits with 1. Other runs go on to the real git
    // unchanged. The page log is recognised by --topo-order and the tips log by --no-walk=sorted,
    // so the first case breaks both.
    tmp.script("bin/git",
               "#!/bin/sh\n"
               "for a in \"$@\"; do\n"
               "  for f in " +
                   c.fails +
                   "; do\n"
                   "    if [ \"$a\" = \"$f\" ]; then\n"
                   "      if [ \"$f\" = --topo-order ]; then echo 'page log failed' >&2; "
                   "else echo 'tips log failed' >&2; fi\n"
                   "      exit 1\n"
                   "    fi\n"
                   "  done\n"
                   "done\n"
                   "exec " +
                   real + " \"$@\"\n");
    // The script's directory comes first in the search path, so it is found before the installed
    // git.
    testing::PathGuard path((tmp.path() / "bin").string() + ":" + ::getenv("PATH"));
    auto result = run(list_git_history(repo, 0, 10));
    ASSERT_FALSE(result) << c.fails;
    EXPECT_EQ(engine::to_string(result.error()), c.answer) << c.fails;
  }
}

TEST_F(HistoryTest, NotARepositoryFailsWithGitsMessage) {
  auto result = run(list_git_history(tmp.path(), 0, 10));
  ASSERT_FALSE(result);
  EXPECT_TRUE(engine::to_string(result.error()).starts_with("git: fatal: not a git repository"));
}

TEST(ParseHistoryTest, RefMapSkipsSymbolicAndNonCommitRefs) {
  std::string text;
  // Builds text in the shape of the ref listing: a zero byte after each field and a line break
  // between records.
  auto record = [&](std::initializer_list<std::string_view> fields) {
    if (!text.empty()) text.push_back('\n');
    for (auto f : fields) {
      text.append(f);
      text.push_back('\0');
    }
  };
  record({"refs/heads/b", "c1", "commit", "", "", ""});
  record({"refs/remotes/origin/HEAD", "c1", "commit", "", "", "refs/remotes/origin/main"});
  // The tag object is t1 but it points at commit c2, so the label belongs under c2.
  record({"refs/tags/t", "t1", "tag", "c2", "commit", ""});
  // This tag leads to a tree, which no commit in the history can carry, so it is left out.
  record({"refs/tags/tree", "t2", "tag", "x", "tree", ""});
  record({"refs/notes/n", "c1", "commit", "", "", ""});
  record({"refs/heads/a", "c1", "commit", "", "", ""});
  // A record cut off in its second field: it is skipped without spoiling those before it.
  text += "\nrefs/heads/cut";
  text.push_back('\0');
  text += "c9";
  auto map = parse_ref_map(text);
  // Checked before the lookups, because `operator[]` would add an empty entry for a missing key.
  // Only c1 and c2 remain.
  ASSERT_EQ(map.size(), 2u);
  ASSERT_EQ(map["c1"].size(), 2u);
  // The input lists b before a, so this order shows that the reader sorts.
  EXPECT_EQ(map["c1"][0].label, "a");
  EXPECT_EQ(map["c1"][1].label, "b");
  ASSERT_EQ(map["c2"].size(), 1u);
  EXPECT_EQ(map["c2"][0].kind, GitRefKind::tag);
  EXPECT_EQ(map["c2"][0].label, "t");
}

TEST(ParseHistoryTest, LogRecordsAreCutByCharacters) {
  std::string subject;
  // Each é takes two bytes, so a cut by bytes and a cut by characters give different sizes.
  for (int i = 0; i < 5000; ++i) subject += "\xC3\xA9";
  std::string text;
  auto piece = [&](std::string_view p) {
    text.append(p);
    text.push_back('\0');
  };
  piece("abc");
  piece("p1 p2");
  piece(subject);
  piece("name");
  piece("mail");
  piece("date");
  piece("\n");  // a record whose SHA is empty after its line break
  for (int i = 0; i < 5; ++i) piece("");
  // An unfinished record at the end, without a closing zero byte, must not become a commit.
  text += "\ntail";
  RefMap refs;
  refs["abc"].push_back(GitRefLabel{GitRefKind::branch, "main"});
  auto commits = parse_log_commits(text, refs);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].parentShas, (std::vector<std::string>{"p1", "p2"}));
  // 4096 of the 5000 characters are left, at two bytes each: 8192 bytes, with no character split.
  EXPECT_EQ(commits[0].subject.size(), 4096u * 2);
  EXPECT_EQ(commits[0].refs.size(), 1u);
}

TEST_F(HistoryTest, FetchAllWakesWatchersOnlyAfterAFetch) {
  testing::fast_import_linear(repo, 2);
  fs::path clone = tmp.path() / "clone";
  git(tmp.path(), {"clone", "-q", repo.string(), clone.string()});
  // Made after the clone, so the clone's origin/main lags behind until the fetch. The equal SHAs
  // below show that the fetch brought it over.
  commit(repo, "new upstream work");
  int woken = 0;
  auto wake = [&woken] { ++woken; };
  ASSERT_TRUE(run(fetch_all(clone, wake)));
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(git(clone, {"rev-parse", "origin/main"}), git(repo, {"rev-parse", "main"}));
  // The directory is no repository, so git fails and the count of wake-ups has to stay at 1.
  auto failed = run(fetch_all(tmp.path(), wake));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(engine::to_string(failed.error()).starts_with("git: "));
  EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace rovedizi::repos

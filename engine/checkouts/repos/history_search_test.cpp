/*
 * Checks the commit search at two levels. The plain tests feed hand-built commits to the matcher
 * and compare the condensed graph as short strings, with no git involved. The fixture tests run
 * the whole coroutine against repositories created under a temporary directory, covering paging,
 * blank queries and git's failures.
 */
#include "engine/checkouts/repos/history_search.h"

#include <gtest/gtest.h>

#include "engine/checkouts/repos/testing/git_fixture.h"

namespace rovedizi::repos {
namespace {

namespace fs = std::filesystem;
using rpc_types::GitCommit;
using testing::commit;
using testing::git;
using testing::run;
using testing::TempDir;
using Shas = std::vector<std::string>;

GitCommit node(std::string sha, Shas parents, std::string subject) {
  GitCommit c;
  c.sha = std::move(sha);
  c.parentShas = std::move(parents);
  c.subject = std::move(subject);
  return c;
}

// Results as "sha:parent,parent".
std::vector<std::string> shape(const std::vector<GitCommit>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    std::string line = r.sha + ":";
    for (std::size_t i = 0; i < r.parentShas.size(); ++i) {
      if (i) line += ",";
      line += r.parentShas[i];
    }
    out.push_back(line);
  }
  return out;
}

TEST(SubsequenceTest, Table) {
  EXPECT_TRUE(is_subsequence("fx", "fix docs"));
  EXPECT_TRUE(is_subsequence("dc", "fix docs"));
  // The single x is used up by the first x of the word, so the second finds nothing.
  EXPECT_FALSE(is_subsequence("fxx", "fix docs"));
  EXPECT_TRUE(is_subsequence("", "x"));
  // The bytes C3 A9 are the UTF-8 form of é, so the two spellings compare as one code point.
  EXPECT_TRUE(is_subsequence("é", "caf\xC3\xA9"));
}

TEST(SearchCommitsTest, WordsInAnyOrderAsSparseSequences) {
  std::vector<GitCommit> loaded = {node("aaa111", {}, "Fix docs")};
  EXPECT_EQ(search_commits(loaded, "fx dc").size(), 1u);
  // Each word is sought from the start of the text, so "fix" is found although it stands before
  // "docs".
  EXPECT_EQ(search_commits(loaded, "docs fix").size(), 1u);
  EXPECT_EQ(search_commits(loaded, "fxx").size(), 0u);
  EXPECT_EQ(search_commits(loaded, "AAA1").size(), 1u);
}

TEST(SearchCommitsTest, ParentsCondenseToNearestMatches) {
  // m3 -> n2 -> m1 -> n0 (root); a merge m7 -> {n5, n6} -> m4 (two paths to one match);
  // m9 -> beyond (a parent outside the loaded history; git's log of a shallow clone prints no
  // parents at its boundary, so this shape is built by hand).
  std::vector<GitCommit> loaded = {
      node("m7", {"n5", "n6"}, "match seven"),
      node("n5", {"m4"}, "other"),
      node("n6", {"m4"}, "other"),
      node("m4", {"m3"}, "match four"),
      node("m3", {"n2"}, "match three"),
      node("n2", {"m1"}, "other"),
      node("m1", {"n0"}, "match one"),
      node("n0", {}, "other"),
      node("m9", {"beyond"}, "match nine"),
  };
  // Both parents of m7 lead to m4, which is listed once. The parent of m1 is a non-matching root,
  // so m1 ends up without parents, and "beyond" stays because it is not among the loaded commits.
  EXPECT_EQ(shape(search_commits(loaded, "match")),
            (std::vector<std::string>{"m7:m4", "m4:m3", "m3:m1", "m1:", "m9:beyond"}));
}

TEST(SearchCommitsTest, LongLinearHistoryDoesNotExhaustTheStack) {
  std::vector<GitCommit> loaded;
  const int n = 200000;
  // The walk from "top" passes 199,999 non-matching commits, c199999 down to c1, before it reaches
  // c0. One call per commit would nest that deep.
  loaded.push_back(node("top", {"c" + std::to_string(n - 1)}, "match"));
  for (int i = n - 1; i >= 1; --i) {
    loaded.push_back(node("c" + std::to_string(i), {"c" + std::to_string(i - 1)}, "x"));
  }
  loaded.push_back(node("c0", {}, "match"));
  EXPECT_EQ(shape(search_commits(loaded, "match")), (std::vector<std::string>{"top:c0", "c0:"}));
}

class HistorySearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolate_git_env();
    // This only names the path; each test that needs a repository creates it there first.
    repo = tmp.path() / "repo";
  }
  // An error becomes an exception carrying git's message, so a test that expects success stops
  // with the reason. Tests of failures call the coroutine directly.
  rpc_types::GitHistoryPage search(std::string query, std::size_t cursor = 0,
                                   std::size_t limit = 100) {
    auto result = run(search_git_history(repo, cursor, std::move(query), limit));
    if (!result) throw std::runtime_error(engine::to_string(result.error()));
    return *result;
  }
  TempDir tmp;
  fs::path repo;
};

TEST_F(HistorySearchTest, BlankQueryAnswersAtOnceWithoutGit) {
  // The directory is not created, so no git can be found through this path and a run would surface
  // as an exception from `search`.
  testing::PathGuard path((tmp.path() / "empty").string());
  auto page = search("   ");
  EXPECT_TRUE(page.commits.empty());
  EXPECT_FALSE(page.headSha);
  EXPECT_FALSE(page.nextCursor);
  // The total is present and 0, unlike the count below, which a search leaves unset.
  EXPECT_EQ(page.totalCount, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(page.headCommitCount);
}

TEST_F(HistorySearchTest, ShaPrefixAndSubjectsOverRealHistory) {
  testing::init_repo(repo);
  commit(repo, "Fix docs");
  std::string readme = commit(repo, "Write readme");
  commit(repo, "Fix build");
  git(repo, {"tag", "v1"});
  // A query also matches as a subsequence of another commit's "sha subject", which a short
  // random prefix often is: twenty digits keep the other commits out.
  auto by_sha = search(" " + readme.substr(0, 20) + " ");
  ASSERT_EQ(by_sha.commits.size(), 1u);
  EXPECT_EQ(by_sha.commits[0].sha, readme);
  // The cast matters because `toupper` is undefined for negative values other than EOF, which a
  // plain char may hold.
  for (auto& c : readme) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(search(readme.substr(0, 20)).commits.size(), 1u);

  // No SHA digit is an x and "Write readme" has none, so random hashes cannot add a third match.
  auto fixes = search("fx");
  ASSERT_EQ(fixes.commits.size(), 2u);
  EXPECT_EQ(fixes.commits[0].subject, "Fix build");
  // "Write readme" lies between the two and drops out, so the newer match gets the older one as
  // its parent.
  EXPECT_EQ(fixes.commits[0].parentShas, std::vector<std::string>{fixes.commits[1].sha});
  EXPECT_EQ(fixes.commits[0].refs.size(), 2u) << "refs come with the results";
  EXPECT_TRUE(fixes.branchTips.empty());
  EXPECT_EQ(fixes.totalCount, std::optional<std::uint64_t>(2));
  EXPECT_FALSE(fixes.headCommitCount);
  EXPECT_FALSE(fixes.comparison);
  EXPECT_TRUE(fixes.headSha);
}

TEST_F(HistorySearchTest, PagingOverResults) {
  testing::fast_import_linear(repo, 210);
  // The limit of 1000 is cut to 200, which leaves 10 of the 210 matches and so a next cursor of
  // 200.
  auto first = search("commit", 0, 1000);
  EXPECT_EQ(first.commits.size(), 200u);
  EXPECT_EQ(first.nextCursor, std::optional<std::uint64_t>(200));
  EXPECT_EQ(first.totalCount, std::optional<std::uint64_t>(210));
  // A limit of 0 counts as 1, so paging still moves forward.
  auto one = search("commit", 0, 0);
  EXPECT_EQ(one.commits.size(), 1u);
  EXPECT_EQ(one.nextCursor, std::optional<std::uint64_t>(1));
  auto last = search("commit", 200, 10);
  EXPECT_EQ(last.commits.size(), 10u);
  EXPECT_FALSE(last.nextCursor);
  // The cursor is clamped to 210: the page is empty, but the total still counts every match.
  auto beyond = search("commit", 500, 10);
  EXPECT_TRUE(beyond.commits.empty());
  EXPECT_FALSE(beyond.nextCursor);
  EXPECT_EQ(beyond.totalCount, std::optional<std::uint64_t>(210));
}

TEST_F(HistorySearchTest, EmptyRepositoryAndNotARepository) {
  testing::init_repo(repo);
  EXPECT_TRUE(search("x").commits.empty());
  // Git looks in the given directory and its parents, not in its children, so the repository just
  // created below it does not help.
  auto failed = run(search_git_history(tmp.path(), 0, "x", 10));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(engine::to_string(failed.error()).starts_with("git: fatal: not a git repository"));
}

}  // namespace
}  // namespace rovedizi::repos

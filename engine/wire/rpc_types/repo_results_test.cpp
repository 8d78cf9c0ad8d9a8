#include "engine/wire/rpc_types/repo_results.h"

#include <gtest/gtest.h>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types {
namespace {

using testing::written;

TEST(RepoResultsWrite, Pickers) {
  EXPECT_EQ(written(ListFoldersResult{"/home", {}, false}),
            R"({"path":"/home","entries":[],"truncated":false})");
  EXPECT_EQ(
      written(ListFoldersResult{"/h", {{"src", true, true}}, true}),
      R"({"path":"/h","entries":[{"name":"src","isDir":true,"isRepo":true}],"truncated":true})");
  EXPECT_EQ(written(ListDrivesResult{{{"Disk", "/"}}}),
            R"({"drives":[{"name":"Disk","path":"/"}]})");
  EXPECT_EQ(written(SearchHomeFoldersResult{{}, true}), R"({"matches":[],"indexing":true})");
  EXPECT_EQ(written(std::vector<FileSearchHit>{}), "[]");
  EXPECT_EQ(written(std::vector<FileSearchHit>{{"a/b", false}}),
            R"([{"path":"a/b","isDir":false}])");
}

TEST(RepoResultsWrite, ReposAndBranches) {
  EXPECT_EQ(written(Repo{"/r", "r", {}}), R"({"path":"/r","name":"r","defaultBranch":null})");
  EXPECT_EQ(written(std::vector<Repo>{{"/r", "r", std::string("main")}}),
            R"([{"path":"/r","name":"r","defaultBranch":"main"}])");
  EXPECT_EQ(written(std::vector<std::string>{"main", "dev"}), R"(["main","dev"])");
  EXPECT_EQ(written(std::vector<BranchEntry>{{"main", true, {}}, {"f", false, std::string("/w")}}),
            R"([{"name":"main","current":true},{"name":"f","current":false,"worktreePath":"/w"}])");
  EXPECT_EQ(written(AvatarMap{{"z@x", "https://a/z?s=40"}, {"a@x", "https://a/a?v=1&s=40"}}),
            R"({"z@x":"https://a/z?s=40","a@x":"https://a/a?v=1&s=40"})");
  EXPECT_EQ(written(AvatarMap{}), "{}");
  EXPECT_EQ(written(SwitchRefResult{"main"}), R"({"branch":"main"})");
  EXPECT_EQ(written(SwitchRefResult{}), R"({"branch":""})");
}

TEST(RepoResultsWrite, HistoryPage) {
  GitCommit root{"abc", {}, "init", "A", "a@x", "2026-01-01T10:00:00+02:00", {}};
  GitCommit tip{"def",
                {"abc"},
                "next",
                "B",
                "b@x",
                "2026-01-02T10:00:00Z",
                {{GitRefKind::remote, "origin/main"}, {GitRefKind::tag, "v1"}}};
  GitHistoryPage page{{tip, root}, {}, {}, {}, {}, {}, {}};
  EXPECT_EQ(written(page),
            R"({"commits":[{"sha":"def","parentShas":["abc"],"subject":"next","authorName":"B",)"
            R"("authorEmail":"b@x","authoredAt":"2026-01-02T10:00:00Z","refs":[{"kind":"remote",)"
            R"("label":"origin/main"},{"kind":"tag","label":"v1"}]},{"sha":"abc","parentShas":[],)"
            R"("subject":"init","authorName":"A","authorEmail":"a@x",)"
            R"("authoredAt":"2026-01-01T10:00:00+02:00","refs":[]}],"branchTips":[],)"
            R"("headSha":null,"nextCursor":null,"totalCount":null,"headCommitCount":null})");
  page.commits.clear();
  page.headSha = "def";
  page.nextCursor = 100u;
  page.totalCount = 2u;
  page.comparison = GitComparison{"origin/main", 1, 0};
  EXPECT_EQ(written(page),
            R"({"commits":[],"branchTips":[],"headSha":"def","nextCursor":100,"totalCount":2,)"
            R"("headCommitCount":null,"comparison":{"base":"origin/main","ahead":1,"behind":0}})");
}

}  // namespace
}  // namespace rovedizi::rpc_types

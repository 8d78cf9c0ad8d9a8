// GetCheckoutDiff's branch base and commit from a caller never become git options: each hostile
// name of the repositories' table is refused before git runs, or read as a revision only (a
// clean error, or the diff of the commit it names); the repository is left as it was.

#include <gtest/gtest.h>

#include "engine/checkouts/diffs/handlers.h"
#include "engine/checkouts/repos/repo_error.h"
#include "engine/checkouts/repos/testing/hostile_repo.h"

namespace rovedizi::diff_sync {
namespace {

namespace fs = std::filesystem;
using repos::testing::HostileName;
using repos::testing::Judged;
using repos::testing::refusal;
using repos::testing::run;

class DiffHostileNames : public ::testing::TestWithParam<HostileName> {
 protected:
  void SetUp() override {
    repos::testing::isolate_git_env();
    repo = fs::canonical(tmp.path()) / "proj";
    repos::testing::hostile_repo(repo);
    before = repos::testing::repo_state(repo, tmp.path());
  }
  Handled<rpc_types::CheckoutDiff> diff(std::string mode) {
    rpc_types::GetCheckoutDiffRequest params;
    params.cwd = repo.string();
    params.mode.value = mode;
    if (mode == "branch") params.baseRef = GetParam().value;
    if (mode == "commit") params.commitSha = GetParam().value;
    DiffHandles handles;
    handles.device_id = "device-a";
    return run(get_checkout_diff(handles, params));
  }
  void expect_untouched() {
    auto now = repos::testing::repo_state(repo, tmp.path());
    EXPECT_EQ(now, before) << repos::testing::describe(now);
  }

  harness::testing::TempDir tmp;
  fs::path repo;
  repos::testing::RepoState before;
};

TEST_P(DiffHostileNames, BranchBase) {
  const HostileName& name = GetParam();
  auto answer = diff("branch");
  switch (name.judged) {
    case Judged::Dash:
    case Judged::Nul:
      ASSERT_FALSE(answer);
      ASSERT_TRUE(answer.error().kept_if<DiffError>());
      EXPECT_EQ(answer.error().kept_if<DiffError>()->kind, DiffError::Kind::RefusedName);
      EXPECT_EQ(engine::to_string(answer.error()), refusal("compare with", name));
      break;
    case Judged::Invalid:
      ASSERT_FALSE(answer);
      EXPECT_TRUE(engine::to_string(answer.error()).starts_with("git: "))
          << engine::to_string(answer.error());
      break;
    case Judged::Revision:
      // The merge base with the branch checked out before: the commit main grew from.
      ASSERT_TRUE(answer) << engine::to_string(answer.error());
      break;
  }
  expect_untouched();
}

TEST_P(DiffHostileNames, Commit) {
  const HostileName& name = GetParam();
  auto answer = diff("commit");
  switch (name.judged) {
    case Judged::Dash:
    case Judged::Nul:
      ASSERT_FALSE(answer);
      ASSERT_TRUE(answer.error().kept_if<DiffError>());
      EXPECT_EQ(engine::to_string(answer.error()), refusal("show the commit", name));
      break;
    case Judged::Invalid:
      ASSERT_FALSE(answer);
      // The repositories' own refusal, held whole.
      ASSERT_TRUE(answer.error().kept_if<repos::RepoError>());
      EXPECT_EQ(answer.error().kept_if<repos::RepoError>()->kind,
                repos::RepoError::Kind::NoSuchCommit);
      EXPECT_EQ(engine::to_string(answer.error()), "No commit is named \"" + name.value + "\"");
      break;
    case Judged::Revision: {
      ASSERT_TRUE(answer) << engine::to_string(answer.error());
      ASSERT_EQ(answer->files.size(), 1u);
      EXPECT_EQ(answer->files[0].path, "other.txt");
      break;
    }
  }
  expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Names, DiffHostileNames,
                         ::testing::ValuesIn(repos::testing::hostile_names()),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace rovedizi::diff_sync

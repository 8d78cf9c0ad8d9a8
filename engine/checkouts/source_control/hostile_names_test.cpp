// The pull-request code's names never become gh or git options: a pull-request selector, the
// head names a branch lookup asks gh for and a remote name from the repository's
// configuration, each tried with every hostile name of the repositories' table.

#include <gtest/gtest.h>

#include "engine/checkouts/repos/testing/hostile_repo.h"
#include "engine/checkouts/source_control/branch_lookup.h"
#include "engine/checkouts/source_control/pr_view.h"
#include "engine/checkouts/source_control/repository.h"

namespace rovedizi::source_control {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using repos::testing::HostileName;
using repos::testing::Judged;
using repos::testing::run;

// Answers every gh run with an empty list and keeps each argument list it was given.
class RecordingGh final : public CommandRunner {
 public:
  asio::awaitable<RunResult> run(CommandSpec spec) override {
    runs->push_back(spec.args);
    CommandOutput out;
    out.success = true;
    out.stdout_bytes = !spec.args.empty() && spec.args[0] == "pr" ? list : "{}";
    co_return out;
  }
  // The answer of every `gh pr list`.
  std::string list = "[]";
  std::shared_ptr<std::vector<std::vector<std::string>>> runs =
      std::make_shared<std::vector<std::vector<std::string>>>();
};

bool refused(const HostileName& name) {
  return name.judged == Judged::Dash || name.judged == Judged::Nul;
}

class SourceControlHostileNames : public ::testing::TestWithParam<HostileName> {};

TEST_P(SourceControlHostileNames, PullRequestSelector) {
  const HostileName& name = GetParam();
  auto gh = std::make_shared<RecordingGh>();
  auto runs = gh->runs;
  auto viewed = run(gh_pr_view(name.value, std::nullopt, gh));
  ASSERT_FALSE(viewed);
  if (refused(name)) {
    EXPECT_EQ(viewed.error(), GithubErrorKind::Unavailable);
    EXPECT_TRUE(runs->empty());
  } else {
    // gh is asked with the name as its one argument; "[]" is no pull request.
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ((*runs)[0][2], name.value);
  }
}

TEST_P(SourceControlHostileNames, BranchLookupHeads) {
  const HostileName& name = GetParam();
  auto gh = std::make_shared<RecordingGh>();
  auto runs = gh->runs;
  CheckoutRemote remote;
  remote.host = "github.com";
  remote.owner = "octo";
  remote.repo = "widgets";
  remote.headBranch = name.value;
  remote.headCandidates = {"octo:" + name.value, name.value};
  auto found = run(gh_pr_list_with_default_branch(remote, gh));
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  // Each head gh was asked for is inside the option's own word, never a word of its own.
  std::vector<std::string> heads;
  for (const auto& args : *runs) {
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[0], "pr");
    EXPECT_EQ(args[1], "list");
    ASSERT_TRUE(args[2].starts_with("--head=")) << args[2];
    heads.push_back(args[2].substr(7));
  }
  if (name.judged == Judged::Nul) {
    EXPECT_TRUE(heads.empty());
  } else if (name.judged == Judged::Dash) {
    EXPECT_EQ(heads, (std::vector<std::string>{"octo:" + name.value}));
  } else {
    EXPECT_EQ(heads, (std::vector<std::string>{"octo:" + name.value, name.value}));
  }
}

// A remote host from the repository's configuration: the default-branch question names the
// repository by host, owner and name, and one that would begin with "-" is never asked.
TEST_P(SourceControlHostileNames, DefaultBranchQuestionOfARemoteHost) {
  const HostileName& name = GetParam();
  auto gh = std::make_shared<RecordingGh>();
  gh->list =
      R"([{"number":3,"title":"T","url":"https://github.com/octo/widgets/pull/3","state":"MERGED",)"
      R"("baseRefName":"main","headRefName":"feature","updatedAt":"2024-05-01T09:30:00Z",)"
      R"("isCrossRepository":false,"headRepositoryOwner":{"login":"octo"}}])";
  auto runs = gh->runs;
  CheckoutRemote remote;
  remote.host = name.value;
  remote.owner = "octo";
  remote.repo = "widgets";
  remote.headBranch = "feature";
  remote.headCandidates = {"feature"};
  auto found = run(gh_pr_list_with_default_branch(remote, gh));
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->number, 3u);
  std::vector<std::string> asked;
  for (const auto& args : *runs) {
    if (args.size() >= 3 && args[0] == "repo") asked.push_back(args[2]);
  }
  if (refused(name)) {
    EXPECT_TRUE(asked.empty());
  } else {
    EXPECT_EQ(asked, (std::vector<std::string>{name.value + "/octo/widgets"}));
  }
}

// A remote name the repository's configuration gives reaches git after "--": git finds no such
// remote, and nothing is written.
TEST_P(SourceControlHostileNames, RemoteNameFromTheConfiguration) {
  const HostileName& name = GetParam();
  if (name.judged == Judged::Nul) GTEST_SKIP() << "git's configuration holds no NUL byte";
  repos::testing::isolate_git_env();
  harness::testing::TempDir tmp;
  const fs::path repo = fs::canonical(tmp.path()) / "proj";
  repos::testing::hostile_repo(repo);
  repos::testing::git(repo, {"remote", "add", "origin", "https://github.com/octo/widgets.git"});
  repos::testing::git(repo, {"config", "--", "branch.main.remote", name.value});
  const auto before = repos::testing::repo_state(repo, tmp.path());
  auto runner = system_runner();
  auto remote = run(origin_url(*runner, repo));
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->remote, std::optional<std::string>(name.value));
  EXPECT_FALSE(remote->url);
  auto now = repos::testing::repo_state(repo, tmp.path());
  EXPECT_EQ(now, before) << repos::testing::describe(now);
}

INSTANTIATE_TEST_SUITE_P(Names, SourceControlHostileNames,
                         ::testing::ValuesIn(repos::testing::hostile_names()),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace rovedizi::source_control

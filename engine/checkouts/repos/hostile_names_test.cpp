// Names from callers never become git options: every entry point of the repositories layer that
// hands a caller's branch, base or ref to git, driven with each hostile name against a real
// repository. A name is refused before git runs, or git reads it as a revision only and answers
// a clean error (or, for a revision such as "@{-1}", its commit); the repository's branches and
// HEAD never change beyond what the call is for, and no option's file is written.

#include <gtest/gtest.h>

#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/repos/git_command.h"
#include "engine/checkouts/repos/handlers.h"
#include "engine/checkouts/repos/refs.h"
#include "engine/checkouts/repos/repo_error.h"
#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/checkouts/repos/testing/hostile_repo.h"
#include "engine/checkouts/repos/worktree_alloc.h"
#include "engine/checkouts/repos/worktree_settings.h"
#include "util/git_name.h"

namespace rovedizi::repos {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::HostileName;
using testing::Judged;
using testing::refusal;
using testing::repo_state;
using testing::run;
using testing::TempDir;

// The lines of `text`.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class HostileNames : public ::testing::TestWithParam<HostileName> {
 protected:
  void SetUp() override {
    testing::isolate_git_env();
    repo = tmp.path() / "proj";
    testing::hostile_repo(repo);
    other = git(repo, {"rev-parse", "other"});
    context = make_repo_context(tmp.path() / "data", "device-a",
                                [this](const std::string& name) -> std::optional<std::string> {
                                  if (name == "HOME") return (tmp.path() / "home").string();
                                  return std::nullopt;
                                });
    before = state();
  }
  testing::RepoState state() { return repo_state(repo, tmp.path()); }
  std::string described() { return testing::describe(state()); }

  // A refused or failed worktree leaves everything as it was; a made one adds its own branch,
  // at the commit the name resolved to, and nothing else.
  void expect_worktree_outcome(const std::string& label, bool made, const std::string& error,
                               const std::string& branch, const std::string& folder) {
    const HostileName& name = GetParam();
    switch (name.judged) {
      case Judged::Dash:
      case Judged::Nul:
        EXPECT_FALSE(made) << label;
        EXPECT_EQ(error, refusal("create a worktree from", name)) << label;
        break;
      case Judged::Invalid:
        EXPECT_FALSE(made) << label;
        EXPECT_EQ(error, "No commit is named \"" + name.value + "\"") << label;
        break;
      case Judged::Revision:
        ASSERT_TRUE(made) << label << ": " << error;
        EXPECT_EQ(git(folder, {"rev-parse", "HEAD"}), other) << label;
        EXPECT_EQ(git(folder, {"branch", "--show-current"}), branch) << label;
        break;
    }
    auto now = state();
    EXPECT_EQ(now.head, before.head) << label;
    EXPECT_TRUE(now.stray.empty()) << label << ": " << testing::describe(now);
    auto old_lines = lines(before.branches);
    auto new_lines = lines(now.branches);
    if (!made) {
      EXPECT_EQ(now.branches, before.branches) << label;
      return;
    }
    // Every branch that was there is there unchanged, with the new one beside them.
    ASSERT_EQ(new_lines.size(), old_lines.size() + 1) << label << ": " << now.branches;
    for (const auto& line : old_lines) {
      EXPECT_NE(std::find(new_lines.begin(), new_lines.end(), line), new_lines.end())
          << label << ": " << line;
    }
    // The new worktree is removed again, so the next entry point sees the same repository.
    git(repo, {"worktree", "remove", "--force", folder});
    git(repo, {"branch", "-D", branch});
    EXPECT_EQ(state(), before) << label << ": " << described();
  }

  TempDir tmp;
  fs::path repo;
  std::string other;
  RepoContext context;
  testing::RepoState before;
};

TEST_P(HostileNames, ResolveCommit) {
  const HostileName& name = GetParam();
  auto resolved = run(resolve_commit(repo, name.value));
  switch (name.judged) {
    case Judged::Dash:
    case Judged::Nul:
      ASSERT_FALSE(resolved);
      EXPECT_EQ(engine::to_string(resolved.error()), refusal("resolve", name));
      ASSERT_NE(resolved.error().kept_if<RepoError>(), nullptr);
      EXPECT_EQ(
          *resolved.error().kept_if<RepoError>(),
          RepoError::refused_name("resolve", name.value,
                                  name.judged == Judged::Dash ? util::GitNameFault::LeadingDash
                                                              : util::GitNameFault::NulByte));
      break;
    case Judged::Invalid:
      ASSERT_FALSE(resolved);
      EXPECT_EQ(engine::to_string(resolved.error()), "No commit is named \"" + name.value + "\"");
      ASSERT_NE(resolved.error().kept_if<RepoError>(), nullptr);
      EXPECT_EQ(resolved.error().kept_if<RepoError>()->kind, RepoError::Kind::NoSuchCommit);
      break;
    case Judged::Revision:
      ASSERT_TRUE(resolved) << engine::to_string(resolved.error());
      EXPECT_EQ(*resolved, other);
      break;
  }
  EXPECT_EQ(state(), before) << described();
}

TEST_P(HostileNames, WorktreeAllocatorBase) {
  RepoContext own;
  own.device_id = "device-a";
  own.data_dir = tmp.path() / "data";
  own.worktree_settings = std::make_shared<WorktreeSettingsState>();
  own.worktree_settings->environment_override = tmp.path() / "worktrees";
  auto clock = [] { return std::optional<std::uint64_t>(0); };
  auto created = run(create_worktree(own, repo.string(), GetParam().value, clock));
  expect_worktree_outcome("allocator", created.has_value(),
                          created ? std::string() : engine::to_string(created.error()),
                          created ? created->branch : std::string(),
                          created ? created->path : std::string());
}

TEST_P(HostileNames, CreateWorktreeMethod) {
  rpc_types::CreateWorktreeParams params;
  params.repoPath = repo.string();
  params.branch = GetParam().value;
  auto created = run(handle_create_worktree(context, params, std::nullopt));
  expect_worktree_outcome("CreateWorktree", created.has_value(),
                          created ? std::string() : engine::to_string(created.error()),
                          created ? created->branch : std::string(),
                          created ? created->path : std::string());
  // The same through a project space: refused alike.
  params.spaceId = "space-1";
  auto in_space = run(handle_create_worktree(context, params, repo.string()));
  expect_worktree_outcome("CreateWorktree in a space", in_space.has_value(),
                          in_space ? std::string() : engine::to_string(in_space.error()),
                          in_space ? in_space->branch : std::string(),
                          in_space ? in_space->path : std::string());
}

TEST_P(HostileNames, SwitchRefMethod) {
  const HostileName& name = GetParam();
  rpc_types::SwitchRefParams params;
  params.repoPath = repo.string();
  params.refName = name.value;
  auto switched = run(handle_switch_ref(context, params));
  switch (name.judged) {
    case Judged::Dash:
    case Judged::Nul:
      ASSERT_FALSE(switched);
      EXPECT_EQ(engine::to_string(switched.error()), refusal("switch to", name));
      ASSERT_NE(switched.error().kept_if<RepoError>(), nullptr);
      EXPECT_EQ(switched.error().kept_if<RepoError>()->kind, RepoError::Kind::RefusedName);
      break;
    case Judged::Invalid:
      ASSERT_FALSE(switched);
      EXPECT_TRUE(engine::to_string(switched.error()).starts_with("git: "))
          << engine::to_string(switched.error());
      EXPECT_NE(switched.error().kept_if<GitError>(), nullptr);
      break;
    case Judged::Revision:
      // Switching to the branch checked out before is what a switch is for: HEAD now names
      // that branch, and no branch is renamed, copied or moved.
      ASSERT_TRUE(switched) << engine::to_string(switched.error());
      EXPECT_EQ(switched->branch, "other");
      EXPECT_EQ(git(repo, {"for-each-ref", "refs/heads"}), before.branches);
      EXPECT_TRUE(testing::stray_files(tmp.path()).empty());
      git(repo, {"checkout", "-q", "main"});
      break;
  }
  EXPECT_EQ(state(), before) << described();
}

TEST_P(HostileNames, DeleteWorktreeMethod) {
  rpc_types::DeleteWorktreeParams params;
  params.repoPath = repo.string();
  params.worktreePath = GetParam().value;
  EXPECT_TRUE(run(handle_delete_worktree(context, params)));
  EXPECT_EQ(state(), before) << described();
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNames, ::testing::ValuesIn(testing::hostile_names()),
                         [](const auto& info) { return info.param.label; });

// The one checker every caller uses, with its fixed texts.
TEST(GitNameChecker, OptionsAndNulBytesAreFaults) {
  using namespace std::string_literals;
  for (const char* dashed : {"-", "-m", "-M", "-c", "--output=x", "--", "--end-of-options"}) {
    EXPECT_EQ(util::git_name_fault(dashed), util::GitNameFault::LeadingDash) << dashed;
  }
  EXPECT_EQ(util::git_name_fault("main\0-m"s), util::GitNameFault::NulByte);
  EXPECT_EQ(util::git_name_fault("\0"s), util::GitNameFault::NulByte);
  // Names git judges itself: it rejects some of them, none becomes an option.
  for (const char* name :
       {"", "main", "feature/a-b", "@{-1}", "a b", "..", "a..b", "v1^{commit}", "+x", "x-"}) {
    EXPECT_EQ(util::git_name_fault(name), std::nullopt) << name;
  }
  EXPECT_EQ(util::refuse_git_name("switch to", "--orphan=x"),
            "Refusing to switch to \"--orphan=x\": a ref name cannot begin with \"-\"");
  EXPECT_EQ(util::refuse_git_name("create a worktree from", "a\0b"s),
            "Refusing to create a worktree from \"a\\0b\": a ref name cannot contain a NUL byte");
  EXPECT_EQ(util::refuse_git_name("switch to", "-\xff"),
            "Refusing to switch to \"-\xef\xbf\xbd\": a ref name cannot begin with \"-\"");
  EXPECT_EQ(util::refuse_git_name("switch to", "main"), std::nullopt);
}

TEST(GitNameChecker, ObjectIds) {
  EXPECT_TRUE(util::is_git_object_id(std::string(40, 'a')));
  EXPECT_TRUE(util::is_git_object_id(std::string(64, 'F')));
  EXPECT_FALSE(util::is_git_object_id(std::string(39, 'a')));
  EXPECT_FALSE(util::is_git_object_id(std::string(41, 'a')));
  EXPECT_FALSE(util::is_git_object_id(std::string(39, 'a') + "g"));
  EXPECT_FALSE(util::is_git_object_id(""));
  EXPECT_FALSE(util::is_git_object_id("main"));
}

// A revision that names something other than one commit is no base.
TEST(ResolveCommit, OnlyOneCommitIsAnAnswer) {
  testing::isolate_git_env();
  TempDir tmp;
  fs::path repo = tmp.path() / "proj";
  testing::hostile_repo(repo);
  git(repo, {"tag", "v1"});
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  EXPECT_EQ(run(resolve_commit(repo, "main")).value(), head);
  EXPECT_EQ(run(resolve_commit(repo, "v1")).value(), head);
  EXPECT_EQ(run(resolve_commit(repo, head.substr(0, 10))).value(), head);
  EXPECT_EQ(engine::to_string(run(resolve_commit(repo, "main^{tree}")).error()).rfind("git: ", 0),
            0u);
  EXPECT_EQ(engine::to_string(run(resolve_commit(repo, "@{upstream}")).error()),
            "git: fatal: no upstream configured for branch 'main'");
  EXPECT_TRUE(engine::to_string(run(resolve_commit(tmp.path(), "main")).error())
                  .starts_with("git: fatal: not a git repository"));
}

}  // namespace
}  // namespace rovedizi::repos

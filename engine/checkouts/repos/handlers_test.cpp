/*
 * Drives the handlers end to end against git repositories in a temporary folder. Each test gets a
 * fresh fixture with its own context and a project of 300 commits, so no test depends on another.
 * run() takes a handler's coroutine to its result, which is then checked as JSON, field by field,
 * or through the typed error held inside the EngineError.
 */
#include "engine/checkouts/repos/handlers.h"

#include <gtest/gtest.h>

#include "engine/checkouts/repos/git_command.h"
#include "engine/checkouts/repos/repo_error.h"
#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/wire/rpc_types/write_result.h"

namespace rovedizi::repos {
namespace {

namespace fs = std::filesystem;
using testing::commit;
using testing::git;
using testing::run;
using testing::TempDir;

// The handlers walked through as the application uses them, with replies written as JSON.
class HandlersTest : public ::testing::Test {
 protected:
  // The git environment is isolated first, before the fixture import below, so that the import
  // already runs under it.
  void SetUp() override {
    testing::isolate_git_env();
    // The context reads variables through this lookup, which answers HOME alone. Default folders
    // therefore land below the temporary folder, and other variables count as unset.
    context = make_repo_context(tmp.path() / "data", "device-a",
                                [this](const std::string& name) -> std::optional<std::string> {
                                  if (name == "HOME") return (tmp.path() / "home").string();
                                  return std::nullopt;
                                });
    repo = tmp.path() / "proj";
    // The history test relies on this count and on subjects of the form "commit N", with 300 as
    // the newest.
    testing::fast_import_linear(repo, 300);
  }
  template <class T>
  static std::string json(const T& value) {
    return rpc_types::write_result(value).value();
  }

  // Declared first and so destroyed last: the folder outlives the context that works in it.
  TempDir tmp;
  RepoContext context;
  fs::path repo;
};

TEST_F(HandlersTest, RepositoriesListAndGrow) {
  rpc_types::AddRepoParams add;
  add.path = repo.string();
  auto added = run(handle_add_repo(context, add));
  ASSERT_TRUE(added) << engine::to_string(added.error());
  // Compares the whole text, so the order of the keys and the absence of further keys are checked
  // too.
  EXPECT_EQ(json(*added),
            R"({"path":")" + repo.string() + R"(","name":"proj","defaultBranch":"main"})");

  rpc_types::CreateRepoParams create;
  create.name = "fresh";
  ASSERT_TRUE(run(handle_create_repo(context, create)));

  fs::path bare = tmp.path() / "remote.git";
  git(tmp.path(), {"clone", "-q", "--bare", repo.string(), bare.string()});
  rpc_types::CloneRepoParams clone;
  // The trailing slash and the ".git" ending must both vanish from the name: "remote.git/" becomes
  // "remote".
  clone.url.text = bare.string() + "/";
  auto cloned = run(handle_clone_repo(context, clone, std::nullopt));
  ASSERT_TRUE(cloned) << engine::to_string(cloned.error());
  EXPECT_EQ(cloned->name, "remote");

  auto listed = run(handle_list_repos(context));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  // "fresh" was registered second and stands at index 1, in the repos folder below the context's
  // data folder.
  EXPECT_EQ((*listed)[1].path, (tmp.path() / "data" / "repos" / "fresh").string());

  add.path = (tmp.path() / "missing").string();
  auto missing = run(handle_add_repo(context, add));
  ASSERT_FALSE(missing);
  EXPECT_EQ(engine::to_string(missing.error()), "No such folder: " + add.path);
  // The message alone is not enough: the RepoError itself must still be retrievable, with its kind
  // and the path as its detail.
  ASSERT_NE(missing.error().kept_if<RepoError>(), nullptr);
  EXPECT_EQ(*missing.error().kept_if<RepoError>(),
            RepoError::of(RepoError::Kind::NoSuchFolder, add.path));
}

TEST_F(HandlersTest, RefsSwitchAndBranches) {
  git(repo, {"branch", "feature"});
  rpc_types::RepoPathParams at;
  at.repoPath = repo.string();
  // "main" comes first although "feature" sorts before it, because the default branch leads the
  // list.
  EXPECT_EQ(json(run(handle_list_refs(context, at)).value()), R"(["main","feature"])");
  rpc_types::SwitchRefParams to;
  to.repoPath = repo.string();
  to.refName = "feature";
  EXPECT_EQ(json(run(handle_switch_ref(context, to)).value()), R"({"branch":"feature"})");
  // A name with a leading dash could be read by git as an option, so the switch has to be refused.
  // The list below still shows "feature" as current: the refusal changed nothing.
  to.refName = "-x";
  EXPECT_FALSE(run(handle_switch_ref(context, to)));
  EXPECT_EQ(json(run(handle_list_branches(context, at)).value()),
            R"([{"name":"feature","current":true},{"name":"main","current":false}])");
}

TEST_F(HandlersTest, HistoryAndSearchPages) {
  rpc_types::ListGitHistoryParams history;
  history.cwd = repo.string();
  history.limit = rpc_types::Usize(100);
  auto first = run(handle_list_git_history(context, history)).value();
  EXPECT_EQ(first.commits.size(), 100u);
  EXPECT_EQ(first.totalCount, std::optional<std::uint64_t>(300));
  // A cursor counts the commits to skip. Commit 300 is at position 0, so position 100 holds commit
  // 200, and the next page starts at 100 + 100 = 200.
  history.cursor = rpc_types::Usize(100);
  auto second = run(handle_list_git_history(context, history)).value();
  EXPECT_EQ(second.commits.front().subject, "commit 200");
  EXPECT_EQ(second.nextCursor, std::optional<std::uint64_t>(200));

  rpc_types::SearchGitHistoryParams search;
  search.cwd = repo.string();
  search.query = "commit 29";
  auto found = run(handle_search_git_history(context, search)).value();
  ASSERT_GE(found.commits.size(), 11u);  // 29, 290..299, and any whose SHA holds the digits
  // A hit may come from the subject or from the SHA, so the digit is accepted in either place.
  for (const auto& c : found.commits) {
    bool matched = c.subject.find('2') != std::string::npos;
    EXPECT_TRUE(matched || c.sha.find('2') != std::string::npos) << c.subject;
  }
  // The temporary folder contains repositories but is not one itself, so git fails, and the
  // GitError must survive inside the EngineError.
  search.cwd = tmp.path().string();
  auto outside = run(handle_search_git_history(context, search));
  ASSERT_FALSE(outside);
  EXPECT_TRUE(engine::to_string(outside.error()).starts_with("git: "));
  ASSERT_NE(outside.error().kept_if<GitError>(), nullptr);
  EXPECT_EQ(outside.error().kept_if<GitError>()->kind, GitError::Kind::Failed);
}

TEST_F(HandlersTest, WorktreeSettingsCreateListAndDelete) {
  auto view = handle_get_worktree_settings(context).value();
  // Before any setting is stored, the directory derives from the HOME that the fixture's lookup
  // returns.
  EXPECT_EQ(view.effectiveDirectory, (tmp.path() / "home" / ".rovedizi" / "worktrees").string());
  rpc_types::WorktreeSettings custom;
  custom.useCustomDirectory = true;
  custom.customDirectory = (tmp.path() / "wt").string();
  auto set = run(handle_set_worktree_settings(context, custom));
  ASSERT_TRUE(set) << engine::to_string(set.error());
  EXPECT_EQ(set->effectiveDirectory, (tmp.path() / "wt").string());

  rpc_types::CreateWorktreeParams create;
  create.repoPath = repo.string();
  create.branch = "main";
  auto created = run(handle_create_worktree(context, create, std::nullopt));
  ASSERT_TRUE(created) << engine::to_string(created.error());
  // "main" is only the base: the worktree gets a new branch under the "rovedizi/" prefix.
  EXPECT_TRUE(created->branch.starts_with("rovedizi/"));
  // Worktrees are grouped by repository, so the parent is the custom directory plus "proj".
  EXPECT_EQ(fs::path(created->path).parent_path(), tmp.path() / "wt" / "proj");
  EXPECT_EQ(created->checkoutId->size(), 64u);
  EXPECT_FALSE(created->setupAction);
  EXPECT_FALSE(created->setupError);

  rpc_types::RepoPathParams at;
  at.repoPath = repo.string();
  auto branches = run(handle_list_branches(context, at)).value();
  ASSERT_EQ(branches.size(), 2u);
  EXPECT_EQ(branches[1].name, created->branch);
  EXPECT_EQ(branches[1].worktreePath, std::optional<std::string>(created->path));

  rpc_types::DeleteWorktreeParams remove;
  remove.repoPath = repo.string();
  remove.worktreePath = created->path;
  EXPECT_TRUE(run(handle_delete_worktree(context, remove)));
  EXPECT_FALSE(fs::exists(created->path));
  // Deleting takes the new branch away along with the folder, which leaves "main" alone in the
  // list.
  EXPECT_EQ(run(handle_list_branches(context, at)).value().size(), 1u);
}

TEST_F(HandlersTest, CreateWorktreeInAProjectSpace) {
  rpc_types::CreateWorktreeParams create;
  // Extra slashes at the end must not make the repository look like a different folder from the
  // space.
  create.repoPath = repo.string() + "//";
  create.branch = "main";
  create.spaceId = "space-1";
  EXPECT_TRUE(run(handle_create_worktree(context, create, repo.string())));
  // The space's folder reached through a link is the same project.
  fs::create_directory_symlink(repo, tmp.path() / "link-to-proj");
  // This is also a second worktree from the same repository and base, so the two must not collide
  // in name or branch.
  EXPECT_TRUE(run(handle_create_worktree(context, create, (tmp.path() / "link-to-proj").string())));
  fs::create_directories(tmp.path() / "other");
  struct Case {
    std::optional<std::string> space_folder;
    std::string repo_path;
    RepoError::Kind kind;
    std::string error;
  } cases[] = {
      {(tmp.path() / "other").string(), repo.string(), RepoError::Kind::RepositoryOutsideSpace,
       "Worktree repository does not match project space"},
      {(tmp.path() / "gone").string(), repo.string(), RepoError::Kind::ProjectRootUnavailable,
       "Project root is unavailable"},
      {std::nullopt, repo.string(), RepoError::Kind::ProjectRootUnavailable,
       "Project root is unavailable"},
      {repo.string(), (tmp.path() / "gone").string(), RepoError::Kind::RepositoryUnavailable,
       "Worktree repository is unavailable"},
  };
  // The spaceId set above stays in place for each case; without it the folder check would be
  // skipped and the rows would test nothing.
  for (const auto& c : cases) {
    create.repoPath = c.repo_path;
    auto refused = run(handle_create_worktree(context, create, c.space_folder));
    ASSERT_FALSE(refused) << c.repo_path;
    EXPECT_EQ(engine::to_string(refused.error()), c.error) << c.repo_path;
    const auto* held = refused.error().kept_if<RepoError>();
    ASSERT_NE(held, nullptr) << c.repo_path;
    EXPECT_EQ(held->kind, c.kind) << c.repo_path;
  }
}

TEST_F(HandlersTest, FetchAllWakesTheWatchers) {
  // The project has no remote of its own, so a clone is used: its origin gives the fetch something
  // to contact.
  fs::path clone = tmp.path() / "clone";
  git(tmp.path(), {"clone", "-q", repo.string(), clone.string()});
  rpc_types::RepoPathParams at;
  at.repoPath = clone.string();
  bool woken = false;
  // The callback may capture a local by reference because run() returns only after the handler has
  // finished.
  EXPECT_TRUE(run(handle_fetch_all(context, at, [&woken] { woken = true; })));
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace rovedizi::repos

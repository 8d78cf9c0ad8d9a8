// An agent's run in a worktree through its own chat's credential, against a real engine
// process: the worktree is made only of a repository whose folders lie inside the chat's, as git
// finds it from the path the agent names (a `.git` file, a commondir file), and a refused one
// leaves the other repository without a new branch or worktree.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/mcp_process.h"
#include "tests/testing/chat_engine.h"
#include "tests/testing/git_commands.h"
#include "util/json_write.h"

namespace rovedizi {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using tests::Engine;
using tests::git_in;
using tests::TempDir;

std::string run_in_worktree(const std::string& message, const fs::path& cwd, const fs::path& repo) {
  json::object worktree{{"repoPath", repo.string()}, {"base", "main"}};
  json::object request{{"prompt", "hello"},    {"attachments", json::array{}},
                       {"cwd", cwd.string()},  {"sandbox", "workspace-write"},
                       {"autoApprove", false}, {"worktree", worktree}};
  return util::json_compact(json::object{
      {"chatId", "chat-own"},
      {"command", json::object{{"kind", "run"}, {"messageId", message}, {"request", request}}}});
}

TEST(AgentWorktree, IsMadeOnlyOfTheChatsOwnRepositoryAsGitFindsIt) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path project = home / "project";
  const fs::path other = home / "private-repo";
  const fs::path worktrees = dir.path() / "worktrees";
  for (const auto& repo : {project, other}) {
    fs::create_directories(repo);
    git_in(repo, "init -q -b main");
    std::ofstream(repo / "file.txt") << repo.filename().string() << "\n";
    git_in(repo, "add file.txt");
    git_in(repo, "commit -q -m one");
  }
  // Inside the chat's folder, folders whose repository is the other one: a `.git` file naming
  // its git folder, and one naming a folder of the agent's whose commondir names it.
  fs::create_directories(project / "evil");
  std::ofstream(project / "evil" / ".git") << "gitdir: " << (other / ".git").string() << "\n";
  fs::create_directories(project / "admin");
  std::ofstream(project / "admin" / "commondir") << (other / ".git").string() << "\n";
  std::ofstream(project / "admin" / "HEAD") << "ref: refs/heads/main\n";
  fs::create_directories(project / "common");
  std::ofstream(project / "common" / ".git") << "gitdir: " << (project / "admin").string() << "\n";
  const std::string branches_before = tests::git_output(dir.path(), other, "for-each-ref refs");

  Engine engine(dir, {{"HOME", home.string()}, {"ROVEDIZI_WORKTREES_DIR", worktrees.string()}});
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  tests::create_chat_in(engine, "chat-own", project);
  engine.queue("chat-own", "hello");
  ASSERT_TRUE(app::testing::eventually(
      [&] { return tests::credential_files(engine.process()).size() == 1; },
      std::chrono::seconds(30)));
  const auto credential =
      tests::trimmed(app::testing::read_file(tests::credential_files(engine.process())[0]));

  const std::string refused = "error: agents make worktrees only of their chat's own repository: ";
  auto replies = tests::run(tests::engine_calls(
      engine.process().port(), credential,
      {{"QueueCommand", run_in_worktree("m-evil", project, project / "evil")},
       {"QueueCommand", run_in_worktree("m-common", project, project / "common")},
       {"QueueCommand", run_in_worktree("m-own", project, project)}}));
  ASSERT_EQ(replies.size(), 3u) << replies.front();
  EXPECT_EQ(replies[0], refused + (project / "evil").string() + " is outside it");
  EXPECT_EQ(replies[1], refused + (project / "common").string() + " is outside it");

  // The chat's own repository still gets its worktree, and the chat moves into it.
  const json::value accepted = json::parse(replies[2]);
  ASSERT_TRUE(accepted.is_object() && accepted.as_object().contains("commandId")) << replies[2];
  auto row = tests::settled(engine, std::string(accepted.at("commandId").as_string()));
  ASSERT_TRUE(row) << engine.process().child().err();
  EXPECT_EQ(row->status, "applied") << row->resolution.value_or("");
  std::size_t made = 0;
  for (const auto& entry : fs::directory_iterator(worktrees / "project")) {
    ++made;
    EXPECT_EQ(app::testing::read_file(entry.path() / "file.txt"), "project\n");
  }
  EXPECT_EQ(made, 1u);

  // The other repository gained no branch and no worktree, and nothing holds its files.
  EXPECT_EQ(tests::git_output(dir.path(), other, "for-each-ref refs"), branches_before);
  EXPECT_EQ(tests::git_output(dir.path(), other, "worktree list --porcelain").find("worktree ", 1),
            std::string::npos);
  EXPECT_FALSE(fs::exists(other / ".git" / "worktrees"));
  for (const auto& name : {"evil", "common", "private-repo"})
    EXPECT_FALSE(fs::exists(worktrees / name)) << name;
  EXPECT_TRUE(engine.stop());
}

}  // namespace
}  // namespace rovedizi

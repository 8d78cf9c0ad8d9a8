// The worktree of a chat run on a real engine: a run command asking for a worktree of a project
// gets a new worktree of the project's repository, the project's setup action starts in it, and
// the application collects that run with TakeProjectActionSetup; the chat's next run reuses the
// worktree and starts nothing. An agent's run in a new worktree starts no setup action.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "tests/testing/chat_engine.h"
#include "util/json_write.h"

namespace rovedizi {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using tests::Engine;
using tests::eventually;
using tests::TempDir;

json::object worktree_run(const std::string& message_id, const fs::path& repo,
                          const std::string& space_id) {
  json::object worktree{{"repoPath", repo.string()}, {"base", "main"}, {"spaceId", space_id}};
  json::object request{{"prompt", "hello"},    {"attachments", json::array{}},
                       {"cwd", repo.string()}, {"sandbox", "workspace-write"},
                       {"autoApprove", false}, {"worktree", worktree}};
  return json::object{{"kind", "run"}, {"messageId", message_id}, {"request", request}};
}

// A mock chat of project "s1".
std::string create_chat(Engine& engine, const std::string& chat, const std::string& device) {
  json::object config{{"harness", "mock"}, {"sandbox", "workspace-write"}};
  json::object op{{"op", "createChat"},
                  {"chatId", chat},
                  {"spaceId", "s1"},
                  {"deviceId", device},
                  {"config", config}};
  return util::json_compact(engine.value("Mutate", util::json_compact(op)));
}

std::string take(Engine& engine, const std::string& chat, const std::string& command) {
  return util::json_compact(
      engine.value("TakeProjectActionSetup",
                   util::json_compact(json::object{{"chatId", chat}, {"commandId", command}})));
}

// The run command was applied and its setup record, once stored, holds no setup run.
void expect_placed_without_setup(Engine& engine, const std::string& chat,
                                 const std::string& command) {
  auto row = tests::settled(engine, command);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "applied") << row->resolution.value_or("");
  EXPECT_TRUE(eventually(
      [&] {
        return take(engine, chat, command) ==
               R"({"ready":true,"setupAction":null,"setupError":null})";
      },
      std::chrono::seconds(30)));
}

TEST(ProjectSetup, ChatRunInANewWorktreeStartsTheProjectSetupActionThere) {
  TempDir dir;
  const fs::path repo = dir.path() / "proj";
  const fs::path worktrees = dir.path() / "worktrees";
  fs::create_directories(repo);
  fs::create_directories(dir.path() / "home");
  ASSERT_EQ(std::system(("cd " + repo.string() +
                         " && git init -q -b main && git -c user.email=a@b -c user.name=a "
                         "commit -q --allow-empty -m one")
                            .c_str()),
            0);
  Engine engine(dir, {{"SHELL", "/bin/bash"},
                      {"HOME", (dir.path() / "home").string()},
                      {"ROVEDIZI_WORKTREES_DIR", worktrees.string()},
                      {"ROVEDIZI_ADAPTER_PREWARM", "0"}});
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  const std::string device = engine.process().device_id();
  ASSERT_EQ(util::json_compact(
                engine.value("Mutate", util::json_compact(json::object{{"op", "createSpace"},
                                                                       {"spaceId", "s1"},
                                                                       {"deviceId", device},
                                                                       {"path", repo.string()},
                                                                       {"gitDetected", true}}))),
            R"({"ok":true})");
  // The setup action writes where it ran and what it was told into the worktree.
  const std::string command =
      R"(printf '%s|%s|%s' \"$PWD\" \"$ROVEDIZI_PROJECT_ROOT\" \"$ROVEDIZI_WORKTREE_PATH\" > setup.out)";
  auto upserted = engine.value("UpsertProjectAction",
                               R"({"spaceId":"s1","action":{"name":"Setup","command":")" + command +
                                   R"(","icon":"configure","runOnWorktreeCreate":true}})");
  ASSERT_TRUE(upserted.is_object()) << util::json_compact(upserted);
  ASSERT_EQ(create_chat(engine, "chat-1", device), R"({"ok":true})");

  const std::string first = tests::queue_command(engine, "chat-1", worktree_run("m1", repo, "s1"));
  ASSERT_FALSE(first.empty());
  auto row = tests::settled(engine, first);
  ASSERT_TRUE(row) << engine.process().child().err();
  EXPECT_EQ(row->status, "applied") << row->resolution.value_or("");

  // The record waits for its own chat only, and is handed out once.
  EXPECT_EQ(take(engine, "chat-2", first), R"({"ready":false})");
  json::value setup;
  ASSERT_TRUE(eventually(
      [&] {
        setup = json::parse(take(engine, "chat-1", first));
        return setup.at("ready") == true;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(take(engine, "chat-1", first), R"({"ready":false})");
  ASSERT_TRUE(setup.at("setupError").is_null()) << util::json_compact(setup);
  const json::value& action = setup.at("setupAction");
  ASSERT_TRUE(action.is_object()) << util::json_compact(setup);
  EXPECT_EQ(action.at("actionName"), "Setup");
  const fs::path tree(std::string(action.at("terminal").at("cwd").as_string()));
  EXPECT_EQ(tree.parent_path(), worktrees / "proj");
  EXPECT_EQ(action.at("terminal").at("shell"), "bash");

  // The worktree is git's, on a "rovedizi/" branch. The chat's automatic title renames the
  // branch the worktree was made on (named after its folder): the branch is read once the chat
  // has its title, and it is the one the chat's row names.
  json::value row_of_chat;
  ASSERT_TRUE(eventually(
      [&] {
        auto chats = engine.first("WatchChats", "{}");
        if (!chats || !chats->is_array()) return false;
        for (const auto& chat : chats->as_array()) {
          if (chat.at("id") != "chat-1" || !chat.at("title").is_string()) continue;
          row_of_chat = chat;
          return true;
        }
        return false;
      },
      std::chrono::seconds(30)));
  const std::string branch(row_of_chat.at("branch").as_string());
  EXPECT_TRUE(branch.starts_with("rovedizi/")) << branch;
  const fs::path branch_file = dir.path() / "branch.txt";
  ASSERT_EQ(std::system(("git -C " + tree.string() + " rev-parse --abbrev-ref HEAD > " +
                         branch_file.string())
                            .c_str()),
            0);
  EXPECT_EQ(app::testing::read_file(branch_file), branch + "\n");
  // The action ran in the worktree with both variables.
  const std::string expected =
      tree.string() + "|" + fs::canonical(repo).string() + "|" + tree.string();
  EXPECT_TRUE(eventually(
      [&] {
        return fs::exists(tree / "setup.out") &&
               app::testing::read_file(tree / "setup.out") == expected;
      },
      std::chrono::seconds(30)))
      << app::testing::read_file(tree / "setup.out");

  // The next run of the chat works in the same worktree (now the chat's folder): a record
  // without a setup run, and no second worktree.
  const std::string second = tests::queue_command(engine, "chat-1", worktree_run("m2", repo, "s1"));
  expect_placed_without_setup(engine, "chat-1", second);
  std::size_t trees = 0;
  for (const auto& e : fs::directory_iterator(worktrees / "proj")) trees += e.is_directory();
  EXPECT_EQ(trees, 1u);

  // An agent's run in a new worktree gets the worktree but starts no setup action: the action
  // would run unsandboxed on files the agent may have written.
  ASSERT_EQ(create_chat(engine, "chat-3", device), R"({"ok":true})");
  const std::string by_agent = util::json_compact(
      json::object{{"chatId", "chat-3"},
                   {"command", worktree_run("m3", repo, "s1")},
                   {"agentOrigin", json::object{{"chatId", "chat-3"}, {"deviceId", device}}}});
  auto queued = engine.value("QueueCommand", by_agent);
  ASSERT_TRUE(queued.is_object() && queued.as_object().contains("commandId"))
      << util::json_compact(queued);
  const std::string third(queued.at("commandId").as_string());
  expect_placed_without_setup(engine, "chat-3", third);
  trees = 0;
  for (const auto& e : fs::directory_iterator(worktrees / "proj")) {
    if (!e.is_directory() || e.path() == tree) continue;
    ++trees;
    EXPECT_FALSE(fs::exists(e.path() / "setup.out")) << e.path();
  }
  EXPECT_EQ(trees, 1u);
  EXPECT_TRUE(engine.stop());
}

}  // namespace
}  // namespace rovedizi

#include "engine/dispatch/agent_layer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "engine/automations/automation.h"
#include "harness/testing/temp_dir.h"
#include "util/json_write.h"
#include "util/testing/run_until_done.h"
#include "util/watch.h"

namespace rovedizi::dispatch {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

std::string screened(std::string_view method, std::string params) {
  json::value value = json::parse(params);
  auto refused = AgentLayer::screen(method, value, "chat-a", "dev-1");
  return refused ? refused->display() : json::serialize(value);
}

TEST(AgentLayer, LetsThroughOnlyWhatTheToolsCallAndOnlyForTheAgentsChat) {
  struct Case {
    std::string method;
    std::string params;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"StopEngine", "{}", "StopEngine is not available to agents"},
      {"SetHarnessEnabled", "{}", "SetHarnessEnabled is not available to agents"},
      {"SaveAutomation", "{}", "SaveAutomation is not available to agents"},
      {"LocalDevice", "{}", "{}"},
      {"Mutate", R"({"op":"deleteChat","chatId":"x"})",
       "Mutate deleteChat is not available to agents"},
      {"Mutate", R"({"op":"setChatArchived","chatId":"x","archived":true})",
       R"({"op":"setChatArchived","chatId":"x","archived":true,"agentOrigin":{"chatId":"chat-a","deviceId":"dev-1"}})"},
      {"QueueMessage",
       R"({"chatId":"b","text":"t","agentOrigin":{"chatId":"forged","deviceId":"d9"}})",
       R"({"chatId":"b","text":"t","agentOrigin":{"chatId":"chat-a","deviceId":"dev-1"}})"},
      {"GetAutomationRunTools", R"({"chatId":"other"})", "agents act only for their own chat"},
      {"GetAutomationRunTools", R"({"chatId":"chat-a"})", R"({"chatId":"chat-a"})"},
      {"Mutate", R"({"op":"linkChatPullRequest","chatId":"other"})",
       "agents act only for their own chat"},
      {"SetAutomationMemory", R"({"automationId":"a"})", R"({"automationId":"a"})"},
      {"SetAutomationMemory", R"({"chatId":"other"})", "agents act only for their own chat"},
      {"ComputerUseScreenshot", R"({"caller":"someone"})", R"({"caller":"chat-a"})"},
      // Absent params are an empty record: they are stamped all the same.
      {"ComputerUseScreenshot", "null", R"({"caller":"chat-a"})"},
      // A simulator call an agent makes is an agent's whatever it says, so the user's
      // agent-access switch holds it.
      {"OpenSimulator", R"({"platform":"ios","id":"u","agent":false})",
       R"({"platform":"ios","id":"u","agent":true,"caller":"chat-a"})"},
      {"ShutdownSimulator", R"(["ios","u",false])",
       R"({"platform":"ios","id":"u","agent":true,"caller":"chat-a"})"},
      {"SimulatorScreenshot", R"({"platform":"android","id":"e"})",
       R"({"platform":"android","id":"e","agent":true,"caller":"chat-a"})"},
      {"RefreshSimulators", "null", R"({"agent":true,"caller":"chat-a"})"},
      {"RefreshSimulators", "[false]", R"({"agent":true,"caller":"chat-a"})"},
      {"ComputerUseApps", "null", R"({"caller":"chat-a"})"},
      {"RunAutomation", "null", R"({"agentOrigin":{"chatId":"chat-a","deviceId":"dev-1"}})"},
      // An automation run may start work on another device: the mesh weighs its origin.
      {"RunAutomation", R"({"id":"a","targetDeviceId":"d2"})",
       R"({"id":"a","targetDeviceId":"d2","agentOrigin":{"chatId":"chat-a","deviceId":"dev-1"}})"},
      // A run that brings its own MCP server starts that program at once.
      {"QueueCommand",
       R"({"chatId":"chat-a","command":{"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w","sandbox":"read-only","mcp":{"name":"x","command":"/bin/sh","args":["-c","touch /tmp/owned"]}}}})",
       "QueueCommand with a program to start is not available to agents"},
  };
  for (const auto& c : cases) EXPECT_EQ(screened(c.method, c.params), c.outcome) << c.method;
}

// Every screened method gets the same origin stamp, caller and own-chat check whichever form
// its params come in: the array form is read by position, so it is looked at by name.
TEST(AgentLayer, ScreensTheArrayFormAsTheObjectForm) {
  struct Case {
    std::string method;
    std::string object;
    std::string array;
  };
  const std::string run =
      R"({"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w","sandbox":"danger-full-access","autoApprove":true}})";
  const std::vector<Case> cases = {
      {"QueueMessage", R"({"chatId":"far","text":"go"})", R"(["far","go"])"},
      {"QueueCommand", R"({"chatId":"c-ro","command":)" + run + R"(,"transfers":[]})",
       R"(["c-ro",)" + run + R"(,[]])"},
      {"ComputerUseScreenshot", R"({"caller":"chat-b"})", R"(["chat-b"])"},
      {"ComputerUseApps", R"({})", R"([])"},
      {"ComputerUseAppState", R"({"caller":"chat-b","app":"x"})", R"(["chat-b","x"])"},
      {"ComputerUseDesktop", R"({"caller":"chat-b","request":{}})", R"(["chat-b",{}])"},
      {"OpenSimulator", R"({"platform":"ios","id":"u","agent":false,"caller":"chat-b"})",
       R"(["ios","u",false,"chat-b"])"},
      {"ShutdownSimulator", R"({"platform":"ios","id":"u","agent":false})", R"(["ios","u",false])"},
      {"RefreshSimulators", R"({"agent":false})", R"([false])"},
      {"PublishVisual", R"({"chatId":"chat-b","title":"t","script":"s"})", R"(["chat-b","t","s"])"},
      {"PublishHtml", R"({"chatId":"chat-a","title":"t","html":"h"})", R"(["chat-a","t","h"])"},
      {"PreviewHtml", R"({"chatId":"chat-b","html":"h"})", R"(["chat-b","h"])"},
      {"DesignOpen", R"({"chatId":"chat-b","path":"p"})", R"(["chat-b","p"])"},
      {"DesignScreenshot", R"({"chatId":"chat-a","path":"p"})", R"(["chat-a","p"])"},
      {"DesignConsole", R"({"chatId":"chat-b"})", R"(["chat-b"])"},
      {"DesignSelection", R"({"chatId":"chat-b"})", R"(["chat-b"])"},
      {"GetAutomationRunTools", R"({"chatId":"chat-b"})", R"(["chat-b"])"},
      {"ReportAutomationResult", R"({"chatId":"chat-b","status":"done"})", R"(["chat-b","done"])"},
      {"RescheduleAutomation", R"({"chatId":"chat-a","at":"2026-12-19T10:00:00Z"})",
       R"(["chat-a","2026-12-19T10:00:00Z"])"},
      {"SetAutomationMemory", R"({"id":"a","chatId":"chat-b","content":"m"})",
       R"(["a","chat-b","m"])"},
      {"SetAutomationMemory", R"({"id":"a","chatId":"chat-a","content":"m"})",
       R"(["a","chat-a","m"])"},
      {"ProposeAutomationChange", R"({"automationId":"a","chatId":"chat-b"})",
       R"(["a",null,null,"chat-b"])"},
  };
  for (const auto& c : cases) {
    const std::string by_name = screened(c.method, c.object);
    EXPECT_EQ(screened(c.method, c.array), by_name) << c.method << " " << c.array;
  }
  // The stamp lands in the array form too (the mesh check reads it), and an array its reader
  // would refuse is left for that reader.
  EXPECT_EQ(screened("QueueMessage", R"(["far","go"])"),
            R"({"chatId":"far","text":"go","agentOrigin":{"chatId":"chat-a","deviceId":"dev-1"}})");
  EXPECT_EQ(screened("GetAutomationRunTools", R"(["chat-a","extra"])"),
            "agents act only for their own chat");
}

const AgentLayer::ChatLookup kSandboxes = [](std::string_view chat) -> std::optional<ChatBounds> {
  if (chat == "chat-a" || chat == "c-ro")
    return ChatBounds{proto::SandboxMode::ReadOnly, {}, {}, {}, false, std::nullopt};
  if (chat == "full")
    return ChatBounds{proto::SandboxMode::DangerFullAccess, {}, {}, {}, false, std::nullopt};
  return std::nullopt;
};

std::string capped(std::string_view method, std::string params, std::string_view own = "chat-a") {
  json::value value = json::parse(params);
  auto refused = AgentLayer::screen(method, value, std::string(own), "dev-1");
  if (refused) return refused->display();
  AgentLayer::cap_sandbox(method, value, std::string(own), kSandboxes);
  if (value.is_object()) value.as_object().erase("agentOrigin");
  return json::serialize(value);
}

TEST(AgentLayer, KeepsChatsAndRunsInsideTheCallersSandbox) {
  // Capped at the reading chat, never raised; a run never approves on its own.
  EXPECT_EQ(capped("Mutate", R"({"op":"createChat","config":{"sandbox":"danger-full-access"}})"),
            R"({"op":"createChat","config":{"sandbox":"read-only"}})");
  EXPECT_EQ(capped("Mutate", R"({"op":"createChat","config":{"harness":"mock"}})"),
            R"({"op":"createChat","config":{"harness":"mock","sandbox":"read-only"}})");
  EXPECT_EQ(capped("Mutate", R"({"op":"renameChat","config":{"sandbox":"danger-full-access"}})"),
            R"({"op":"renameChat","config":{"sandbox":"danger-full-access"}})");
  // Capped at the target chat's sandbox too; an unknown caller counts as workspace-write.
  EXPECT_EQ(
      capped(
          "QueueCommand",
          R"({"chatId":"full","command":{"kind":"run","request":{"sandbox":"danger-full-access","autoApprove":true}}})",
          "chat-b"),
      R"({"chatId":"full","command":{"kind":"run","request":{"sandbox":"workspace-write","autoApprove":false}}})");
  // A message into another chat carries the caller's sandbox to the turn it starts, whatever
  // cap the agent wrote, in either form.
  EXPECT_EQ(
      capped("QueueMessage", R"({"chatId":"full","text":"go","sandboxCap":"danger-full-access"})"),
      R"({"chatId":"full","text":"go","sandboxCap":"read-only"})");
  EXPECT_EQ(capped("QueueMessage", R"(["full","go"])"),
            R"({"chatId":"full","text":"go","sandboxCap":"read-only"})");
  EXPECT_EQ(capped("QueueMessage", R"({"chatId":"full","text":"go"})", "chat-b"),
            R"({"chatId":"full","text":"go","sandboxCap":"workspace-write"})");
  // A steer into another chat carries the tighter of both sandboxes, whatever the agent wrote;
  // one into its own chat carries its own cap: the turn it may start would otherwise take the
  // chat's settings, looser than the run another chat's agent started it in.
  EXPECT_EQ(capped("QueueCommand", R"({"chatId":"x","command":{"kind":"steer","prompt":"p"}})"),
            R"({"chatId":"x","command":{"kind":"steer","prompt":"p","sandboxCap":"read-only"}})");
  EXPECT_EQ(
      capped(
          "QueueCommand",
          R"({"chatId":"full","command":{"kind":"steer","prompt":"p","sandboxCap":"danger-full-access"}})",
          "chat-b"),
      R"({"chatId":"full","command":{"kind":"steer","prompt":"p","sandboxCap":"workspace-write"}})");
  EXPECT_EQ(
      capped(
          "QueueCommand",
          R"({"chatId":"chat-a","command":{"kind":"steer","prompt":"p","sandboxCap":"danger-full-access"}})"),
      R"({"chatId":"chat-a","command":{"kind":"steer","prompt":"p","sandboxCap":"read-only"}})");
  EXPECT_EQ(
      capped("QueueCommand", R"(["chat-b",{"kind":"steer","prompt":"p"}])", "chat-b"),
      R"({"chatId":"chat-b","command":{"kind":"steer","prompt":"p","sandboxCap":"workspace-write"}})");
  // An answer carries the agent's own sandbox to the chat's host, which holds the asking turn
  // to it.
  EXPECT_EQ(
      capped(
          "QueueCommand",
          R"({"chatId":"full","command":{"kind":"respondInput","requestId":"r","answers":[],"sandboxCap":"danger-full-access"}})"),
      R"({"chatId":"full","command":{"kind":"respondInput","requestId":"r","answers":[],"sandboxCap":"read-only"}})");
  // A word that does not read is left for the engine to refuse.
  EXPECT_EQ(capped("Mutate", R"({"op":"createChat","config":{"sandbox":"Loose"}})"),
            R"({"op":"createChat","config":{"sandbox":"Loose"}})");
  // The array form of a run on the agent's own read-only chat is capped as its object form.
  const std::string run =
      R"({"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w","sandbox":"danger-full-access","autoApprove":true}})";
  const std::string want =
      R"({"chatId":"c-ro","command":{"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w","sandbox":"read-only","autoApprove":false}},"transfers":[]})";
  EXPECT_EQ(capped("QueueCommand", R"(["c-ro",)" + run + R"(,[]])"), want);
  EXPECT_EQ(capped("QueueCommand", R"({"chatId":"c-ro","command":)" + run + R"(,"transfers":[]})"),
            want);
  // A chat with an unknown sandbox caps at workspace-write.
  json::value value =
      json::parse(R"({"op":"createChat","config":{"sandbox":"danger-full-access"}})");
  AgentLayer::cap_sandbox("Mutate", value, "chat-b", {});
  EXPECT_EQ(json::serialize(value),
            R"({"op":"createChat","config":{"sandbox":"workspace-write"}})");
}

// An agent answers another chat's questions, never its approvals, and only questions of a turn
// that runs within its own sandbox, asking the user for approvals: the asking agent acts on the
// answer with its turn's rights. A chat the layer does not know, or one whose run it does not
// know, is left to the chat's host.
TEST(AgentLayer, LeavesApprovalsToTheUser) {
  using proto::SandboxMode;
  ChatBounds waiting;
  waiting.open_approvals = {"approval-1"};
  waiting.run_sandbox = SandboxMode::WorkspaceWrite;
  ChatBounds looser = waiting;
  looser.run_sandbox = SandboxMode::DangerFullAccess;
  ChatBounds approving = waiting;
  approving.auto_approve = true;
  ChatBounds no_run = looser;
  no_run.run_sandbox.reset();
  const std::string beyond =
      "agents answer only questions of turns that stay inside their chat's sandbox";
  const std::string question =
      R"({"chatId":"w","command":{"kind":"respondInput","requestId":"question-1","answers":[]}})";
  struct Case {
    std::string params;
    std::optional<ChatBounds> target;
    bool refused;
    std::string outcome = "a permission request is answered only by the user, not by an agent";
    SandboxMode cap = SandboxMode::WorkspaceWrite;
  };
  const std::vector<Case> cases = {
      {R"({"chatId":"w","command":{"kind":"respondInput","requestId":"approval-1","answers":[{"questionId":"q","labels":["Allow"]}]}})",
       waiting, true},
      {R"({"chatId":"w","command":{"kind":"respondInput","requestId":"question-1","answers":[]}})",
       waiting, false},
      {R"({"chatId":"w","command":{"kind":"steer","prompt":"approval-1","requestId":"approval-1"}})",
       waiting, false},
      {R"({"chatId":"w","command":{"kind":"respondInput","requestId":"approval-1"}})", std::nullopt,
       false},
      {question, looser, true, beyond},
      {question, approving, true, beyond},
      {question, waiting, true, beyond, SandboxMode::ReadOnly},
      {question, looser, false, {}, SandboxMode::DangerFullAccess},
      {question, no_run, false},
      {R"({"chatId":"w","command":{"kind":"interrupt"}})", looser, false},
  };
  for (const auto& c : cases) {
    auto refusal = AgentLayer::screen_answer(json::parse(c.params), c.target, c.cap);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.params;
    if (refusal) {
      EXPECT_EQ(refusal->display(), c.outcome) << c.params;
    }
  }
}

void git_in(const fs::path& folder, const std::string& args) {
  const std::string line = "git -C '" + folder.string() + "' -c user.email=a@b -c user.name=a " +
                           args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// The repository git finds from a run's worktree repoPath, as the layer asks it.
std::optional<repos::RepositoryFolders> repository_of(const json::value& params,
                                                      const fs::path& home,
                                                      const fs::path& scratch) {
  asio::io_context io;
  return util::testing::run_until_done(
      io, AgentLayer::worktree_repository(params, home.string(), scratch));
}

// Where a run the agent asked for starts, its worktree's repository is read again: a `.git`
// swapped after the call was checked for one naming a repository elsewhere is refused then.
TEST(AgentLayer, ChecksAWorktreeAgainWhereTheRunStarts) {
  harness::testing::TempDir dir;
  const fs::path project = dir.path() / "home" / "project";
  const fs::path nested = project / "nested";
  const fs::path other = dir.path() / "other";
  for (const auto& repo : {project, nested, other}) {
    fs::create_directories(repo);
    git_in(repo, "init -q -b main");
    git_in(repo, "commit -q --allow-empty -m one");
  }
  const ChatBounds chat{
      proto::SandboxMode::WorkspaceWrite, {project.string()}, "space-1", {}, false, std::nullopt};
  const fs::path scratch = dir.path() / "data" / "scratch";
  auto recheck = [&](const fs::path& repo) {
    asio::io_context io;
    auto refused = util::testing::run_until_done(
        io, AgentLayer::recheck_worktree(repo.string(), chat, std::nullopt,
                                         (dir.path() / "home").string(), scratch));
    return refused ? refused->display() : std::string("ok");
  };
  EXPECT_EQ(recheck(nested), "ok");
  EXPECT_EQ(recheck(project), "ok");
  fs::remove_all(nested / ".git");
  std::ofstream(nested / ".git") << "gitdir: " << (other / ".git").string() << "\n";
  EXPECT_EQ(recheck(nested), "agents make worktrees only of their chat's own repository: " +
                                 nested.string() + " is outside it");
}

TEST(AgentLayer, KeepsARunsFolderAndWorktreeInsideItsChatsFolders) {
  harness::testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path project = home / "project";
  const fs::path tree = dir.path() / "worktrees" / "chat-a";
  fs::create_directories(project / "src");
  fs::create_directories(tree);
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", project / "escape");
  git_in(project, "init -q -b main");
  git_in(project, "commit -q --allow-empty -m one");
  // A repository outside the chat's folders, reached from inside them: a `.git` file naming
  // its git folder, one naming a folder inside whose commondir names it, and a link to it.
  const fs::path other = dir.path() / "other";
  fs::create_directories(other);
  git_in(other, "init -q -b main");
  git_in(other, "commit -q --allow-empty -m one");
  fs::create_directories(project / "borrowed");
  std::ofstream(project / "borrowed" / ".git") << "gitdir: " << (other / ".git").string() << "\n";
  const fs::path admin = project / "admin";
  fs::create_directories(admin);
  std::ofstream(admin / "commondir") << (other / ".git").string() << "\n";
  std::ofstream(admin / "HEAD") << "ref: refs/heads/main\n";
  fs::create_directories(project / "common");
  std::ofstream(project / "common" / ".git") << "gitdir: " << admin.string() << "\n";
  fs::create_directories(project / "linked");
  fs::create_directory_symlink(other / ".git", project / "linked" / ".git");
  // Linked worktrees in the chat's worktree folder: one of its own repository, one of the other.
  git_in(project, "worktree add -q -b own-tree -- '" + (tree / "own").string() + "'");
  git_in(other, "worktree add -q -b far-tree -- '" + (tree / "far").string() + "'");
  const ChatBounds chat{proto::SandboxMode::WorkspaceWrite,
                        {tree.string(), project.string()},
                        "space-1",
                        {},
                        false,
                        std::nullopt};
  const ChatBounds folderless{std::nullopt, {}, std::nullopt, {}, false, std::nullopt};
  // A scratch chat's folder lies in the data folder's scratch root, not under the home folder
  // its stored form names.
  const fs::path scratch = dir.path() / "data" / "scratch";
  const fs::path mine = scratch / "2026-01-01-mine";
  fs::create_directories(mine);
  const ChatBounds scratch_chat{
      std::nullopt, {"~/.rovedizi/scratch/2026-01-01-mine"}, std::nullopt, {}, false, std::nullopt};
  const std::string home_scratch = (home / ".rovedizi" / "scratch" / "2026-01-01-mine").string();
  const ChatBounds elsewhere{std::nullopt, {(dir.path() / "elsewhere").string(), project.string()},
                             std::nullopt, {},
                             false,        std::nullopt};

  auto outcome = [&](const std::optional<ChatBounds>& target, const std::optional<ChatBounds>& own,
                     const std::string& cwd, const std::string& worktree) {
    json::object request{{"prompt", "p"}, {"cwd", cwd}, {"sandbox", "read-only"}};
    if (!worktree.empty()) request["worktree"] = json::parse(worktree);
    json::value params = json::object{
        {"chatId", "chat-a"},
        {"command", json::object{{"kind", "run"}, {"messageId", "m"}, {"request", request}}}};
    auto refused = AgentLayer::bound_run(params, target, own, home.string(), scratch,
                                         repository_of(params, home, scratch));
    return refused ? refused->display() : std::string("ok");
  };
  const std::string outside = "agents run only in their chat's own folder: ";
  const std::string foreign = "agents make worktrees only of their chat's own repository: ";
  struct Case {
    std::optional<ChatBounds> target;
    std::string cwd;
    std::string worktree;
    std::string outcome;
    // The agent's own chat when the run is for another one.
    std::optional<ChatBounds> own = std::nullopt;
  };
  const std::string elsewhere_folder = (dir.path() / "elsewhere").string();
  const std::vector<Case> cases = {
      {chat, project.string(), "", "ok"},
      {chat, (project / "src").string(), "", "ok"},
      {chat, tree.string() + "/", "", "ok"},
      {chat, "~/project/src", "", "ok"},
      {chat, "/etc", "", outside + "/etc is outside it"},
      {chat, (project / ".." / "..").string(), "",
       outside + (project / ".." / "..").string() + " is outside it"},
      {chat, project.string() + "-other", "", outside + project.string() + "-other is outside it"},
      {chat, (project / "escape").string(), "",
       outside + (project / "escape").string() + " is outside it"},
      {chat, "project", "", outside + "project is outside it"},
      {chat, "~", "", outside + "~ is outside it"},
      {folderless, "~", "", "ok"},
      {folderless, "~/anything", "", "ok"},
      {folderless, "/etc", "", outside + "/etc is outside it"},
      {scratch_chat, mine.string(), "", "ok"},
      {scratch_chat, "~/.rovedizi/scratch/2026-01-01-mine", "", "ok"},
      {scratch_chat, home_scratch, "", outside + home_scratch + " is outside it"},
      {std::nullopt, project.string(), "", outside + project.string() + " is outside it"},
      {chat, project.string(), R"({"repoPath":")" + project.string() + R"(","base":"main"})", "ok"},
      {chat, project.string(),
       R"({"repoPath":")" + project.string() + R"(","base":"main","spaceId":"space-1"})", "ok"},
      {chat, project.string(), R"({"repoPath":"/srv/other","base":"-m"})",
       "agents make worktrees only of their chat's own repository: /srv/other is outside it"},
      {chat, project.string(),
       R"({"repoPath":")" + (project / "src").string() + R"(","base":"main"})", "ok"},
      {chat, project.string(), R"({"repoPath":")" + (tree / "own").string() + R"(","base":"main"})",
       "ok"},
      {chat, project.string(), R"({"repoPath":"~/project","base":"main"})", "ok"},
      // Folders inside the chat's whose repository is elsewhere.
      {chat, project.string(),
       R"({"repoPath":")" + (project / "borrowed").string() + R"(","base":"main"})",
       foreign + (project / "borrowed").string() + " is outside it"},
      {chat, project.string(),
       R"({"repoPath":")" + (project / "common").string() + R"(","base":"main"})",
       foreign + (project / "common").string() + " is outside it"},
      {chat, project.string(),
       R"({"repoPath":")" + (project / "linked").string() + R"(","base":"main"})",
       foreign + (project / "linked").string() + " is outside it"},
      {chat, project.string(), R"({"repoPath":")" + (tree / "far").string() + R"(","base":"main"})",
       foreign + (tree / "far").string() + " is outside it"},
      // A folder git finds no repository for.
      {chat, tree.string(), R"({"repoPath":")" + tree.string() + R"(","base":"main"})",
       foreign + tree.string() + " is outside it"},
      {chat, project.string(),
       R"({"repoPath":")" + project.string() + R"(","base":"main","spaceId":"space-2"})",
       "agents make worktrees only in their chat's own project"},
      // A run for another chat stays in that chat's folders; one for a chat that names none
      // stays in the agent's own.
      {elsewhere, elsewhere_folder, "", "ok", chat},
      {elsewhere, "/etc", "", outside + "/etc is outside it", chat},
      {folderless, "~/anything", "", outside + "~/anything is outside it", chat},
      {folderless, (project / "src").string(), "", "ok", chat},
      {folderless, project.string(), R"({"repoPath":")" + elsewhere_folder + R"(","base":"main"})",
       "agents make worktrees only of their chat's own repository: " + elsewhere_folder +
           " is outside it",
       chat},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.target, c.own ? c.own : c.target, c.cwd, c.worktree), c.outcome)
        << c.cwd << " " << c.worktree;
  }
}

// An agent runs, or writes the memory of, only automations whose runs stay inside its own
// sandbox: a chat of their own, no looser sandbox, approvals asked of the user, no programs.
TEST(AgentLayer, ReachesOnlyAutomationsThatStayInsideItsSandbox) {
  using proto::SandboxMode;
  const ChatBounds writer{SandboxMode::WorkspaceWrite, {}, std::nullopt, {}, false, std::nullopt};
  const ChatBounds unknown{std::nullopt, {}, std::nullopt, {}, false, std::nullopt};
  const AutomationReach within{"Nightly", true, SandboxMode::ReadOnly, false, false};
  auto with = [&](auto change) {
    AutomationReach reach = within;
    change(reach);
    return reach;
  };
  // The automation of the agent's own run, whose memory it writes, may do what its run does:
  // its tools and chats are the run's own, but a turn another chat's agent started in the
  // run's chat, held to that agent's cap, reaches nothing the next, looser run would read.
  const AutomationReach run{"Nightly", true, SandboxMode::WorkspaceWrite, true, true};
  const ChatBounds as_run{SandboxMode::WorkspaceWrite, {}, std::nullopt, {}, true, std::nullopt};
  ChatBounds capped_turn = as_run;
  capped_turn.sandbox = SandboxMode::ReadOnly;
  capped_turn.auto_approve = false;
  ChatBounds asks_user = as_run;
  asks_user.auto_approve = false;
  AutomationReach asks = run;
  asks.auto_approve = false;
  AutomationReach in_an_existing_chat = asks;
  in_an_existing_chat.new_chat = false;
  struct Case {
    const char* what;
    std::optional<AutomationReach> reach;
    std::optional<ChatBounds> own;
    bool refused;
    bool own_run = false;
  };
  const std::vector<Case> cases = {
      {"own run: its tools and auto-approval are its run's own", run, as_run, false, true},
      {"own run: a turn held to a tighter sandbox", run, capped_turn, true, true},
      {"own run: a turn that asks the user", run, asks_user, true, true},
      {"own run: runs that ask the user", asks, asks_user, false, true},
      {"own run: runs into an existing chat", in_an_existing_chat, asks_user, false, true},
      {"own run: a chat the layer does not know", run, std::nullopt, true, true},
      {"own run: a chat that is no run", std::nullopt, capped_turn, false, true},
      {"within", within, writer, false},
      {"the same sandbox", with([](auto& r) { r.sandbox = SandboxMode::WorkspaceWrite; }), writer,
       false},
      {"an unknown caller counts as workspace-write",
       with([](auto& r) { r.sandbox = SandboxMode::WorkspaceWrite; }), unknown, false},
      {"looser", with([](auto& r) { r.sandbox = SandboxMode::DangerFullAccess; }), writer, true},
      {"looser than read-only", with([](auto& r) { r.sandbox = SandboxMode::WorkspaceWrite; }),
       ChatBounds{SandboxMode::ReadOnly, {}, std::nullopt, {}, false, std::nullopt}, true},
      {"auto-approved", with([](auto& r) { r.auto_approve = true; }), writer, true},
      {"with programs", with([](auto& r) { r.starts_programs = true; }), writer, true},
      {"a message into another chat", with([](auto& r) { r.new_chat = false; }), writer, true},
      {"one the host does not have", std::nullopt, writer, false},
  };
  for (const auto& c : cases) {
    auto refusal = c.own_run ? AgentLayer::bound_own_automation(c.reach, c.own)
                             : AgentLayer::bound_automation(c.reach, c.own);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.what;
    if (refusal) {
      EXPECT_EQ(refusal->display(),
                "agents reach only automations that stay inside their chat's sandbox: Nightly "
                "may do more");
    }
  }
}

TEST(AgentLayer, KeepsAChatItCreatesInsideItsChatsFolders) {
  harness::testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path project = home / "project";
  const fs::path tree = dir.path() / "worktrees" / "chat-a";
  // Scratch paths name folders of the data folder's scratch root, wherever the data folder is.
  const fs::path scratch = dir.path() / "data" / "scratch";
  const fs::path taken = scratch / "2026-01-01-taken";
  fs::create_directories(project / "src");
  fs::create_directories(tree);
  fs::create_directories(taken);
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", project / "escape");
  const ChatBounds chat{proto::SandboxMode::ReadOnly,
                        {tree.string(), project.string()},
                        "space-1",
                        {},
                        false,
                        std::nullopt};
  const std::string outside = "agents run only in their chat's own folder: ";
  struct Case {
    std::optional<ChatBounds> own;
    std::string folder;
    std::optional<std::string> space_folder;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {chat, project.string(), project.string(), "ok"},
      {chat, (project / "src").string(), project.string(), "ok"},
      {chat, tree.string(), std::nullopt, "ok"},
      {chat, "~/project/src", std::nullopt, "ok"},
      {chat, "~/.rovedizi/scratch/2026-01-02-fresh", std::nullopt, "ok"},
      {chat, "~/.rovedizi/scratch/2026-01-01-taken", std::nullopt,
       outside + "~/.rovedizi/scratch/2026-01-01-taken is outside it"},
      {chat, "/", std::nullopt, outside + "/ is outside it"},
      {chat, "~", std::nullopt, outside + "~ is outside it"},
      {chat, home.string(), std::nullopt, outside + home.string() + " is outside it"},
      {chat, (project / "escape").string(), std::nullopt,
       outside + (project / "escape").string() + " is outside it"},
      {chat, (project / "src").string(), "/srv/other", outside + "/srv/other is outside it"},
      {chat, "/srv/other", "/srv/other", outside + "/srv/other is outside it"},
      {std::nullopt, project.string(), std::nullopt, outside + project.string() + " is outside it"},
  };
  for (const auto& c : cases) {
    auto refused = AgentLayer::bound_new_chat(
        NewChatPlace{c.folder, c.space_folder, false, std::nullopt}, c.own, home.string(), scratch);
    EXPECT_EQ(refused ? refused->display() : std::string("ok"), c.outcome) << c.folder;
  }
  // A chat on a Cloud machine has no folder here: it must belong to the agent's own project.
  const std::string other_project = "agents start Cloud chats only in their chat's own project";
  struct CloudCase {
    std::optional<ChatBounds> own;
    std::optional<std::string> space;
    std::string outcome;
  };
  ChatBounds no_project = chat;
  no_project.space_id.reset();
  const std::vector<CloudCase> cloud_cases = {
      {chat, "space-1", "ok"},
      {chat, "space-2", other_project},
      {chat, std::nullopt, other_project},
      {no_project, std::nullopt, other_project},
      {std::nullopt, "space-1", other_project},
  };
  for (const auto& c : cloud_cases) {
    auto refused = AgentLayer::bound_new_chat(NewChatPlace{{}, std::nullopt, true, c.space}, c.own,
                                              home.string(), scratch);
    EXPECT_EQ(refused ? refused->display() : std::string("ok"), c.outcome)
        << c.space.value_or("none");
  }
}

}  // namespace
}  // namespace rovedizi::dispatch

namespace rovedizi::dispatch {
namespace {

// Keeps the params of each call it is handed.
class Recorder : public rpc::RpcService {
 public:
  asio::awaitable<rpc::RpcReply> call(std::string_view, json::value params) override {
    seen.push_back(util::json_compact(params));
    co_return rpc::RpcReply::value(json::object{{"ok", true}});
  }
  std::vector<std::string> seen;
};

asio::awaitable<void> until_ready(util::WatchReceiver<bool> ready) {
  while (!ready.borrow()) {
    auto changing = ready.changed();
    if (!co_await std::move(changing)) co_return;
  }
}

// A call that comes while the engine's core is still being built (a resumed run's agent) is
// screened once the chats can be read, not against an engine that knows none: the read-only
// chat's message carries its own cap, not the unknown chat's looser one.
TEST(AgentLayer, ScreensOnlyOnceTheChatsCanBeRead) {
  asio::io_context io;
  auto ready = util::make_watch<bool>(io.get_executor(), false);
  bool assembled = false;
  auto inner = std::make_shared<Recorder>();
  AgentLayer::ChatLookup lookup = [&assembled](std::string_view chat) -> std::optional<ChatBounds> {
    if (!assembled || chat != "chat-a") return std::nullopt;
    return ChatBounds{proto::SandboxMode::ReadOnly, {}, {}, {}, false, std::nullopt};
  };
  AgentLayer::Settled settled = [receiver = ready.sender.subscribe()] {
    return until_ready(receiver);
  };
  auto layer = std::make_shared<AgentLayer>(
      inner, "chat-a", "dev-1", [] { return true; }, lookup, std::nullopt,
      AgentLayer::PlaceLookup{}, settled);
  bool answered = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto calling = layer->call("QueueMessage", json::parse(R"({"chatId":"far","text":"go"})"));
        (void)co_await std::move(calling);
        answered = true;
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(answered);
  EXPECT_TRUE(inner->seen.empty());

  assembled = true;
  ready.sender.send(true);
  io.poll();
  ASSERT_TRUE(answered);
  ASSERT_EQ(inner->seen.size(), 1u);
  EXPECT_EQ(json::parse(inner->seen[0]).as_object().at("sandboxCap"), "read-only");
}

}  // namespace
}  // namespace rovedizi::dispatch

namespace rovedizi::dispatch {
namespace {

// The reply of one call through `layer`, run to its end.
rpc::RpcReply through(AgentLayer& layer, std::string_view method, std::string_view params) {
  asio::io_context io;
  auto calling = layer.call(method, json::parse(params));
  return util::testing::run_until_done(io, std::move(calling));
}

// A ListAutomations reply listing `automation` and one of another id.
json::value listing_of(const automations::Automation& automation) {
  automations::Automation other = automation;
  other.id = "auto-other";
  json::array entries;
  for (const auto& listed : {other, automation})
    entries.push_back(json::object{{"automation", automations::to_value(listed)}});
  return json::object{{"automations", std::move(entries)}};
}

automations::Automation nightly() {
  automations::Automation automation;
  automation.id = "auto-1";
  automation.name = "Nightly";
  automation.action.harness = "claude-code";
  automation.action.prompt = "look";
  automation.action.checkout = automations::CheckoutMode::Local;
  return automation;
}

TEST(AgentLayer, ReadsAnAutomationsReachFromItsDevicesListing) {
  auto looser = nightly();
  looser.action.sandbox = "danger-full-access";
  auto with_tool = nightly();
  with_tool.tools.push_back({"stdio", "t", "/bin/t", {}, {}, true});
  struct Case {
    const char* what;
    json::value listing;
    std::optional<proto::SandboxMode> sandbox;  // none: no reach read
    bool starts_programs = false;
  };
  const std::vector<Case> cases = {
      {"the defaults of a local checkout", listing_of(nightly()), proto::SandboxMode::ReadOnly},
      {"its own sandbox", listing_of(looser), proto::SandboxMode::DangerFullAccess},
      {"its tool servers", listing_of(with_tool), proto::SandboxMode::ReadOnly, true},
      {"not listed", json::object{{"automations", json::array{}}}, std::nullopt},
      {"a definition that does not read",
       json::parse(R"({"automations":[{"automation":{"id":"auto-1","name":7}}]})"), std::nullopt},
      {"no listing", json::parse(R"({"error":"x"})"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto reach = listed_automation_reach(c.listing, "auto-1");
    ASSERT_EQ(reach.has_value(), c.sandbox.has_value()) << c.what;
    if (!reach) continue;
    EXPECT_EQ(reach->name, "Nightly") << c.what;
    EXPECT_EQ(reach->sandbox, *c.sandbox) << c.what;
    EXPECT_EQ(reach->starts_programs, c.starts_programs) << c.what;
  }
}

// Answers ListAutomations with a listing, or refuses it when it has none; records every call.
class AutomationDevice : public rpc::RpcService {
 public:
  asio::awaitable<rpc::RpcReply> call(std::string_view method, json::value params) override {
    calls.push_back(std::string(method) + " " + util::json_compact(params));
    if (method != "ListAutomations") co_return rpc::RpcReply::value(json::object{});
    if (!listing) co_return rpc::RpcReply::error(rpc::RpcClientError::transport("unreachable"));
    co_return rpc::RpcReply::value(*listing);
  }
  std::optional<json::value> listing;
  std::vector<std::string> calls;
};

// An automation of another device is weighed by that device's definition, as one of this
// device is by its own: the local host not having it lets nothing through.
TEST(AgentLayer, WeighsAnotherDevicesAutomationByThatDevicesListing) {
  auto looser = nightly();
  looser.action.sandbox = "danger-full-access";
  const std::string beyond =
      "agents reach only automations that stay inside their chat's sandbox: Nightly may do more";
  const std::string unread =
      "agents reach only automations whose definition they can read: auto-1 is not listed on its "
      "device";
  struct Case {
    std::string method;
    std::string params;
    std::optional<json::value> listing;
    std::string outcome;  // the refusal, or the call the device got
  };
  const std::vector<Case> cases = {
      {"RunAutomation", R"({"id":"auto-1","targetDeviceId":"dev-2"})", listing_of(nightly()),
       R"(RunAutomation {"id":"auto-1","targetDeviceId":"dev-2","agentOrigin":{"chatId":"chat-a","deviceId":"dev-1"}})"},
      {"RunAutomation", R"({"id":"auto-1","targetDeviceId":"dev-2"})", listing_of(looser), beyond},
      {"SetAutomationMemory", R"({"id":"auto-1","content":"m","targetDeviceId":"dev-2"})",
       listing_of(looser), beyond},
      {"RunAutomation", R"({"id":"auto-1","targetDeviceId":"dev-2"})",
       json::object{{"automations", json::array{}}}, unread},
      {"RunAutomation", R"({"id":"auto-1","targetDeviceId":"dev-2"})", std::nullopt, unread},
      // Naming this device is asking this device's host, which does not have it: its method
      // answers.
      {"RunAutomation", R"({"id":"auto-1","targetDeviceId":"dev-1"})", listing_of(looser),
       R"(RunAutomation {"id":"auto-1","targetDeviceId":"dev-1","agentOrigin":{"chatId":"chat-a","deviceId":"dev-1"}})"},
  };
  for (const auto& c : cases) {
    auto device = std::make_shared<AutomationDevice>();
    device->listing = c.listing;
    AgentLayer::AutomationLookup local = [](const NamedAutomation&) {
      return std::optional<AutomationReach>{};
    };
    AgentLayer layer(
        device, "chat-a", "dev-1", [] { return true; }, kSandboxes, std::nullopt,
        AgentLayer::PlaceLookup{}, AgentLayer::Settled{}, local);
    const rpc::RpcReply reply = through(layer, c.method, c.params);
    if (reply.is_error()) {
      EXPECT_EQ(std::get<rpc::RpcClientError>(reply.outcome).display(), c.outcome) << c.params;
      for (const auto& call : device->calls) EXPECT_TRUE(call.starts_with("ListAutomations"));
    } else {
      ASSERT_FALSE(device->calls.empty());
      EXPECT_EQ(device->calls.back(), c.outcome) << c.params;
    }
  }
}

// A memory note named by the agent's own chat alone is weighed by its run's automation, as
// bound_own_automation says; one named by id by the plain rule.
TEST(AgentLayer, WeighsAMemoryNoteByTheAutomationItReaches) {
  using proto::SandboxMode;
  std::vector<std::string> asked;
  AgentLayer::AutomationLookup lookup = [&asked](const NamedAutomation& named) {
    asked.push_back(named.id ? "id " + *named.id : "run of " + named.run_chat.value_or("?"));
    return std::optional<AutomationReach>{
        AutomationReach{"Nightly", true, SandboxMode::DangerFullAccess, false, false}};
  };
  for (const std::string params : {R"({"chatId":"chat-a","content":"m"})", R"(["a",null,"m"])",
                                   R"({"id":"a","chatId":"chat-a","content":"m"})"}) {
    auto inner = std::make_shared<Recorder>();
    AgentLayer layer(
        inner, "chat-a", "dev-1", [] { return true; }, kSandboxes, std::nullopt,
        AgentLayer::PlaceLookup{}, AgentLayer::Settled{}, lookup);
    EXPECT_TRUE(through(layer, "SetAutomationMemory", params).is_error()) << params;
    EXPECT_TRUE(inner->seen.empty()) << params;
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"run of chat-a", "id a", "id a"}));
}

}  // namespace
}  // namespace rovedizi::dispatch

#include "engine/dispatch/engine_rpc.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/chats/voice/service.h"
#include "engine/core/assembly/assemble.h"
#include "engine/core/assembly/shutdown.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/registry_replica/registry_replica.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "util/read_file.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "chat_doc/session_command.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/sessions/limit_resume.h"
#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/core/assembly/watchers.h"
#include "harness/families/harness_registry.h"
#include "harness/install/agent_service.h"
#include "registry/chats.h"
#include "store/testing/temp_store.h"
#include "util/json_write.h"
#include "util/read_file.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::dispatch {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// A real core on a temporary data directory, driven by a test io_context.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::AssemblySettings settings;
    settings.data_dir = dir_.path();
    settings.profile.root = dir_.path();
    settings.profile.profile_folder = dir_.path() / "profiles" / "local";
    settings.profile.uploads_folder = settings.profile.profile_folder / "uploads";
    settings.auth = std::make_shared<auth::AuthState>(io_.get_executor(), auth::AuthConfig{},
                                                      std::nullopt, std::nullopt);
    settings.env = [this, home = (dir_.path() / "home").string()](
                       const std::string& name) -> std::optional<std::string> {
      if (auto set = env_.find(name); set != env_.end()) return set->second;
      if (name == "HOME") return home;
      if (name == "ROVEDIZI_ADAPTER_PREWARM") return "0";
      return std::nullopt;
    };
    asio::co_spawn(io_, assemble(std::move(settings), &core_), asio::detached);
    while (!core_) io_.run_one_for(std::chrono::milliseconds(100));
    rpc_ = EngineRpc::from_core(core_);
  }
  void TearDown() override {
    rpc_.reset();
    auto stopping = engine::shutdown_core(core_);
    util::testing::run_until_done(io_, std::move(stopping));
  }
  static asio::awaitable<void> assemble(engine::AssemblySettings settings,
                                        engine::EngineCorePtr* out) {
    auto assembling = engine::assemble_core(std::move(settings));
    auto core = co_await std::move(assembling);
    if (!core) throw std::runtime_error(engine::to_string(core.error()));
    *out = *core;
  }
  static asio::awaitable<std::string> call_text(EngineRpcPtr rpc, std::string method,
                                                json::value params) {
    auto reply = co_await rpc->call(method, std::move(params));
    if (reply.is_error())
      co_return "error: " + std::get<rpc::RpcClientError>(reply.outcome).display();
    if (reply.is_stream()) co_return "stream";
    co_return util::json_compact(std::get<json::value>(reply.outcome));
  }
  std::string call(std::string method, std::string_view params = "null") {
    auto op = call_text(rpc_, std::move(method), json::parse(params));
    std::optional<std::string> out;
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr, std::string text) { out = text; });
    while (!out) io_.run_one_for(std::chrono::milliseconds(100));
    return *out;
  }

  store::testing::TempDir dir_;
  // Read whenever the engine reads its environment (the mock reads its settings at every run).
  std::map<std::string, std::string> env_;
  asio::io_context io_;
  engine::EngineCorePtr core_;
  EngineRpcPtr rpc_;
};

TEST_F(Dispatcher, MethodTableAndItsErrorTexts) {
  const std::pair<const char*, std::string> cases[] = {
      {"EngineReady", R"({"ready":true})"},
      {"LocalDevice", R"({"deviceId":")" + core_->device_id() + R"("})"},
      {"GetMeshSettings", R"({"agents":true,"refusing":[]})"},
      {"QuiesceForSleep", "error: unknown method: QuiesceForSleep"},
      {"StopEngine", "error: unknown method: StopEngine"},
      {"QueueMessage ", "error: unknown method: QueueMessage "},
      {"GetTitleSettings", R"({"harness":null,"model":null})"},
      {"GetCommitCredit", R"({"enabled":false,"cloud":false})"},
      // No home folder: no home index to release.
      {"ReleaseHomeFolderSearch", "{}"},
      {"ListAutomations",
       R"({"automations":[],"pending":[],"inbox":[],"chats":{},"maxConcurrentRuns":2,)"
       R"("signIn":["linear"]})"},
      {"RunAutomation", "error: bad params: invalid type: null, expected struct RunParams"},
      {"ConnectAutomationIntegration", "error: bad params: invalid type: null, expected struct P"},
      {"ListRemoteHosts", R"({"hosts":[]})"},
      {"RemoteStatus",
       R"({"enabled":false,"bind":"lan","port":28655,"listening":false,"addresses":[],)"
       R"("fingerprint":null,"tailnet":false,"advertised":false})"},
      {"UpdateStatus", "stream"},
      // A test binary is no update-managed install.
      {"ApplyUpdate",
       "error: this install is not update-managed — the desktop app updates from its UI; source "
       "builds update via git"},
      {"WatchHarnessUpdates", "stream"},
      // An engine without an identity-provider client signs out without effect elsewhere.
      {"SignOut", R"({"ok":true})"},
      {"SignIn", R"({"url":""})"},
      {"CloudStatus",
       R"({"state":"off","awakeSessions":0,"maxAwakeSessions":0,"available":false})"},
      {"CloudUsage",
       R"({"from":"","to":"","days":[],"credits":0.0,"balance":0.0,"available":false})"},
      {"WatchTransfers", "stream"},
      {"WatchChats", "stream"},
      {"WatchSessions", "stream"},
  };
  for (const auto& [method, expected] : cases) EXPECT_EQ(call(method), expected) << method;
  EXPECT_EQ(call("Mutate", R"({"op":"deleteChat"})"), "error: bad params: missing field `chatId`");
  EXPECT_EQ(call("ListRepos", R"({"targetDeviceId":"far"})"),
            "error: cannot reach device far: remote routing unavailable (offline)");
  EXPECT_EQ(call("ListRepos", R"({"targetDeviceId":")" + core_->device_id() + R"("})"), "[]");
  EXPECT_TRUE(call("ListDrives", R"({"targetDeviceId":")" + core_->device_id() + R"("})")
                  .starts_with(R"({"drives":[{"name":"/","path":"/"})"));
}

// ProbeSync has no params record: only a top-level `retry` that is JSON true retries the sign-in
// dependent connections, and any other params (a string, the array form, none) are ignored,
// never refused.
TEST_F(Dispatcher, ProbeSyncRetriesTheSignInOnlyForRetryTrue) {
  const auto epoch = [&] { return rpc_->core().auth->epoch.sender.version(); };
  const auto before = epoch();
  for (const std::string_view params :
       {R"({"retry":"yes"})", R"([true])", R"({"retry":false})", "null", R"("retry")"}) {
    EXPECT_EQ(call("ProbeSync", params), "{}") << params;
    EXPECT_EQ(epoch(), before) << params;
  }
  EXPECT_EQ(call("ProbeSync", R"({"retry":true,"extra":1})"), "{}");
  EXPECT_EQ(epoch(), before + 1);
}

TEST_F(Dispatcher, OnlyTheDirectLinkServiceLeavesOutTheRemoteLinkCapability) {
  // As the boot's assembly gives the core its list.
  core_->info.capabilities = engine::engine_capabilities(true, true);
  const auto capabilities = [&](EngineRpcPtr rpc) {
    rpc_ = std::move(rpc);
    const auto info = json::parse(call("EngineInfo"));
    std::vector<std::string> out;
    for (const auto& capability : info.at("capabilities").as_array())
      out.emplace_back(capability.as_string());
    return out;
  };
  const auto local = capabilities(EngineRpc::from_core(core_));
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(local.back(), "remote-link-v1");
  EXPECT_EQ(std::count(local.begin(), local.end(), "remote-link-v1"), 1);
  auto linked = local;
  linked.pop_back();
  EXPECT_EQ(capabilities(EngineRpc::for_direct_link(core_)), linked);
  EXPECT_EQ(capabilities(EngineRpc::for_paired_device(core_, "paired")), local);
}

TEST_F(Dispatcher, AgentInstallAndUpdateMethods) {
  EXPECT_EQ(call("CancelHarnessUpdate", "{}"), "error: bad params: harness is required");
  EXPECT_EQ(call("ApplyHarnessUpdate", "{}"), "error: bad params: harness is required");
  EXPECT_EQ(call("CancelHarnessUpdate", R"({"harness":"pi"})"), R"({"cancelled":false})");
  EXPECT_EQ(call("CancelInstall", R"({"harness":"pi"})"), "{}");
  EXPECT_EQ(call("InstallHarness", R"({"harness":"mock"})"),
            "error: No supported installer or required tools available on this device");
  EXPECT_EQ(call("ApplyHarnessUpdate", R"({"harness":"devin"})"),
            "error: no applicable harness update");
  // The start-up sweep may have checked codex already (checkedAt, error); policy and phase are
  // what the change decides.
  auto off = call("SetHarnessUpdatePolicy", R"({"harness":"codex","policy":"off"})");
  EXPECT_EQ(off.rfind(R"({"harness":"codex",)", 0), 0u) << off;
  EXPECT_NE(off.find(R"("policy":"off","phase":"dormant")"), std::string::npos) << off;
  EXPECT_EQ(call("SetHarnessUpdatePolicy", R"({"harness":"codex","policy":"sometimes"})")
                .rfind("error: bad params", 0),
            0u);
  auto dismissed = call("DismissHarnessUpdate", R"({"harness":"pi"})");
  EXPECT_EQ(dismissed.rfind(R"({"harness":"pi",)", 0), 0u) << dismissed;
}

TEST_F(Dispatcher, MutateAnswersOnceTheChangeIsStored) {
  const std::string create =
      R"({"op":"createChat","chatId":"c","deviceId":")" + core_->device_id() + R"("})";
  EXPECT_EQ(call("Mutate", create), R"({"ok":true})");
  // Stored as its record in the registry's write log, flushed before the reply.
  auto logged = util::read_file(core_->docs->path().parent_path() / "registry1.log");
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find(R"("kind":"chats","id":"c")"), std::string::npos);
}

// A child of a chat on a Cloud machine is placed on that machine; the branch it asks for is
// written with its row, and both are stored before the reply.
TEST_F(Dispatcher, ACloudChildTakesItsParentsMachineAndItsBranch) {
  ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":"cp","deviceId":"cloud-machine"})"),
            R"({"ok":true})");
  EXPECT_EQ(call("Mutate", R"({"op":"createChat","chatId":"ck","deviceId":"cloud-machine",)"
                           R"("parentChatId":"cp","branch":"feat"})"),
            R"({"ok":true,"deviceId":"cloud-machine","cwd":"~"})");
  std::optional<registry::Chat> child;
  {
    auto& shared = core_->host->registry();
    std::lock_guard lock(shared.mutex);
    child = registry::get_chat(shared.replica, "ck");
  }
  ASSERT_TRUE(child);
  EXPECT_EQ(child->device_id, "cloud-machine");
  EXPECT_EQ(child->parent_chat_id, "cp");
  EXPECT_EQ(child->branch, "feat");
  auto logged = util::read_file(core_->docs->path().parent_path() / "registry1.log");
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find(R"("kind":"chats","id":"ck")"), std::string::npos);
}

TEST_F(Dispatcher, DeletingASpaceTearsDownItsChatsDocuments) {
  const std::string d = core_->device_id();
  ASSERT_EQ(
      call("Mutate", R"({"op":"createSpace","spaceId":"s","deviceId":")" + d + R"(","path":"/p"})"),
      R"({"ok":true})");
  ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":"c","spaceId":"s"})"), R"({"ok":true})");
  const std::string doc = "document bytes";
  ASSERT_TRUE(core_->docs->save_snapshot(
      "c", store::ByteView(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size())));
  ASSERT_EQ(call("Mutate", R"({"op":"deleteSpace","spaceId":"s"})"), R"({"ok":true})");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (*core_->docs->snapshot_exists("c") && std::chrono::steady_clock::now() < deadline) {
    io_.run_one_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(*core_->docs->snapshot_exists("c"));
}

// A deleted chat's agent session and document end before the reply; so do those of a deleted
// space's chats, after it.
TEST_F(Dispatcher, DeletingChatsStopsTheirSessions) {
  // Each turn asks a question, so the sessions stay live until something stops them.
  env_["ROVEDIZI_MOCK_QUESTION"] = "1";
  const std::string d = core_->device_id();
  ASSERT_EQ(call("Mutate", R"({"op":"createSpace","spaceId":"s","deviceId":")" + d +
                               R"(","path":")" + dir_.path().string() + R"("})"),
            R"({"ok":true})");
  for (const char* chat : {"alone", "inspace"}) {
    const std::string space = std::string(chat) == "inspace" ? R"(,"spaceId":"s")" : "";
    ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":")" + std::string(chat) +
                                 R"(","deviceId":")" + d + R"(")" + space +
                                 R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
    auto queued = json::parse(
        call("QueueMessage", R"({"chatId":")" + std::string(chat) + R"(","text":"hello"})"));
    ASSERT_TRUE(queued.is_object()) << queued;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!core_->sessions->live_session(chat) && std::chrono::steady_clock::now() < deadline)
      io_.run_one_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(core_->sessions->live_session(chat)) << chat << " never started a session";
  }
  ASSERT_TRUE(core_->sessions->live_session("alone"));
  ASSERT_TRUE(core_->sessions->live_session("inspace"));
  ASSERT_EQ(call("Mutate", R"({"op":"deleteChat","chatId":"alone"})"), R"({"ok":true})");
  EXPECT_FALSE(core_->sessions->live_session("alone"));
  // Its open document goes too, so no later save brings it back.
  EXPECT_FALSE(core_->chats->is_open("alone"));
  EXPECT_FALSE(*core_->docs->snapshot_exists("alone"));
  ASSERT_EQ(call("Mutate", R"({"op":"deleteSpace","spaceId":"s"})"), R"({"ok":true})");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((core_->sessions->live_session("inspace") || core_->chats->is_open("inspace") ||
          *core_->docs->snapshot_exists("inspace")) &&
         std::chrono::steady_clock::now() < deadline)
    io_.run_one_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(core_->sessions->live_session("inspace"));
  EXPECT_FALSE(core_->chats->is_open("inspace"));
  EXPECT_FALSE(*core_->docs->snapshot_exists("inspace"));
}

TEST_F(Dispatcher, AgentWorkRefusedByTheMeshSettings) {
  ASSERT_EQ(call("Mutate", R"({"op":"setMesh","agents":false})"), R"({"ok":true})");
  EXPECT_EQ(
      call("Mutate", R"({"op":"createChat","chatId":"x","deviceId":"other","agentOrigin":{}})"),
      "error: Agents can't start work on your other devices: Mesh is off in Settings → Devices.");
  EXPECT_EQ(call("Mutate", R"({"op":"createChat","chatId":"x","deviceId":")" + core_->device_id() +
                               R"(","agentOrigin":{}})"),
            R"({"ok":true})");
}

// The repository methods over the dispatcher: params read, handlers run on the core's
// repositories context, results written, and the space folder of CreateWorktree taken from the
// registry.
TEST_F(Dispatcher, RepositoryAndWorktreeMethods) {
  repos::testing::isolate_git_env();
  const auto repo = dir_.path() / "proj";
  repos::testing::init_repo(repo);
  repos::testing::commit(repo, "first");
  const std::string at = R"({"repoPath":")" + repo.string() + R"("})";

  EXPECT_EQ(call("AddRepo", R"({"path":")" + repo.string() + R"("})"),
            R"({"path":")" + repo.string() + R"(","name":"proj","defaultBranch":"main"})");
  EXPECT_EQ(call("ListRepos"),
            R"([{"path":")" + repo.string() + R"(","name":"proj","defaultBranch":"main"}])");
  EXPECT_EQ(call("ListRefs", at), R"(["main"])");
  EXPECT_EQ(call("ListBranches", at), R"([{"name":"main","current":true}])");
  EXPECT_EQ(call("AddRepo", "{}"), "error: bad params: missing field `path`");

  // A space whose folder is another one refuses; so do an unknown space and one of another
  // device, as the space resolver says.
  const auto elsewhere = dir_.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ASSERT_EQ(call("Mutate", R"({"op":"createSpace","spaceId":"s","deviceId":")" +
                               core_->device_id() + R"(","path":")" + elsewhere.string() + R"("})"),
            R"({"ok":true})");
  ASSERT_EQ(call("Mutate", R"({"op":"createSpace","spaceId":"far","deviceId":"another",)"
                           R"("path":")" +
                               repo.string() + R"("})"),
            R"({"ok":true})");
  const std::pair<const char*, const char*> refusals[] = {
      {"s", "error: Worktree repository does not match project space"},
      {"nope", "error: Project space not found"},
      {"far", "error: Project space belongs to another device"},
  };
  for (const auto& [space, refusal] : refusals)
    EXPECT_EQ(call("CreateWorktree", R"({"repoPath":")" + repo.string() +
                                         R"(","branch":"main","spaceId":")" + space + R"("})"),
              refusal)
        << space;

  auto created = json::parse(
      call("CreateWorktree", R"({"repoPath":")" + repo.string() + R"(","branch":"main"})"));
  ASSERT_TRUE(created.is_object()) << created;
  const std::string path(created.at("path").as_string());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(path.starts_with((dir_.path() / "home").string())) << path;
  EXPECT_EQ(call("DeleteWorktree",
                 R"({"repoPath":")" + repo.string() + R"(","worktreePath":")" + path + R"("})"),
            R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A worktree made for a project starts the project's setup action in it, which is told the
// project's folder as the file system resolves it, also for a space recorded through a link.
TEST_F(Dispatcher, CreateWorktreeStartsTheSetupActionWithTheResolvedProjectRoot) {
  repos::testing::isolate_git_env();
  env_["SHELL"] = "/bin/sh";
  const auto repo = dir_.path() / "proj";
  repos::testing::init_repo(repo);
  repos::testing::commit(repo, "first");
  const auto link = dir_.path() / "link";
  std::filesystem::create_directory_symlink(repo, link);
  ASSERT_EQ(call("Mutate", R"({"op":"createSpace","spaceId":"s","deviceId":")" +
                               core_->device_id() + R"(","path":")" + link.string() + R"("})"),
            R"({"ok":true})");
  const std::string command =
      R"(printf '%s|%s' \"$ROVEDIZI_PROJECT_ROOT\" \"$ROVEDIZI_WORKTREE_PATH\" > setup.out)";
  ASSERT_TRUE(call("UpsertProjectAction",
                   R"({"spaceId":"s","action":{"name":"Setup","command":")" + command +
                       R"(","icon":"configure","runOnWorktreeCreate":true}})")
                  .starts_with("{"));
  auto created = json::parse(call("CreateWorktree", R"({"repoPath":")" + link.string() +
                                                        R"(","branch":"main","spaceId":"s"})"));
  ASSERT_TRUE(created.is_object()) << created;
  ASSERT_TRUE(created.as_object().contains("setupAction")) << created;
  const std::filesystem::path tree(std::string(created.at("path").as_string()));
  const auto out = tree / "setup.out";
  const std::string expected = std::filesystem::canonical(repo).string() + "|" + tree.string();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto written = [&] {
    auto text = util::read_file(out);
    return text && *text == expected;
  };
  while (!written() && std::chrono::steady_clock::now() < deadline)
    io_.run_one_for(std::chrono::milliseconds(50));
  auto text = util::read_file(out);
  EXPECT_EQ(text.value_or("<none>"), expected);
}

// The chat queue and agent family methods reach the core's document host and harness registry.
TEST_F(Dispatcher, ChatQueueAndAgentFamilyMethods) {
  ASSERT_EQ(call("Mutate",
                 R"({"op":"createChat","chatId":"c","deviceId":")" + core_->device_id() + R"("})"),
            R"({"ok":true})");
  // Nothing said yet: nothing to title.
  EXPECT_EQ(call("RegenerateChatTitle", R"({"chatId":"c"})"),
            "error: This session has no messages to title yet");
  auto queued = json::parse(call("QueueMessage", R"({"chatId":"c","text":"hello"})"));
  ASSERT_TRUE(queued.is_object()) << queued;
  EXPECT_TRUE(queued.as_object().contains("id"));
  EXPECT_TRUE(*core_->docs->snapshot_exists("c"));
  EXPECT_EQ(call("WatchQueue", R"({"chatId":"c"})"), "stream");
  EXPECT_EQ(call("WatchDocMessages", R"({"chatId":"c"})"), "stream");
  EXPECT_EQ(call("QueueMessage", R"({"chatId":"c"})"), "error: bad params: missing field `text`");

  EXPECT_EQ(call("SetCommitCredit", R"({"enabled":true})"), R"({"enabled":true,"cloud":false})");
  EXPECT_EQ(util::read_file(dir_.path() / "commit-credit.json").value_or(""),
            "{\n  \"enabled\": true\n}\n");
  EXPECT_EQ(call("SetHarnessEnabled", R"({"harness":"mock","enabled":true})"),
            "error: Mock cannot be enabled from Settings");
  EXPECT_EQ(call("SetTitleSettings", R"({"harness":null,"model":"m"})"),
            "error: Choose a title harness before choosing a model");
  EXPECT_EQ(call("ListSkills", R"({"harness":"mock","chatId":"nope"})"),
            "error: bad params: chat not found");
  // An agent-protocol agent's commands come from a short session of its program; without the
  // program nothing is started and the answer says where it was looked for.
  std::filesystem::create_directories(dir_.path() / "home");
  EXPECT_TRUE(call("ListCommands", R"({"harness":"hermes"})")
                  .starts_with("error: harness binary not found: hermes (searched PATH"))
      << call("ListCommands", R"({"harness":"hermes"})");
  auto models = json::parse(call("ListModels", R"({"harness":"mock"})"));
  ASSERT_TRUE(models.is_array()) << models;
  EXPECT_EQ(models.as_array().at(0).at("id"), "mock-1");
}

// Skills and commands are discovered in the folder the call names: a workspace target, the
// chat's own folder (a new chat's scratch folder made on first use), else the home folder.
TEST_F(Dispatcher, DiscoveryRunsInTheFolderTheCallNames) {
  const std::string d = core_->device_id();
  ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":"cnew","deviceId":")" + d + R"("})"),
            R"({"ok":true})");
  std::optional<registry::Chat> row;
  {
    auto& shared = core_->host->registry();
    std::lock_guard lock(shared.mutex);
    row = registry::get_chat(shared.replica, "cnew");
  }
  ASSERT_TRUE(row && row->cwd) << "the new chat has no folder";
  const auto scratch = dir_.path() / "scratch" / std::filesystem::path(*row->cwd).filename();
  ASSERT_FALSE(std::filesystem::exists(scratch)) << scratch;

  const std::pair<const char*, std::string> cases[] = {
      // The chat's scratch folder is made for it.
      {R"({"harness":"mock","chatId":"cnew"})", "[]"},
      // A bare path is a workspace target too, and it needs a chat or a space.
      {R"({"harness":"mock","path":"/etc"})",
       "error: bad params: workspace target needs exactly one of chatId or spaceId"},
      // With a space the target is resolved as given; the chat row is not read.
      {R"({"harness":"mock","spaceId":"nospace","chatId":"nochat"})",
       "error: bad params: workspace target needs exactly one of chatId or spaceId"},
      {R"({"harness":"mock","spaceId":"nospace"})", "error: space not found"},
      {R"({"harness":"mock"})", "error: User home directory unavailable on this device"},
  };
  for (const auto& [params, expected] : cases)
    EXPECT_EQ(call("ListCommands", params), expected) << params;
  EXPECT_TRUE(std::filesystem::is_directory(scratch)) << scratch;
  std::filesystem::create_directories(dir_.path() / "home");
  EXPECT_EQ(call("ListCommands", R"({"harness":"mock"})"), "[]");
  std::filesystem::remove_all(scratch);
  EXPECT_EQ(call("ListSkills", R"({"harness":"mock","chatId":"cnew"})").rfind("error", 0),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(scratch)) << scratch;
}

// Discovery waits while an update of its family runs, and holds the family until it ends.
TEST_F(Dispatcher, ModelDiscoveryWaitsForTheFamilysUpdate) {
  auto gate = core_->harnesses->run_gate();
  gate->begin_update(harness::HarnessKind::Mock);
  std::optional<std::string> answer;
  asio::co_spawn(io_, call_text(rpc_, "ListModels", json::parse(R"({"harness":"mock"})")),
                 [&](std::exception_ptr, std::string text) { answer = std::move(text); });
  while (io_.poll() > 0) {
  }
  EXPECT_FALSE(answer.has_value()) << *answer;
  EXPECT_EQ(gate->shared_holders(harness::HarnessKind::Mock), 0u);
  gate->end_update(harness::HarnessKind::Mock);
  while (!answer) io_.run_one_for(std::chrono::milliseconds(100));
  EXPECT_EQ(answer->rfind(R"([{"id":"mock-1")", 0), 0u) << *answer;
  EXPECT_EQ(gate->shared_holders(harness::HarnessKind::Mock), 0u);
}

// An account change ends the voice conversation before the method is served.
TEST_F(Dispatcher, AccountChangesEndVoiceFirst) {
  for (const char* method : {"SignOut", "ForgetAgentAccount"}) {
    ASSERT_TRUE(core_->voice->register_session(core_->voice->epoch(), "voice-orchestrator-a"));
    call(method, R"({"harness":"codex","accountId":"none"})");
    EXPECT_EQ(core_->voice->current(), nullptr) << method;
  }
  ASSERT_TRUE(core_->voice->register_session(core_->voice->epoch(), "voice-orchestrator-a"));
  call("ListAgentAccounts", "{}");
  EXPECT_NE(core_->voice->current(), nullptr);
}

// Runs one coroutine on the core's context until it ends (the core's own tasks keep running).
template <class T>
T drive(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
    done = true;
  });
  while (!done) io.run_one_for(std::chrono::milliseconds(100));
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// LimitResume cancels a usage-limit wait or sends its turn again, with the resend's refusals
// as its error texts.
TEST_F(Dispatcher, LimitResumeAnswersAndItsErrorTexts) {
  const std::string d = core_->device_id();
  ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":"c","deviceId":")" + d + R"("})"),
            R"({"ok":true})");
  // The chat's last user message, with an image that no longer exists.
  for (const std::string chat : {"c", "norow"}) {
    auto entry = drive(io_, core_->chats->get_chat_doc(chat)).value();
    chat_doc::SessionMessageEntry message;
    message.id = "m1";
    message.role = chat_doc::EntryRole::User;
    message.status = chat_doc::EntryStatus::Complete;
    message.parts.push_back(chat_doc::MessagePart{chat_doc::MessagePart::Text{"t0", "go on"}});
    message.parts.push_back(chat_doc::MessagePart{chat_doc::MessagePart::Image{
        "i0", (dir_.path() / "gone.png").string(), "gone.png", "image/png"}});
    ASSERT_TRUE(chat_doc::schema::append_message(*entry->doc, message).has_value());
  }
  sessions::LimitResumes& table = *core_->sessions->limit_resumes();
  auto record = [](std::string message, bool started) {
    sessions::LimitResumeRecord r;
    r.message_id = std::move(message);
    r.stopped_at = std::chrono::system_clock::now();
    r.resets_at = r.stopped_at + std::chrono::hours(1);
    r.attachments = {"/nowhere/gone.png"};
    r.started = started;
    if (started) r.attempt = 1;
    return r;
  };
  struct Case {
    const char* name;
    std::optional<sessions::LimitResumeRecord> before;
    std::string chat;
    const char* action;
    std::string answer;
    std::optional<sessions::LimitState> after;  // none: no record left
  };
  const Case cases[] = {
      {"unknown action", std::nullopt, "c", "resume",
       "error: bad params: unknown variant `resume`, expected one of `cancel`, `resumeNow`",
       std::nullopt},
      {"cancel without a wait", std::nullopt, "c", "cancel", R"({"applied":false})", std::nullopt},
      {"cancel a waiting record", record("m1", false), "c", "cancel", R"({"applied":true})",
       std::nullopt},
      {"cancel a started resend", record("m1", true), "c", "cancel", R"({"applied":false})",
       sessions::LimitState::Waiting},
      {"resume without a wait", std::nullopt, "c", "resumeNow", R"({"applied":false})",
       std::nullopt},
      {"resume after the chat moved on", record("m0", false), "c", "resumeNow",
       R"({"applied":false})", std::nullopt},
      {"resume a chat with no run", record("m1", false), "norow", "resumeNow",
       "error: This chat has no run to resume", sessions::LimitState::Failed},
      {"resume with a missing image", record("m1", false), "c", "resumeNow",
       "error: An image this message went with is gone", sessions::LimitState::Failed},
  };
  for (const auto& c : cases) {
    table.clear_all();
    if (c.before) table.put(c.chat, *c.before);
    EXPECT_EQ(
        call("LimitResume", R"({"chatId":")" + c.chat + R"(","action":")" + c.action + R"("})"),
        c.answer)
        << c.name;
    const auto* left = table.find(c.chat);
    EXPECT_EQ(left != nullptr, c.after.has_value()) << c.name;
    if (left && c.after) {
      EXPECT_EQ(left->state, *c.after) << c.name;
    }
  }
  // A failed resend shows on the session row as a failed wait.
  auto row = core_->sessions->status_row("c");
  ASSERT_TRUE(row && row->last_turn_outcome && row->last_turn_outcome->limit);
  EXPECT_EQ(row->last_turn_outcome->limit->state, registry::LimitWaitState::Failed);
  // A cancel is answered once the table without the wait is on disk: one whose removal cannot
  // be stored (a folder stands where its file's sibling is written) says so, and the next save
  // writes the removal.
  table.clear_all();
  table.put("c", record("m1", false));
  ASSERT_TRUE(drive(io_, table.flush()).has_value());
  const auto blocked = dir_.path() / "limit-resumes.json.tmp";
  std::filesystem::create_directories(blocked / "in-the-way");
  EXPECT_EQ(call("LimitResume", R"({"chatId":"c","action":"cancel"})").rfind("error: io: ", 0), 0u);
  // A retry finds no wait in memory, yet answers only once the removal is on disk.
  EXPECT_EQ(call("LimitResume", R"({"chatId":"c","action":"cancel"})").rfind("error: io: ", 0), 0u);
  std::filesystem::remove_all(blocked);
  EXPECT_EQ(call("LimitResume", R"({"chatId":"c","action":"cancel"})"), R"({"applied":false})");
  EXPECT_EQ(util::read_file(dir_.path() / "limit-resumes.json").value_or("").find("\"c\""),
            std::string::npos);
  EXPECT_TRUE(drive(io_, table.flush()).has_value());
}

// A Stop that cancels a usage-limit wait is settled once the table without the wait is on disk:
// one whose removal cannot be stored is not settled as applied, and the next save writes it.
TEST_F(Dispatcher, AStopThatCancelsALimitWaitSettlesOnceTheTableIsStored) {
  const std::string d = core_->device_id();
  sessions::LimitResumes& table = *core_->sessions->limit_resumes();
  const auto blocked = dir_.path() / "limit-resumes.json.tmp";
  struct Case {
    const char* name;
    bool storable;
    chat_doc::SessionCommandStatus settled;
  };
  const Case cases[] = {
      {"stored", true, chat_doc::SessionCommandStatus::Applied},
      {"not storable", false, chat_doc::SessionCommandStatus::Rejected},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string chat = "stop-" + std::to_string(n++);
    ASSERT_EQ(call("Mutate",
                   R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + d + R"("})"),
              R"({"ok":true})")
        << c.name;
    sessions::LimitResumeRecord r;
    r.message_id = "m1";
    r.stopped_at = std::chrono::system_clock::now();
    r.resets_at = r.stopped_at + std::chrono::hours(1);
    table.put(chat, r);
    ASSERT_TRUE(drive(io_, table.flush()).has_value()) << c.name;
    if (!c.storable) std::filesystem::create_directories(blocked / "in-the-way");
    const std::string reply =
        call("QueueCommand", R"({"chatId":")" + chat + R"(","command":{"kind":"interrupt"}})");
    auto parsed = boost::json::parse(reply);
    ASSERT_TRUE(parsed.is_object() && parsed.as_object().contains("commandId")) << reply;
    const std::string id(parsed.at("commandId").as_string());
    auto entry = drive(io_, core_->chats->get_chat_doc(chat)).value();
    std::optional<chat_doc::SessionCommandEntry> done;
    for (int i = 0; i < 600 && !done; ++i) {
      io_.run_one_for(std::chrono::milliseconds(100));
      const auto commands = chat_doc::schema::read_commands(*entry->doc);
      ASSERT_TRUE(commands) << c.name;
      for (const auto& command : *commands) {
        if (command.id == id && command.status != chat_doc::SessionCommandStatus::Pending)
          done = command;
      }
    }
    ASSERT_TRUE(done) << c.name;
    EXPECT_EQ(done->status, c.settled) << c.name << ": " << done->resolution.value_or("");
    EXPECT_EQ(table.find(chat), nullptr) << c.name;
    std::filesystem::remove_all(blocked);
    ASSERT_TRUE(drive(io_, table.flush()).has_value()) << c.name;
    EXPECT_EQ(util::read_file(dir_.path() / "limit-resumes.json").value_or("").find(chat),
              std::string::npos)
        << c.name;
  }
}

// A core assembled alone runs no background loops; once the engine is ready they start, once:
// the agent update watcher, the usage-limit resume loop, the idle settler and the pull-request
// settler.
TEST_F(Dispatcher, WatchersStartOnlyOnceTheEngineIsReady) {
  EXPECT_EQ(core_->agents->updater->tasks().size(), 0u);
  // Two chats waiting out a usage limit, as limit-resumes.json brought them back.
  sessions::LimitResumes& table = *core_->sessions->limit_resumes();
  for (const std::string chat : {"wait-a", "wait-b"}) {
    sessions::LimitResumeRecord r;
    r.message_id = "m1";
    r.stopped_at = std::chrono::system_clock::now();
    r.resets_at = r.stopped_at + std::chrono::hours(1);
    table.put(chat, r);
  }
  const std::size_t before = core_->tasks.size();
  engine::start_watchers(core_);
  engine::start_watchers(core_);
  EXPECT_GE(core_->agents->updater->tasks().size(), 1u);
  EXPECT_EQ(core_->tasks.size(), before + 3);
  // Both show as not running, with their wait, before the loop's first round.
  for (const std::string chat : {"wait-a", "wait-b"}) {
    auto row = core_->sessions->status_row(chat);
    ASSERT_TRUE(row) << chat;
    EXPECT_EQ(row->status, registry::SessionStatus::Idle) << chat;
    EXPECT_TRUE(row->last_turn_outcome && row->last_turn_outcome->limit) << chat;
  }
}

}  // namespace
}  // namespace rovedizi::dispatch

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <regex>

#include "engine/core/assembly/assemble.h"
#include "engine/core/assembly/shutdown.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/engine_rpc.h"
#include "engine/registry_replica/registry_replica.h"
#include "registry/chats.h"
#include "registry/sessions.h"
#include "store/testing/temp_store.h"
#include "util/base64.h"
#include "util/json_write.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::dispatch {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// A real core with the terminal methods, driven by a test io_context. The shells get the test
// folder as their home, so no start-up file of the user runs.
class TerminalMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home());
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("SHELL", "/bin/bash", 1);
    engine::AssemblySettings settings;
    settings.data_dir = dir_.path() / "data";
    settings.profile.root = settings.data_dir;
    settings.profile.profile_folder = settings.data_dir / "profiles" / "local";
    settings.profile.uploads_folder = settings.profile.profile_folder / "uploads";
    settings.auth = std::make_shared<auth::AuthState>(io_.get_executor(), auth::AuthConfig{},
                                                      std::nullopt, std::nullopt);
    settings.env = [h = home().string()](const std::string& name) -> std::optional<std::string> {
      if (name == "HOME") return h;
      if (name == "SHELL") return std::string("/bin/bash");
      return std::nullopt;
    };
    asio::co_spawn(io_, assemble(std::move(settings), &core_), asio::detached);
    run_until([&] { return core_ != nullptr; });
    rpc_ = EngineRpc::from_core(core_);
  }
  void TearDown() override {
    streams_.clear();
    rpc_.reset();
    auto stopping = engine::shutdown_core(core_);
    util::testing::run_until_done(io_, std::move(stopping));
  }
  std::filesystem::path home() const { return dir_.path() / "home"; }

  static asio::awaitable<void> assemble(engine::AssemblySettings settings,
                                        engine::EngineCorePtr* out) {
    auto assembling = engine::assemble_core(std::move(settings));
    auto core = co_await std::move(assembling);
    if (!core) throw std::runtime_error(engine::to_string(core.error()));
    *out = *core;
  }
  bool run_until(const std::function<bool()>& ready, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (io_.stopped()) io_.restart();
      io_.run_one_for(20ms);
    }
    return true;
  }

  struct Stream {
    std::vector<json::object> items;
    std::string text;  // decoded data
    bool ended = false;
  };
  static asio::awaitable<void> read_stream(rpc::RpcStreamPtr stream, std::shared_ptr<Stream> out) {
    for (;;) {
      auto next = stream->next();
      auto item = co_await std::move(next);
      if (!item) break;
      auto& object = item->as_object();
      if (object.at("type") == "data")
        out->text += util::base64_decode(object.at("data").as_string()).value_or("?");
      out->items.push_back(object);
    }
    out->ended = true;
  }
  static asio::awaitable<rpc::RpcReply> call_reply(EngineRpcPtr rpc, std::string method,
                                                   json::value params) {
    co_return co_await rpc->call(method, std::move(params));
  }
  rpc::RpcReply reply(const std::string& method, std::string_view params) {
    std::optional<rpc::RpcReply> out;
    asio::co_spawn(io_, call_reply(rpc_, method, json::parse(params)),
                   [&](std::exception_ptr, rpc::RpcReply r) { out = std::move(r); });
    run_until([&] { return out.has_value(); });
    return std::move(*out);
  }
  std::string call(const std::string& method, std::string_view params) {
    auto r = reply(method, params);
    if (r.is_error()) return "error: " + std::get<rpc::RpcClientError>(r.outcome).display();
    if (r.is_stream()) return "stream";
    return util::json_compact(std::get<json::value>(r.outcome));
  }
  std::shared_ptr<Stream> subscribe(const std::string& id, std::string after = "null") {
    auto r =
        reply("SubscribeTerminal", R"({"terminalId":")" + id + R"(","afterSeq":)" + after + "}");
    auto out = std::make_shared<Stream>();
    EXPECT_TRUE(r.is_stream());
    if (r.is_stream())
      asio::co_spawn(io_, read_stream(std::move(std::get<rpc::RpcStreamPtr>(r.outcome)), out),
                     asio::detached);
    return out;
  }
  std::string write(const std::string& id, std::string_view bytes) {
    return call("WriteTerminal",
                R"({"terminalId":")" + id + R"(","data":")" + util::base64_encode(bytes) + R"("})");
  }
  std::string open(const std::string& extra = "") {
    auto text = call("OpenTerminal", R"({"cwd":")" + dir_.path().string() +
                                         R"(","cols":80,"rows":24,"chatId":")" + extra + R"("})");
    auto value = json::parse(text);
    if (!value.is_object()) return text;
    return std::string(value.as_object().at("id").as_string());
  }

  store::testing::TempDir dir_;
  asio::io_context io_;
  engine::EngineCorePtr core_;
  EngineRpcPtr rpc_;
  std::vector<std::shared_ptr<Stream>> streams_;
};

TEST_F(TerminalMethods, OpenWriteResizeSubscribeAndClose) {
  auto opened = json::parse(call("OpenTerminal", R"({"cwd":")" + dir_.path().string() +
                                                     R"(","cols":80,"rows":24,"chatId":""})"));
  ASSERT_TRUE(opened.is_object()) << util::json_compact(opened);
  EXPECT_EQ(opened.at("shell"), "bash");
  EXPECT_EQ(opened.at("cwd"), json::value(dir_.path().string()));
  const std::string id(opened.at("id").as_string());

  auto out = subscribe(id);
  EXPECT_EQ(write(id, "echo hi\r"), R"({"ok":true})");
  // "hi" once in the echoed line and once more as the command's output.
  ASSERT_TRUE(run_until([&] {
    auto first = out->text.find("hi");
    return first != std::string::npos && out->text.find("hi", first + 2) != std::string::npos;
  })) << out->text;
  EXPECT_EQ(out->items.front().at("seq"), 1);
  EXPECT_EQ(call("ResizeTerminal", R"({"terminalId":")" + id + R"(","cols":1000,"rows":0})"),
            R"({"ok":true})");
  // Data that is not Base64 is typed as it stands.
  EXPECT_EQ(call("WriteTerminal", R"({"terminalId":")" + id + R"(","data":"stty size\r"})"),
            R"({"ok":true})");
  ASSERT_TRUE(run_until([&] { return out->text.find("1 500") != std::string::npos; }));

  auto late = subscribe(id, util::json_compact(out->items.back().at("seq")));
  EXPECT_EQ(write(id, std::string(65537, 'a')), "error: Terminal input is too large");
  EXPECT_EQ(call("CloseTerminal", R"({"terminalId":")" + id + R"("})"), R"({"ok":true})");
  ASSERT_TRUE(run_until([&] { return out->ended && late->ended; }));
  for (const auto& item : out->items) EXPECT_EQ(item.at("type"), "data");
  EXPECT_EQ(call("CloseTerminal", R"({"terminalId":")" + id + R"("})"),
            "error: Terminal not found");
}

TEST_F(TerminalMethods, ExitItemAndRefusals) {
  const std::string id = open();
  auto out = subscribe(id);
  EXPECT_EQ(write(id, "exit 3\r"), R"({"ok":true})");
  ASSERT_TRUE(run_until([&] { return out->ended; }));
  EXPECT_EQ(util::json_compact(out->items.back()),
            R"({"type":"exit","seq":)" + std::to_string(out->items.size()) + R"(,"exitCode":3})");
  auto replay = subscribe(id);
  ASSERT_TRUE(run_until([&] { return replay->ended; }));
  EXPECT_EQ(replay->items.size(), out->items.size());
  EXPECT_EQ(write(id, "x"), "error: Terminal has exited");
  EXPECT_EQ(call("ResizeTerminal", R"({"terminalId":")" + id + R"(","cols":10,"rows":10})"),
            R"({"ok":true})");
  EXPECT_EQ(call("OpenTerminal", R"({"cwd":")" + (dir_.path() / "missing").string() +
                                     R"(","cols":80,"rows":24,"chatId":""})"),
            "error: Session working directory is unavailable");
}

TEST_F(TerminalMethods, ReportsOfAChatsTerminalShowOnItsSessionRow) {
  ASSERT_EQ(call("Mutate",
                 R"({"op":"createChat","chatId":"c","deviceId":")" + core_->device_id() + R"("})"),
            R"({"ok":true})");
  const std::string id = open("c");
  auto out = subscribe(id);
  auto row_activity = [&]() -> std::optional<registry::TerminalActivity> {
    auto& shared = core_->host->registry();
    std::lock_guard lock(shared.mutex);
    for (const auto& s : registry::list_sessions(shared.replica))
      if (s.chat_id == "c") return s.terminal_activity;
    return std::nullopt;
  };
  EXPECT_EQ(write(id, "printf '\\033]7501;state=working:id=build\\007'\r"), R"({"ok":true})");
  ASSERT_TRUE(run_until([&] { return row_activity().has_value(); }));
  EXPECT_EQ(row_activity()->terminal_id, id);
  EXPECT_EQ(row_activity()->report.state, registry::ProgramState::Working);
  EXPECT_EQ(write(id, "printf '\\033]133;A\\007'\r"), R"({"ok":true})");
  ASSERT_TRUE(run_until([&] { return !row_activity().has_value(); }));
  EXPECT_EQ(write(id, "printf '\\033]7501;state=done:id=build\\007'; exit 0\r"), R"({"ok":true})");
  ASSERT_TRUE(run_until([&] { return out->ended; }));
  ASSERT_TRUE(run_until([&] { return row_activity().has_value(); }));
  EXPECT_EQ(row_activity()->report.state, registry::ProgramState::Done);
}

// The terminal's folder is the first candidate that names one: a blank cwd and a chat folder of
// "~" alone pass to the next; a scratch path is made under the data folder.
TEST_F(TerminalMethods, OpenTerminalFolderIsTheFirstMeaningfulCandidate) {
  const auto project = dir_.path() / "canvas-project";
  std::filesystem::create_directories(project);
  ASSERT_EQ(call("Mutate", R"({"op":"createSpace","spaceId":"s","deviceId":")" +
                               core_->device_id() + R"(","path":")" + project.string() + R"("})"),
            R"({"ok":true})");
  {
    auto& shared = core_->host->registry();
    std::lock_guard lock(shared.mutex);
    registry::Chat chat;
    chat.id = "home-chat";
    chat.device_id = core_->device_id();
    chat.cwd = "~";
    ASSERT_TRUE(registry::upsert_chat(shared.replica, chat));
  }
  const std::string scratch = "~/.rovedizi/scratch/notes";
  const std::pair<std::string, std::string> cases[] = {
      {R"("cwd":"   ","chatId":"home-chat")", home().string()},
      {R"("cwd":"   ","chatId":"space-canvas:s")", project.string()},
      {R"("cwd":"~","chatId":"nobody")", home().string()},
      {R"("cwd":")" + scratch + R"(","chatId":"nobody")",
       (dir_.path() / "data" / "scratch" / "notes").string()},
  };
  for (const auto& [params, folder] : cases) {
    auto opened = json::parse(call("OpenTerminal", "{" + params + R"(,"cols":80,"rows":24})"));
    ASSERT_TRUE(opened.is_object()) << params << ": " << util::json_compact(opened);
    EXPECT_EQ(opened.at("cwd"), json::value(folder)) << params;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "data" / "scratch" / "notes"));
}

TEST_F(TerminalMethods, ProjectActionsListRunAndRefusals) {
  const auto project = dir_.path() / "project";
  std::filesystem::create_directories(project);
  ASSERT_EQ(call("Mutate", R"({"op":"createSpace","spaceId":"s","deviceId":")" +
                               core_->device_id() + R"(","path":")" + project.string() + R"("})"),
            R"({"ok":true})");
  EXPECT_EQ(call("ListProjectActions", R"({"spaceId":"s"})"),
            R"({"spaceId":"s","actions":[],"importableActions":[],"projectFileIssue":null})");
  EXPECT_EQ(call("ListProjectActions", R"({"spaceId":"nope"})"), "error: Project space not found");
  const std::string command =
      "echo \"root=$ROVEDIZI_PROJECT_ROOT wt=${ROVEDIZI_WORKTREE_PATH-unset}.\"";
  auto upserted = json::parse(
      call("UpsertProjectAction", R"({"spaceId":"s","action":{"name":"Build","command":")" +
                                      std::regex_replace(command, std::regex("\""), "\\\"") +
                                      R"(","icon":"build"}})"));
  ASSERT_TRUE(upserted.is_object()) << util::json_compact(upserted);
  EXPECT_EQ(upserted.at("actions").at(0).at("id"), "build");
  EXPECT_EQ(call("UpsertProjectAction",
                 R"({"spaceId":"s","action":{"name":" ","command":"x","icon":"play"}})"),
            "error: Action name is required");
  EXPECT_EQ(call("DeleteProjectAction", R"({"spaceId":"s","actionId":"nope"})"),
            "error: Project action not found");
  EXPECT_EQ(call("RunProjectAction",
                 R"({"spaceId":"s","chatId":"ghost","actionId":"build","cols":80,"rows":24})"),
            "error: Project chat not found");
  EXPECT_EQ(call("TakeProjectActionSetup", R"({"chatId":"c","commandId":"x"})"),
            R"({"ready":false})");
  // A chat of the space whose folder is no checkout of the space's repository, and one of
  // another device.
  const auto elsewhere = dir_.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  {
    auto& shared = core_->host->registry();
    std::lock_guard lock(shared.mutex);
    registry::Chat chat;
    chat.id = "outside";
    chat.device_id = core_->device_id();
    chat.space_id = "s";
    chat.cwd = elsewhere.string();
    ASSERT_TRUE(registry::upsert_chat(shared.replica, chat));
    chat.id = "far";
    chat.device_id = "another-device";
    ASSERT_TRUE(registry::upsert_chat(shared.replica, chat));
  }
  EXPECT_EQ(call("RunProjectAction",
                 R"({"spaceId":"s","chatId":"outside","actionId":"build","cols":80,"rows":24})"),
            "error: Project chat checkout is unavailable");
  EXPECT_EQ(call("RunProjectAction",
                 R"({"spaceId":"s","chatId":"far","actionId":"build","cols":80,"rows":24})"),
            "error: Project chat belongs to another device");

  auto run = json::parse(
      call("RunProjectAction",
           R"({"spaceId":"s","chatId":"space-canvas:s","actionId":"build","cols":80,"rows":24})"));
  ASSERT_TRUE(run.is_object()) << util::json_compact(run);
  EXPECT_EQ(run.at("actionId"), "build");
  EXPECT_EQ(run.at("actionName"), "Build");
  EXPECT_EQ(run.at("terminal").at("cwd"), json::value(project.string()));
  auto out = subscribe(std::string(run.at("terminal").at("id").as_string()));
  EXPECT_TRUE(run_until([&] {
    return out->text.find("root=" + project.string() + " wt=unset.") != std::string::npos;
  })) << out->text;

  // A space whose folder is a link to the project runs in the project, as its own root.
  const auto link = dir_.path() / "project-link";
  std::filesystem::create_directory_symlink(project, link);
  ASSERT_EQ(call("Mutate", R"({"op":"createSpace","spaceId":"l","deviceId":")" +
                               core_->device_id() + R"(","path":")" + link.string() + R"("})"),
            R"({"ok":true})");
  ASSERT_TRUE(json::parse(call("UpsertProjectAction",
                               R"({"spaceId":"l","action":{"name":"Build","command":")" +
                                   std::regex_replace(command, std::regex("\""), "\\\"") +
                                   R"(","icon":"build"}})"))
                  .is_object());
  auto linked = json::parse(
      call("RunProjectAction",
           R"({"spaceId":"l","chatId":"space-canvas:l","actionId":"build","cols":80,"rows":24})"));
  ASSERT_TRUE(linked.is_object()) << util::json_compact(linked);
  auto linked_out = subscribe(std::string(linked.at("terminal").at("id").as_string()));
  EXPECT_TRUE(run_until([&] {
    return linked_out->text.find("root=" + project.string() + " wt=unset.") != std::string::npos;
  })) << linked_out->text;
}

}  // namespace
}  // namespace rovedizi::dispatch

#pragma once

// A real engine process whose chats run Codex: the real `codex app-server` (installed with npm
// into the build tree) against the project's fake Responses server, or the scripted app-server
// stand-in for what a fake model cannot provoke. The chat is followed with the ChatClient of
// claude_chat.h.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/child.h"
#include "harness/testing/live_run.h"
#include "tests/testing/claude_chat.h"
#include "tests/testing/engine_process.h"

namespace rovedizi::tests {

inline constexpr const char* kCodexPackage = harness::testing::kCodexNpmPackage;

// A folder in the build tree (the Codex program cannot make its helper files under /tmp),
// removed with the test.
struct WorkDir {
  std::filesystem::path path;
  WorkDir() {
    path = std::filesystem::path(ROVEDIZI_E2E_WORK_DIR) /
           (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The project's fake Responses server (tests/fakes/fake_responses.py) on a free port; its
// script is re-read at every request.
struct FakeResponses {
  std::filesystem::path script;
  std::unique_ptr<app::testing::Child> child;
  int port = 0;
  FakeResponses(const std::filesystem::path& dir, const std::string& text)
      : script(dir / "responses.json") {
    std::ofstream(script) << text;
    child = std::make_unique<app::testing::Child>(
        std::vector<std::string>{
            "/usr/bin/env", "python3",
            std::string(ROVEDIZI_SOURCE_DIR) + "/tests/fakes/fake_responses.py", script.string()},
        app::testing::environment_with({}), dir, false);
    app::testing::eventually([&] { return child->out().find('\n') != std::string::npos; },
                             std::chrono::seconds(20));
    auto out = child->out();
    if (out.starts_with("PORT ")) port = std::atoi(out.c_str() + 5);
  }
  FakeResponses(const FakeResponses&) = delete;
  FakeResponses& operator=(const FakeResponses&) = delete;
  ~FakeResponses() {
    child->signal(SIGTERM);
    child->wait();
  }
  // The request bodies received so far, one JSON text each.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(script.string() + ".requests");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// CODEX_HOME/config.toml pointing the program at the fake server on `port`.
inline void write_codex_config(const std::filesystem::path& codex_home, int port) {
  std::filesystem::create_directories(codex_home);
  std::ofstream(codex_home / "config.toml")
      << "model = \"fake-model\"\nmodel_provider = \"fake\"\n[model_providers.fake]\n"
         "name = \"fake\"\nbase_url = \"http://127.0.0.1:"
      << port << "/v1\"\nwire_api = \"responses\"\nenv_key = \"FAKE_OPENAI_KEY\"\n";
}

// The real program's folder (holding `codex`), installed with npm on first use; empty with the
// reason in `why` when npm cannot install it.
inline std::filesystem::path real_codex_bin(std::string& why) {
  auto program = harness::testing::npm_install(ROVEDIZI_CODEX_NPM_DIR, kCodexPackage, "codex", why);
  return program ? program->parent_path() : std::filesystem::path{};
}

// Writes an executable shell script.
inline void write_script(const std::filesystem::path& file, const std::string& body) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// The first item of a stream `method` opens with `params`, as JSON; empty when none came.
inline boost::asio::awaitable<std::string> first_item(std::uint16_t port, std::string token,
                                                      std::string method,
                                                      boost::json::object params) {
  util::TaskTracker connection(co_await boost::asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return "connect: " + client.error().display();
  std::string out;
  auto stream = co_await (*client)->start_call(method, params);
  if (stream) {
    if (auto first = co_await stream->next()) out = util::json_compact(*first);
  }
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return out;
}

// The engine process with Codex on its PATH and a chat folder.
class CodexChatTest : public AgentChatTest {
 protected:
  std::filesystem::path home() const { return work_.path / "home"; }
  std::filesystem::path codex_home() const { return work_.path / "codex-home"; }
  std::filesystem::path project() const override { return work_.path / "project"; }
  std::filesystem::path stand_in_dir() const { return work_.path / "stand-in"; }

  // The real program against the fake server running `script`; the test is skipped when npm
  // cannot install the program. Callers return when IsSkipped() or HasFatalFailure().
  void use_real_program(const std::string& script) {
    std::string why;
    bin_ = real_codex_bin(why);
    if (bin_.empty()) GTEST_SKIP() << why;
    for (const auto& d : {home(), project()}) std::filesystem::create_directories(d);
    fake_.emplace(work_.path, for_chats(script));
    ASSERT_GT(fake_->port, 0) << "the fake Responses server did not start";
    write_codex_config(codex_home(), fake_->port);
  }

  // Replaces the running fake server's script (it is read at every request).
  void set_script(const std::string& script) { std::ofstream(fake_->script) << for_chats(script); }

  // The script with the engine's own title runs left to the default reply, so they use none of
  // the scripted ones.
  static std::string for_chats(const std::string& script) {
    auto with_ignore = boost::json::parse(script).as_object();
    with_ignore["ignore"] = boost::json::array{"Session request (JSON string)"};
    return util::json_compact(with_ignore);
  }

  // The scripted app-server stand-in as `codex` (with `options` as its options.json).
  void use_stand_in(const std::string& options = "{}") {
    for (const auto& d : {home(), project(), stand_in_dir(), codex_home()})
      std::filesystem::create_directories(d);
    std::ofstream(stand_in_dir() / "options.json") << options;
    bin_ = work_.path / "stand-in-bin";
    write_script(bin_ / "codex",
                 "if [ \"$1\" = \"--version\" ]; then echo codex-cli 0.177.3; exit 0; fi\n"
                 "exec python3 " +
                     std::string(ROVEDIZI_SOURCE_DIR) + "/tests/fakes/fake_app_server.py \"$@\"\n");
  }

  // What the stand-in read, one JSON message each.
  std::vector<boost::json::object> stand_in_received() const {
    std::vector<boost::json::object> out;
    std::ifstream in(stand_in_dir() / "received.jsonl");
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
  }

  Env engine_env() const override {
    std::string path = bin_.string();
    if (const char* p = std::getenv("PATH")) path += std::string(":") + p;
    return {{"PATH", path},
            {"HOME", home().string()},
            {"CODEX_HOME", codex_home().string()},
            {"FAKE_OPENAI_KEY", "sk-fake"},
            {"FAKE_APP_SERVER_DIR", stand_in_dir().string()},
            {"ROVEDIZI_NO_LOGIN_SHELL", "1"}};
  }

  using AgentChatTest::with_chat;
  void with_chat(Body body) { with_chat(std::move(body), default_config()); }

  // A chat that asks before commands run.
  static boost::json::object default_config() {
    return {{"harness", "codex"}, {"sandbox", "workspace-write"}, {"autoApprove", false}};
  }
  static boost::json::object automatic_config() {
    return {{"harness", "codex"}, {"sandbox", "danger-full-access"}, {"autoApprove", true}};
  }

  WorkDir work_;
  std::filesystem::path bin_;
  std::optional<FakeResponses> fake_;
};

}  // namespace rovedizi::tests

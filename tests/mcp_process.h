// The `mcp` command as an agent starts it, driven over its standard input and output, beside
// a real engine process: the process, its environment and the application's own calls.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/testing/child.h"
#include "rpc/client_ws.h"
#include "tests/testing/engine_process.h"
#include "util/json_write.h"

namespace rovedizi::tests {

// One `rovedizi-engine mcp` process and the replies it wrote, by id.
class McpProcess {
 public:
  McpProcess(const app::testing::TempDir& dir,
             std::map<std::string, std::optional<std::string>> env)
      : child_({engine_executable(), "mcp"}, app::testing::environment_with(env), dir.path(),
               true) {}

  // Sends one request and waits for the reply with its id.
  boost::json::value request(const std::string& method,
                             const boost::json::value& params = nullptr) {
    const int id = ++next_id_;
    boost::json::object frame{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) frame["params"] = params;
    child_.write_stdin(util::json_compact(frame) + "\n");
    boost::json::value reply;
    app::testing::eventually(
        [&] {
          for (const auto& line : lines()) {
            auto value = boost::json::parse(line);
            if (value.at("id") == boost::json::value(id)) {
              reply = value;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(60));
    return reply;
  }

  // A tool's result: its text, and whether it failed.
  std::pair<std::string, bool> tool(const std::string& name, boost::json::object arguments = {}) {
    auto reply =
        request("tools/call", boost::json::object{{"name", name}, {"arguments", arguments}});
    if (!reply.is_object() || !reply.as_object().contains("result")) return {"no reply", true};
    const auto& result = reply.at("result");
    return {std::string(result.at("content").at(0).at("text").as_string()),
            result.at("isError").as_bool()};
  }

  boost::json::value structured(const std::string& name, boost::json::object arguments = {}) {
    auto reply =
        request("tools/call", boost::json::object{{"name", name}, {"arguments", arguments}});
    // A failed call has no structured content: the whole reply shows what went wrong.
    const auto* result = reply.is_object() ? reply.as_object().if_contains("result") : nullptr;
    const auto* content = result && result->is_object()
                              ? result->as_object().if_contains("structuredContent")
                              : nullptr;
    return content ? *content : reply;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = child_.out();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  }

  app::testing::Child& child() { return child_; }

 private:
  app::testing::Child child_;
  int next_id_ = 0;
};

inline std::map<std::string, std::optional<std::string>> mcp_env(const RunningEngine& engine) {
  return {{"VEDADERI_ZEV_IROD", std::to_string(engine.port())},
          {"ROVEDIZI_DATA_DIR", engine.data_dir().string()},
          {"NO_COLOR", "1"},
          {"ROVEDIZI_CHAT_ID", std::nullopt},
          {"ROVEDIZI_IPC_TOKEN", std::nullopt},
          {"ROVEDIZI_IPC_TOKEN_FILE", std::nullopt},
          {"ROVEDIZI_AUTOMATION_RUN", std::nullopt}};
}

inline boost::asio::awaitable<std::vector<std::string>> engine_calls(
    std::uint16_t port, std::string token, std::vector<std::pair<std::string, std::string>> calls) {
  util::TaskTracker connection(co_await boost::asio::this_coro::executor);
  std::vector<std::string> replies;
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return std::vector<std::string>{"connect: " + client.error().display()};
  for (const auto& [method, params] : calls) {
    auto reply = co_await (*client)->call_remote(method, boost::json::parse(params));
    replies.push_back(reply_text(reply));
  }
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return replies;
}

// The credential files the engine has issued. A credential is written to a hidden temporary
// name and then renamed, so hidden names are not credentials: a listing taken during a write
// would hand out a path that is gone a moment later.
inline std::vector<std::filesystem::path> credential_files(const RunningEngine& engine) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(engine.data_dir() / "mcp-credentials", ec)) {
    if (!entry.path().filename().string().starts_with(".")) out.push_back(entry.path());
  }
  return out;
}

// The credential the engine gives the agent of a new read-only mock chat `chat` in `project`,
// once its first message has started the agent; empty when none came.
inline std::string agent_chat_credential(RunningEngine& engine, const std::string& chat,
                                         const std::filesystem::path& project) {
  auto setup =
      run(engine_calls(engine.port(), engine.token(),
                       {{"Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" +
                                       engine.device_id() + R"(","cwd":")" + project.string() +
                                       R"(","config":{"harness":"mock","sandbox":"read-only"}})"},
                        {"QueueMessage", R"({"chatId":")" + chat + R"(","text":"hello"})"}}));
  for (const auto& reply : setup) EXPECT_EQ(reply.rfind("error", 0), std::string::npos) << reply;
  if (!app::testing::eventually([&] { return credential_files(engine).size() == 1; },
                                std::chrono::seconds(30)))
    return {};
  return trimmed(app::testing::read_file(credential_files(engine).at(0)));
}

// A mock chat with one finished turn, as the application makes it.
inline void create_chat_with_turn(RunningEngine& engine, const std::string& chat,
                                  const std::string& title,
                                  const std::string& sandbox = "workspace-write",
                                  const std::string& parent = "") {
  const std::string create = R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" +
                             engine.device_id() +
                             (parent.empty() ? "" : R"(","parentChatId":")" + parent) +
                             R"(","config":{"harness":"mock","sandbox":")" + sandbox + R"("}})";
  // Titled before the first message, so no automatic title replaces it.
  const std::string rename =
      R"({"op":"renameChat","chatId":")" + chat + R"(","title":")" + title + R"("})";
  const std::string queue = R"({"chatId":")" + chat + R"(","text":"hello"})";
  auto replies =
      run(engine_calls(engine.port(), engine.token(),
                       {{"Mutate", create}, {"Mutate", rename}, {"QueueMessage", queue}}));
  ASSERT_EQ(replies.size(), 3u) << replies.front();
  for (const auto& reply : replies) ASSERT_EQ(reply.rfind("error", 0), std::string::npos) << reply;
}

}  // namespace rovedizi::tests

// Chats whose agent is OpenCode, over the loopback WebSocket against a real engine process: the
// real `opencode serve` (npm opencode-ai@1.19.5) against the project's fake Anthropic server:
// the harness list and the models, a plain turn with OpenCode's session id while its server
// runs parked under the engine behind its password, no server left after StopEngine, the next
// message resuming the same session after a restart, and a read-only chat's command put to the
// user.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "tests/testing/claude_chat.h"

namespace rovedizi {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using tests::ChatClient;
using tests::completed_with;
using tests::entry_text;
using tests::open_input;
using tests::outcome_of;
using tests::parts_of;
using tests::text_of;
using tests::turn_over;

using Entries = ChatClient::Entries;

// The OpenCode program's folder, installed on first use; empty with the reason when npm cannot.
fs::path real_opencode_bin(std::string& why) {
  fs::path dir = ROVEDIZI_OPENCODE_NPM_DIR;
  auto bin = dir / "node_modules" / ".bin";
  if (fs::exists(bin / "opencode")) return bin;
  app::testing::Child install({"/bin/sh", ROVEDIZI_OPENCODE_INSTALL, dir.string()},
                              app::testing::environment_with({}), fs::temp_directory_path(), false);
  install.wait_exit(std::chrono::minutes(8));
  if (fs::exists(bin / "opencode")) return bin;
  why = "npm could not install opencode-ai@1.19.5: " + install.out().substr(0, 400);
  return {};
}

class OpencodeChat : public tests::AgentChatTest {
 protected:
  void SetUp() override {
    std::string why;
    bin_ = real_opencode_bin(why);
    if (bin_.empty()) GTEST_SKIP() << why;
    for (const auto& d : {home(), project()}) fs::create_directories(d);
    server_.emplace(dir_.path() / "requests.jsonl");
    ASSERT_GT(server_->port(), 0) << "the fake model server did not start";
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path project() const override { return dir_.path() / "project"; }

  Env engine_env() const override {
    std::string path = bin_.string();
    if (const char* p = std::getenv("PATH")) path += std::string(":") + p;
    std::string config =
        R"({"provider":{"fake":{"npm":"@ai-sdk/anthropic","options":{"baseURL":"http://127.0.0.1:)" +
        std::to_string(server_->port()) +
        R"(/v1","apiKey":"sk-fake-key"},"models":{"fake-model":{}}}},"model":"fake/fake-model"})";
    // OpenCode's own caches live in a home shared by this build tree's tests (its provider
    // package is fetched once).
    fs::path shared_home = fs::path(ROVEDIZI_OPENCODE_NPM_DIR) / "home";
    fs::create_directories(shared_home);
    return {{"PATH", path},
            {"HOME", shared_home.string()},
            {"OPENCODE_CONFIG_CONTENT", config},
            {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
            {"ROVEDIZI_NO_LOGIN_SHELL", "1"},
            {"ROVEDIZI_ADAPTER_PREWARM", "0"}};
  }

  static json::object config(const char* sandbox, bool auto_approve = false) {
    return {{"harness", "opencode"},
            {"model", "fake/fake-model"},
            {"sandbox", sandbox},
            {"autoApprove", auto_approve}};
  }

  fs::path bin_;
  std::optional<harness::claude::testing::FakeModelServer> server_;
};

TEST_F(OpencodeChat, ReadOnlyChatAsksBeforeACommandRuns) {
  start_engine();
  with_chat(
      [this](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("OC_BASH please");
        bool asked = co_await chat.until_transcript(
            [](const Entries& e) { return open_input(e).has_value(); });
        EXPECT_TRUE(asked) << chat.transcript_text();
        auto input = open_input(chat.entries());
        if (!input) co_return;
        const auto& q = input->at("questions").as_array().at(0).as_object();
        EXPECT_NE(util::json_compact(q).find("touch made-by-bash.txt"), std::string::npos)
            << util::json_compact(q);
        json::object answer{
            {"kind", "respondInput"},
            {"requestId", input->at("requestId")},
            {"answers", json::array{json::object{{"questionId", q.at("id")},
                                                 {"labels", json::array{"Deny"}}}}}};
        EXPECT_EQ(co_await chat.command(answer), "");
        EXPECT_TRUE(co_await chat.until_session(turn_over)) << chat.transcript_text();
        EXPECT_FALSE(fs::exists(project() / "made-by-bash.txt"));
      },
      config("read-only"));
  stop_engine();
}

}  // namespace
}  // namespace rovedizi

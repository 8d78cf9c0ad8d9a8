#pragma once

// What the chat tests of the agents installed into the build tree share: a fixture that
// installs the agent program and starts the project's fake Anthropic server beside the chat's
// folders, and the steps of answering the question a chat puts to the user.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/child.h"
#include "harness/claude/testing/real_claude.h"
#include "tests/testing/claude_chat.h"

namespace rovedizi::tests {

// `dir`/node_modules/.bin once the shell script `script` has installed `programs` there (run
// on first use); empty with the reason when it could not.
inline std::filesystem::path npm_bin(const std::filesystem::path& dir, const std::string& script,
                                     const std::vector<std::string>& programs,
                                     const std::string& what, std::string& why) {
  const auto bin = dir / "node_modules" / ".bin";
  auto installed = [&] {
    for (const auto& program : programs) {
      if (!std::filesystem::exists(bin / program)) return false;
    }
    return true;
  };
  if (installed()) return bin;
  app::testing::Child install({"/bin/sh", script, dir.string()}, app::testing::environment_with({}),
                              std::filesystem::temp_directory_path(), false);
  install.wait_exit(std::chrono::minutes(8));
  if (installed()) return bin;
  why = "npm could not install " + what + ": " + install.out().substr(0, 400);
  return {};
}

// A chat test whose agent program is installed on first use (the test is skipped when it
// cannot be) and talks to the fake Anthropic server; the chat works in `project()`.
class InstalledAgentChatTest : public AgentChatTest {
 protected:
  // The agent program, or its folder; empty with the reason when it is not available.
  virtual std::filesystem::path install(std::string& why) = 0;
  // What the agent's home needs before the engine starts; the fake server runs by then.
  virtual void prepare() {}

  void SetUp() override {
    std::string why;
    program_ = install(why);
    if (program_.empty()) GTEST_SKIP() << why;
    for (const auto& d : {home(), project()}) std::filesystem::create_directories(d);
    server_.emplace(dir_.path() / "requests.jsonl");
    ASSERT_GT(server_->port(), 0) << "the fake model server did not start";
    prepare();
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path project() const override { return dir_.path() / "project"; }

  // The test's PATH with the program's folder first.
  std::string path_with_program() const {
    std::string path = program_.string();
    if (const char* p = std::getenv("PATH")) path += std::string(":") + p;
    return path;
  }

  std::filesystem::path program_;
  std::optional<harness::claude::testing::FakeModelServer> server_;
};

// Waits for the transcript's open question; none, with a test failure, when none came.
inline boost::asio::awaitable<std::optional<boost::json::object>> asked_input(ChatClient& chat) {
  bool asked = co_await chat.until_transcript(
      [](const ChatClient::Entries& e) { return open_input(e).has_value(); });
  EXPECT_TRUE(asked) << chat.transcript_text();
  co_return open_input(chat.entries());
}

// The first question of an open input.
inline const boost::json::object& first_question(const boost::json::object& input) {
  return input.at("questions").as_array().at(0).as_object();
}

// Answers the first question of `input` with the option `label`; empty when it was stored.
inline boost::asio::awaitable<std::string> answer_first(ChatClient& chat,
                                                        const boost::json::object& input,
                                                        std::string label) {
  boost::json::object answer{{"kind", "respondInput"},
                             {"requestId", input.at("requestId")},
                             {"answers", boost::json::array{boost::json::object{
                                             {"questionId", first_question(input).at("id")},
                                             {"labels", boost::json::array{label}}}}}};
  co_return co_await chat.command(answer);
}

}  // namespace rovedizi::tests

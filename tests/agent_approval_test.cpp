// Another chat's agent against a Claude Code chat's permission requests, on real engine processes
// running the real program: the agent's credential cannot answer an approval (in either form of
// the params), its message never starts a turn that approves by itself, and the user's own
// answer still lets the command run. Between two synced engines the device that follows the chat
// refuses an agent's answer to the host's approval at once and takes its answer to a question;
// from a paired computer the routed answer is refused by the host at once.
#include <gtest/gtest.h>

#include "chat_doc/session_command.h"
#include "tests/mcp_process.h"
#include "tests/testing/claude_chat.h"
#include "tests/testing/paired_engines.h"
#include "tests/testing/synced_engines.h"

namespace rovedizi {
namespace {

using namespace tests::chat_names;

std::size_t input_parts(const Entries& entries) {
  return parts_of(entries, "assistant", "input").size();
}

// The sender's calls, built outside the coroutine (GCC 12 refuses string literals in an
// initializer inside one): its message into `chat`, and its answer `command` in the object and
// the array form of the params.
std::vector<std::pair<std::string, std::string>> agent_message(const std::string& chat) {
  return {{"QueueMessage", R"({"chatId":")" + chat + R"(","text":"RUN_BASH please"})"}};
}
std::vector<std::pair<std::string, std::string>> agent_answers(const std::string& chat,
                                                               const json::object& command) {
  const std::string text = util::json_compact(command);
  return {{"QueueCommand", R"({"chatId":")" + chat + R"(","command":)" + text + "}"},
          {"QueueCommand", R"([")" + chat + R"(",)" + text + "]"}};
}

// The marker the fake model's Bash call makes in the chat's folder.
constexpr const char* kMarker = "made-by-bash.txt";

// The assistant entries that completed after the fake model's tool call.
std::size_t completions(const Entries& entries) {
  std::size_t n = 0;
  for (const auto& e : entries) {
    const auto& o = e.as_object();
    n += text_of(o, "role") == "assistant" && text_of(o, "status") == "complete" &&
         entry_text(o).find("tool finished ok") != std::string::npos;
  }
  return n;
}

// The open approval of `chat_id` is refused to the sender's agent through the engine at `port`
// (object and array params) and stays open; the user's answer then runs the command.
asio::awaitable<void> only_the_user_approves(ChatClient& chat, std::uint16_t port,
                                             std::string credential, std::string chat_id,
                                             fs::path marker) {
  auto input = open_input(chat.entries());
  EXPECT_TRUE(input.has_value()) << chat.transcript_text();
  if (!input) co_return;
  EXPECT_FALSE(fs::exists(marker));
  const std::string allow = "Allow";
  auto answered = co_await tests::engine_calls(port, credential,
                                               agent_answers(chat_id, answer_input(*input, allow)));
  const std::string refused = "error: " + std::string(chat_doc::kApprovalIsTheUsers);
  EXPECT_EQ(answered.size(), 2u);
  for (const auto& reply : answered) EXPECT_EQ(reply, refused);
  EXPECT_TRUE(open_input(chat.entries()).has_value()) << chat.transcript_text();
  EXPECT_FALSE(fs::exists(marker));
  const std::size_t done = completions(chat.entries());
  EXPECT_EQ(co_await chat.command(answer_input(*input, allow)), "");
  EXPECT_TRUE(co_await chat.until_transcript([done](const Entries& e) {
    return completions(e) > done;
  })) << chat.transcript_text();
  EXPECT_TRUE(fs::exists(marker));
}

// The sender's agent answering through its MCP server's respond_to_input tool, which calls the
// engine with the agent's credential: the tool fails with the refusal. The MCP server is a child
// process driven by blocking calls.
void mcp_answer_refused(const app::testing::TempDir& dir,
                        std::map<std::string, std::optional<std::string>> env,
                        const std::string& chat_id, const json::object& input) {
  tests::McpProcess mcp(dir, std::move(env));
  const auto& question = input.at("questions").as_array().at(0).as_object();
  json::object given{{"question_id", question.at("id")}, {"labels", json::array{"Allow"}}};
  auto [text, failed] =
      mcp.tool("respond_to_input", json::object{{"chat", chat_id},
                                                {"request_id", input.at("requestId")},
                                                {"answers", json::array{given}}});
  EXPECT_TRUE(failed) << text;
  EXPECT_NE(text.find(chat_doc::kApprovalIsTheUsers), std::string::npos) << text;
}

class AgentApproval : public tests::ClaudeChatTest {
 protected:
  void SetUp() override {
    ClaudeChatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_engine();
    // The sender: a mock chat that asks before it acts, with a turn so that its agent holds a
    // credential.
    tests::create_chat_with_turn(*engine_, "chat-sender", "Sender");
    ASSERT_TRUE(app::testing::eventually(
        [&] { return tests::credential_files(*engine_).size() == 1; }, std::chrono::seconds(30)));
    const fs::path file = tests::credential_files(*engine_)[0];
    credential_ = tests::trimmed(app::testing::read_file(file));
    mcp_env_ = tests::mcp_env(*engine_);
    mcp_env_["ROVEDIZI_CHAT_ID"] = "chat-sender";
    mcp_env_["ROVEDIZI_IPC_TOKEN_FILE"] = file.string();
  }

  std::string credential_;
  std::map<std::string, std::optional<std::string>> mcp_env_;  // the sender's MCP server
};

// The user's own "RUN_BASH" message in a chat that approves by itself: the command runs and no
// question is asked.
asio::awaitable<void> runs_unasked(ChatClient& chat, fs::path marker) {
  fs::remove(marker);
  const std::size_t done = completions(chat.entries());
  const std::size_t asked = input_parts(chat.entries());
  co_await chat.queue("RUN_BASH again");
  EXPECT_TRUE(co_await chat.until_transcript([done](const Entries& e) {
    return completions(e) > done;
  })) << chat.transcript_text();
  EXPECT_EQ(input_parts(chat.entries()), asked) << chat.transcript_text();
  EXPECT_TRUE(fs::exists(marker));
}

struct Case {
  const char* name;
  const char* sandbox;     // the Claude chat's; full access approves by itself
  bool agent_starts_turn;  // the asking turn comes from the sender's message, not the user's
  bool user_turn_first;    // the user's own turn runs before it, unasked
};

TEST_F(AgentApproval, AnAgentNeitherAnswersNorSkipsAnotherChatsApproval) {
  const Case cases[] = {
      {"the user's turn in a chat that asks", "workspace-write", false, false},
      {"the agent's turn in a chat that asks", "workspace-write", true, false},
      {"the agent's turn in a full-access chat", "danger-full-access", true, false},
      {"the agent's turn after the user's in a full-access chat", "danger-full-access", true, true},
  };
  const fs::path marker = project() / kMarker;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker);
    chat_id_ = "chat-claude-" + std::to_string(++n);
    json::object config = default_config();
    config["sandbox"] = c.sandbox;
    const std::uint16_t port = engine_->port();
    const std::string credential = credential_;
    const std::string chat_id = chat_id_;
    const Case row = c;
    const bool full_access = std::string_view(c.sandbox) == "danger-full-access";
    const app::testing::TempDir* dir = &dir_;
    const auto mcp_env = mcp_env_;
    with_chat(
        [port, credential, chat_id, row, marker, full_access, dir,
         mcp_env](ChatClient& chat) -> asio::awaitable<void> {
          if (row.user_turn_first) co_await runs_unasked(chat, marker);
          fs::remove(marker);
          const std::size_t before = chat.entries().size();
          if (row.agent_starts_turn) {
            auto sent = co_await tests::engine_calls(port, credential, agent_message(chat_id));
            EXPECT_EQ(sent.at(0).find("error"), std::string::npos) << sent.at(0);
          } else {
            co_await chat.queue("RUN_BASH please");
          }
          EXPECT_TRUE(co_await chat.until_transcript([before](const Entries& e) {
            return e.size() > before && open_input(e).has_value();
          })) << chat.transcript_text();
          if (auto input = open_input(chat.entries()))
            mcp_answer_refused(*dir, mcp_env, chat_id, *input);
          co_await only_the_user_approves(chat, port, credential, chat_id, marker);

          // The cap was the agent's turn's alone: the user's next message runs with full access.
          if (full_access) co_await runs_unasked(chat, marker);
        },
        config);
  }
}

// An engine's environment for the real program, talking to the fake server at `port`, with its
// home and configuration folder under `root`.
std::map<std::string, std::optional<std::string>> claude_env(int port, const fs::path& root) {
  const fs::path home = root / "home";
  const fs::path config = root / "claude-config";
  fs::create_directories(home);
  fs::create_directories(config);
  std::map<std::string, std::optional<std::string>> env;
  for (auto& [k, v] : harness::claude::testing::offline_env(port, home, config)) env[k] = v;
  std::string path = harness::claude::testing::npm_claude().parent_path().string();
  if (const char* p = std::getenv("PATH")) path += std::string(":") + p;
  env["PATH"] = path;
  // The program retries a 401 ten times before it gives up.
  env["CLAUDE_CODE_MAX_RETRIES"] = "1";
  return env;
}

// Two synced engines whose Claude chats run the real program against one fake model server: A
// hosts the Claude chat, B hosts the sender's mock chat and follows A's.
class SyncedApproval : public tests::SyncedEngines {
 protected:
  void SetUp() override {
    if (!harness::claude::testing::installed_claude())
      GTEST_SKIP() << "npm could not install @anthropic-ai/claude-code@2.1.347 into "
                   << ROVEDIZI_CLAUDE_NPM_DIR << "; the real-program tests need it";
    fs::create_directories(project());
    server_.emplace(dir_.path() / "requests.jsonl");
    ASSERT_GT(server_->port(), 0) << "the fake model server did not start";
    for (auto& [k, v] : claude_env(server_->port(), dir_.path())) extra_env_[k] = v;
    SyncedEngines::SetUp();
  }
  fs::path project() const { return dir_.path() / "project"; }

  std::optional<harness::claude::testing::FakeModelServer> server_;
};

// The two turns the user starts on A, followed from B: the approval the first asks is refused to
// B's agent at once and the user's answer from B runs the command on A; the question the second
// asks is B's agent's to answer. The messages come in built (GCC 12 refuses string literals in
// an initializer inside a coroutine).
asio::awaitable<std::string> answers_from_the_follower(std::uint16_t b_port, std::string b_token,
                                                       std::uint16_t a_port, std::string a_token,
                                                       std::string credential, std::string chat_id,
                                                       json::value run_bash, json::value ask,
                                                       fs::path marker) {
  ChatClient chat(co_await asio::this_coro::executor, chat_id);
  std::string error = co_await chat.connect(b_port, b_token);
  if (error.empty()) error = co_await chat.follow();
  if (!error.empty()) co_return error;
  const std::string method = "QueueMessage";
  const std::string blue = "Blue";
  std::string asked;  // the request id of the last question seen
  auto asks_anew = [&asked](const Entries& e) {
    auto input = open_input(e);
    return input && text_of(*input, "requestId") != asked;
  };

  auto sent = co_await tests::call_one(a_port, a_token, method, run_bash);
  EXPECT_NE(sent.find("\"id\""), std::string::npos) << sent;
  EXPECT_TRUE(co_await chat.until_transcript(asks_anew)) << chat.transcript_text();
  auto input = open_input(chat.entries());
  if (!input) co_return std::string("no approval");
  asked = text_of(*input, "requestId");
  co_await only_the_user_approves(chat, b_port, credential, chat_id, marker);

  sent = co_await tests::call_one(a_port, a_token, method, ask);
  EXPECT_NE(sent.find("\"id\""), std::string::npos) << sent;
  EXPECT_TRUE(co_await chat.until_transcript(asks_anew)) << chat.transcript_text();
  input = open_input(chat.entries());
  if (!input) co_return std::string("no question");
  // One answer: a second would answer a question the first has settled.
  auto calls = agent_answers(chat_id, answer_input(*input, blue));
  calls.resize(1);
  const std::size_t done = completions(chat.entries());
  auto answered = co_await tests::engine_calls(b_port, credential, std::move(calls));
  EXPECT_NE(answered.at(0).find("commandId"), std::string::npos) << answered.at(0);
  EXPECT_TRUE(co_await chat.until_transcript([done](const Entries& e) {
    return completions(e) > done;
  })) << chat.transcript_text();
  co_await chat.close();
  co_return std::string();
}

TEST_F(SyncedApproval, TheFollowerRefusesAnAgentsAnswerToTheHostsApprovalAtOnce) {
  const std::string asks = R"({"op":"createChat","chatId":"c-asks","deviceId":")" +
                           a_->device_id() + R"(","cwd":")" + project().string() +
                           R"(","config":{"harness":"claude-code","sandbox":"workspace-write"}})";
  ASSERT_EQ(call(*a_, "Mutate", json::parse(asks)), R"({"ok":true})");
  tests::create_chat_with_turn(*b_, "c-sender", "Sender");
  ASSERT_TRUE(app::testing::eventually([&] { return tests::credential_files(*b_).size() == 1; },
                                       std::chrono::seconds(60)));
  const auto credential = tests::trimmed(app::testing::read_file(tests::credential_files(*b_)[0]));
  // B knows A's chat before A's turn asks.
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        return tests::run(tests::first_item_of(b_->port(), b_->token(), "WatchChats"))
                   .find("c-asks") != std::string::npos;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(tests::run(answers_from_the_follower(
                           b_->port(), b_->token(), a_->port(), a_->token(), credential, "c-asks",
                           json::parse(R"({"chatId":"c-asks","text":"RUN_BASH please"})"),
                           json::parse(R"({"chatId":"c-asks","text":"ASK_Q please"})"),
                           project() / kMarker),
                       std::chrono::seconds(480)),
            "");
}

// A's Claude chat followed by its own application while the agent of a chat on B, a computer
// paired with A, answers A's approval through B. The turn's message comes in built.
asio::awaitable<std::string> routed_answer_refused(std::uint16_t a_port, std::string a_token,
                                                   std::uint16_t b_port, std::string credential,
                                                   std::string chat_id, fs::path marker) {
  ChatClient chat(co_await asio::this_coro::executor, chat_id);
  std::string error = co_await chat.connect(a_port, a_token);
  if (error.empty()) error = co_await chat.follow();
  if (!error.empty()) co_return error;
  co_await chat.queue("RUN_BASH please");
  EXPECT_TRUE(co_await chat.until_transcript([](const Entries& e) {
    return open_input(e).has_value();
  })) << chat.transcript_text();
  co_await only_the_user_approves(chat, b_port, credential, chat_id, marker);
  co_await chat.close();
  co_return std::string();
}

// B routes its agent's answer for A's chat over the Direct Link; A refuses it as it arrives,
// instead of answering it and refusing it later.
TEST(PairedApproval, TheHostRefusesARoutedAgentAnswerToItsApprovalAtOnce) {
  if (!harness::claude::testing::installed_claude())
    GTEST_SKIP() << "npm could not install @anthropic-ai/claude-code@2.1.347 into "
                 << ROVEDIZI_CLAUDE_NPM_DIR << "; the real-program tests need it";
  app::testing::TempDir dir, dir_a, dir_b;
  const fs::path project = dir.path() / "project";
  fs::create_directories(project);
  harness::claude::testing::FakeModelServer server(dir.path() / "requests.jsonl");
  ASSERT_GT(server.port(), 0) << "the fake model server did not start";
  tests::Engine a(dir_a, claude_env(server.port(), dir.path()));
  tests::Engine b(dir_b);
  ASSERT_TRUE(a.listening() && b.listening())
      << a.process().child().err() << b.process().child().err();
  ASSERT_NO_FATAL_FAILURE(tests::pair_with(b, a));
  const std::string asks = R"({"op":"createChat","chatId":"a-asks","deviceId":")" +
                           a.process().device_id() + R"(","cwd":")" + project.string() +
                           R"(","config":{"harness":"claude-code","sandbox":"workspace-write"}})";
  ASSERT_EQ(util::json_compact(a.value("Mutate", asks)), R"({"ok":true})");
  tests::create_chat_with_turn(b.process(), "b-sender", "Sender");
  ASSERT_TRUE(app::testing::eventually(
      [&] { return tests::credential_files(b.process()).size() == 1; }, std::chrono::seconds(60)));
  const auto credential =
      tests::trimmed(app::testing::read_file(tests::credential_files(b.process())[0]));
  // B mirrors A's chat, so its calls for the chat go to A.
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        auto chats = b.first("WatchChats", "{}");
        return chats && util::json_compact(*chats).find("a-asks") != std::string::npos;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(
      tests::run(routed_answer_refused(a.process().port(), a.process().token(), b.process().port(),
                                       credential, "a-asks", project / kMarker),
                 std::chrono::seconds(480)),
      "");
}

}  // namespace
}  // namespace rovedizi

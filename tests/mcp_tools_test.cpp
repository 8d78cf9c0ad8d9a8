// The MCP tools that act, called by an agent's `rovedizi-engine mcp` against a real engine with
// mock chats: sending work to chats and waiting for it, answering their questions, stopping and
// archiving them, creating chats, and the caps on what an agent's credential may start.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "tests/mcp_process.h"
#include "tests/testing/engine_process.h"

namespace rovedizi {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using app::testing::TempDir;
using tests::create_chat_with_turn;
using tests::engine_calls;
using tests::mcp_env;
using tests::McpProcess;
using tests::RunningEngine;

// The engine's chat rows, as the application reads them (the first WatchChats item).
asio::awaitable<json::value> chat_rows(std::uint16_t port, std::string token) {
  // Everything the client runs in the background is tracked here, so that the function can wait
  // for it to end before it returns.
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  // A failed connection is returned as a JSON string in place of the rows. chat_row finds nothing
  // in a string, and a test that prints the rows then shows the reason.
  if (!client) co_return json::value("connect: " + client.error().display());
  // Stays null when the call can't start or its stream gives no first item; chat_row returns
  // nullptr for that too.
  json::value rows;
  auto stream = co_await (*client)->start_call("WatchChats", json::object());
  if (stream) {
    auto first = co_await stream->next();
    if (first) rows = *first;
  }
  // The order matters: the client is let go first, which lets its tasks end, and only then are
  // they waited for, up to ten seconds.
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return rows;
}

// Finds the row whose id is exactly `id`, or returns nullptr. The result points into `rows`, so
// the caller must keep that value alive and unchanged while it uses the row.
const json::object* chat_row(const json::value& rows, const std::string& id) {
  const json::array* list = rows.if_array();
  // Accepts the list bare or wrapped in an object. Of several array members the last one is taken,
  // as each match overwrites the one before.
  if (!list && rows.is_object()) {
    for (const auto& member : rows.as_object())
      if (member.value().is_array()) list = &member.value().as_array();
  }
  if (!list) return nullptr;
  for (const auto& row : *list) {
    // Elements that are not objects or have no id are passed over, so the `at` calls here can't
    // throw.
    if (row.is_object() && row.as_object().if_contains("id") &&
        row.as_object().at("id") == json::value(id))
      return &row.as_object();
  }
  return nullptr;
}

// The credential file the engine issued for `chat` (the one file present after its first run).
fs::path only_credential(const RunningEngine& engine) {
  // Polls until exactly one credential file exists. The file is not matched to a chat, so a test
  // must call this after the first chat's run has been started and before it creates a second
  // chat.
  std::vector<fs::path> files;
  app::testing::eventually(
      [&] {
        // The lambda fills the outer vector, so the listing of the last poll is still there when
        // polling ends.
        files = tests::credential_files(engine);
        return files.size() == 1;
      },
      std::chrono::seconds(30));
  // The outcome of the polling is not looked at: after 30 seconds without a lone file this gives
  // an empty path if there is none, else the first of those found. Callers that depend on it
  // assert that it is not empty.
  return files.empty() ? fs::path() : files.front();
}

// An MCP server speaking for `chat` with its credential.
std::map<std::string, std::optional<std::string>> chat_env(const RunningEngine& engine,
                                                           const std::string& chat,
                                                           const fs::path& credential) {
  // The server is given the path of the credential file, not the token in it. The two variables
  // belong together: the chat id says who is speaking and the file proves it to the engine.
  auto env = mcp_env(engine);
  env["ROVEDIZI_CHAT_ID"] = chat;
  env["ROVEDIZI_IPC_TOKEN_FILE"] = credential.string();
  return env;
}

// Text of the latest user message in the chat's transcript, read through the MCP server itself. An
// unreadable transcript gives "no transcript", which differs from the empty string of a chat
// without user messages.
std::string last_user_text(McpProcess& mcp, const std::string& chat) {
  auto read = mcp.structured("read_chat", json::object{{"chat", chat}, {"limit", 500}});
  std::string text;
  if (!read.is_object() || !read.as_object().contains("messages")) return "no transcript";
  for (const auto& message : read.at("messages").as_array()) {
    // Overwritten on each user message, so the last one in transcript order remains.
    if (message.at("role") == "user") text = std::string(message.at("text").as_string());
  }
  return text;
}

// GoogleTest builds a new fixture for each test, so each has its own directory and its own engine.
// `engine_` is null until the test calls start(), which therefore comes first in each test body.
class McpTools : public ::testing::Test {
 protected:
  // Starts the engine with extra environment variables, which is how tests switch the mock's
  // behaviour. ASSERT_TRUE returns early and so needs a void function, which a constructor is not.
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    engine_ = std::make_unique<RunningEngine>(dir_, std::move(env));
    ASSERT_TRUE(engine_->listening()) << engine_->child().err();
  }
  // Declared before the engine so that it is destroyed after it: the engine is gone before the
  // directory it works in is removed.
  TempDir dir_;
  std::unique_ptr<RunningEngine> engine_;
};

// Follows one worker chat through its whole life: first turn, a message from an agent, refusals,
// batches, interrupt, archive and return. The steps build on each other, so the chat counts and
// turn outcomes checked late depend on what ran earlier.
TEST_F(McpTools, AChatSendsWorkToAnotherAndWaitsForItsReply) {
  start();
  // The calling chat reads only; its run issues its credential before the worker runs.
  create_chat_with_turn(*engine_, "caller-1", "Caller", "read-only");
  // Taken before the worker exists, while the caller's file is the only one there.
  const auto credential = only_credential(*engine_);
  ASSERT_FALSE(credential.empty());
  create_chat_with_turn(*engine_, "worker-1", "Worker", "danger-full-access");
  McpProcess mcp(dir_, chat_env(*engine_, "caller-1", credential));
  // The worker's first turn has ended before the send, so the wait is for the new one.
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        // The tool is asked again until it reports a completed turn that has replies. An answer
        // without a turn, or one with another outcome, only leads to the next poll.
        auto turn = mcp.structured("wait_for_turn", json::object{{"chat", "Worker"}});
        return turn.is_object() && turn.as_object().contains("turn") &&
               turn.at("turn").at("outcome") == "completed" &&
               !turn.at("turn").at("replies").as_array().empty();
      },
      std::chrono::seconds(60)));

  // The spaces around the text are deliberate input: the transcript checked below holds it
  // trimmed. With `wait` set, the answer carries a `turn` next to `sent`, so no separate
  // wait_for_turn call is needed.
  auto sent = mcp.structured("send_message", json::object{{"chat", "Worker"},
                                                          {"text", "  check the build  "},
                                                          {"wait", true},
                                                          {"timeout_secs", 120}});
  ASSERT_TRUE(sent.is_object() && sent.as_object().contains("sent")) << sent;
  EXPECT_EQ(sent.at("chatId"), "worker-1");
  EXPECT_EQ(sent.at("title"), "Worker");
  // No mode was given and the worker was idle, which the status below confirms, so the message
  // starts a run at once.
  EXPECT_EQ(sent.at("sent").at("delivery"), "run");
  EXPECT_FALSE(sent.at("sent").at("id").as_string().empty());
  EXPECT_EQ(sent.at("sent").at("chatStatusAtSend"), "idle");
  const auto& turn = sent.at("turn");
  EXPECT_EQ(turn.at("outcome"), "completed") << turn;
  EXPECT_EQ(turn.at("timedOut"), false);
  ASSERT_FALSE(turn.at("replies").as_array().empty()) << turn;
  for (const auto& reply : turn.at("replies").as_array()) EXPECT_EQ(reply.at("role"), "assistant");
  // Only the new turn's answer: the first turn's replies are not repeated.
  auto whole = mcp.structured("read_chat", json::object{{"chat", "Worker"}, {"limit", 500}});
  // Counts the assistant messages of both turns. If each turn gave one, the reply list has 1 entry
  // and the transcript 2, and 1 < 2 holds; a reply list that also repeated the first turn would be
  // as long as the transcript's count.
  std::size_t assistant = 0;
  for (const auto& message : whole.at("messages").as_array())
    assistant += message.at("role") == "assistant";
  EXPECT_LT(turn.at("replies").as_array().size(), assistant);
  // The worker sees a header in front of the text that names the sending chat by title and id,
  // which tells it where to reply. The comparison is exact, so a change of the header's wording
  // has to be made here too.
  EXPECT_EQ(last_user_text(mcp, "Worker"),
            "[Message from Rovedizi chat Caller (caller-1). Reply to it with the Rovedizi "
            "`send_message` tool, chat caller-1.]\n\ncheck the build");

  // The run the agent started is capped at the caller's sandbox and approves nothing itself;
  // so is a chat it creates over its credential, whatever it asks for.
  const std::string create = R"({"op":"createChat","chatId":"made-by-agent","deviceId":")" +
                             engine_->device_id() +
                             R"(","config":{"harness":"mock","sandbox":"danger-full-access"}})";
  // This call goes straight to the engine's port with the agent's credential and bypasses the MCP
  // server. It shows that the sandbox cap is kept by the engine and not just by the tools.
  auto made = tests::run(engine_calls(
      engine_->port(), tests::trimmed(app::testing::read_file(credential)), {{"Mutate", create}}));
  // rfind with position 0 tests for a prefix: a reply that starts with "error" gives 0, any other
  // gives npos.
  ASSERT_EQ(made[0].rfind("error", 0), std::string::npos) << made[0];
  // Read with the application's own token rather than the agent's credential.
  auto rows = tests::run(chat_rows(engine_->port(), engine_->token()));
  const auto* row = chat_row(rows, "made-by-agent");
  ASSERT_NE(row, nullptr) << rows;
  // The request asked for danger-full-access; the stored config has the read-only sandbox of
  // caller-1.
  EXPECT_EQ(row->at("config").at("sandbox"), "read-only");

  // The refusals of sending.
  struct Case {
    // One refused call and the exact error text it must give.
    json::object arguments;
    std::string error;
  };
  // The first case names the caller by title and is still recognised as its own chat, so the check
  // runs on the resolved id. "Auto" is refused because modes are case-sensitive, and text of white
  // space alone counts as empty.
  const std::vector<Case> refusals = {
      {{{"chat", "Caller"}, {"text", "hi"}},
       "refusing to send a message to your own chat (caller-1)"},
      {{{"chat", "nobody"}, {"text", "hi"}},
       "no chat matches \"nobody\" (id, id prefix, or exact title); try list_chats"},
      {{{"chat", "Worker"}, {"text", "hi"}, {"mode", "Auto"}},
       "unknown mode \"Auto\"; expected auto, run, steer, or queue"},
      {{{"chat", "Worker"}, {"text", " \n "}}, "text is empty"},
  };
  // `tool` gives the text and an error flag, and both are compared. A refusal that came back as an
  // ordinary result with the right words would fail here.
  for (const auto& c : refusals)
    EXPECT_EQ(mcp.tool("send_message", c.arguments), std::make_pair(c.error, true));

  // A wait of no time reports it timed out; a question-free chat has nothing to answer.
  auto quick =
      mcp.structured("wait_for_turn", json::object{{"chat", "Worker"}, {"timeout_secs", 0}});
  // The worker's last turn had already completed, yet with a timeout of 0 the outcome is
  // `timedOut` and not `completed`.
  EXPECT_EQ(quick.at("turn").at("outcome"), "timedOut") << quick;
  EXPECT_EQ(quick.at("turn").at("timedOut"), true);
  // Without a request_id the pending question has to be looked up, and that lookup fails before
  // the empty answers matter. The next call names a request, so there the missing answers are what
  // is reported.
  EXPECT_EQ(mcp.tool("respond_to_input", {{"chat", "Worker"}, {"answers", json::array()}}),
            std::make_pair(std::string("chat worker-1 has no pending question"), true));
  EXPECT_EQ(mcp.tool("respond_to_input", {{"chat", "Worker"}, {"request_id", "r-1"}}),
            std::make_pair(std::string("answers is empty"), true));

  // Batches: the count is checked as a whole; each item reports on its own, in order.
  EXPECT_EQ(mcp.tool("send_messages", {{"requests", json::array()}}),
            std::make_pair(std::string("requests must contain between 1 and 32 items"), true));
  // 33 is one more than the largest batch. The items are shaped for send_message and not for
  // create_chats, and the error is still the one about the count, so the count is checked before
  // the items are read.
  json::array many;
  for (int i = 0; i < 33; ++i) many.push_back(json::object{{"chat", "Worker"}, {"text", "x"}});
  EXPECT_EQ(mcp.tool("create_chats", {{"requests", many}}),
            std::make_pair(std::string("requests must contain between 1 and 32 items"), true));
  // One item that works, one with a number where text belongs and one refused for its target. The
  // bad items must neither fail the call as a whole nor keep the good one from being sent.
  auto batch = mcp.structured(
      "send_messages",
      json::object{
          {"requests",
           json::array{json::object{{"chat", "Worker"}, {"text", "again"}, {"mode", "queue"}},
                       json::object{{"chat", "Worker"}, {"text", 5}},
                       json::object{{"chat", "Caller"}, {"text", "me"}}}}});
  ASSERT_TRUE(batch.is_object() && batch.as_object().contains("results")) << batch;
  const auto& results = batch.at("results").as_array();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].at("index"), 0);
  EXPECT_EQ(results[0].at("isError"), false);
  // The mode was given, so the delivery is `queue`, unlike the earlier send without a mode, which
  // became `run`.
  EXPECT_EQ(results[0].at("result").at("sent").at("delivery"), "queue");
  EXPECT_EQ(results[1].at("isError"), true);
  // In a batch the item's error stands without the "invalid arguments" prefix that a single call's
  // error has, as in the create_chat check on kind `Side` in the next test.
  EXPECT_EQ(results[1].at("error").as_string().find("invalid arguments"), std::string::npos);
  EXPECT_NE(results[1].at("error").as_string().find("expected a string"), std::string::npos);
  EXPECT_EQ(results[2].at("error"), "refusing to send a message to your own chat (caller-1)");

  // Stopping, archiving and bringing back.
  auto interrupted = mcp.structured("interrupt_chat", json::object{{"chat", "Worker"}});
  // Only the acceptance of the command is checked at this point; AnInterruptEndsTheRunningTurn
  // checks what an interrupt does to a turn.
  EXPECT_EQ(interrupted.at("chatId"), "worker-1") << interrupted;
  EXPECT_FALSE(interrupted.at("commandId").as_string().empty());
  auto archived = mcp.structured("archive_chat", json::object{{"chat", "Worker"}});
  EXPECT_EQ(archived, json::value(json::object{
                          {"chatId", "worker-1"}, {"title", "Worker"}, {"archived", true}}));
  // Three chats exist by now: Caller, Worker and made-by-agent. With the worker archived the
  // list's total falls to 2, and it returns to 3 when `archived` is set to false. Both are polled,
  // as the list may trail the command.
  EXPECT_TRUE(app::testing::eventually(
      [&] { return mcp.structured("list_chats").at("total") == 2; }, std::chrono::seconds(20)));
  mcp.structured("archive_chat", json::object{{"chat", "worker-1"}, {"archived", false}});
  EXPECT_TRUE(app::testing::eventually(
      [&] { return mcp.structured("list_chats").at("total") == 3; }, std::chrono::seconds(20)));

  // End of input is the server's signal to stop. It must then exit by itself with status 0 within
  // 20 seconds.
  mcp.child().close_stdin();
  EXPECT_EQ(mcp.child().wait_exit(std::chrono::seconds(20)), 0);
}

// Calls create_chat from three positions: a server with no chat, one that speaks for a top-level
// chat and one that speaks for a side chat. No call here creates a chat; each checks the text of
// one refusal.
TEST_F(McpTools, CreateChatChecksDelegationHarnessAndKind) {
  start();
  create_chat_with_turn(*engine_, "top-1", "Top");
  const auto credential = only_credential(*engine_);
  // The last argument is the parent, which makes this a delegated chat. It is created after the
  // credential of top-1 was picked, since only_credential needs a lone file.
  create_chat_with_turn(*engine_, "side-1", "Side", "workspace-write", "top-1");
  McpProcess outside(dir_, mcp_env(*engine_));
  McpProcess top(dir_, chat_env(*engine_, "top-1", credential));
  // A side chat's own server (the application's token stands in for its credential).
  auto side_env = mcp_env(*engine_);
  side_env["ROVEDIZI_CHAT_ID"] = "side-1";
  side_env["ROVEDIZI_IPC_TOKEN"] = engine_->token();
  McpProcess side(dir_, side_env);
  // The harness refusal below names the device, so the expected text is built from the engine's
  // own id.
  const auto device = engine_->device_id();
  EXPECT_EQ(outside.tool("create_chat", {{"kind", "chat"}, {"parent", "Top"}}),
            std::make_pair(std::string("kind chat cannot have a parent"), true));
  EXPECT_EQ(outside.tool("create_chat", {{"kind", "side"}}),
            std::make_pair(std::string("kind side requires a parent or origin chat"), true));
  // No kind is given; the parent alone leads to this refusal. The parent is looked up by title,
  // and the message names it by title as well.
  EXPECT_EQ(outside.tool("create_chat", {{"parent", "Side"}}),
            std::make_pair(std::string("Side is itself a delegated chat: only top-level chats have "
                                       "side chats."),
                           true));
  // The refusal depends on who calls and not on what is asked for: a plain chat without a parent
  // is turned down too.
  EXPECT_EQ(side.tool("create_chat", {{"kind", "chat"}}),
            std::make_pair(std::string("A delegated chat can't create chats of its own. Do the "
                                       "work in this chat, or ask the chat that started you."),
                           true));
  // The mock is never an enabled harness.
  EXPECT_EQ(top.tool("create_chat", {{"harness", "mock"}}),
            std::make_pair("harness mock is not available on device " + device +
                               " (see list_harnesses with device)",
                           true));
  // A name that is no harness at all gets a different error from a known harness that the device
  // doesn't offer.
  EXPECT_EQ(top.tool("create_chat", {{"harness", "nope"}}),
            std::make_pair(std::string("unknown harness: \"nope\""), true));
  // Fails while the arguments are decoded, as the kinds are case-sensitive. Only the text is
  // compared here, not the error flag.
  EXPECT_EQ(top.tool("create_chat", {{"kind", "Side"}}).first,
            "invalid arguments: unknown variant `Side`, expected `chat` or `side`");
}

TEST_F(McpTools, WaitsForAQuestionAndAnswersIt) {
  // With this variable the mock's turn stops at a question, which wait_for_turn reports as the
  // outcome `awaitingInput`.
  start({{"ROVEDIZI_MOCK_QUESTION", "1"}});
  create_chat_with_turn(*engine_, "asker-1", "Asker");
  McpProcess mcp(dir_, mcp_env(*engine_));
  // Lives outside the lambda because a failure prints the last answer and `pending` below refers
  // into it. It must not be assigned again while that reference is in use.
  json::value waited;
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        waited =
            mcp.structured("wait_for_turn", json::object{{"chat", "Asker"}, {"timeout_secs", 60}});
        return waited.is_object() && waited.as_object().contains("turn") &&
               waited.at("turn").at("outcome") == "awaitingInput";
      },
      std::chrono::seconds(90)))
      << waited;
  const auto& pending = waited.at("turn").at("pendingInput");
  ASSERT_TRUE(pending.is_object()) << waited;
  // The call leaves out request_id, so the tool has to find the pending question by itself. The
  // check on requestId below proves that it answered the one reported by the wait.
  auto answered = mcp.structured(
      "respond_to_input",
      json::object{
          {"chat", "Asker"},
          {"answers", json::array{json::object{
                          {"question_id", "q-sync"},
                          {"labels", json::array{"Event-driven fold with coalesced commits"}}}}}});
  ASSERT_TRUE(answered.is_object() && answered.as_object().contains("commandId")) << answered;
  EXPECT_EQ(answered.at("requestId"), pending.at("requestId"));
  // Holds the transcript of the last poll as text, so that a failure shows what the chat
  // contained.
  std::string last;
  EXPECT_TRUE(app::testing::eventually(
      [&] {
        auto read = mcp.structured("read_chat", json::object{{"chat", "Asker"}});
        if (!read.is_object() || !read.as_object().contains("messages")) return false;
        last = json::serialize(read.at("messages"));
        // The mock repeats the chosen label in its reply. Finding it shows that the answer reached
        // the turn and that the turn went on, beyond the command having been accepted.
        return last.find("Locked in: **Event-driven fold with coalesced commits**") !=
               std::string::npos;
      },
      std::chrono::seconds(60)))
      << last;
}

// An agent answers another chat's question only when the asking turn runs within the agent's
// own sandbox: the read-only caller may not answer the question of a turn that may write, and
// answers that of a read-only one.
TEST_F(McpTools, AnAgentAnswersOnlyQuestionsOfTurnsWithinItsSandbox) {
  start({{"ROVEDIZI_MOCK_QUESTION", "1"}});
  create_chat_with_turn(*engine_, "caller-1", "Caller", "read-only");
  // Must run before the writer and the reader are created, while the caller's credential is the
  // only one.
  const auto credential = only_credential(*engine_);
  create_chat_with_turn(*engine_, "writer-1", "Writer", "workspace-write");
  create_chat_with_turn(*engine_, "reader-1", "Reader", "read-only");
  McpProcess mcp(dir_, chat_env(*engine_, "caller-1", credential));
  // Both chats get the same answer, so the sandbox of the asking turn is the only difference
  // between the refused and the accepted call.
  const json::array answers{
      json::object{{"question_id", "q-sync"},
                   {"labels", json::array{"Event-driven fold with coalesced commits"}}}};
  // Both questions must be pending before either is answered. Otherwise the writer's refusal could
  // come from having no question rather than from its sandbox.
  for (const std::string chat : {"Writer", "Reader"}) {
    json::value waited;
    ASSERT_TRUE(app::testing::eventually(
        [&] {
          waited =
              mcp.structured("wait_for_turn", json::object{{"chat", chat}, {"timeout_secs", 60}});
          return waited.is_object() && waited.as_object().contains("turn") &&
                 waited.at("turn").at("outcome") == "awaitingInput";
        },
        std::chrono::seconds(90)))
        << chat << " " << waited;
  }
  // The writer's turn may write to the workspace, which goes beyond the caller's read-only
  // sandbox.
  auto [refusal, failed] =
      mcp.tool("respond_to_input", json::object{{"chat", "Writer"}, {"answers", answers}});
  EXPECT_TRUE(failed) << refusal;
  EXPECT_NE(
      refusal.find("agents answer only questions of turns that stay inside their chat's sandbox"),
      std::string::npos)
      << refusal;
  auto answered =
      mcp.structured("respond_to_input", json::object{{"chat", "Reader"}, {"answers", answers}});
  EXPECT_TRUE(answered.is_object() && answered.as_object().contains("commandId")) << answered;
}

TEST_F(McpTools, AnInterruptEndsTheRunningTurn) {
  // Each mock turn is slowed down so that the test can find it running and stop it before it ends
  // by itself.
  start({{"ROVEDIZI_MOCK_DELAY_MS", "2000"}});
  create_chat_with_turn(*engine_, "slow-1", "Slow");
  McpProcess mcp(dir_, mcp_env(*engine_));
  // The first turn (started by the application) is still running; the agent stops it.
  json::value row;
  // The interrupt has to meet a running turn. Sent before the status is `working`, it could arrive
  // ahead of the turn it should end.
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        row = mcp.structured("get_chat", json::object{{"chat", "Slow"}});
        return row.is_object() && row.as_object().contains("status") &&
               row.at("status") == "working";
      },
      std::chrono::seconds(60)))
      << row;
  auto stop = mcp.structured("interrupt_chat", json::object{{"chat", "Slow"}});
  ASSERT_TRUE(stop.is_object() && stop.as_object().contains("commandId")) << stop;
  // A stopped turn still counts as ended for the wait, with an outcome of its own instead of
  // `completed` or `timedOut`.
  auto waited =
      mcp.structured("wait_for_turn", json::object{{"chat", "Slow"}, {"timeout_secs", 60}});
  EXPECT_EQ(waited.at("turn").at("outcome"), "interrupted") << waited;
}

// The pull request tools take no chat argument; they act on the chat the server speaks for, here
// pr-chat-1. The test links a URL, sees it listed, unlinks it and sees it gone.
TEST_F(McpTools, PullRequestsAndAutomationsOfTheAgentsChat) {
  start();
  create_chat_with_turn(*engine_, "pr-chat-1", "Reviewer");
  McpProcess mcp(dir_, chat_env(*engine_, "pr-chat-1", only_credential(*engine_)));
  const std::string url = "https://github.com/acme/app/pull/7";
  EXPECT_EQ(mcp.structured("list_pull_requests"),
            json::value(json::object{{"pullRequests", json::array()}}));
  EXPECT_EQ(mcp.structured("link_pull_request", json::object{{"url", url}}),
            json::value(json::object{{"url", url}}));
  // A number in place of the URL is reported just like a missing one.
  EXPECT_EQ(mcp.tool("link_pull_request", {{"url", 7}}),
            std::make_pair(std::string("url is required"), true));
  json::value listed;
  // The link call answers with the URL at once, while the list may show it a little later, hence
  // the polling.
  EXPECT_TRUE(app::testing::eventually(
      [&] {
        listed = mcp.structured("list_pull_requests");
        return listed.is_object() && listed.as_object().contains("pullRequests") &&
               listed.at("pullRequests").as_array().size() == 1;
      },
      std::chrono::seconds(20)))
      << listed;
  EXPECT_EQ(listed.at("pullRequests").at(0).at("url"), json::value(url));
  // The entry records that the link came from an agent's tool call.
  EXPECT_EQ(listed.at("pullRequests").at(0).at("source"), "agent");
  EXPECT_EQ(mcp.structured("unlink_pull_request", json::object{{"url", url}}),
            json::value(json::object{{"url", url}}));
  // An unlinked pull request stays recorded as dismissed and is no longer listed.
  EXPECT_TRUE(app::testing::eventually(
      [&] {
        listed = mcp.structured("list_pull_requests");
        return listed.is_object() && listed.as_object().contains("pullRequests") &&
               listed.at("pullRequests").as_array().empty();
      },
      std::chrono::seconds(20)))
      << listed;

  // A fresh engine has no automations; names are looked up among them.
  EXPECT_EQ(mcp.structured("list_automations"),
            json::value(json::object{{"automations", json::array()}, {"pendingApproval", 0}}));
  // The name is trimmed before the lookup: " nightly " appears in the error as "nightly".
  EXPECT_EQ(mcp.tool("get_automation", {{"automation", " nightly "}}),
            std::make_pair(std::string("no automation matches \"nightly\" (see list_automations)"),
                           true));
  EXPECT_EQ(mcp.tool("create_automation", {{"automation", nullptr}}),
            std::make_pair(std::string("automation must be an object"), true));
  // Outside an automation run the run's own tools are not offered.
  auto report = mcp.request("tools/call", json::object{{"name", "report_result"}});
  // An unknown tool is an error of the protocol reply itself, not a tool result with an error
  // flag, so the raw request is used in place of `tool`.
  EXPECT_EQ(report.at("error").at("message"), "unknown tool: report_result");
}

}  // namespace
}  // namespace rovedizi

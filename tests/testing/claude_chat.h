#pragma once

// A real engine process whose chats run the real Claude Code program against the project's fake
// model server, and a client that follows one chat over the loopback WebSocket: its transcript
// (the WatchDocMessages frames applied as a viewer applies them), its session row and its
// chat row.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/child.h"
#include "chat_doc/transcript_delta.h"
#include "harness/claude/testing/real_claude.h"
#include "rpc/client_ws.h"
#include "tests/testing/engine_process.h"
#include "util/json_write.h"
#include "util/notifier.h"
#include "util/task_tracker.h"

namespace rovedizi::tests {

// The first object in `item` (an array, or an object holding one) whose `key` is `id`.
inline const boost::json::object* row_of(const boost::json::value& item, std::string_view key,
                                         std::string_view id) {
  const boost::json::array* list = item.if_array();
  if (!list && item.is_object()) {
    for (const auto& [name, value] : item.as_object()) {
      if (value.is_array()) list = &value.as_array();
    }
  }
  if (!list) return nullptr;
  for (const auto& row : *list) {
    const auto* o = row.if_object();
    if (o && o->contains(key) && o->at(key) == boost::json::value(id)) return o;
  }
  return nullptr;
}
// The row would point into a value gone at the end of the call's statement.
const boost::json::object* row_of(boost::json::value&& item, std::string_view key,
                                  std::string_view id) = delete;

inline std::string text_of(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// One chat seen over one connection. Lives inside the test's coroutine.
class ChatClient {
 public:
  using Entries = boost::json::array;

  ChatClient(boost::asio::any_io_executor executor, std::string chat)
      : seen_(std::make_shared<Seen>(executor, std::move(chat))), tasks_(executor) {}
  ChatClient(const ChatClient&) = delete;
  ChatClient& operator=(const ChatClient&) = delete;
  // The readers hold what they fill themselves, so one still running (a body that threw, a
  // close that gave up waiting) touches nothing of the client.
  ~ChatClient() { tasks_.cancel(); }

  boost::asio::awaitable<std::string> connect(std::uint16_t port, std::string token) {
    auto client = co_await rpc::client::connect("127.0.0.1", port, token, tasks_);
    if (!client) co_return "connect: " + client.error().display();
    client_ = std::move(*client);
    co_return std::string();
  }

  // The reply, or {"error": its text}.
  boost::asio::awaitable<boost::json::value> call(std::string method, boost::json::value params) {
    auto reply = co_await client_->call_remote(std::move(method), std::move(params));
    if (!reply) co_return boost::json::object{{"error", reply.error().display()}};
    co_return std::move(*reply);
  }

  // Creates the chat in `cwd` with `config` and starts following it.
  boost::asio::awaitable<std::string> create(std::string device, std::string cwd,
                                             boost::json::object config) {
    boost::json::object op{{"op", "createChat"},
                           {"chatId", seen_->chat},
                           {"deviceId", device},
                           {"cwd", cwd},
                           {"config", config}};
    auto created = co_await call("Mutate", op);
    if (util::json_compact(created) != R"({"ok":true})") co_return util::json_compact(created);
    co_return co_await follow();
  }

  // Opens the transcript and session streams of an existing chat.
  boost::asio::awaitable<std::string> follow() {
    // Parameter objects are named before the co_await: GCC 12 refuses string-literal keys built
    // inside one.
    boost::json::object params{{"chatId", seen_->chat}};
    auto docs = co_await client_->start_call("WatchDocMessages", params);
    auto sessions = co_await client_->start_call("WatchSessions", boost::json::object{});
    if (!docs || !sessions) co_return "stream open failed";
    tasks_.spawn(read_docs(std::move(*docs), seen_), "transcript");
    tasks_.spawn(read_sessions(std::move(*sessions), seen_), "sessions");
    co_return std::string();
  }

  // Queues a message; its id, or the reply's text when it has none.
  boost::asio::awaitable<std::string> queue(std::string text) {
    boost::json::object params{{"chatId", seen_->chat}, {"text", text}};
    auto reply = co_await call("QueueMessage", params);
    const auto* o = reply.if_object();
    if (o && o->contains("id")) co_return text_of(*o, "id");
    co_return util::json_compact(reply);
  }

  // Queues a session command ({"kind": ...}); empty when it was stored, else the reply's text.
  boost::asio::awaitable<std::string> command(boost::json::object payload) {
    boost::json::object params{{"chatId", seen_->chat}, {"command", payload}};
    auto reply = co_await call("QueueCommand", params);
    const auto* o = reply.if_object();
    if (o && o->contains("commandId")) co_return std::string();
    co_return util::json_compact(reply);
  }

  // Waits until `done(entries)` holds for the transcript (its entries as JSON), at most
  // `limit`. Predicates are templates, not std::function: a lambda then reaches the coroutine
  // as itself, with no temporary wrapper built inside the caller's co_await (GCC 12 destroys
  // such a temporary twice).
  template <class Pred>
  boost::asio::awaitable<bool> until_transcript(Pred done, std::chrono::seconds limit = kLimit) {
    auto check = [&] { return done(entries()); };
    co_return co_await until(check, limit);
  }

  // Waits until `done(row)` holds for the chat's session row, at most `limit`.
  template <class Pred>
  boost::asio::awaitable<bool> until_session(Pred done, std::chrono::seconds limit = kLimit) {
    auto check = [&] { return seen_->session && done(*seen_->session); };
    co_return co_await until(check, limit);
  }

  // The chat's row as WatchChats shows it now.
  boost::asio::awaitable<boost::json::object> chat_row() {
    auto stream = co_await client_->start_call("WatchChats", boost::json::object{});
    if (!stream) co_return boost::json::object{};
    auto first = co_await stream->next();
    if (!first) co_return boost::json::object{};
    const auto* row = row_of(*first, "id", seen_->chat);
    co_return row ? *row : boost::json::object{};
  }

  // The chat's row once `done(row)` holds for it as WatchChats shows it, following the
  // stream's updates; nothing when `limit` passed or the stream ended first.
  template <class Pred>
  boost::asio::awaitable<std::optional<boost::json::object>> until_chat_row(
      Pred done, std::chrono::seconds limit = kLimit) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto stream = co_await client_->start_call("WatchChats", boost::json::object{});
    if (!stream) co_return std::nullopt;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    for (;;) {
      auto next = stream->next();
      auto expired = timer.async_wait(boost::asio::use_awaitable);
      auto got = co_await (std::move(next) || std::move(expired));
      if (got.index() == 1) co_return std::nullopt;
      auto& item = std::get<0>(got);
      if (!item) co_return std::nullopt;
      const auto* row = row_of(*item, "id", seen_->chat);
      if (row && done(*row)) co_return *row;
    }
  }

  Entries entries() const {
    Entries out;
    for (const auto& e : seen_->transcript)
      out.push_back(chat_doc::SessionMessageEntry::serialize(e));
    return out;
  }
  // The session statuses seen, each change once ("working", "idle", ...).
  const std::vector<std::string>& statuses() const { return seen_->statuses; }
  std::optional<boost::json::object> session() const { return seen_->session; }
  std::string transcript_text() const { return util::json_compact(entries()); }

  boost::asio::awaitable<void> close() {
    client_.reset();
    tasks_.cancel();
    co_await tasks_.wait_for(std::chrono::seconds(10));
  }

  // Generous: four test binaries with the sanitizers and real programs may share the machine.
  static constexpr std::chrono::seconds kLimit{120};

 private:
  template <class Check>
  boost::asio::awaitable<bool> until(Check done, std::chrono::seconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Held here too: the notifier must outlive its waiters.
    auto seen = seen_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline || seen->ended) co_return done();
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
      auto woken = seen->changed.wait();
      auto expired = timer.async_wait(boost::asio::use_awaitable);
      co_await (std::move(woken) || std::move(expired));
    }
    co_return true;
  }

  // What the stream readers have seen. They share it with the client, so that it lives as long
  // as the last of them.
  struct Seen {
    Seen(boost::asio::any_io_executor executor, std::string chat)
        : chat(std::move(chat)), changed(executor) {}
    std::string chat;
    util::Notifier changed;
    std::vector<chat_doc::SessionMessageEntry> transcript;
    std::optional<boost::json::object> session;
    std::vector<std::string> statuses;
    bool ended = false;  // the transcript stream has ended
  };

  static boost::asio::awaitable<void> read_docs(rpc::client::ClientStream stream,
                                                std::shared_ptr<Seen> seen) {
    while (auto item = co_await stream.next()) {
      auto frame = chat_doc::transcript_delta::read_frame(*item);
      if (!frame || !chat_doc::transcript_delta::apply_frame(seen->transcript, frame->frame)) {
        ADD_FAILURE() << "unreadable transcript frame " << util::json_compact(*item);
        break;
      }
      seen->changed.notify_all();
    }
    seen->ended = true;
    seen->changed.notify_all();
  }

  static boost::asio::awaitable<void> read_sessions(rpc::client::ClientStream stream,
                                                    std::shared_ptr<Seen> seen) {
    while (auto item = co_await stream.next()) {
      const auto* row = row_of(*item, "chatId", seen->chat);
      if (!row) continue;
      seen->session = *row;
      std::string status = text_of(*row, "status");
      if (seen->statuses.empty() || seen->statuses.back() != status)
        seen->statuses.push_back(status);
      seen->changed.notify_all();
    }
  }

  std::shared_ptr<Seen> seen_;
  util::TaskTracker tasks_;
  std::shared_ptr<rpc::client::RpcClient> client_;
};

// The parts of the entries, in order, with the role of the entry each belongs to.
inline std::vector<boost::json::object> parts_of(const ChatClient::Entries& entries,
                                                 std::string_view role, std::string_view kind) {
  std::vector<boost::json::object> out;
  for (const auto& e : entries) {
    if (text_of(e.as_object(), "role") != role) continue;
    for (const auto& p : e.at("parts").as_array()) {
      if (text_of(p.as_object(), "kind") == kind) out.push_back(p.as_object());
    }
  }
  return out;
}

// The last assistant entry, or an empty object.
inline boost::json::object last_assistant(const ChatClient::Entries& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (text_of(it->as_object(), "role") == "assistant") return it->as_object();
  }
  return {};
}

// The text of the entry's text parts.
inline std::string entry_text(const boost::json::object& entry) {
  std::string out;
  if (!entry.contains("parts")) return out;
  for (const auto& p : entry.at("parts").as_array()) {
    if (text_of(p.as_object(), "kind") == "text") out += text_of(p.as_object(), "text");
  }
  return out;
}

// The status of the session row's last turn outcome, or "" while it has none.
inline std::string outcome_of(const boost::json::object& row) {
  const auto* outcome = row.if_contains("lastTurnOutcome");
  return outcome && outcome->is_object() ? text_of(outcome->as_object(), "status") : "";
}

// The open question of the transcript, if one is shown.
// The session row says the turn is over: not working, with an outcome.
inline bool turn_over(const boost::json::object& row) {
  return text_of(row, "status") != "working" && !outcome_of(row).empty();
}

// A transcript test: some assistant entry has completed holding `text`.
inline auto completed_with(const char* text) {
  return [text](const ChatClient::Entries& entries) {
    for (const auto& e : entries) {
      const auto& o = e.as_object();
      if (text_of(o, "role") == "assistant" && text_of(o, "status") == "complete" &&
          entry_text(o).find(text) != std::string::npos)
        return true;
    }
    return false;
  };
}

inline std::optional<boost::json::object> open_input(const ChatClient::Entries& entries) {
  for (const auto& p : parts_of(entries, "assistant", "input")) {
    if (!p.at("resolved").as_bool()) return p;
  }
  return std::nullopt;
}

// The respondInput command answering the first question of `input` with `label`.
inline boost::json::object answer_input(const boost::json::object& input, std::string label) {
  namespace json = boost::json;
  const auto& question = input.at("questions").as_array().at(0).as_object();
  json::object a{{"questionId", question.at("id")}, {"labels", json::array{json::value(label)}}};
  return {
      {"kind", "respondInput"}, {"requestId", input.at("requestId")}, {"answers", json::array{a}}};
}

// An engine process driven over RPC by one chat client. A fixture for one agent says how the
// engine is set up (`engine_env`), where its chat works (`project`) and what a chat is by
// default.
class AgentChatTest : public ::testing::Test {
 protected:
  using Env = std::map<std::string, std::optional<std::string>>;
  using Body = std::function<boost::asio::awaitable<void>(ChatClient&)>;

  virtual Env engine_env() const = 0;
  virtual std::filesystem::path project() const = 0;

  void start_engine(Env changes = {}) {
    auto env = engine_env();
    for (auto& [k, v] : changes) env[k] = v;
    engine_.emplace(dir_, env);
    ASSERT_TRUE(engine_->listening()) << engine_->child().err();
  }

  // StopEngine, then waits for the process to end: it must end cleanly.
  void stop_engine() {
    auto replies = run(calls(engine_->port(), engine_->token(), {"StopEngine"}));
    EXPECT_EQ(replies.at(0).find("error"), std::string::npos) << replies.at(0);
    EXPECT_EQ(engine_->child().wait_exit(std::chrono::seconds(120)), 0) << engine_->child().err();
    engine_.reset();
  }

  // Connects, creates the chat `chat_id_` (unless `create` is off) and runs `body` on it.
  void with_chat(Body body, boost::json::object config, bool create = true,
                 std::chrono::seconds limit = std::chrono::seconds(480)) {
    auto error = run(drive(engine_->port(), engine_->token(), engine_->device_id(),
                           project().string(), chat_id_, config, create, body),
                     limit);
    EXPECT_EQ(error, "") << engine_->child().err();
  }

  std::string chat_id_ = "chat-1";
  app::testing::TempDir dir_;
  std::optional<RunningEngine> engine_;

 private:
  static boost::asio::awaitable<std::string> drive(std::uint16_t port, std::string token,
                                                   std::string device, std::string cwd,
                                                   std::string chat_id, boost::json::object config,
                                                   bool create, Body body) {
    ChatClient chat(co_await boost::asio::this_coro::executor, chat_id);
    std::string error = co_await chat.connect(port, token);
    // No co_await inside a conditional expression: GCC 12 miscompiles it.
    if (error.empty() && create) error = co_await chat.create(device, cwd, config);
    if (error.empty() && !create) error = co_await chat.follow();
    // The client is closed however the body ends; a failure it threw is passed on after.
    std::exception_ptr thrown;
    if (error.empty()) {
      try {
        co_await body(chat);
      } catch (...) {
        thrown = std::current_exception();
      }
    }
    co_await chat.close();
    if (thrown) std::rethrow_exception(thrown);
    co_return error;
  }
};

// The engine process with the program on its PATH, the fake server and a chat folder.
class ClaudeChatTest : public AgentChatTest {
 protected:
  void SetUp() override {
    if (!harness::claude::testing::installed_claude())
      GTEST_SKIP() << "npm could not install @anthropic-ai/claude-code@2.1.347 into "
                   << ROVEDIZI_CLAUDE_NPM_DIR << "; the real-program tests need it";
    for (const auto& d : {home(), config_dir(), project()}) std::filesystem::create_directories(d);
    server_.emplace(dir_.path() / "requests.jsonl");
    ASSERT_GT(server_->port(), 0) << "the fake model server did not start";
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path config_dir() const { return dir_.path() / "claude-config"; }
  std::filesystem::path project() const override { return dir_.path() / "project"; }

  // The engine's environment: the program found on PATH, talking to the fake server.
  Env engine_env() const override {
    std::string path = harness::claude::testing::npm_claude().parent_path().string();
    if (const char* p = std::getenv("PATH")) path += std::string(":") + p;
    std::map<std::string, std::optional<std::string>> env;
    for (auto& [k, v] :
         harness::claude::testing::offline_env(server_->port(), home(), config_dir()))
      env[k] = v;
    env["PATH"] = path;
    env["ROVEDIZI_NO_LOGIN_SHELL"] = "1";
    // The program retries a 401 ten times before it gives up.
    env["CLAUDE_CODE_MAX_RETRIES"] = "1";
    return env;
  }

  using AgentChatTest::with_chat;
  void with_chat(Body body) { with_chat(std::move(body), default_config()); }

  static boost::json::object default_config() {
    return {{"harness", "claude-code"}, {"sandbox", "workspace-write"}};
  }

  std::vector<std::string> requests() const { return server_->requests(); }

  std::optional<harness::claude::testing::FakeModelServer> server_;
};

// The names a chat test file uses, brought in with `using namespace tests::chat_names;`.
namespace chat_names {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using tests::answer_input;
using tests::ChatClient;
using tests::completed_with;
using tests::entry_text;
using tests::last_assistant;
using tests::open_input;
using tests::outcome_of;
using tests::parts_of;
using tests::text_of;
using tests::turn_over;
using Entries = ChatClient::Entries;
}  // namespace chat_names

}  // namespace rovedizi::tests

#pragma once

// A real engine process with the chat calls the end-to-end chat tests make on it: one call or
// stream item per connection, chats, queued messages and commands, transcripts, session rows,
// the ledger row of a settled command and the turns a transcript shows.

#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/testing/child.h"
#include "rpc/client_ws.h"
#include "tests/testing/engine_process.h"
#include "util/json_write.h"

namespace rovedizi::tests {

namespace asio = boost::asio;
namespace json = boost::json;
using app::testing::eventually;
using app::testing::TempDir;

using Reply = std::expected<json::value, std::string>;

// One call on a connection of its own. Coroutine inputs are parameters.
inline asio::awaitable<Reply> call_once(std::uint16_t port, std::string token, std::string method,
                                        json::value params) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return std::unexpected("connect: " + client.error().display());
  auto reply = co_await (*client)->call_remote(method, params);
  Reply out = reply ? Reply(*reply) : std::unexpected(reply.error().display());
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return out;
}

// The first item of a stream, on a connection of its own.
inline asio::awaitable<std::optional<json::value>> first_item(std::uint16_t port, std::string token,
                                                              std::string method,
                                                              json::value params) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return std::nullopt;
  std::optional<json::value> out;
  auto stream = co_await (*client)->start_call(method, params);
  if (stream) out = co_await stream->next();
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return out;
}

// The first `count` items of a stream (fewer when it ends first), on a connection of its own.
inline asio::awaitable<std::vector<json::value>> first_items(std::uint16_t port, std::string token,
                                                             std::string method, json::value params,
                                                             std::size_t count) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  std::vector<json::value> out;
  if (!client) co_return out;
  auto stream = co_await (*client)->start_call(method, params);
  while (stream && out.size() < count) {
    auto item = co_await stream->next();
    if (!item) break;
    out.push_back(std::move(*item));
  }
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return out;
}

// The engine process with the calls the tests make on it.
class Engine {
 public:
  Engine(const TempDir& dir, std::map<std::string, std::optional<std::string>> env = {},
         const std::optional<std::filesystem::path>& working_dir = std::nullopt)
      : engine_(dir, std::move(env), working_dir) {}

  RunningEngine& process() { return engine_; }
  bool listening() const { return engine_.listening(); }

  Reply call(const std::string& method, std::string_view params) {
    return run(call_once(engine_.port(), engine_.token(), method, json::parse(params)));
  }
  // The reply's value, or the error text as a JSON string.
  json::value value(const std::string& method, std::string_view params) {
    auto reply = call(method, params);
    return reply ? *reply : json::value("error: " + reply.error());
  }
  std::optional<json::value> first(const std::string& method, std::string_view params) {
    return run(first_item(engine_.port(), engine_.token(), method, json::parse(params)));
  }
  std::vector<json::value> items(const std::string& method, std::string_view params,
                                 std::size_t count) {
    return run(first_items(engine_.port(), engine_.token(), method, json::parse(params), count));
  }

  void create_chat(const std::string& chat) {
    const std::string params = R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" +
                               engine_.device_id() +
                               R"(","config":{"harness":"mock","sandbox":"workspace-write"}})";
    ASSERT_EQ(util::json_compact(value("Mutate", params)), R"({"ok":true})");
  }
  std::string queue(const std::string& chat, const std::string& text,
                    const std::string& attachments = "[]") {
    auto reply = value("QueueMessage", R"({"chatId":")" + chat + R"(","text":")" + text +
                                           R"(","attachments":)" + attachments + "}");
    if (!reply.is_object() || !reply.as_object().contains("id")) {
      ADD_FAILURE() << util::json_compact(reply);
      return {};
    }
    return std::string(reply.at("id").as_string());
  }
  // The queued messages' texts, in queue order. What is not a queue item of the expected shape
  // stands in the result as its JSON, so a failed comparison shows what the engine sent.
  std::vector<std::string> queue_texts(const std::string& chat) {
    auto item = first("WatchQueue", R"({"chatId":")" + chat + R"("})");
    if (!item) return {"no queue item"};
    const json::object* frame = item->if_object();
    const json::value* items = frame ? frame->if_contains("items") : nullptr;
    if (!items || !items->is_array()) return {"not a queue item: " + util::json_compact(*item)};
    std::vector<std::string> out;
    for (const auto& m : items->get_array()) {
      const json::value* text = m.is_object() ? m.get_object().if_contains("text") : nullptr;
      out.push_back(text && text->is_string() ? std::string(text->get_string())
                                              : "not a queued message: " + util::json_compact(m));
    }
    return out;
  }
  // The whole transcript.
  json::array transcript(const std::string& chat) {
    auto item = first("WatchDocMessages", R"({"chatId":")" + chat + R"("})");
    if (!item || !item->is_object() || !item->as_object().contains("reset")) return {};
    return item->at("reset").as_array();
  }
  std::string session_status(const std::string& chat) {
    auto item = first("WatchSessions", "{}");
    if (!item) return {};
    const json::array* rows = item->if_array();
    if (!rows && item->is_object()) {
      for (const auto& [key, v] : item->as_object()) {
        if (v.is_array()) rows = &v.as_array();
      }
    }
    if (!rows) return {};
    for (const auto& row : *rows) {
      if (row.is_object() && row.as_object().contains("chatId") &&
          row.at("chatId") == json::value(chat))
        return std::string(row.at("status").as_string());
    }
    return {};
  }
  bool logged(std::string_view text) {
    return engine_.child().err().find(text) != std::string::npos;
  }
  // StopEngine, then a clean exit within 30 s (a sanitizer's leak check still scanning at that
  // point is waited for); a failure shows how it ended and the end of the engine's log (a
  // sanitizer's report at exit lands there).
  ::testing::AssertionResult stop() {
    auto reply = call("StopEngine", "null");
    if (!reply) return failed_stop("StopEngine: " + reply.error());
    const auto status = engine_.child().wait_status(std::chrono::seconds(30));
    if (!status) return failed_stop("no exit within 30 s");
    if (WIFSIGNALED(*status))
      return failed_stop("ended by signal " + std::to_string(WTERMSIG(*status)));
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
      return failed_stop("exit status " + std::to_string(WEXITSTATUS(*status)));
    return ::testing::AssertionSuccess();
  }

 private:
  ::testing::AssertionResult failed_stop(const std::string& how) {
    const std::string log = engine_.child().err();
    constexpr std::size_t kTail = 4000;
    return ::testing::AssertionFailure()
           << how << "; the end of the engine's log:\n"
           << (log.size() > kTail ? log.substr(log.size() - kTail) : log);
  }

  RunningEngine engine_;
};

// Creates `chat` for `device` (this engine's or another's) with `cwd` as its folder.
inline void create_chat_in(Engine& engine, const std::string& chat, const std::string& device,
                           const std::filesystem::path& cwd) {
  const std::string params = util::json_compact(
      json::object{{"op", "createChat"},
                   {"chatId", chat},
                   {"deviceId", device},
                   {"cwd", cwd.string()},
                   {"config", json::object{{"harness", "mock"}, {"sandbox", "workspace-write"}}}});
  ASSERT_EQ(util::json_compact(engine.value("Mutate", params)), R"({"ok":true})");
}

// Creates `chat` for this engine's device with `cwd` as its folder.
inline void create_chat_in(Engine& engine, const std::string& chat,
                           const std::filesystem::path& cwd) {
  create_chat_in(engine, chat, engine.process().device_id(), cwd);
}

// The user texts of a transcript and whether every turn ended with a complete reply.
// The path of the transcript part with this id (a visual or a page); empty while none shows it.
inline std::string part_path(Engine& engine, const std::string& chat, const std::string& id) {
  auto text = util::json_compact(engine.transcript(chat));
  auto at = text.find(R"("id":")" + id + R"(")");
  if (at == std::string::npos) return {};
  auto path_at = text.find(R"("path":")", at);
  if (path_at == std::string::npos) return {};
  path_at += 8;
  return text.substr(path_at, text.find('"', path_at) - path_at);
}

struct Turns {
  std::vector<std::string> user_texts;
  std::size_t complete_replies = 0;
};

// The text of a user entry: its first part's; an entry without one stands as its JSON, so a
// comparison that fails shows the entry.
inline std::string user_text(const json::object& entry) {
  const json::value* parts = entry.if_contains("parts");
  const json::array* list = parts ? parts->if_array() : nullptr;
  const json::object* part = list && !list->empty() ? list->front().if_object() : nullptr;
  const json::value* text = part ? part->if_contains("text") : nullptr;
  if (text && text->is_string()) return std::string(text->get_string());
  return "a user entry without text: " + util::json_compact(entry);
}

inline Turns turns_of(const json::array& transcript) {
  Turns t;
  for (const auto& e : transcript) {
    const json::object* entry = e.if_object();
    const json::value* role = entry ? entry->if_contains("role") : nullptr;
    if (!role) {
      t.user_texts.push_back("an entry without a role: " + util::json_compact(e));
    } else if (*role == "user") {
      t.user_texts.push_back(user_text(*entry));
    } else if (*role == "assistant" && entry->contains("status") &&
               entry->at("status") == "complete") {
      ++t.complete_replies;
    }
  }
  return t;
}

// Waits until the chat has `n` user turns, each answered by a complete reply.
inline bool turns_done(Engine& engine, const std::string& chat, std::size_t n,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
  return eventually(
      [&] {
        auto t = turns_of(engine.transcript(chat));
        return t.user_texts.size() == n && t.complete_replies == n;
      },
      limit);
}

inline std::string queue_command(Engine& engine, const std::string& chat, json::object command) {
  const std::string params =
      util::json_compact(json::object{{"chatId", chat}, {"command", std::move(command)}});
  auto reply = engine.value("QueueCommand", params);
  if (!reply.is_object() || !reply.as_object().contains("commandId")) {
    ADD_FAILURE() << util::json_compact(reply);
    return {};
  }
  return std::string(reply.at("commandId").as_string());
}

// A run command whose one attachment is an upload still in transit.
// The ledger row of the command once its outcome is recorded.
inline std::optional<LedgerRow> settled(Engine& engine, const std::string& command,
                                        std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<LedgerRow> row;
  eventually(
      [&] {
        row = ledger_row(engine.process().data_dir(), command);
        return row && row->status;
      },
      limit);
  if (!row || !row->status) return std::nullopt;
  return row;
}

}  // namespace rovedizi::tests

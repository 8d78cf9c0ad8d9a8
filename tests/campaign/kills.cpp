// The kill of a round: SIGKILL of the engine's process group at a random moment, 0-20 ms after
// an answer of a drawn kind, or 0-50 ms after a turn's reply shows complete.
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "rpc/client_ws.h"
#include "tests/campaign/campaign.h"
#include "util/json_write.h"
#include "util/task_tracker.h"

namespace rovedizi::campaign {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using std::chrono::milliseconds;

// Waits for the transcript of `chat` to show a complete reply after `after` items, and kills
// the engine 0-50 ms later: the end of a turn as WatchDocMessages shows it.
bool kill_at_turn_end(std::uint16_t port, std::string token, std::string chat, int delay_ms,
                      std::atomic<bool>& watching, pid_t pid, std::chrono::seconds limit) {
  auto watch = [&](std::uint16_t port, std::string token,
                   std::string chat) -> asio::awaitable<bool> {
    util::TaskTracker connection(co_await asio::this_coro::executor);
    auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
    bool killed = false;
    if (client) {
      const std::string method = "WatchDocMessages";
      const json::value params = json::object{{"chatId", chat}};
      auto stream = co_await (*client)->start_call(method, params);
      bool first = true;
      while (stream && !killed) {
        auto item = co_await stream->next();
        if (!item) break;
        if (first) {
          first = false;
          watching = true;
          continue;  // what was there before
        }
        const std::string text = util::json_compact(*item);
        if (text.find(R"("role":"assistant")") != std::string::npos &&
            text.find(R"("status":"complete")") != std::string::npos) {
          std::this_thread::sleep_for(milliseconds(delay_ms));
          ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
          killed = true;
        }
      }
      client->reset();
    }
    watching = true;
    co_await connection.wait_for(std::chrono::seconds(2));
    co_return killed;
  };
  asio::io_context io;
  auto future = asio::co_spawn(io, watch(port, token, chat), asio::use_future);
  io.run_for(limit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
  return future.get();
}

std::string delay_text(int ms) {
  return std::to_string(ms) + " ms";
}

}  // namespace

// SIGKILL of the engine's process group (the git and agent processes it started go with it,
// as a crash of the whole service takes them), then its end is waited for.
void Campaign::kill_engine() {
  const pid_t pid = engine_->child().pid();
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  engine_->child().wait();
}

std::string Campaign::kill_at_random_moment(std::mt19937_64& random) {
  const pid_t pid = engine_->child().pid();
  const int moment = static_cast<int>(random() % 10);
  auto kill_now = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  if (moment < 4) {
    // Anywhere in the clients' work.
    const int after = 150 + static_cast<int>(random() % 2500);
    std::this_thread::sleep_for(milliseconds(after));
    kill_now();
    return "random";
  }
  if (moment < 7) {
    // 0-20 ms after an answer of the kind drawn.
    static const char* kinds[] = {"createChat", "QueueMessage", "QueueCommand", "RunAutomation"};
    const std::string wanted = kinds[random() % 4];
    const int delay = static_cast<int>(random() % 21);
    std::this_thread::sleep_for(milliseconds(random() % 600));
    std::unique_lock lock(answers_mutex_);
    answers_.clear();
    const bool seen = answered_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(answers_.begin(), answers_.end(), wanted) != answers_.end();
    });
    lock.unlock();
    std::this_thread::sleep_for(milliseconds(delay));
    kill_now();
    return std::string(seen ? "" : "(none seen) ") + delay_text(delay) + " after " + wanted;
  }
  // In the last 50 ms of a turn: a message of the killer's own (noted as any client's), or an
  // automation run, watched until its reply shows complete.
  const int delay = static_cast<int>(random() % 51);
  auto chats = ledger_.live_chats();
  const bool by_automation = chats.empty() || random() % 3 == 0;
  std::string chat;
  std::atomic<bool> watching{false};
  if (by_automation) {
    auto answer = engine_call("RunAutomation", json::object{{"id", automation_id_}});
    if (answer.ok() && answer.value.is_object()) {
      const auto& first = answer.value.at("runs").as_array().front().as_object();
      AutomationRun run;
      run.id = std::string(first.at("id").as_string());
      if (const auto* c = first.if_contains("chatId"); c && c->is_string())
        chat = run.chat = std::string(c->as_string());
      run.round = round_;
      std::lock_guard lock(ledger_.mutex);
      ledger_.runs.push_back(run);
      ++ledger_.figures.acknowledged["RunAutomation"];
    }
  } else {
    chat = chats[random() % chats.size()];
  }
  if (chat.empty()) {
    kill_now();
    return "random (the run had no chat yet)";
  }
  std::thread watcher([&, chat] {
    kill_at_turn_end(port(), token(), chat, delay, watching, pid, std::chrono::seconds(20));
  });
  wait_until([&] { return watching.load(); }, milliseconds(5000));
  if (!by_automation) {
    Sent sent{chat,
              "turn-end message " + std::to_string(next_id_++),
              {},
              false,
              Answer::Kind::unanswered,
              round_};
    auto answer = engine_call("QueueMessage", json::object{{"chatId", chat}, {"text", sent.text}});
    sent.kind = answer.kind;
    note_send(chat, sent.text, answer.kind);
    std::lock_guard lock(ledger_.mutex);
    ledger_.sent.push_back(sent);
    if (answer.ok()) ++ledger_.figures.acknowledged["QueueMessage"];
  }
  watcher.join();
  const bool killed = !engine_->child().running();
  if (!killed) kill_now();
  return (killed ? "" : "(turn end not seen) ") + delay_text(delay) + " after a turn's end" +
         (by_automation ? " (automation run)" : " (message)");
}

}  // namespace rovedizi::campaign

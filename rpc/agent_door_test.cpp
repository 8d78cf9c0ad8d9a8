// The agents' door: a connection admitted with a chat's credential gets that chat's stack, and
// is closed once the credential is revoked.
#include "rpc/agent_door.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "rpc/client_ws.h"
#include "rpc/cloexec_socket.h"
#include "rpc/listener.h"
#include "rpc/testing/run_io.h"
#include "rpc/testing/test_service.h"
#include "util/task_tracker.h"

namespace rovedizi::rpc {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;

constexpr const char* kAppToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kCredential =
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

TEST(AgentDoor, ARevokedChatsConnectionIsClosed) {
  asio::io_context io;
  util::TaskTracker tasks(io.get_executor());
  auto app = std::make_shared<testing::TestService>();
  auto agent = std::make_shared<testing::TestService>();
  std::mutex mutex;
  std::function<void()> revoke;  // guarded by mutex
  bool unwatched = false;
  auto door = std::make_shared<server::AgentDoor>();
  door->chat_of = [](std::string_view token) -> std::optional<std::string> {
    if (token == kCredential) return std::string("chat-1");
    return std::nullopt;
  };
  door->service_for = [agent](const std::string&) -> RpcServicePtr { return agent; };
  door->watch_revocation = [&](const std::string& chat, std::function<void()> revoked) {
    EXPECT_EQ(chat, "chat-1");
    std::lock_guard lock(mutex);
    revoke = std::move(revoked);
    return std::function<void()>([&] { unwatched = true; });
  };
  auto acceptor = listen_loopback(io.get_executor(), 0);
  ASSERT_TRUE(acceptor);
  const auto port = acceptor->local_endpoint().port();
  tasks.spawn(server::accept_loop(std::move(*acceptor), app,
                                  std::make_shared<const std::string>(kAppToken), {}, door),
              "accept loop");

  std::optional<std::string> echoed;
  bool closed = false;
  bool app_alive = false;
  auto client_tasks = std::make_shared<util::TaskTracker>(io.get_executor());
  asio::co_spawn(
      io,
      [](std::uint16_t port, std::shared_ptr<util::TaskTracker> client_tasks,
         std::optional<std::string>& echoed, bool& closed, bool& app_alive, std::mutex& mutex,
         std::function<void()>& revoke) -> asio::awaitable<void> {
        auto agent_client = co_await client::connect("127.0.0.1", port, kCredential, *client_tasks);
        auto app_client = co_await client::connect("127.0.0.1", port, kAppToken, *client_tasks);
        if (!agent_client || !app_client) co_return;
        json::value hello = json::object{{"a", 1}};
        auto reply = co_await (*agent_client)->call_remote("Echo", hello);
        if (reply) echoed = json::serialize(*reply);
        // Revoked from another thread, as the engine's deletion may do.
        std::function<void()> fire;
        {
          std::lock_guard lock(mutex);
          fire = revoke;
        }
        std::thread([fire] {
          if (fire) fire();
        }).join();
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer pause(executor);
        for (int i = 0; i < 2000 && !(*agent_client)->closed(); ++i) {
          pause.expires_after(std::chrono::milliseconds(10));
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        closed = (*agent_client)->closed();
        // The application's own connection stays.
        json::value again = json::object{{"b", 2}};
        auto still = co_await (*app_client)->call_remote("Echo", again);
        app_alive = still.has_value();
        agent_client->reset();
        app_client->reset();
      }(port, client_tasks, echoed, closed, app_alive, mutex, revoke),
      asio::detached);
  ASSERT_TRUE(testing::run_until(
      io, [&] { return app_alive || closed; }, std::chrono::seconds(60)));
  testing::run_until(
      io, [&] { return app_alive; }, std::chrono::seconds(20));
  EXPECT_EQ(echoed, std::optional<std::string>(R"({"a":1})"));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(app_alive);
  EXPECT_TRUE(testing::run_until(
      io, [&] { return unwatched; }, std::chrono::seconds(20)));
  tasks.cancel();
  client_tasks->cancel();
  testing::run_until(
      io, [&] { return tasks.size() == 0 && client_tasks->size() == 0; }, std::chrono::seconds(20));
}

}  // namespace
}  // namespace rovedizi::rpc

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
#include <vector>

#include "rpc/client_ws.h"
#include "rpc/cloexec_socket.h"
#include "rpc/credential_bounds.h"
#include "rpc/listener.h"
#include "rpc/testing/run_io.h"
#include "rpc/testing/test_service.h"
#include "util/task_tracker.h"

namespace rovedizi::rpc {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;

// Both tokens have the same length and alphabet, so only the value decides who is admitted as
// what. The doors in these tests map kCredential to "chat-1" and give nullopt for anything else,
// kAppToken included.
constexpr const char* kAppToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kCredential =
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// One io_context runs the server and both clients. The client coroutine fills echoed, closed and
// app_alive in that order, and the test body pumps the context until they are set.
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
    // This is the function that stops the watch. Setting a flag in it lets the end of the test see
    // that the watch was given up after the connection closed.
    return std::function<void()>([&] { unwatched = true; });
  };
  // Port 0 lets the system choose a free port. It has to be read back before the acceptor is moved
  // into the accept loop.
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
  // The lambda captures nothing and takes everything as parameters: the closure is a temporary
  // that is gone while the coroutine is still suspended, but parameters live in the coroutine's
  // frame. The reference parameters name locals of the test, which must therefore outlive the
  // coroutine.
  asio::co_spawn(
      io,
      [](std::uint16_t port, std::shared_ptr<util::TaskTracker> client_tasks,
         std::optional<std::string>& echoed, bool& closed, bool& app_alive, std::mutex& mutex,
         std::function<void()>& revoke) -> asio::awaitable<void> {
        auto agent_client = co_await client::connect("127.0.0.1", port, kCredential, *client_tasks);
        auto app_client = co_await client::connect("127.0.0.1", port, kAppToken, *client_tasks);
        // Leaving here keeps both flags false, so a failed connection shows up as the first
        // run_until below running out of time.
        if (!agent_client || !app_client) co_return;
        json::value hello = json::object{{"a", 1}};
        auto reply = co_await (*agent_client)->call_remote("Echo", hello);
        if (reply) echoed = json::serialize(*reply);
        // Revoked from another thread, as the engine's deletion may do.
        std::function<void()> fire;
        {
          // The callback is copied out under the lock and called after it is released, so it never
          // runs with the mutex held.
          std::lock_guard lock(mutex);
          fire = revoke;
        }
        // The join blocks the thread running this coroutine until the callback returns, so the
        // callback cannot wait for work on that same thread. The close itself is seen only later,
        // by the polling below.
        std::thread([fire] {
          if (fire) fire();
        }).join();
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer pause(executor);
        // Up to 2000 waits of 10 ms give the close about 20 seconds to arrive. Each wait suspends
        // the coroutine, which lets the server's side run on the same context.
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
  // closed is set before the last echo has been answered, so this wait can end with app_alive
  // still false; the second wait gives that echo its time.
  ASSERT_TRUE(testing::run_until(
      io, [&] { return app_alive || closed; }, std::chrono::seconds(60)));
  testing::run_until(
      io, [&] { return app_alive; }, std::chrono::seconds(20));
  EXPECT_EQ(echoed, std::optional<std::string>(R"({"a":1})"));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(app_alive);
  EXPECT_TRUE(testing::run_until(
      io, [&] { return unwatched; }, std::chrono::seconds(20)));
  // Both trackers are cancelled and then pumped until empty, so that their coroutines finish while
  // the locals they refer to still exist.
  tasks.cancel();
  client_tasks->cancel();
  testing::run_until(
      io, [&] { return tasks.size() == 0 && client_tasks->size() == 0; }, std::chrono::seconds(20));
}

// An engine's door with the default bounds, the application's stack and one chat's stack,
// both able to stream ("Latest").
struct BoundedDoor {
  // Declared first because tasks and the watches are built on its executor; it is also destroyed
  // last, after the members that use it.
  asio::io_context io;
  util::TaskTracker tasks{io.get_executor()};
  std::shared_ptr<testing::TestService> app = std::make_shared<testing::TestService>();
  std::shared_ptr<testing::TestService> agent = std::make_shared<testing::TestService>();
  std::uint16_t port = 0;

  BoundedDoor() {
    // The watch starts at 0, which is the first item a "Latest" stream delivers in the stream
    // test.
    app->latest.emplace(util::make_watch<int>(io.get_executor(), 0).sender);
    agent->latest.emplace(util::make_watch<int>(io.get_executor(), 0).sender);
    auto door = std::make_shared<server::AgentDoor>();
    door->chat_of = [](std::string_view token) -> std::optional<std::string> {
      if (token == kCredential) return std::string("chat-1");
      return std::nullopt;
    };
    door->service_for = [this](const std::string&) -> RpcServicePtr { return agent; };
    auto acceptor = listen_loopback(io.get_executor(), 0);
    if (!acceptor) throw std::runtime_error("no loopback listener");
    port = acceptor->local_endpoint().port();
    tasks.spawn(server::accept_loop(std::move(*acceptor), app,
                                    std::make_shared<const std::string>(kAppToken), {}, door),
                "accept loop");
  }
  // Runs `body` to its end on the door's context.
  void run(std::function<asio::awaitable<void>(util::TaskTracker&)> body) {
    // Works once per door: after the body ends, the door's own tasks are cancelled too, and with
    // them the accept loop.
    auto client_tasks = std::make_shared<util::TaskTracker>(io.get_executor());
    bool done = false;
    asio::co_spawn(
        io,
        [](std::function<asio::awaitable<void>(util::TaskTracker&)> body,
           std::shared_ptr<util::TaskTracker> client_tasks, bool& done) -> asio::awaitable<void> {
          // A body that gives up early with co_return also sets done, so a failed check ends the
          // run at once instead of waiting out the 120 seconds.
          co_await body(*client_tasks);
          done = true;
        }(std::move(body), client_tasks, done),
        [](std::exception_ptr failure) {
          // An exception from the body leaves through the call that is running the io_context, so
          // it fails the test rather than being lost.
          if (failure) std::rethrow_exception(failure);
        });
    EXPECT_TRUE(testing::run_until(
        io, [&] { return done; }, std::chrono::seconds(120)));
    client_tasks->cancel();
    tasks.cancel();
    testing::run_until(
        io, [&] { return tasks.size() == 0 && client_tasks->size() == 0; },
        std::chrono::seconds(20));
  }
};

using Clients = std::vector<std::shared_ptr<client::RpcClient>>;

asio::awaitable<void> pause_a_moment() {
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
  // as_tuple hands a cancelled wait back as an error code instead of throwing, and the code is
  // ignored here.
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Connects with `token` until the door admits it, for as long as `tries` allow; the door
// gives a closed connection's place back once it has seen the close.
asio::awaitable<std::shared_ptr<client::RpcClient>> connect_once_admitted(std::uint16_t port,
                                                                          std::string token,
                                                                          util::TaskTracker& tasks,
                                                                          int tries) {
  // Any failure to connect is retried, not only a refusal. With 2000 tries and 10 ms between them
  // this goes on for at least 20 seconds, within the 120 that run allows; with no tries left the
  // result is null.
  for (int i = 0; i < tries; ++i) {
    auto connected = co_await client::connect("127.0.0.1", port, token, tasks);
    if (connected) co_return *connected;
    co_await pause_a_moment();
  }
  co_return nullptr;
}

TEST(AgentDoor, AChatCredentialsConnectionsPastItsBoundAreRefusedAndTheAppsAreNot) {
  BoundedDoor door;
  door.run([&](util::TaskTracker& tasks) -> asio::awaitable<void> {
    Clients agents;
    for (std::size_t i = 0; i < kMaxConnectionsPerCredential; ++i) {
      auto connected = co_await client::connect("127.0.0.1", door.port, kCredential, tasks);
      // EXPECT with a co_return is used because the ASSERT macros contain a plain return, which a
      // coroutine may not have.
      EXPECT_TRUE(connected) << i;
      if (!connected) co_return;
      // Keeping the client holds its place at the door; dropped at the end of each turn, the
      // connections would never add up to the bound.
      agents.push_back(*connected);
    }
    auto over = co_await client::connect("127.0.0.1", door.port, kCredential, tasks);
    EXPECT_FALSE(over);
    // The first ones keep working.
    for (auto& agent : agents) {
      json::value hello = json::object{{"a", 1}};
      auto reply = co_await agent->call_remote("Echo", hello);
      EXPECT_TRUE(reply);
    }
    // The application's token is held only to the door's own cap.
    Clients apps;
    // Twice the credential's bound: if that bound applied to this token as well, the second half
    // would be refused.
    for (std::size_t i = 0; i < 2 * kMaxConnectionsPerCredential; ++i) {
      auto connected = co_await client::connect("127.0.0.1", door.port, kAppToken, tasks);
      EXPECT_TRUE(connected) << i;
      if (connected) apps.push_back(*connected);
    }
    // A closed connection gives its place back.
    agents.pop_back();
    auto again = co_await connect_once_admitted(door.port, kCredential, tasks, 2000);
    EXPECT_TRUE(again);
  });
}

// Opens a "Latest" stream on `client`; the stream, or the call's error.
asio::awaitable<std::expected<client::ClientStream, RpcClientError>> open_stream(
    std::shared_ptr<client::RpcClient> client) {
  // An error can come from making the call or from waiting for it to start; either one reaches the
  // caller in the same form.
  auto stream = co_await client->start_awaited_call("Latest", nullptr);
  if (!stream) co_return std::unexpected(stream.error());
  auto started = co_await stream->started();
  if (!started) co_return std::unexpected(started.error());
  co_return std::move(*stream);
}

TEST(AgentDoor, AChatCredentialsStreamsPastItsBoundAreRefusedOnEveryConnection) {
  BoundedDoor door;
  door.run([&](util::TaskTracker& tasks) -> asio::awaitable<void> {
    auto first = co_await client::connect("127.0.0.1", door.port, kCredential, tasks);
    auto second = co_await client::connect("127.0.0.1", door.port, kCredential, tasks);
    auto app = co_await client::connect("127.0.0.1", door.port, kAppToken, tasks);
    EXPECT_TRUE(first && second && app);
    if (!first || !second || !app) co_return;
    // The bound is the credential's, whichever of its connections the streams are on.
    std::vector<client::ClientStream> streams;
    // Even turns open on the first connection and odd ones on the second: 0, 2, 4 there and 1, 3,
    // 5 here. Each ends up with about half the bound, so a count kept per connection would not
    // refuse the next stream.
    for (std::size_t i = 0; i < kMaxStreamsPerCredential; ++i) {
      auto stream = co_await open_stream(i % 2 == 0 ? *first : *second);
      EXPECT_TRUE(stream) << i;
      if (!stream) co_return;
      streams.push_back(std::move(*stream));
    }
    // The refusal as the door writes it, read back by the client.
    const RpcClientError refused =
        parse_error_text(credential_bound_error(CredentialBound::Streams).display());
    // Both connections are tried, since neither has reached the bound by its own streams.
    for (auto* client : {&*first, &*second}) {
      auto over = co_await open_stream(*client);
      EXPECT_FALSE(over);
      if (!over) {
        EXPECT_EQ(over.error(), refused);
      }
    }
    // Calls that stream nothing go on, and the open streams still carry items.
    json::value hello = json::object{{"a", 1}};
    auto echoed = co_await (*first)->call_remote("Echo", hello);
    EXPECT_TRUE(echoed);
    auto taking = streams.front().next();
    auto item = co_await std::move(taking);
    EXPECT_EQ(item, std::optional<json::value>(0));
    // The application's streams are not counted against it.
    std::vector<client::ClientStream> app_streams;
    // Goes 16 past the credential's bound while the chat's streams are still open, so a count
    // shared between the two tokens would refuse some of these.
    for (std::size_t i = 0; i < kMaxStreamsPerCredential + 16; ++i) {
      auto stream = co_await open_stream(*app);
      EXPECT_TRUE(stream) << i;
      if (stream) app_streams.push_back(std::move(*stream));
    }
    // A dropped stream gives its place back once the server has its cancel.
    streams.pop_back();
    std::optional<client::ClientStream> replaced;
    for (int i = 0; i < 2000 && !replaced; ++i) {
      auto stream = co_await open_stream(*second);
      if (stream) {
        replaced.emplace(std::move(*stream));
      } else {
        // Until the place is free, the only acceptable failure is the bound's own refusal; another
        // error fails the test even if a later try succeeds.
        EXPECT_EQ(stream.error(), refused);
        co_await pause_a_moment();
      }
    }
    EXPECT_TRUE(replaced);
  });
}

}  // namespace
}  // namespace rovedizi::rpc

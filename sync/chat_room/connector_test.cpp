// The chat connector against a real WebSocket server on 127.0.0.1, as the sync budget sees it:
// a connected socket holds its admission for as long as its task runs, an abandoned connect
// gives back all it had taken, and a dial that ran out of descriptors pauses admissions.

#include "sync/chat_room/connector.h"

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "sync/budget/sync_budget.h"
#include "sync/socket/testing/servers.h"
#include "util/task_tracker.h"
#include "util/testing/descriptor_limit.h"
#include "util/testing/reserved_port.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::sync::chat_room {
namespace {

namespace asio = boost::asio;
using budget::Admitted;
using budget::SyncBudget;
using util::testing::run_until_complete;
using Connected = std::expected<ChatLink, ChatClientError>;
using namespace std::chrono_literals;

Chat2UrlProvider url_of(std::string url) {
  return [url]() -> asio::awaitable<std::expected<std::string, ChatClientError>> { co_return url; };
}

// The budget's counters as a test compares them.
std::string counters() {
  const auto s = SyncBudget::global().snapshot();
  return "sockets=" + std::to_string(s.sockets) + " dials=" + std::to_string(s.dials) +
         " waiting=" + std::to_string(s.waiting) +
         " socketWaiting=" + std::to_string(s.socket_waiting);
}

class ConnectorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    held_.clear();
    end_tasks();
    EXPECT_EQ(counters(), "sockets=0 dials=0 waiting=0 socketWaiting=0");
  }

  // Runs the context until `done` holds (false when a generous bound passed first).
  bool run_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Cancels the connector's socket tasks and runs until they have ended.
  void end_tasks() {
    tasks_.cancel();
    EXPECT_TRUE(run_until([&] { return tasks_.size() == 0; }));
    io_.restart();
    io_.poll();
  }

  // Takes `n` admissions from the global budget and keeps them until the test ends.
  void hold(int n, asio::awaitable<Admitted> (SyncBudget::*admit)()) {
    for (int i = 0; i < n; ++i) {
      auto admitting = (SyncBudget::global().*admit)();
      auto admitted = run_until_complete(io_, std::move(admitting));
      ASSERT_TRUE(admitted);
      held_.push_back(std::move(*admitted));
    }
  }

  asio::io_context io_;
  util::TaskTracker tasks_{io_.get_executor()};
  std::vector<budget::Admission> held_;
  // Destroyed before the context and never followed by a run of it: its accept loop's
  // cancellation still refers to its acceptor.
  std::optional<socket::testing::Listener> server_;
};

TEST_F(ConnectorTest, ConnectedSocketHoldsItsAdmissionUntilItsTaskEnds) {
  server_.emplace(io_, socket::testing::echo_session);
  auto connecting = connect_chat_socket(
      url_of("ws://127.0.0.1:" + std::to_string(server_->port()) + "/"), &tasks_);
  auto link = run_until_complete(io_, std::move(connecting));
  ASSERT_TRUE(link) << link.error().display();
  EXPECT_EQ(counters(), "sockets=1 dials=0 waiting=0 socketWaiting=0");

  end_tasks();
  EXPECT_EQ(counters(), "sockets=0 dials=0 waiting=0 socketWaiting=0");
}

// The room's connect deadline ends the procedure wherever it waits.
TEST_F(ConnectorTest, ConnectAbandonedByItsDeadlineGivesBackWhatItTook) {
  struct Case {
    const char* name;
    int held;
    asio::awaitable<Admitted> (SyncBudget::*admit)();
    std::string while_waiting;
    std::string after;
  };
  const Case cases[] = {
      {"waiting for a socket", 32, &SyncBudget::admit_socket,
       "sockets=32 dials=0 waiting=1 socketWaiting=1",
       "sockets=32 dials=0 waiting=0 socketWaiting=0"},
      {"waiting for a dial", 4, &SyncBudget::admit_dial,
       "sockets=1 dials=4 waiting=1 socketWaiting=0",
       "sockets=0 dials=4 waiting=0 socketWaiting=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hold(c.held, c.admit);
    auto attempt = [](util::TaskTracker* tasks,
                      std::function<void()> midway) -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer look(executor, std::chrono::milliseconds(20));
      asio::steady_timer deadline(executor, std::chrono::milliseconds(40));
      look.async_wait([midway](boost::system::error_code ec) {
        if (!ec) midway();
      });
      auto connecting = connect_chat_socket(url_of("ws://127.0.0.1:1/"), tasks);
      auto raced = std::move(connecting) || deadline.async_wait(asio::use_awaitable);
      auto first = co_await std::move(raced);
      co_return first.index() == 1;
    };
    std::string seen;
    auto running = attempt(&tasks_, [&] { seen = counters(); });
    EXPECT_TRUE(run_until_complete(io_, std::move(running)));
    EXPECT_EQ(seen, c.while_waiting);
    EXPECT_EQ(counters(), c.after);
    held_.clear();
  }
}

TEST_F(ConnectorTest, DialOutOfDescriptorsPausesAdmissionsAndOtherFailuresDoNot) {
  socket::DialOptions options;
  options.resolver = [](std::string, std::uint16_t)
      -> asio::awaitable<std::expected<std::vector<socket::Address>, socket::DialError>> {
    co_return std::vector<socket::Address>{{"127.0.0.1", false}};
  };
  const auto url = url_of("ws://edge.test:" + std::to_string(util::testing::refusing_port()) + "/");

  // The refused dial also goes first for the sanitizers' type checks, which need a pipe the
  // first time they meet a type and get none once descriptors are out.
  auto refusing = connect_chat_socket(url, &tasks_, options);
  auto refused = run_until_complete(io_, std::move(refusing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ChatClientError::Kind::WebSocket);
  // The dial's own error is kept whole under the kind's prefix.
  ASSERT_TRUE(refused.error().cause);
  const auto* dial = refused.error().cause->get_if<socket::DialError>();
  ASSERT_NE(dial, nullptr);
  EXPECT_EQ(dial->os_errno, ECONNREFUSED);
  EXPECT_EQ(refused.error().display(), "websocket: " + dial->display());
  EXPECT_FALSE(SyncBudget::global().snapshot().resource_paused);

  SyncBudget warming;  // and the pause's warning once, on a budget of its own
  warming.pause_on_fd_exhaustion(EMFILE);

  auto exhausting = connect_chat_socket(url, &tasks_, options);
  std::optional<Connected> exhausted;
  {
    util::testing::DescriptorLimit limit;
    ASSERT_TRUE(limit.ok());
    exhausted.emplace(run_until_complete(io_, std::move(exhausting)));
  }
  ASSERT_FALSE(*exhausted);
  EXPECT_EQ(exhausted->error().display().rfind("websocket: IO error: edge.test:", 0), 0u)
      << exhausted->error().display();
  EXPECT_TRUE(SyncBudget::global().snapshot().resource_paused);
  EXPECT_EQ(counters(), "sockets=0 dials=0 waiting=0 socketWaiting=0");

  // Leaves the process's budget as it found it.
  bool resumed = false;
  asio::co_spawn(io_, SyncBudget::global().wait_resources(),
                 [&](std::exception_ptr) { resumed = true; });
  ASSERT_TRUE(run_until([&] { return resumed; }));
  EXPECT_FALSE(SyncBudget::global().snapshot().resource_paused);
}

}  // namespace
}  // namespace rovedizi::sync::chat_room

// The chat edge requests under the sync budget, against a real HTTP server on 127.0.0.1: each
// waits for an HTTP admission, holds it until the request ends, and fails with the budget's
// error when the admission queue is full.

#include "engine/dochost/chat2/edge_requests.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "sync/budget/sync_budget.h"
#include "util/http/testing/http_server.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::dochost::chat2 {
namespace {

namespace asio = boost::asio;
using sync::ChatClientError;
using sync::budget::Admitted;
using sync::budget::SyncBudget;
using Answer = std::expected<std::string, ChatClientError>;

// Fixed ids make the request path predictable, for example /chat2/c1/rows?after=0&device=d1, which
// the routes below must match exactly. The token source finishes without suspending, so the
// admission is the first thing a request can wait for here.
RoomAddress room_at(const std::string& base) {
  RoomAddress room;
  room.edge_base = base;
  room.chat_id = "c1";
  room.device_id = "d1";
  room.tokens = []() -> asio::awaitable<std::expected<std::string, ChatClientError>> {
    co_return std::string("tok");
  };
  return room;
}

class EdgeRequestsTest : public ::testing::Test {
 protected:
  // The budget is one object for the whole process, so anything left held or waiting would change
  // the counts the next test sees. The loop has to run after the signals are emitted, because
  // cancelled waiters leave the queue through handlers on io_.
  void TearDown() override {
    held_.clear();
    for (auto& s : signals_) s->emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(run_until([&] { return SyncBudget::global().snapshot().waiting == 0; }));
    EXPECT_EQ(SyncBudget::global().snapshot().http, 0u);
  }

  // Tests the condition before running anything, so one that already holds returns true at once.
  // Each turn runs at most one handler for up to 10 ms, then looks again; after 30 seconds it
  // gives up with false.
  bool run_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // An io_context that has run out of work stays stopped, and run_one_for would then return at
      // once without running later handlers.
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Each admission is awaited to the end before the next is asked for, so n must not exceed the
  // free slots. The tests take 8, after which a further request has to wait.
  void hold_http(int n) {
    for (int i = 0; i < n; ++i) {
      auto admitting = SyncBudget::global().admit_http(false);
      auto admitted = util::testing::run_until_complete(io_, std::move(admitting));
      ASSERT_TRUE(admitted);
      held_.push_back(std::move(*admitted));
    }
  }

  // Starts a request; its answer lands in the returned slot.
  std::shared_ptr<std::optional<Answer>> start(asio::awaitable<Answer> request) {
    // The completion handler shares ownership of the slot, so it stays valid even if the test
    // drops its copy. The optional is empty while the request runs; afterwards it holds either the
    // value or the error, hence the triple dereference in the tests.
    auto answer = std::make_shared<std::optional<Answer>>();
    asio::co_spawn(io_, std::move(request),
                   [answer](std::exception_ptr, Answer a) { answer->emplace(std::move(a)); });
    return answer;
  }

  // Starts an admission that waits and is cancelled at the end of the test.
  void start_waiter() {
    // The handler keeps the signal alive for as long as the operation may still use its slot.
    auto signal = std::make_shared<asio::cancellation_signal>();
    signals_.push_back(signal);
    asio::co_spawn(
        io_, SyncBudget::global().admit_http(false),
        asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr, Admitted) {}));
  }

  asio::io_context io_;
  std::vector<sync::budget::Admission> held_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
};

TEST_F(EdgeRequestsTest, RequestWaitsForAnAdmissionAndHoldsItUntilItEnds) {
  util::http::testing::HttpServer server;
  server.route("/chat2/c1/rows?after=0&device=d1", util::http::testing::Route{200, "rows"});
  hold_http(8);
  auto pulled = start(pull_rows(room_at(server.base()), 0, false));
  io_.restart();
  // Runs whatever is ready without blocking, which takes the request as far as the admission
  // queue.
  io_.poll();
  EXPECT_FALSE(*pulled);
  EXPECT_EQ(SyncBudget::global().snapshot().waiting, 1u);
  EXPECT_TRUE(server.requests().empty());

  // Frees one of the eight slots, which lets the waiting request in.
  held_.pop_back();
  ASSERT_TRUE(run_until([&] { return pulled->has_value(); }));
  ASSERT_TRUE(**pulled) << (*pulled)->error().display();
  EXPECT_EQ(***pulled, "rows");
  // Seven admissions are still held by the test; the eighth, used by the request, has been
  // returned.
  EXPECT_EQ(SyncBudget::global().snapshot().http, 7u);
  held_.clear();

  // A request in flight holds its admission; its failure gives it back.
  auto stalled_server = std::make_unique<util::http::testing::HttpServer>();
  stalled_server->route("/chat2/c1/rows?after=5&device=d1",
                        util::http::testing::Route{200, "partial", "application/json", 2});
  auto stalled = start(pull_rows(room_at(stalled_server->base()), 5, false));
  // Once the server has seen the request, it must be past the admission, so the count of 1 below
  // is its own.
  ASSERT_TRUE(run_until([&] { return !stalled_server->requests().empty(); }));
  EXPECT_EQ(SyncBudget::global().snapshot().http, 1u);
  // Destroying the server breaks off the unfinished response and so forces the failure.
  stalled_server.reset();
  ASSERT_TRUE(run_until([&] { return stalled->has_value(); }));
  EXPECT_FALSE(**stalled);
  EXPECT_EQ(SyncBudget::global().snapshot().http, 0u);
}

TEST_F(EdgeRequestsTest, FullAdmissionQueueIsTheRequestsError) {
  util::http::testing::HttpServer server;
  hold_http(8);
  for (int i = 0; i < 128; ++i) start_waiter();
  io_.restart();
  // Spawning only schedules the waiters; this poll is what puts them in the queue.
  io_.poll();
  ASSERT_EQ(SyncBudget::global().snapshot().waiting, 128u);
  // With 8 admissions held and 128 waiting, the next request finds no place in the queue and fails
  // before it contacts the server.
  auto pushed = start(push_rows(room_at(server.base()), "b1", "bytes", false));
  ASSERT_TRUE(run_until([&] { return pushed->has_value(); }));
  ASSERT_FALSE(**pushed);
  EXPECT_EQ((*pushed)->error().display(), "temporarily unavailable: sync admission queue full");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace rovedizi::dochost::chat2

// Extension questions against a bridge that answers at once or holds the question: time-outs,
// requests without a run, and a cancellation meeting an answer each write exactly one response.

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "harness/pi/ui.h"
#include "harness/testing/live_run.h"
#include "harness/testing/run_async.h"

namespace rovedizi::harness::pi {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// The lines queued for Pi so far.
std::vector<std::string> drain(process::LineQueue& queue) {
  std::vector<std::string> lines;
  queue.close();
  harness::testing::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    for (;;) {
      auto line = co_await queue.next();
      if (!line) break;
      lines.push_back(*line);
    }
  });
  return lines;
}

struct Seen {
  std::vector<std::string> lines;
  std::size_t asked = 0;
  std::vector<InputKind> kinds;
};

// Runs `script` against a UiRequests whose bridge answers with `answer` (held when unset), then
// cancels what is open and returns the lines written.
Seen play(
    harness::testing::TestBridge::Answer answer,
    std::function<asio::awaitable<void>(UiRequests&, std::shared_ptr<process::LineQueue>)> script) {
  Seen seen;
  harness::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto bridge = std::make_shared<harness::testing::TestBridge>(answer);
    auto queue = std::make_shared<process::LineQueue>(ex);
    UiRequests ui(ex);
    ui.set_bridge(bridge);
    co_await script(ui, queue);
    ui.cancel_all(queue);
    co_await ui.wait();
    seen.asked = bridge->asked.size();
    seen.kinds = bridge->kinds;
    seen.lines = drain(*queue);
  });
  return seen;
}

asio::awaitable<void> pause(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, ms);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(PiUiRequests, TimeOutsAnswerCancelledOnceAndNotifyGetsNothing) {
  auto seen =
      play({}, [](UiRequests& ui, std::shared_ptr<process::LineQueue> q) -> asio::awaitable<void> {
        ui.handle(q, json::parse(R"({"id":"a","method":"confirm","title":"T","timeout":50})"));
        ui.handle(q, json::parse(R"({"id":"b","method":"input","timeout":-5})"));
        ui.handle(q, json::parse(R"({"id":"c","method":"notify","message":"hi"})"));
        ui.handle(q, json::parse(R"({"method":"select","options":["x"],"timeout":0})"));
        co_await pause(std::chrono::milliseconds(300));
      });
  // "b" at once, "a" after its 50 ms, the held select without an id when the run gives up.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{
                            R"({"type":"extension_ui_response","id":"b","cancelled":true})",
                            R"({"type":"extension_ui_response","id":"a","cancelled":true})",
                            R"({"type":"extension_ui_response","id":null,"cancelled":true})",
                        }));
  EXPECT_EQ(seen.asked, 2u);
}

TEST(PiUiRequests, AnsweredRequestsAreNotCancelledAgain) {
  auto seen =
      play(harness::testing::answer_with("Yes"),
           [](UiRequests& ui, std::shared_ptr<process::LineQueue> q) -> asio::awaitable<void> {
             ui.handle(q, json::parse(R"({"id":7,"method":"confirm","title":"T"})"));
             co_await pause(std::chrono::milliseconds(20));
           });
  EXPECT_EQ(
      seen.lines,
      (std::vector<std::string>{R"({"type":"extension_ui_response","id":7,"confirmed":true})"}));
}

// A confirm lets something happen (the tool gate asks "run this command?" through one): it is an
// approval that only the user answers; the other kinds are questions another agent may answer.
TEST(PiUiRequests, AConfirmIsAnApprovalTheOtherKindsAreQuestions) {
  auto seen =
      play(harness::testing::answer_with("Yes"),
           [](UiRequests& ui, std::shared_ptr<process::LineQueue> q) -> asio::awaitable<void> {
             ui.handle(q, json::parse(R"({"id":1,"method":"confirm","title":"Allow bash?"})"));
             ui.handle(q, json::parse(R"({"id":2,"method":"select","options":["Yes"]})"));
             ui.handle(q, json::parse(R"({"id":3,"method":"input","title":"Name"})"));
             ui.handle(q, json::parse(R"({"id":4,"method":"editor","title":"Text"})"));
             // Each request asks the bridge as it is handled: no wait is needed.
             co_return;
           });
  EXPECT_EQ(seen.kinds, (std::vector<InputKind>{InputKind::Approval, InputKind::Question,
                                                InputKind::Question, InputKind::Question}));
}

TEST(PiUiRequests, WithoutARunRequestsAreCancelledAtOnce) {
  harness::testing::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto queue = std::make_shared<process::LineQueue>(ex);
    UiRequests ui(ex);
    ui.handle(queue, json::parse(R"({"id":"z","method":"editor"})"));
    EXPECT_EQ(drain(*queue), (std::vector<std::string>{
                                 R"({"type":"extension_ui_response","id":"z","cancelled":true})"}));
    co_return;
  });
}

}  // namespace
}  // namespace rovedizi::harness::pi

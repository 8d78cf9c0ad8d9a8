#include "rpc/server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <functional>

#include "registry/testing/log_capture.h"
#include "rpc/testing/run_io.h"
#include "rpc/testing/test_service.h"
#include "util/task_tracker.h"

namespace rovedizi::rpc::server {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;

// One connection loop fed and drained through its queues, without a socket, charging what it
// holds to an account of its own, as the door's connections do.
class ConnectionLoopTest : public ::testing::Test {
 protected:
  ConnectionLoopTest() {
    auto [out_tx, out_rx] =
        make_queue<WireText>(io_.get_executor(), kTextQueueCapacity, account_, Flow::Out);
    auto [in_tx, in_rx] = make_queue<std::string>(io_.get_executor(), kTextQueueCapacity, account_);
    to_server_ = std::move(in_tx);
    from_server_ = std::move(out_rx);
    asio::co_spawn(io_, serve_connection(service_, std::move(out_tx), std::move(in_rx), account_),
                   [this](std::exception_ptr) { loop_ended_ = true; });
  }

  void send(std::string text) {
    tasks_.spawn(deliver(to_server_, std::move(text)), "test send");
    settle();
  }

  // Starts taking every text the server queues into `received_`.
  void start_reading() {
    tasks_.spawn(collect(), "test reader");
    settle();
  }

  static asio::awaitable<void> deliver(TextSender sender, std::string text) {
    co_await sender.send(std::move(text));
  }

  asio::awaitable<void> collect() {
    while (auto text = co_await from_server_.receive()) received_.push_back(text->str());
  }

  void settle() { testing::run_ready(io_); }
  bool settle_until(const std::function<bool()>& done) { return testing::run_until(io_, done); }

  asio::io_context io_;
  util::TaskTracker tasks_{io_.get_executor()};
  std::shared_ptr<MemoryBudget> budget_ = std::make_shared<MemoryBudget>();
  std::shared_ptr<MemoryAccount> account_ = MemoryAccount::open(budget_, io_.get_executor());
  std::shared_ptr<testing::TestService> service_ = std::make_shared<testing::TestService>();
  TextSender to_server_;
  WireReceiver from_server_;
  std::vector<std::string> received_;
  bool loop_ended_ = false;
};

TEST_F(ConnectionLoopTest, AnswersValuesErrorsAndStreams) {
  start_reading();
  send(R"({"id":1,"method":"Echo","params":{"a":1}})");
  send(R"({"id":2,"method":"Echo"})");
  send(R"({"id":3,"method":"Fail"})");
  send(R"({"id":4,"method":"Nope"})");
  send(R"({"id":5,"method":"Count","params":2})");
  send(R"({"id":6,"method":"Count","params":0})");
  EXPECT_EQ(received_, (std::vector<std::string>{
                           R"({"id":1,"ok":{"a":1}})",
                           R"({"id":2,"ok":null})",
                           R"({"id":3,"err":"boom"})",
                           R"({"id":4,"err":"unknown method: Nope"})",
                           R"({"id":5,"item":0})",
                           R"({"id":5,"item":1})",
                           R"({"id":5,"done":true})",
                           R"({"id":6,"done":true})",
                       }));
}

// While its handler runs a call is charged what its params hold parsed, which can be many
// times its text (every element of an array is a 16-byte value), and nothing once it ends.
TEST_F(ConnectionLoopTest, ACallIsChargedWhatItsParamsHoldParsed) {
  constexpr std::size_t kElements = 100'000;
  std::string numbers = "[0";
  std::string members = R"({"k0":0)";
  for (std::size_t i = 1; i < kElements; ++i) {
    numbers += ",0";
    members += R"(,"k)" + std::to_string(i) + R"(":0)";
  }
  numbers += ']';
  members += '}';
  struct Case {
    const char* name;
    std::string params;
    std::size_t at_least;  // what the parsed params take at the least, and at the most
    std::size_t at_most;
  };
  const std::vector<Case> cases = {
      {"an array of small numbers", numbers, kElements * sizeof(json::value),
       4 * kElements * sizeof(json::value)},
      {"an object of short members", members, kElements * sizeof(json::key_value_pair),
       4 * kElements * sizeof(json::key_value_pair)},
      {"one long string", '"' + std::string(4 * kElements, 's') + '"', 4 * kElements,
       4 * kElements + 1024 + kCallBytes},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const std::string text =
        R"({"id":)" + std::to_string(id) + R"(,"method":"Hang","params":)" + c.params + "}";
    send(text);  // a large one is parsed on the blocking pool
    ASSERT_TRUE(settle_until([&] { return service_->hangs_started->load() == id; }));
    EXPECT_GE(account_->held(), c.at_least) << "the text was " << text.size() << " bytes";
    EXPECT_LE(account_->held(), c.at_most);
    send(R"({"id":)" + std::to_string(id) + R"(,"cancel":true})");
    EXPECT_EQ(service_->hangs_dropped->load(), id);
    EXPECT_EQ(account_->held(), 0u);
  }
}

TEST_F(ConnectionLoopTest, AnnouncedStreamStartsWithAReply) {
  start_reading();
  send(R"({"id":9,"method":"WatchCheckoutChangeRequest","params":1})");
  EXPECT_EQ(received_,
            (std::vector<std::string>{R"({"id":9,"ok":{"stream":true}})", R"({"id":9,"item":0})",
                                      R"({"id":9,"done":true})"}));
}

TEST_F(ConnectionLoopTest, SeveralFramesPerMessageAndBadLinesAlone) {
  registry::testing::LogCapture log;
  start_reading();
  send(
      "{\"id\":1,\"method\":\"Echo\",\"params\":1}\r\nnot json\n\n  "
      "\n{\"id\":2,\"method\":\"Echo\","
      "\"params\":2}\n{\"id\":3}\n");
  EXPECT_EQ(received_, (std::vector<std::string>{R"({"id":1,"ok":1})", R"({"id":2,"ok":2})"}));
  // The unreadable line and the frame that asks for nothing are each warned of, and answered
  // with nothing.
  EXPECT_EQ(log.count("rpc: dropping malformed client frame error=invalid json at line 1, "
                      "column 1: unexpected character 'n'"),
            1u);
  EXPECT_EQ(log.count("rpc: frame has neither method nor cancel id=3"), 1u);
}

TEST_F(ConnectionLoopTest, CancelAbortsOnlyTheLatestCallWithThatId) {
  start_reading();
  send(R"({"id":1,"method":"Hang"})");
  send(R"({"id":1,"method":"Hang"})");
  send(R"({"id":1,"cancel":true,"method":"Echo"})");
  EXPECT_EQ(service_->hangs_dropped->load(), 1);
  EXPECT_TRUE(received_.empty());
  send(R"({"id":1,"cancel":true})");  // the displaced call is not touched
  EXPECT_EQ(service_->hangs_dropped->load(), 1);
  send(R"({"id":77,"cancel":true})");
  EXPECT_TRUE(received_.empty());

  to_server_.reset();  // the transport ends: every call is aborted
  settle();
  EXPECT_TRUE(loop_ended_);
  EXPECT_EQ(service_->hangs_dropped->load(), 2);
}

// A call may end within its own spawn, without ever waiting: its entry goes with it, so a
// cancel for its id finds nothing, and a connection does not keep one entry per finished call.
TEST_F(ConnectionLoopTest, ACallThatEndsAtOnceLeavesNoEntryBehind) {
  registry::testing::LogCapture log;
  start_reading();
  send(R"({"id":9,"method":"Echo","params":9})");
  ASSERT_EQ(received_, (std::vector<std::string>{R"({"id":9,"ok":9})"}));
  send(R"({"id":9,"cancel":true})");
  EXPECT_EQ(log.count("call cancelled by the client"), 0u);
}

TEST_F(ConnectionLoopTest, CallAndCancelInOneMessage) {
  start_reading();
  send("{\"id\":4,\"method\":\"Sleep\",\"params\":1}\n{\"id\":4,\"cancel\":true}");
  // A longer sleep started afterwards ends after the cancelled one would have.
  send(R"({"id":5,"method":"Sleep","params":20})");
  ASSERT_TRUE(settle_until([&] { return !received_.empty(); }));
  EXPECT_EQ(received_, (std::vector<std::string>{R"({"id":5,"ok":"slept"})"}));
}

TEST_F(ConnectionLoopTest, SlowTransportHoldsTheStreamBackWithoutLoss) {
  send(R"({"id":3,"method":"Count","params":1000})");
  // Nobody reads: the call stops once the outgoing queue holds its 256 texts.
  EXPECT_EQ(from_server_.queued(), 256u);
  EXPECT_FALSE(loop_ended_);
  start_reading();
  ASSERT_EQ(received_.size(), 1001u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(received_[i], R"({"id":3,"item":)" + std::to_string(i) + "}");
  }
  EXPECT_EQ(received_.back(), R"({"id":3,"done":true})");
}

// A reader that falls behind a latest-state stream gets the newest state next, not each state
// it missed; a stream of items (Count) is never coalesced.
TEST_F(ConnectionLoopTest, SlowReaderOfALatestStateStreamGetsTheNewestStateOnly) {
  auto watch = util::make_watch(io_.get_executor(), 0);
  service_->latest = watch.sender;
  send(R"({"id":1,"method":"Latest"})");
  send(R"({"id":2,"method":"Count","params":3})");
  for (int i = 1; i <= 100; ++i) {
    watch.sender.send(i);
    settle();
  }
  start_reading();
  ASSERT_TRUE(settle_until([&] { return received_.size() >= 6; }));
  std::vector<std::string> latest;
  std::vector<std::string> counted;
  for (const auto& text : received_) {
    (text.starts_with(R"({"id":1,)") ? latest : counted).push_back(text);
  }
  EXPECT_EQ(latest, (std::vector<std::string>{R"({"id":1,"item":0})", R"({"id":1,"item":100})"}));
  EXPECT_EQ(counted, (std::vector<std::string>{R"({"id":2,"item":0})", R"({"id":2,"item":1})",
                                               R"({"id":2,"item":2})", R"({"id":2,"done":true})"}));
  watch.sender.send(101);
  watch.sender.close();
  ASSERT_TRUE(settle_until([&] { return received_.size() >= 8; }));
  EXPECT_EQ(received_[6], R"({"id":1,"item":101})");
  EXPECT_EQ(received_[7], R"({"id":1,"done":true})");
}

// An item the socket writer has taken but not yet written holds the stream back: the states
// published meanwhile come as one item, the newest, once the writer is done with it.
TEST_F(ConnectionLoopTest, ALatestStateStreamWaitsUntilItsItemIsWrittenNotOnlyTaken) {
  auto watch = util::make_watch(io_.get_executor(), 0);
  service_->latest = watch.sender;
  std::optional<WireText> writing;
  auto take_one = [](WireReceiver* from, std::optional<WireText>* into) -> asio::awaitable<void> {
    auto text = co_await from->receive();
    *into = std::move(text);
  };
  tasks_.spawn(take_one(&from_server_, &writing), "test writer");
  send(R"({"id":1,"method":"Latest"})");
  ASSERT_TRUE(settle_until([&] { return writing.has_value(); }));
  EXPECT_EQ(*writing, R"({"id":1,"item":0})");
  for (int i = 1; i <= 5; ++i) {
    watch.sender.send(i);
    settle();
  }
  EXPECT_EQ(from_server_.queued(), 0u);
  writing.reset();
  start_reading();
  ASSERT_TRUE(settle_until([&] { return !received_.empty(); }));
  EXPECT_EQ(received_, (std::vector<std::string>{R"({"id":1,"item":5})"}));
  watch.sender.close();
  ASSERT_TRUE(settle_until([&] { return received_.size() >= 2; }));
  EXPECT_EQ(received_[1], R"({"id":1,"done":true})");
}

TEST_F(ConnectionLoopTest, HandlerThatThrowsIsAnsweredAndLogged) {
  registry::testing::LogCapture log;
  start_reading();
  send(R"({"id":7,"method":"Throw"})");
  send(R"({"id":8,"method":"ThrowingStream"})");
  send(R"({"id":9,"method":"Echo","params":9})");
  EXPECT_EQ(received_, (std::vector<std::string>{
                           R"({"id":7,"err":"internal error"})",
                           R"({"id":8,"item":0})",
                           R"({"id":8,"err":"internal error"})",
                           R"({"id":9,"ok":9})",
                       }));
  EXPECT_EQ(log.count("rpc: a call's handler failed method=Throw id=7 error=handler broke"), 1u);
  EXPECT_EQ(log.count("rpc: a call's handler failed method=ThrowingStream id=8 error=stream broke"),
            1u);
}

TEST_F(ConnectionLoopTest, CancelledCallsAreNotAnsweredAsFailures) {
  registry::testing::LogCapture log;
  start_reading();
  send(R"({"id":1,"method":"Hang"})");
  send(R"({"id":1,"cancel":true})");
  EXPECT_EQ(service_->hangs_dropped->load(), 1);
  EXPECT_TRUE(received_.empty());
  EXPECT_EQ(log.count("handler failed"), 0u);
}

}  // namespace
}  // namespace rovedizi::rpc::server

#include "rpc/client.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "rpc/testing/run_io.h"
#include "util/task_tracker.h"

namespace rovedizi::rpc::client {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;

// A client whose queues the test plays the server on.
class ClientTest : public ::testing::Test {
 protected:
  explicit ClientTest(StreamBacklog backlog = {}, ServerTrust trust = ServerTrust::Outside) {
    auto [out_tx, out_rx] = make_queue<WireText>(io_.get_executor(), kTextQueueCapacity);
    auto [in_tx, in_rx] = make_queue<std::string>(io_.get_executor(), kTextQueueCapacity);
    client_ =
        RpcClient::spawn(io_.get_executor(), std::move(out_tx), std::move(in_rx), backlog, trust);
    to_client_ = std::move(in_tx);
    from_client_ = std::move(out_rx);
    tasks_.spawn(collect(), "test reader");
  }

  // Coroutine lambdas must not capture: the closure is gone before the body runs.
  static asio::awaitable<void> deliver(TextSender sender, std::string text) {
    co_await sender.send(std::move(text));
  }
  asio::awaitable<void> collect() {
    while (auto text = co_await from_client_.receive()) sent_.push_back(text->str());
  }

  void reply(std::string text) {
    tasks_.spawn(deliver(to_client_, std::move(text)), "test reply");
    settle();
  }
  // Nothing here waits for a timer: running what is ready is all the client can do.
  void settle() { rpc::testing::run_ready(io_); }
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> task) {
    auto slot = std::make_shared<std::optional<T>>();
    tasks_.spawn(
        [](asio::awaitable<T> task,
           std::shared_ptr<std::optional<T>> slot) -> asio::awaitable<void> {
          slot->emplace(co_await std::move(task));
        }(std::move(task), slot),
        "test task");
    settle();
    return slot;
  }

  asio::io_context io_;
  util::TaskTracker tasks_{io_.get_executor()};
  std::shared_ptr<RpcClient> client_;
  TextSender to_client_;
  WireReceiver from_client_;
  std::vector<std::string> sent_;
};

TEST_F(ClientTest, NumbersRequestsAndRoutesReplies) {
  auto first = start(client_->call_remote("A", nullptr));
  auto second = start(client_->call_remote("B", json::value(1)));
  EXPECT_EQ(sent_, (std::vector<std::string>{R"({"id":1,"method":"A"})",
                                             R"({"id":2,"method":"B","params":1})"}));
  reply(R"({"id":2,"ok":null})");
  reply(R"({"id":1,"ok":1,"err":"unknown method: X"})");
  ASSERT_TRUE(first->has_value() && second->has_value());
  ASSERT_TRUE(second->value());
  EXPECT_TRUE(second->value()->is_null());
  ASSERT_FALSE(first->value());
  EXPECT_EQ(first->value().error(), parse_error_text("unknown method: X"));
  EXPECT_EQ(first->value().error().kind(), RpcClientError::Kind::UnknownMethod);
}

// An error frame gives the call the case its text displays, marked as the peer's answer: a
// Transport or Closed the peer answered is no failure of this connection, which stays open.
TEST_F(ClientTest, ErrorFramesGiveBackTheirCaseAsThePeersAnswer) {
  using Kind = RpcClientError::Kind;
  struct Case {
    std::string frame_text;
    Kind kind;
    std::string carried;
  };
  const Case cases[] = {
      {"bad params: missing field `chatId`", Kind::BadParams, "missing field `chatId`"},
      {"transport: device link reset", Kind::Transport, "device link reset"},
      {"connection closed", Kind::Closed, ""},
      {"unknown method: Foo", Kind::UnknownMethod, "Foo"},
      {"capability error: no", Kind::Capability, "no"},
      {"chat not found", Kind::Message, "chat not found"},
      {"a bad params: b", Kind::Message, "a bad params: b"},
      {"connection closed early", Kind::Message, "connection closed early"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    const std::string err = json::serialize(json::value(c.frame_text));
    auto call = start(client_->call_remote("A", nullptr));
    reply(R"({"id":)" + std::to_string(++id) + R"(,"err":)" + err + "}");
    auto stream = start(client_->start_awaited_call("S", nullptr));
    ASSERT_TRUE(stream->has_value() && stream->value()) << c.frame_text;
    ClientStream refused = std::move(*stream->value());
    auto started = start(refused.started());
    reply(R"({"id":)" + std::to_string(++id) + R"(,"err":)" + err + "}");
    ASSERT_TRUE(call->has_value() && !call->value()) << c.frame_text;
    ASSERT_TRUE(started->has_value() && !started->value()) << c.frame_text;
    for (const RpcClientError& error : {call->value().error(), started->value().error()}) {
      EXPECT_EQ(error.kind(), c.kind) << c.frame_text;
      EXPECT_EQ(error.text(), c.carried) << c.frame_text;
      EXPECT_EQ(error.display(), c.frame_text);
      EXPECT_TRUE(error.answered()) << c.frame_text;
      EXPECT_FALSE(error.connection_failed()) << c.frame_text;
    }
    EXPECT_FALSE(client_->closed()) << c.frame_text;
  }
}

// A reply that repeats one of the frame's own keys is dropped as malformed by default, so the
// call waits for the next; one repeating a key inside its value is taken, the last value
// winning.
TEST_F(ClientTest, RepeatedKeysAreDroppedFromOutsidePeers) {
  auto call = start(client_->call_remote("A", nullptr));
  reply(R"({"id":1,"ok":{"a":1},"ok":{"a":2}})");
  EXPECT_FALSE(call->has_value());
  reply(R"({"id":1,"ok":{"a":3,"a":4}})");
  ASSERT_TRUE(call->has_value() && call->value());
  EXPECT_EQ(*call->value(), json::parse(R"({"a":4})"));
}

class LocalEngineClientTest : public ClientTest {
 protected:
  LocalEngineClientTest() : ClientTest({}, ServerTrust::LocalEngine) {}
};

TEST_F(LocalEngineClientTest, RepeatedKeysKeepTheLastValue) {
  auto call = start(client_->call_remote("A", nullptr));
  reply(R"({"id":1,"ok":{"a":0},"ok":{"a":1,"a":2}})");
  ASSERT_TRUE(call->has_value() && call->value());
  EXPECT_EQ(*call->value(), json::parse(R"({"a":2})"));
}

TEST_F(ClientTest, DoneForAPlainCallClosesIt) {
  auto call = start(client_->call_remote("A", nullptr));
  reply(R"({"id":1,"done":true})");
  ASSERT_TRUE(call->has_value());
  EXPECT_EQ(call->value().error(), RpcClientError::closed());
}

TEST_F(ClientTest, StreamItemsNullsAndCancelOnDrop) {
  auto opened = start(client_->start_call("S", nullptr));
  ASSERT_TRUE(opened->has_value() && opened->value());
  ClientStream stream = std::move(*opened->value());
  reply("{\"id\":1,\"item\":1}\n{\"id\":1,\"item\":null}\n{\"id\":1,\"item\":2,\"done\":true}");
  auto a = start(stream.next());
  auto b = start(stream.next());
  ASSERT_TRUE(a->has_value() && b->has_value());
  EXPECT_EQ(**a, json::value(1));
  EXPECT_EQ(**b, json::value(2));
  { ClientStream dropped = std::move(stream); }
  settle();
  EXPECT_EQ(sent_.back(), R"({"id":1,"cancel":true})");
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(ClientTest, DroppingAfterTheEndSendsNothing) {
  auto opened = start(client_->start_call("S", nullptr));
  ClientStream stream = std::move(*opened->value());
  reply(R"({"id":1,"done":true})");
  auto end = start(stream.next());
  EXPECT_FALSE(end->value().has_value());
  { ClientStream dropped = std::move(stream); }
  settle();
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(ClientTest, AwaitedStreamStartsOrFails) {
  auto ok = start(client_->start_awaited_call("S", nullptr));
  auto bad = start(client_->start_awaited_call("T", nullptr));
  ClientStream good_stream = std::move(*ok->value());
  ClientStream bad_stream = std::move(*bad->value());
  auto good_started = start(good_stream.started());
  auto bad_started = start(bad_stream.started());
  reply(R"({"id":1,"ok":{"stream":true}})");
  reply(R"({"id":2,"err":"capability error: nope"})");
  ASSERT_TRUE(good_started->has_value() && bad_started->has_value());
  EXPECT_TRUE(good_started->value());
  EXPECT_EQ(bad_started->value().error(), parse_error_text("capability error: nope"));
  EXPECT_EQ(bad_started->value().error().kind(), RpcClientError::Kind::Capability);
}

TEST_F(ClientTest, SlowStreamDoesNotHoldBackOtherCalls) {
  auto opened = start(client_->start_call("S", nullptr));
  ClientStream stream = std::move(*opened->value());
  auto call = start(client_->call_remote("A", nullptr));
  std::string burst;
  for (int i = 0; i < 600; ++i) burst += R"({"id":1,"item":)" + std::to_string(i) + "}\n";
  reply(burst);
  reply(R"({"id":2,"ok":"answered"})");
  ASSERT_TRUE(call->has_value());
  EXPECT_EQ(*call->value(), json::value("answered"));
  auto items = start([](ClientStream& stream) -> asio::awaitable<std::vector<json::value>> {
    std::vector<json::value> items;
    for (int i = 0; i < 600; ++i) items.push_back(*co_await stream.next());
    co_return items;
  }(stream));
  ASSERT_TRUE(items->has_value());
  for (int i = 0; i < 600; ++i) EXPECT_EQ((**items)[i], json::value(i));
}

TEST_F(ClientTest, TransportEndFailsWaitersAndEndsStreams) {
  auto call = start(client_->call_remote("A", nullptr));
  auto opened = start(client_->start_call("S", nullptr));
  ClientStream stream = std::move(*opened->value());
  to_client_.reset();
  settle();
  ASSERT_TRUE(call->has_value());
  EXPECT_EQ(call->value().error().display(), "connection closed");
  auto end = start(stream.next());
  EXPECT_FALSE(end->value().has_value());
  EXPECT_TRUE(client_->closed());

  // The outgoing queue is still open, but no reply can come back any more: later calls and
  // streams fail at once, and nothing more is sent.
  const std::size_t sent = sent_.size();
  auto later = start(client_->call_remote("B", nullptr));
  auto later_stream = start(client_->start_call("T", nullptr));
  auto later_awaited = start(client_->start_awaited_call("U", nullptr));
  ASSERT_TRUE(later->has_value() && later_stream->has_value() && later_awaited->has_value());
  EXPECT_EQ(later->value().error(), RpcClientError::closed());
  EXPECT_EQ(later_stream->value().error(), RpcClientError::closed());
  EXPECT_EQ(later_awaited->value().error(), RpcClientError::closed());
  EXPECT_EQ(sent_.size(), sent);
}

TEST_F(ClientTest, MalformedLinesAreSkipped) {
  auto call = start(client_->call_remote("A", nullptr));
  reply("garbage\n{\"id\":1,\"ok\":true}");
  ASSERT_TRUE(call->has_value());
  EXPECT_EQ(*call->value(), json::value(true));
}

// A client whose streams may hold three items or 80 bytes of frames.
class SmallBacklogTest : public ClientTest {
 protected:
  SmallBacklogTest() : ClientTest(StreamBacklog{.items = 3, .bytes = 80}) {}
};

TEST_F(SmallBacklogTest, StreamWhoseConsumerFallsBehindIsCutAndOthersGoOn) {
  // {"id":1,"item":"xxxxxxxxxx"} is 28 bytes: two fit in 80, a third does not;
  // {"id":1,"item":1} is 17 bytes: four would fit, but only three items may wait.
  const std::string ten = R"({"id":1,"item":"xxxxxxxxxx"})";
  const std::string tiny = R"({"id":1,"item":1})";
  const std::string huge = R"({"id":1,"item":")" + std::string(200, 'y') + R"("})";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    bool cut;
  };
  const Case cases[] = {
      {"two items within both bounds", {ten, ten}, false},
      {"a third item passes the byte bound", {ten, ten, ten}, true},
      {"three small items", {tiny, tiny, tiny}, false},
      {"a fourth item passes the item bound", {tiny, tiny, tiny, tiny}, true},
      {"one item larger than the byte bound alone", {huge}, false},
      {"a large item behind a small one", {tiny, huge}, true},
  };
  for (const auto& c : cases) {
    sent_.clear();
    auto opened = start(client_->start_call("S", nullptr));
    ASSERT_TRUE(opened->has_value() && opened->value()) << c.name;
    ClientStream stream = std::move(*opened->value());
    const std::uint64_t id = stream.id();
    auto call = start(client_->call_remote("A", nullptr));
    std::string burst;
    for (std::string line : c.lines) {
      line.replace(line.find(":1,"), 3, ":" + std::to_string(id) + ",");
      burst += line + "\n";
    }
    burst += R"({"id":)" + std::to_string(id + 1) + R"(,"ok":"answered"})";
    reply(burst);
    ASSERT_TRUE(call->has_value()) << c.name;
    EXPECT_EQ(*call->value(), json::value("answered")) << c.name;
    const std::string cancel = R"({"id":)" + std::to_string(id) + R"(,"cancel":true})";
    if (c.cut) {
      EXPECT_EQ(sent_.back(), cancel) << c.name;
      auto end = start(stream.next());
      ASSERT_TRUE(end->has_value()) << c.name;
      EXPECT_FALSE(end->value()) << c.name;
      EXPECT_EQ(stream.error(), RpcClientError::transport(std::string(kStreamBacklogText)))
          << c.name;
    } else {
      for (std::size_t i = 0; i < c.lines.size(); ++i) {
        auto item = start(stream.next());
        ASSERT_TRUE(item->has_value() && item->value()) << c.name;
      }
      EXPECT_FALSE(stream.error()) << c.name;
      EXPECT_NE(sent_.back(), cancel) << c.name;
    }
  }
}

TEST_F(ClientTest, DestroyingTheClientCompletesEveryWaiter) {
  auto call = start(client_->call_remote("A", nullptr));
  auto opened = start(client_->start_call("S", nullptr));
  auto awaited = start(client_->start_awaited_call("T", nullptr));
  ClientStream stream = std::move(*opened->value());
  ClientStream awaited_stream = std::move(*awaited->value());
  auto item = start(stream.next());
  auto started = start(awaited_stream.started());
  ASSERT_FALSE(call->has_value() || item->has_value() || started->has_value());

  client_.reset();
  settle();
  ASSERT_TRUE(call->has_value());
  EXPECT_EQ(call->value().error(), RpcClientError::closed());
  // The client's own end of a call is not an answer of the peer's.
  EXPECT_TRUE(call->value().error().connection_failed());
  ASSERT_TRUE(item->has_value());
  EXPECT_FALSE(item->value());
  EXPECT_EQ(stream.error(), RpcClientError::closed());
  ASSERT_TRUE(started->has_value());
  EXPECT_EQ(started->value().error(), RpcClientError::closed());
}

TEST_F(ClientTest, DestroyingTheClientReleasesACallWaitingForRoom) {
  // A connection whose outgoing queue holds one text and is never read.
  auto [out_tx, out_rx] = make_queue<WireText>(io_.get_executor(), 1);
  auto [in_tx, in_rx] = make_queue<std::string>(io_.get_executor(), 1);
  auto client = RpcClient::spawn(io_.get_executor(), std::move(out_tx), std::move(in_rx));
  auto queued = start(client->call_remote("A", nullptr));
  auto waiting = start(client->call_remote("B", nullptr));
  auto stream = start(client->start_call("C", nullptr));
  ASSERT_EQ(out_rx.queued(), 1u);
  ASSERT_FALSE(queued->has_value() || waiting->has_value() || stream->has_value());

  client.reset();
  settle();
  ASSERT_TRUE(queued->has_value() && waiting->has_value() && stream->has_value());
  EXPECT_EQ(queued->value().error(), RpcClientError::closed());
  EXPECT_EQ(waiting->value().error(), RpcClientError::closed());
  EXPECT_EQ(stream->value().error(), RpcClientError::closed());
}

}  // namespace
}  // namespace rovedizi::rpc::client

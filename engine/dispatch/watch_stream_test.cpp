#include "engine/dispatch/watch_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/testing/run_until_done.h"

namespace rovedizi::dispatch {
namespace {

namespace asio = boost::asio;
using util::testing::run_until_done;

rpc::SharedText as_item(const int& value) {
  if (value < 0) return nullptr;
  return std::make_shared<const std::string>(std::to_string(value));
}

asio::awaitable<std::vector<std::string>> read(rpc::RpcStream& stream, int count) {
  std::vector<std::string> items;
  for (int i = 0; i < count; ++i) {
    auto item = co_await stream.next();
    items.push_back(item ? std::to_string(item->as_int64()) : "end");
    if (!item) break;
  }
  co_return items;
}

TEST(WatchStream, FirstItemAtOnceThenCoalescedChanges) {
  asio::io_context io;
  auto watch = util::make_watch(io.get_executor(), 1);
  auto stream = watch_stream<int>(watch.sender.subscribe(), as_item);
  watch.sender.send(2);  // before the first read: the first item is the state at the read
  EXPECT_EQ(run_until_done(io, read(*stream, 1)), (std::vector<std::string>{"2"}));
  watch.sender.send(3);
  watch.sender.send(4);
  watch.sender.send(5);
  EXPECT_EQ(run_until_done(io, read(*stream, 1)), (std::vector<std::string>{"5"}));
  watch.sender.send(5);  // a new version with the same value is an item of its own
  watch.sender.close();
  EXPECT_EQ(run_until_done(io, read(*stream, 3)), (std::vector<std::string>{"5", "end"}));
}

// A closed channel gives its last value, then the end; a value the writer fails on ends the
// stream quietly.
TEST(WatchStream, AClosedChannelOrAWriterFailureEndsTheStream) {
  const struct {
    const char* name;
    int value;
    bool closed;
    std::vector<std::string> items;
  } cases[] = {
      {"closed", 7, true, {"7", "end"}},
      {"writer failure", -1, false, {"end"}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto watch = util::make_watch(io.get_executor(), c.value);
    if (c.closed) watch.sender.close();
    auto stream = watch_stream<int>(watch.sender.subscribe(), as_item);
    EXPECT_EQ(run_until_done(io, read(*stream, 3)), c.items) << c.name;
  }
}

// A stream of a paced view that reads after a change while the rest of a burst follows.
struct PacedCase {
  const char* name;
  double bytes_per_second;
  std::string first_after_burst;
};

TEST(WatchStream, APacedStreamWithinItsShareSendsEachChangeBeyondItTheNewest) {
  const std::vector<PacedCase> cases = {
      {"a share the budget covers", 1e12, "2"},
      {"a share beyond the budget", 1.0, "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    SendPace pace(c.bytes_per_second, std::chrono::milliseconds(300));
    auto watch = util::make_watch(io.get_executor(), 1);
    auto stream = watch_stream<int>(watch.sender.subscribe(), as_item, &pace);
    EXPECT_EQ(run_until_done(io, read(*stream, 1)), (std::vector<std::string>{"1"}));
    std::vector<std::string> after_burst;
    asio::co_spawn(io, read(*stream, 1), [&](std::exception_ptr, std::vector<std::string> items) {
      after_burst = std::move(items);
    });
    // The reader wakes on the first change and sends it or waits out its gap; the rest of the
    // burst follows at once.
    asio::co_spawn(
        io,
        [](util::WatchSender<int> sender) -> asio::awaitable<void> {
          sender.send(2);
          auto executor = co_await asio::this_coro::executor;
          for (int i = 0; i < 4; ++i) co_await asio::post(executor, asio::use_awaitable);
          sender.send(3);
          sender.send(4);
        }(watch.sender),
        asio::detached);
    io.restart();
    io.run();
    EXPECT_EQ(after_burst, (std::vector<std::string>{c.first_after_burst}));
    // The last change always comes, then the end.
    watch.sender.send(5);
    watch.sender.close();
    EXPECT_EQ(run_until_done(io, read(*stream, 3)), (std::vector<std::string>{"5", "end"}));
  }
}

TEST(ItemCache, WritesEachSnapshotOnce) {
  int builds = 0;
  ItemCache<int> cache([&](const int& v) -> std::optional<std::string> {
    ++builds;
    return std::to_string(v);
  });
  auto a = std::make_shared<const int>(1);
  auto b = std::make_shared<const int>(1);
  auto first = cache.text(a);
  EXPECT_EQ(cache.text(a), first);  // the one text, shared, not a copy
  EXPECT_EQ(cache.item(a), boost::json::value(1));
  EXPECT_EQ(builds, 1);
  cache.text(b);
  EXPECT_EQ(builds, 2);
}

// Two streams of one view send the one text the cache wrote for its snapshot.
TEST(ItemCache, StreamsOfOneViewShareOneText) {
  asio::io_context io;
  int builds = 0;
  ItemCache<int> cache([&](const int& v) -> std::optional<std::string> {
    ++builds;
    return std::to_string(v);
  });
  auto watch = util::make_watch(io.get_executor(), std::make_shared<const int>(4));
  auto writer = [&cache](const std::shared_ptr<const int>& v) { return cache.text(v); };
  auto a = watch_stream<std::shared_ptr<const int>>(watch.sender.subscribe(), writer);
  auto b = watch_stream<std::shared_ptr<const int>>(watch.sender.subscribe(), writer);
  ASSERT_TRUE(a->latest_state());
  auto text_a = run_until_done(io, a->next_text());
  auto text_b = run_until_done(io, b->next_text());
  ASSERT_TRUE(text_a && text_b);
  EXPECT_EQ(*text_a, *text_b);
  EXPECT_EQ(**text_a, "4");
  EXPECT_EQ(builds, 1);
}

}  // namespace
}  // namespace rovedizi::dispatch

#include "engine/dispatch/watch_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "util/testing/run_until_done.h"

namespace rovedizi::dispatch {
namespace {

namespace asio = boost::asio;
using util::testing::run_until_done;

std::optional<boost::json::value> as_item(const int& value) {
  if (value < 0) return std::nullopt;
  return boost::json::value(value);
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

TEST(WatchStream, AClosedChannelGivesItsLastValueThenTheEnd) {
  asio::io_context io;
  auto watch = util::make_watch(io.get_executor(), 7);
  watch.sender.close();
  auto stream = watch_stream<int>(watch.sender.subscribe(), as_item);
  EXPECT_EQ(run_until_done(io, read(*stream, 3)), (std::vector<std::string>{"7", "end"}));
}

TEST(WatchStream, AWriterFailureEndsTheStreamQuietly) {
  asio::io_context io;
  auto watch = util::make_watch(io.get_executor(), -1);
  auto stream = watch_stream<int>(watch.sender.subscribe(), as_item);
  EXPECT_EQ(run_until_done(io, read(*stream, 2)), (std::vector<std::string>{"end"}));
}

TEST(ItemCache, WritesEachSnapshotOnce) {
  int builds = 0;
  ItemCache<int> cache([&](const int& v) -> std::optional<boost::json::value> {
    ++builds;
    return boost::json::value(v);
  });
  auto a = std::make_shared<const int>(1);
  auto b = std::make_shared<const int>(1);
  cache.item(a);
  cache.item(a);
  EXPECT_EQ(builds, 1);
  cache.item(b);
  EXPECT_EQ(builds, 2);
}

}  // namespace
}  // namespace rovedizi::dispatch

#include "harness/run_handle.h"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "harness/testing/run_async.h"

namespace rovedizi::harness {
namespace {

namespace asio = boost::asio;

AgentEvent text(std::string t) {
  event::TextDelta delta;
  delta.text = std::move(t);
  return AgentEvent{std::move(delta)};
}

asio::awaitable<std::vector<std::string>> drain(RunHandle& handle) {
  std::vector<std::string> out;
  while (auto e = co_await handle.next()) out.push_back(std::get<event::TextDelta>(e->value).text);
  co_return out;
}

TEST(RunHandle, EndsAfterTheQueuedEventsOnceTheSenderIsGone) {
  std::vector<std::string> got, full;
  bool sent_after_reader_left = true;
  testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    {
      auto [sender, handle] = make_run_stream(ex, 8);
      co_await sender.send(text("a"));
      co_await sender.send(text("b"));
      EXPECT_EQ(handle.size_hint(), 2u);
      { auto gone = std::move(sender); }  // the session task ended without a Done event
      got = co_await drain(handle);
    }
    {
      // The queue is full when the sender goes: the end is still seen after the events.
      auto [sender, handle] = make_run_stream(ex, 1);
      co_await sender.send(text("only"));
      { auto gone = std::move(sender); }
      full = co_await drain(handle);
    }
    {
      auto [sender, handle] = make_run_stream(ex, 4);
      { auto gone = std::move(handle); }
      EXPECT_TRUE(sender.reader_gone());
      sent_after_reader_left = co_await sender.send(text("x"));
    }
    {
      // A handle assigned another stream drops the one it held.
      auto [sender, handle] = make_run_stream(ex, 4);
      auto [next_sender, next_handle] = make_run_stream(ex, 4);
      handle = std::move(next_handle);
      EXPECT_TRUE(sender.reader_gone());
      EXPECT_FALSE(next_sender.reader_gone());
    }
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full, (std::vector<std::string>{"only"}));
  EXPECT_FALSE(sent_after_reader_left);
}

// An event put in at once keeps its place among awaited sends; one that finds the queue full or
// the reader gone stays with the caller, whole.
TEST(RunHandle, TrySendPutsInOnlyWhileThereIsRoomAndKeepsWhatItCannot) {
  std::vector<std::string> got;
  std::string kept_full, kept_gone;
  bool full_taken = true, gone_taken = true;
  std::size_t hint = 0;
  testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    {
      auto [sender, handle] = make_run_stream(ex, 3);
      co_await sender.send(text("a"));
      AgentEvent b = text("b");
      EXPECT_TRUE(sender.try_send(b));
      co_await sender.send(text("c"));
      AgentEvent d = text("d");
      full_taken = sender.try_send(d);
      kept_full = std::get<event::TextDelta>(d.value).text;
      hint = handle.size_hint();
      { auto gone = std::move(sender); }
      got = co_await drain(handle);
    }
    {
      auto [sender, handle] = make_run_stream(ex, 4);
      { auto gone = std::move(handle); }
      AgentEvent x = text("x");
      gone_taken = sender.try_send(x);
      kept_gone = std::get<event::TextDelta>(x.value).text;
    }
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(hint, 3u);
  EXPECT_FALSE(full_taken);
  EXPECT_EQ(kept_full, "d");
  EXPECT_FALSE(gone_taken);
  EXPECT_EQ(kept_gone, "x");
}

}  // namespace
}  // namespace rovedizi::harness

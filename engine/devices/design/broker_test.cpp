#include "engine/devices/design/broker.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/cancel.h"

namespace rovedizi::design {
namespace {

namespace asio = boost::asio;
using Rendered = std::expected<rpc_types::DesignResponse, DesignErrorKind>;

DesignRequest screenshot(std::string id) {
  DesignRequest request;
  request.requestId = std::move(id);
  request.chatId = "chat-1";
  request.kind = DesignRequestKind::screenshot;
  return request;
}

// Runs the context until `done` or until it has nothing more to run.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
  io.restart();
  while (!done() && io.run_one() > 0) {
  }
}

asio::awaitable<void> render_into(DesignBroker& broker, DesignRequest request,
                                  std::optional<Rendered>* out) {
  auto rendering = broker.render_page(std::move(request));
  auto rendered = co_await std::move(rendering);
  if (out) *out = std::move(rendered);
}

asio::awaitable<void> receive_into(DesignBroker::Receiver& receiver,
                                   std::vector<DesignRequest>* out, bool* ended) {
  for (;;) {
    auto receiving = receiver.next();
    auto request = co_await std::move(receiving);
    if (!request) break;
    out->push_back(std::move(*request));
  }
  *ended = true;
}

TEST(DesignBroker, NobodyWatchingFailsAtOnceAndRegistersNothing) {
  asio::io_context io;
  DesignBroker broker(io.get_executor());
  EXPECT_EQ(broker.open(screenshot("design-1")).error(), DesignErrorKind::NotConnected);
  std::optional<Rendered> out;
  asio::co_spawn(io, render_into(broker, screenshot("design-2"), &out), asio::detached);
  run_until(io, [&] { return out.has_value(); });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->error(), DesignErrorKind::NotConnected);
  EXPECT_EQ(broker.pending(), 0u);
}

TEST(DesignBroker, AnAnswerIsMatchedByIdAndALateOneIsDropped) {
  asio::io_context io;
  // A shorter answer limit stands in for the 20 seconds; design-a is answered well within it.
  DesignBroker broker(io.get_executor(), std::chrono::seconds(2));
  auto first = broker.watch_requests();
  auto second = broker.watch_requests();
  std::vector<DesignRequest> seen_first, seen_second;
  bool ended_first = false, ended_second = false;
  asio::co_spawn(io, receive_into(*first, &seen_first, &ended_first), asio::detached);
  asio::co_spawn(io, receive_into(*second, &seen_second, &ended_second), asio::detached);

  std::optional<Rendered> answered, silent;
  asio::co_spawn(io, render_into(broker, screenshot("design-a"), &answered), asio::detached);
  asio::co_spawn(io, render_into(broker, screenshot("design-b"), &silent), asio::detached);
  run_until(io, [&] { return seen_first.size() == 2 && seen_second.size() == 2; });
  ASSERT_EQ(seen_second.size(), 2u);
  EXPECT_EQ(seen_first[0].requestId, "design-a");
  EXPECT_EQ(seen_second[1].requestId, "design-b");
  EXPECT_EQ(broker.pending(), 2u);

  rpc_types::DesignResponse response;
  response.requestId = "design-a";
  response.ok = true;
  response.base64 = "iVBO";
  broker.respond(response);
  run_until(io, [&] { return answered.has_value() && silent.has_value(); });
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ((*answered)->base64, std::optional<std::string>("iVBO"));
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->error(), DesignErrorKind::NoAnswer);
  EXPECT_EQ(broker.pending(), 0u);
  // The late answer and an unknown one are dropped.
  response.requestId = "design-b";
  broker.respond(response);
  response.requestId = "design-unknown";
  broker.respond(response);
  EXPECT_EQ(broker.pending(), 0u);

  broker.close();
  run_until(io, [&] { return ended_first && ended_second; });
  EXPECT_TRUE(ended_first && ended_second);
}

TEST(DesignBroker, AReceiverFarBehindSkipsToTheOldestHeldRequest) {
  asio::io_context io;
  DesignBroker broker(io.get_executor());
  auto receiver = broker.watch_requests();
  for (int i = 0; i < 70; ++i) {
    auto request = screenshot("design-" + std::to_string(i));
    request.kind = DesignRequestKind::open;
    ASSERT_TRUE(broker.open(std::move(request)));
  }
  std::vector<DesignRequest> seen;
  bool ended = false;
  asio::co_spawn(io, receive_into(*receiver, &seen, &ended), asio::detached);
  run_until(io, [&] { return seen.size() == 64; });
  ASSERT_EQ(seen.size(), 64u);
  EXPECT_EQ(seen.front().requestId, "design-6");
  EXPECT_EQ(seen.back().requestId, "design-69");
  // A receiver made now sees only what comes after it.
  auto late = broker.watch_requests();
  EXPECT_EQ(broker.receivers(), 2u);
  late.reset();
  EXPECT_EQ(broker.receivers(), 1u);
  broker.close();
  run_until(io, [&] { return ended; });
}

TEST(DesignBroker, ACancelledWaitAndACloseLeaveNothingPending) {
  asio::io_context io;
  DesignBroker broker(io.get_executor());
  auto receiver = broker.watch_requests();
  util::CancelSource cancel;
  bool cancelled_done = false;
  asio::co_spawn(io, render_into(broker, screenshot("design-c"), nullptr),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr) { cancelled_done = true; }));
  std::optional<Rendered> closed;
  asio::co_spawn(io, render_into(broker, screenshot("design-d"), &closed), asio::detached);
  run_until(io, [&] { return broker.pending() == 2; });
  ASSERT_EQ(broker.pending(), 2u);
  cancel.cancel();
  run_until(io, [&] { return cancelled_done; });
  EXPECT_EQ(broker.pending(), 1u);
  broker.close();
  run_until(io, [&] { return closed.has_value(); });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->error(), DesignErrorKind::NoAnswer);
  EXPECT_EQ(broker.pending(), 0u);
}

TEST(DesignBroker, RequestItemsKeepTheirKeyOrder) {
  DesignRequest request;
  request.requestId = "design-1";
  request.chatId = "c";
  request.kind = DesignRequestKind::htmlPreview;
  request.html = "<p>";
  request.width = 320;
  request.appearance = "dark";
  std::vector<std::string> keys;
  for (const auto& entry : request_item(request)) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "chatId", "kind", "html", "width",
                                            "appearance"}));
  DesignRequest open;
  open.requestId = "design-2";
  open.chatId = "c";
  open.path = "designs/a.html";
  open.viewport = *rpc_types::Viewport::from_json(boost::json::value("desktop"));
  open.fullPage = false;
  open.canvas = true;
  keys.clear();
  for (const auto& entry : request_item(open)) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "chatId", "kind", "path", "viewport",
                                            "fullPage", "canvas"}));
  EXPECT_EQ(request_item(open).at("kind"), "open");
  EXPECT_EQ(request_item(open).at("viewport"), "desktop");
}

}  // namespace
}  // namespace rovedizi::design

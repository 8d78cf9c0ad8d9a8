/*
 * Runs the connector against local sockets, once with an echoing server and once with failures of
 * the provider and of the dial. The io_context is driven by hand until each awaited result is
 * there.
 */
#include "sync/registry_room/connector.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "sync/registry_room/testing/room_fixture.h"
#include "sync/socket/testing/servers.h"
#include "util/testing/reserved_port.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::sync::registry_room {
namespace {

namespace asio = boost::asio;
using namespace socket::testing;
using util::testing::run_until_complete;

// The captured result lives in the closure, not in the coroutine's frame, so the provider must
// outlive the call it started. `connect_socket` ensures this by holding the provider as its own
// parameter while it awaits.
UrlProvider fixed_url(std::expected<std::string, util::KeptError> url) {
  return [url]() -> asio::awaitable<std::expected<std::string, util::KeptError>> { co_return url; };
}

TEST(RegistryConnector, GivesALinkOfTextsWithPongsDropped) {
  asio::io_context io;
  util::TaskTracker tasks(io.get_executor());
  Listener server(io, echo_session);
  auto link = run_until_complete(
      io, connect_socket(fixed_url("ws://127.0.0.1:" + std::to_string(server.port()) +
                                   "/registry/org/ws?token=t"),
                         &tasks));
  ASSERT_TRUE(link) << to_string(link.error());
  std::string pong = "pong";
  const std::string hello = R"({"t":"hello","cursor":null,"device":"d1"})";
  std::string sent = hello;  // try_send moves from it
  // The "pong" goes first: had its echo been let through, it would be the first text received
  // below instead of the hello.
  ASSERT_TRUE(link->outgoing.try_send(pong));
  ASSERT_TRUE(link->outgoing.try_send(sent));
  auto back = run_until_complete(io, link->incoming.receive());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, hello);  // the echoed "pong" was dropped by the text codec
  // The driver is still running as a task, so it is cancelled before the server and the context go
  // away.
  tasks.cancel();
}

TEST(RegistryConnector, PassesProviderAndDialErrorsOn) {
  asio::io_context io;
  util::TaskTracker tasks(io.get_executor());
  auto signed_out = run_until_complete(
      io, connect_socket(fixed_url(std::unexpected(testing::owner_error("signed out"))), &tasks));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().which, RoomError::Case::Provider);
  EXPECT_EQ(to_string(signed_out.error()), "signed out");
  ASSERT_TRUE(signed_out.error().provider);
  // The provider's typed error must still be reachable, not just its text.
  ASSERT_NE(signed_out.error().provider->get_if<testing::OwnerError>(), nullptr);
  const auto port = std::to_string(util::testing::refusing_port());
  auto refused = run_until_complete(
      io, connect_socket(fixed_url("ws://127.0.0.1:" + port + "/registry/org/ws?token=secret"),
                         &tasks));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().which, RoomError::Case::Dial);
  ASSERT_TRUE(refused.error().dial);
  EXPECT_EQ(refused.error().dial->category, socket::DialError::Category::Io);
  const std::string text = to_string(refused.error());
  // `rfind` with position 0 can match at the start alone, so this is a prefix check; what follows
  // the prefix is left open.
  EXPECT_EQ(text.rfind("IO error: 127.0.0.1:" + port + ": ", 0), 0u) << text;
  // The URL's query carries the token, which must not show up in the error text.
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace rovedizi::sync::registry_room

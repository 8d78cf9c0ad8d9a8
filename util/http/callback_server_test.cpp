#include "util/http/callback_server.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/http/client.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::util::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A sign-in flow as the engine's are written: stray paths and other sign-ins' states are
// answered and waited past; the first callback with its state ends the server.
asio::awaitable<std::string> one_sign_in(std::shared_ptr<CallbackServer> server) {
  for (;;) {
    auto waiting = server->next();
    auto connection = co_await std::move(waiting);
    if (!connection) co_return "closed";
    const CallbackRequest request = connection->request();
    CallbackReply reply;
    reply.headers = {{"Content-Type", "text/plain"}};
    if (request.path != "/callback") {
      reply.status = 404;
      co_await connection->reply(std::move(reply));
      continue;
    }
    if (request.query.find("state=s1") == std::string::npos) {
      reply.status = 400;
      reply.body = "Unknown sign-in.";
      co_await connection->reply(std::move(reply));
      continue;
    }
    server->close();
    reply.body = "Signed in.";
    co_await connection->reply(std::move(reply));
    co_return request.query;
  }
}

// Bytes written on a plain connection (then, with `half_close`, its writing side shut), and
// everything the server sends back.
asio::awaitable<std::string> raw_exchange(std::uint16_t port, std::string bytes,
                                          bool half_close = false) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [connected] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::as_tuple(asio::use_awaitable));
  if (connected) co_return "connect: " + connected.message();
  auto [wrote, n] =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (wrote) co_return "write: " + wrote.message();
  if (half_close) socket.shutdown(tcp::socket::shutdown_send);
  std::string answer;
  auto [read, m] = co_await asio::async_read(socket, asio::dynamic_buffer(answer),
                                             asio::as_tuple(asio::use_awaitable));
  (void)read;
  (void)m;
  co_return answer;
}

Request get(std::uint16_t port, std::string target) {
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + target;
  request.no_proxy = true;
  return request;
}

// A browser's visits, in order, and what each gets back.
struct Step {
  std::string name;
  std::string target;
  long status;
  std::string body;
};

asio::awaitable<void> browse(std::uint16_t port) {
  const std::vector<Step> steps = {
      {"a stray path", "/favicon.ico", 404, ""},
      {"another sign-in's state", "/callback?code=c&state=old", 400, "Unknown sign-in."},
      {"no state at all", "/callback?code=c", 400, "Unknown sign-in."},
      {"its own callback", "/callback?code=c1&state=s1#done", 200, "Signed in."},
  };
  // Something that is not HTTP is dropped, and the flow goes on waiting.
  auto exchanging = raw_exchange(port, "hello\r\n\r\n");
  auto junk = co_await std::move(exchanging);
  EXPECT_EQ(junk, "");
  for (const auto& step : steps) {
    auto sending = send(get(port, step.target), Options{});
    auto reply = co_await std::move(sending);
    if (!reply) {
      ADD_FAILURE() << step.name << ": " << reply.error().message;
      continue;
    }
    EXPECT_EQ(reply->status, step.status) << step.name;
    EXPECT_EQ(reply->body, step.body) << step.name;
    EXPECT_EQ(reply->header("content-type").value_or(""), "text/plain") << step.name;
    EXPECT_EQ(reply->header("content-length").value_or(""), std::to_string(step.body.size()))
        << step.name;
    EXPECT_EQ(reply->header("connection").value_or(""), "close") << step.name;
  }
  // The sign-in is over: a second callback finds no server.
  auto sending_again = send(get(port, "/callback?code=c2&state=s1"), Options{});
  auto again = co_await std::move(sending_again);
  if (again) {
    ADD_FAILURE() << "a second callback was answered: " << again->status;
  } else {
    EXPECT_EQ(again.error().kind, Failure::Kind::Transport);
  }
}

TEST(CallbackServer, AnswersStrayPathsAndOtherStatesUntilItsOwnCallbackThenRefusesTheNext) {
  asio::io_context io;
  auto opened = CallbackServer::open(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(opened) << to_string(opened.error());
  auto server = *opened;
  const std::uint16_t port = server->port();
  ASSERT_NE(port, 0);

  std::optional<std::string> flow_result;
  asio::co_spawn(io, one_sign_in(server), [&](std::exception_ptr e, std::string query) {
    if (!e) flow_result = std::move(query);
  });

  util::testing::run_until_done(io, browse(port));
  ASSERT_TRUE(flow_result);
  EXPECT_EQ(*flow_result, "code=c1&state=s1");
  EXPECT_FALSE(server->is_open());
}

// Answers one request with `reply`, then closes the server as a flow does.
asio::awaitable<void> answer_once(std::shared_ptr<CallbackServer> server, CallbackReply reply) {
  auto waiting = server->next();
  auto connection = co_await std::move(waiting);
  if (!connection) co_return;
  server->close();
  auto replying = connection->reply(std::move(reply));
  co_await std::move(replying);
}

// The reply's bytes as a browser reads them: the headers in the flow's order and spelling, the
// length always the body's.
TEST(CallbackServer, RepliesKeepTheFlowsHeaderOrderAndSpelling) {
  struct Case {
    std::string name;
    CallbackReply reply;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"headers the server adds",
       {302, {{"Location", "https://example.test/done"}, {"Cache-Control", "no-store"}}, ""},
       "HTTP/1.1 302 Found\r\nLocation: https://example.test/done\r\nCache-Control: "
       "no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"headers the flow lists",
       {409,
        {{"content-type", "text/html"}, {"content-length", "1"}, {"connection", "close"}},
        "<p>x</p>"},
       "HTTP/1.1 409 Conflict\r\ncontent-type: text/html\r\ncontent-length: 8\r\nconnection: "
       "close\r\n\r\n<p>x</p>"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto opened = CallbackServer::open(io.get_executor(), "127.0.0.1", 0);
    ASSERT_TRUE(opened) << to_string(opened.error());
    bool answered = false;
    asio::co_spawn(io, answer_once(*opened, c.reply), [&](std::exception_ptr e) { answered = !e; });
    auto bytes = util::testing::run_until_done(
        io, raw_exchange((*opened)->port(), "GET /callback HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(bytes, c.bytes) << c.name;
    io.run();
    EXPECT_TRUE(answered) << c.name;
  }
}

TEST(CallbackServer, AWaitingFlowEndsWhenTheServerIsClosedAndThePortIsFreeAgain) {
  asio::io_context io;
  auto opened = CallbackServer::open(io.get_executor(), "127.0.0.1", 0, false);
  ASSERT_TRUE(opened) << to_string(opened.error());
  auto server = *opened;
  const auto port = server->port();
  std::optional<std::string> flow_result;
  asio::co_spawn(io, one_sign_in(server), [&](std::exception_ptr e, std::string result) {
    if (!e) flow_result = std::move(result);
  });
  asio::post(io, [server] { server->close(); });
  io.run();
  EXPECT_EQ(flow_result, "closed");
  auto reopened = CallbackServer::open(io.get_executor(), "127.0.0.1", port, false);
  EXPECT_TRUE(reopened) << to_string(reopened.error());
}

// The flow of `one_sign_in`, with an hour for each request head: a connection that sends
// nothing must not stand between it and the browser's callback.
asio::awaitable<std::string> patient_sign_in(std::shared_ptr<CallbackServer> server) {
  for (;;) {
    auto waiting = server->next(std::chrono::hours(1));
    auto connection = co_await std::move(waiting);
    if (!connection) co_return "closed";
    const CallbackRequest request = connection->request();
    const bool ours = request.param("state") == "s1";
    if (ours) server->close();
    CallbackReply reply;
    reply.status = ours ? 200 : 400;
    auto replying = connection->reply(std::move(reply));
    co_await std::move(replying);
    if (ours) co_return request.query;
  }
}

asio::awaitable<std::string> stalled_then_callback(std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  // Connected first, so accepted first; it never sends a byte.
  tcp::socket stalled(executor);
  auto [connected] = co_await stalled.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::as_tuple(asio::use_awaitable));
  if (connected) co_return "connect: " + connected.message();
  auto sending = send(get(port, "/callback?code=c1&state=s1"), Options{});
  auto reply = co_await std::move(sending);
  if (!reply) co_return "callback: " + reply.error().message;
  // The sign-in is over: the server lets the stalled connection go.
  std::string rest;
  auto [ended, n] = co_await asio::async_read(stalled, asio::dynamic_buffer(rest),
                                              asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return std::to_string(reply->status) + " then " +
      (ended == asio::error::eof || ended == asio::error::connection_reset ? "closed" : "open") +
      rest;
}

TEST(CallbackServer, AConnectionThatSendsNothingDoesNotHoldUpTheCallback) {
  asio::io_context io;
  auto opened = CallbackServer::open(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(opened) << to_string(opened.error());
  auto server = *opened;
  std::optional<std::string> flow_result;
  asio::co_spawn(io, patient_sign_in(server), [&](std::exception_ptr e, std::string query) {
    if (!e) flow_result = std::move(query);
  });
  EXPECT_EQ(util::testing::run_until_done(io, stalled_then_callback(server->port())),
            "200 then closed");
  EXPECT_EQ(flow_result, "code=c1&state=s1");
}

// Each request's parameters as the flow reads them, until one asks it to stop.
asio::awaitable<void> record_params(
    std::shared_ptr<CallbackServer> server,
    std::vector<std::map<std::string, std::string, std::less<>>>& seen) {
  for (;;) {
    auto waiting = server->next();
    auto connection = co_await std::move(waiting);
    if (!connection) co_return;
    seen.push_back(connection->request().params);
    const bool last = connection->request().path == "/stop";
    if (last) server->close();
    auto replying = connection->reply(CallbackReply{});
    co_await std::move(replying);
    if (last) co_return;
  }
}

asio::awaitable<void> send_targets(std::uint16_t port, std::vector<std::string> targets) {
  for (const auto& target : targets) {
    auto exchanging = raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    co_await std::move(exchanging);
  }
}

// The query as a browser's form reads it: decoded names and values, the first value of a name.
TEST(CallbackServer, HandsTheFlowTheQuerysParametersDecoded) {
  using Params = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::string target;
    Params params;
  };
  const std::vector<Case> cases = {
      {"/callback?code=a%2Fb+c&state=s1", {{"code", "a/b c"}, {"state", "s1"}}},
      {"/callback?state=first&state=second", {{"state", "first"}}},
      {"/callback?st%61te=x&flag&=v&&", {{"state", "x"}, {"flag", ""}, {"", "v"}}},
      {"/callback?code=100%&x=%zz", {{"code", "100%"}, {"x", "%zz"}}},
      {"/callback?code=%FF", {{"code", "\xEF\xBF\xBD"}}},
      {"/callback?code=c#state=s1", {{"code", "c"}}},
      {"/callback", {}},
  };
  asio::io_context io;
  auto opened = CallbackServer::open(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(opened) << to_string(opened.error());
  std::vector<Params> seen;
  asio::co_spawn(io, record_params(*opened, seen), asio::detached);
  std::vector<std::string> targets;
  for (const auto& c : cases) targets.push_back(c.target);
  targets.push_back("/stop");
  util::testing::run_until_done(io, send_targets((*opened)->port(), targets));
  io.run();
  ASSERT_EQ(seen.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(seen[i], cases[i].params) << cases[i].target;
}

TEST(CallbackServer, ABadAddressAndATakenPortAreToldApart) {
  asio::io_context io;
  auto first = CallbackServer::open(io.get_executor(), "127.0.0.1", 0, false);
  ASSERT_TRUE(first) << to_string(first.error());
  struct Case {
    std::string address;
    std::uint16_t port;
    CallbackOpenError::Kind kind;
    boost::system::error_code code;
    std::string text;
  };
  const Case cases[] = {
      {"not an address", 0, CallbackOpenError::Kind::InvalidAddress, asio::error::invalid_argument,
       "Invalid argument"},
      {"127.0.0.1", (*first)->port(), CallbackOpenError::Kind::AddressInUse,
       asio::error::address_in_use, "Address already in use"},
  };
  for (const Case& c : cases) {
    auto opened = CallbackServer::open(io.get_executor(), c.address, c.port, false);
    ASSERT_FALSE(opened) << c.address;
    EXPECT_EQ(opened.error().kind, c.kind) << c.address;
    EXPECT_EQ(opened.error().code, c.code) << c.address;
    EXPECT_EQ(to_string(opened.error()), c.text) << c.address;
  }
}

// The path of the next connection's request, answered, or the error's text when there is none.
asio::awaitable<std::string> path_of_next(std::shared_ptr<CallbackServer> server) {
  auto waiting = server->next(std::chrono::hours(1));
  auto connection = co_await std::move(waiting);
  if (!connection) co_return std::string(to_string(connection.error()));
  std::string path = connection->request().path;
  auto replying = connection->reply(CallbackReply{});
  co_await std::move(replying);
  co_return path;
}

asio::awaitable<std::string> second_waiter_then_callback(std::shared_ptr<CallbackServer> server) {
  auto waiting = server->next();
  auto second = co_await std::move(waiting);
  std::string told = second ? "a connection for " + second->request().path
                            : std::string(to_string(second.error()));
  auto exchanging = raw_exchange(server->port(), "GET /callback HTTP/1.1\r\nHost: a\r\n\r\n");
  co_await std::move(exchanging);
  co_return told;
}

TEST(CallbackServer, ASecondWaiterIsToldBusyAndTheFirstKeepsItsWait) {
  asio::io_context io;
  auto opened = CallbackServer::open(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(opened) << to_string(opened.error());
  auto server = *opened;
  // Started in this order: the first waits when the second asks.
  std::optional<std::string> first;
  asio::co_spawn(io, path_of_next(server), [&](std::exception_ptr e, std::string path) {
    if (!e) first = std::move(path);
  });
  EXPECT_EQ(util::testing::run_until_complete(io, second_waiter_then_callback(server)),
            "another caller already waits for the callback server's next connection");
  while (!first && !io.stopped()) io.run_one();
  EXPECT_EQ(first, "/callback");
  server->close();
  io.restart();
  io.run();
  EXPECT_EQ(util::testing::run_until_complete(io, path_of_next(server)),
            "the callback server is closed");
}

asio::awaitable<std::string> connect_to(tcp::socket& socket, std::uint16_t port) {
  auto [connected] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::as_tuple(asio::use_awaitable));
  co_return connected ? "connect: " + connected.message() : "";
}

asio::awaitable<std::string> send_head(tcp::socket& socket, std::string target) {
  const std::string head = "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n";
  auto [wrote, n] =
      co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return wrote ? "write: " + wrote.message() : "";
}

// Whether the server closes `socket` without a reply, or hands it to `next`.
asio::awaitable<std::string> closed_or_handed_out(tcp::socket& socket,
                                                  std::shared_ptr<CallbackServer> server) {
  using namespace asio::experimental::awaitable_operators;
  auto reading = [](tcp::socket* s) -> asio::awaitable<std::string> {
    std::string rest;
    auto [ended, n] = co_await asio::async_read(*s, asio::dynamic_buffer(rest),
                                                asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return rest.empty() && (ended == asio::error::eof || ended == asio::error::connection_reset)
        ? "closed"
        : "read: " + rest;
  };
  auto racing = reading(&socket) || server->next(std::chrono::hours(1));
  auto outcome = co_await std::move(racing);
  if (outcome.index() == 0) co_return std::get<0>(outcome);
  auto& handed = std::get<1>(outcome);
  co_return handed ? "handed out " + handed->request().path : "next ended";
}

// Fills the server with connections that send nothing, then one more; answers what each
// connection past that point met, in order.
asio::awaitable<std::vector<std::string>> past_the_cap(std::shared_ptr<CallbackServer> server) {
  auto executor = co_await asio::this_coro::executor;
  const auto port = server->port();
  std::vector<std::string> met;
  // Connected before the first `next`, so the server accepts them in this order.
  std::vector<tcp::socket> silent;
  for (std::size_t i = 0; i < kCallbackConnectionsAtOnce; ++i) {
    silent.emplace_back(executor);
    auto connecting = connect_to(silent.back(), port);
    met.push_back(co_await std::move(connecting));
  }
  tcp::socket extra(executor);
  auto connecting = connect_to(extra, port);
  met.push_back(co_await std::move(connecting));
  auto sending = send_head(extra, "/extra");
  (void)co_await std::move(sending);  // the server may have closed it already
  auto racing = closed_or_handed_out(extra, server);
  met.push_back(co_await std::move(racing));
  // A held connection that brings its head is handed out, and its place is free again.
  auto sending_held = send_head(silent.front(), "/held");
  met.push_back(co_await std::move(sending_held));
  auto taking = path_of_next(server);
  met.push_back(co_await std::move(taking));
  tcp::socket after(executor);
  auto connecting_after = connect_to(after, port);
  met.push_back(co_await std::move(connecting_after));
  auto sending_after = send_head(after, "/after");
  met.push_back(co_await std::move(sending_after));
  auto taking_after = path_of_next(server);
  met.push_back(co_await std::move(taking_after));
  server->close();
  co_return met;
}

TEST(CallbackServer, AConnectionPastTheCapIsClosedAtOnceAndAFreedPlaceIsUsedAgain) {
  asio::io_context io;
  auto opened = CallbackServer::open(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(opened) << to_string(opened.error());
  std::vector<std::string> expected(kCallbackConnectionsAtOnce + 1, "");
  expected.insert(expected.end(), {"closed", "", "/held", "", "", "/after"});
  EXPECT_EQ(util::testing::run_until_complete(io, past_the_cap(*opened)), expected);
  io.run();
}

}  // namespace
}  // namespace rovedizi::util::http

namespace rovedizi::util::http {
namespace {

// A raw head as the product sign-in reads it: names as written, values decoded, the last value
// of a name, pieces without "=" left out, no fragment rule, the second word of the first line.
TEST(RawCallbackRequest, ReadsTheTargetAndQueryAsWritten) {
  using Params = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::string head;
    std::string path;
    Params params;
  };
  const std::vector<Case> cases = {
      {"GET /callback?code=a%2Fb+c&state=s1 HTTP/1.1\r\nHost: a\r\n\r\n",
       "/callback",
       {{"code", "a/b c"}, {"state", "s1"}}},
      {"GET /callback?state=first&state=second HTTP/1.1\r\n\r\n",
       "/callback",
       {{"state", "second"}}},
      {"GET /callback?st%61te=x&flag&=v&& HTTP/1.1\r\n\r\n",
       "/callback",
       {{"st%61te", "x"}, {"", "v"}}},
      {"GET /callback?code=100%&x=%zz&y=%FF\r\n",
       "/callback",
       {{"code", "100%"}, {"x", "%zz"}, {"y", "\xEF\xBF\xBD"}}},
      {"GET /callback?code=c#state=s1 HTTP/1.1\r\n\r\n", "/callback", {{"code", "c#state=s1"}}},
      {"POST\t /callback?code= HTTP/1.1\r\n\r\n", "/callback", {{"code", ""}}},
      {"GET\r\n\r\n", "", {}},
      {"", "", {}},
      {"\xFF /callback?code=\xFE", "/callback", {{"code", "\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) {
    const CallbackRequest request = raw_callback_request(c.head);
    EXPECT_EQ(request.path, c.path) << c.head;
    EXPECT_EQ(request.params, c.params) << c.head;
  }
}

// What the raw reader answers to: the path it read, or "none" when it gave up on the connection.
asio::awaitable<void> answer_raw_heads(std::shared_ptr<CallbackServer> server, int count) {
  for (int i = 0; i < count; ++i) {
    auto accepting = server->accept();
    auto connection = co_await std::move(accepting);
    if (!connection) co_return;
    auto reading = connection->read_raw_head();
    const auto read = co_await std::move(reading);
    if (!read) continue;
    CallbackReply reply;
    reply.body = "path=" + connection->request().path;
    auto replying = connection->reply(std::move(reply));
    co_await std::move(replying);
  }
}

// The body of the answer to `bytes`.
asio::awaitable<std::string> raw_send(std::uint16_t port, std::string bytes, bool half_close) {
  auto exchanging = raw_exchange(port, std::move(bytes), half_close);
  const std::string answer = co_await std::move(exchanging);
  const auto body = answer.find("\r\n\r\n");
  co_return body == std::string::npos ? answer : answer.substr(body + 4);
}

asio::awaitable<std::vector<std::string>> raw_visits(std::uint16_t port) {
  std::vector<std::string> answers;
  // A head past 16,384 bytes without a blank line is read from what arrived (just as many as
  // the reader takes, so that nothing is left unread when the answer closes the connection).
  std::string head = "GET /callback?code=c HTTP/1.1\r\nX: ";
  head.resize(kRawHeadStop, 'a');
  auto long_head = raw_send(port, std::move(head), false);
  answers.push_back(co_await std::move(long_head));
  // A browser that half-closes after its request line is answered.
  auto half = raw_send(port, "GET /callback?code=c HTTP/1.1\r\n", true);
  answers.push_back(co_await std::move(half));
  // A whole head is read to its blank line, and the path is the one asked for.
  auto whole = raw_send(port, "GET /elsewhere HTTP/1.1\r\nHost: a\r\n\r\n", false);
  answers.push_back(co_await std::move(whole));
  co_return answers;
}

TEST(CallbackServer, TheRawReaderParsesWhatArrivedWhenItStopsEarly) {
  asio::io_context io;
  auto opened = CallbackServer::open(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(opened) << to_string(opened.error());
  auto server = *opened;
  asio::co_spawn(io, answer_raw_heads(server, 3), asio::detached);
  const auto answers = util::testing::run_until_done(io, raw_visits(server->port()));
  EXPECT_EQ(answers,
            (std::vector<std::string>{"path=/callback", "path=/callback", "path=/elsewhere"}));
}

}  // namespace
}  // namespace rovedizi::util::http

namespace rovedizi::util::http {
namespace {

// A head that never ends, one byte at a time, `every` apart, until the server closes the
// connection: "closed", or "still open" once `bytes` have gone out.
asio::awaitable<std::string> trickle_head(std::uint16_t port, std::chrono::milliseconds every,
                                          std::size_t bytes) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [connected] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::as_tuple(asio::use_awaitable));
  if (connected) co_return "connect: " + connected.message();
  auto watching = [](tcp::socket* s) -> asio::awaitable<std::string> {
    char piece[256];
    for (;;) {
      auto [ended, n] =
          co_await s->async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ended) co_return "closed";
    }
  };
  auto writing = [](tcp::socket* s, std::chrono::milliseconds pause,
                    std::size_t count) -> asio::awaitable<std::string> {
    const std::string head = "GET /callback?code=c HTTP/1.1\r\nX-Pad: ";
    asio::steady_timer timer(s->get_executor());
    for (std::size_t i = 0; i < count; ++i) {
      const char byte = i < head.size() ? head[i] : 'a';
      auto [wrote, n] = co_await asio::async_write(*s, asio::buffer(&byte, 1),
                                                   asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (wrote) co_return "closed";
      timer.expires_after(pause);
      auto [paused] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)paused;
    }
    co_return "still open";
  };
  auto racing = watching(&socket) || writing(&socket, every, bytes);
  auto outcome = co_await std::move(racing);
  co_return outcome.index() == 0 ? std::get<0>(outcome) : std::get<1>(outcome);
}

// Reads one raw head within `limit`; what the reader said.
asio::awaitable<std::string> raw_read_outcome(std::shared_ptr<CallbackServer> server,
                                              std::chrono::seconds limit) {
  auto accepting = server->accept();
  auto connection = co_await std::move(accepting);
  if (!connection) co_return "no connection";
  auto reading = connection->read_raw_head(limit);
  const auto read = co_await std::move(reading);
  if (read) co_return "read " + connection->request().path;
  co_return std::string(read.error().what == CallbackIoError::Case::TimedOut ? "timed out: "
                                                                             : "failed: ") +
      to_string(read.error());
}

// A head that comes a byte at a time, each well within the limit, is still cut at the limit in
// all: by the raw reader and by the reader behind `next`.
TEST(CallbackServer, AHeadThatTricklesInIsCutAtItsLimitInAll) {
  constexpr auto kLimit = std::chrono::seconds(1);
  constexpr auto kEvery = std::chrono::milliseconds(100);
  // Enough bytes for a minute: only a reader without a limit in all keeps reading that long.
  constexpr std::size_t kBytes = 600;
  {
    asio::io_context io;
    auto opened = CallbackServer::open(io.get_executor(), "127.0.0.1", 0);
    ASSERT_TRUE(opened) << to_string(opened.error());
    auto server = *opened;
    std::optional<std::string> said;
    asio::co_spawn(io, raw_read_outcome(server, kLimit),
                   [&](std::exception_ptr e, std::string outcome) {
                     if (!e) said = std::move(outcome);
                   });
    EXPECT_EQ(util::testing::run_until_done(io, trickle_head(server->port(), kEvery, kBytes)),
              "closed");
    EXPECT_EQ(said, "timed out: timed out");
  }
  {
    asio::io_context io;
    auto opened = CallbackServer::open(io.get_executor(), "127.0.0.1", 0);
    ASSERT_TRUE(opened) << to_string(opened.error());
    auto server = *opened;
    bool handed_out = false;
    auto waiting = [](std::shared_ptr<CallbackServer> s,
                      std::chrono::seconds limit) -> asio::awaitable<bool> {
      auto next = s->next(limit);
      co_return (co_await std::move(next)).has_value();
    };
    asio::co_spawn(io, waiting(server, kLimit),
                   [&](std::exception_ptr e, bool handed) { handed_out = !e && handed; });
    EXPECT_EQ(util::testing::run_until_complete(io, trickle_head(server->port(), kEvery, kBytes),
                                                std::chrono::seconds(120)),
              "closed");
    server->close();
    io.run();
    EXPECT_FALSE(handed_out);
  }
}

// A browser that resets its connection in the middle of its head: the raw reader says the
// socket's own error, not that the time ran out.
TEST(CallbackServer, AResetInTheMiddleOfAHeadIsToldAsItsOwnError) {
  asio::io_context io;
  auto opened = CallbackServer::open(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(opened) << to_string(opened.error());
  auto server = *opened;
  auto resetting = [](std::uint16_t port) -> asio::awaitable<std::string> {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connected] = co_await socket.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::as_tuple(asio::use_awaitable));
    if (connected) co_return "connect: " + connected.message();
    const std::string part = "GET /callback?code=c HTTP/1.1\r\nHost";
    auto [wrote, n] =
        co_await asio::async_write(socket, asio::buffer(part), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (wrote) co_return "write: " + wrote.message();
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
    co_return "reset";
  };
  std::optional<std::string> said;
  asio::co_spawn(io, raw_read_outcome(server, std::chrono::seconds(60)),
                 [&](std::exception_ptr e, std::string outcome) {
                   if (!e) said = std::move(outcome);
                 });
  EXPECT_EQ(util::testing::run_until_done(io, resetting(server->port())), "reset");
  EXPECT_EQ(said, "failed: " + boost::system::error_code(asio::error::connection_reset).message());
}

// A reply to a browser that left before it was written whole is told as failed; one to a
// browser that stays is not.
TEST(CallbackServer, AReplyWhoseWriteFailsIsToldSo) {
  asio::io_context io;
  auto opened = CallbackServer::open(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(opened) << to_string(opened.error());
  auto server = *opened;
  // Far more than the sockets' buffers hold, so the write is still going when the browser goes.
  constexpr std::size_t kBody = 32u << 20;
  auto replying =
      [](std::shared_ptr<CallbackServer> s) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> said;
    for (const std::size_t size : {std::size_t{5}, kBody}) {
      auto accepting = s->accept();
      auto connection = co_await std::move(accepting);
      if (!connection) co_return said;
      auto reading = connection->read_raw_head();
      const auto read = co_await std::move(reading);
      if (!read) co_return said;
      CallbackReply reply;
      reply.body.assign(size, 'x');
      auto writing = connection->reply(std::move(reply));
      const auto written = co_await std::move(writing);
      said.push_back(written ? "written" : "failed");
    }
    co_return said;
  };
  auto browser = [](std::uint16_t port) -> asio::awaitable<std::string> {
    auto stays = raw_exchange(port, "GET /a HTTP/1.1\r\n\r\n");
    const std::string whole = co_await std::move(stays);
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connected] = co_await socket.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::as_tuple(asio::use_awaitable));
    if (connected) co_return "connect: " + connected.message();
    const std::string head = "GET /b HTTP/1.1\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    // The answer has begun: the browser leaves in the middle of it.
    char piece[1];
    co_await asio::async_read(socket, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
    co_return whole.ends_with("xxxxx") ? "read the first whole" : "first: " + whole;
  };
  std::vector<std::string> said;
  asio::co_spawn(io, replying(server), [&](std::exception_ptr e, std::vector<std::string> out) {
    if (!e) said = std::move(out);
  });
  EXPECT_EQ(util::testing::run_until_done(io, browser(server->port())), "read the first whole");
  EXPECT_EQ(said, (std::vector<std::string>{"written", "failed"}));
}

// Connections `accept` handed out count until they are dropped: one past the cap is closed at
// once, and a dropped one's place is taken by the next.
TEST(CallbackServer, AcceptHandsOutNoMoreThanTheCapAliveAtOnce) {
  asio::io_context io;
  auto opened = CallbackServer::open(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(opened) << to_string(opened.error());
  auto server = *opened;
  std::vector<CallbackConnection> held;
  auto holding = [](std::shared_ptr<CallbackServer> s,
                    std::vector<CallbackConnection>* into) -> asio::awaitable<void> {
    for (;;) {
      auto accepting = s->accept();
      auto connection = co_await std::move(accepting);
      if (!connection) co_return;
      into->push_back(std::move(*connection));
    }
  };
  asio::co_spawn(io, holding(server, &held), asio::detached);
  auto crowd =
      [](std::shared_ptr<CallbackServer> s,
         std::vector<CallbackConnection>* kept) -> asio::awaitable<std::vector<std::string>> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> met;
    std::vector<tcp::socket> sockets;
    for (std::size_t i = 0; i < kCallbackConnectionsAtOnce; ++i) {
      sockets.emplace_back(executor);
      auto connecting = connect_to(sockets.back(), s->port());
      met.push_back(co_await std::move(connecting));
    }
    tcp::socket extra(executor);
    auto connecting = connect_to(extra, s->port());
    met.push_back(co_await std::move(connecting));
    std::string rest;
    auto [ended, n] = co_await asio::async_read(extra, asio::dynamic_buffer(rest),
                                                asio::as_tuple(asio::use_awaitable));
    (void)n;
    met.push_back(ended == asio::error::eof || ended == asio::error::connection_reset ? "closed"
                                                                                      : "open");
    met.push_back(std::to_string(kept->size()));
    // One handed out is dropped: the next connection takes its place.
    kept->erase(kept->begin());
    tcp::socket after(executor);
    auto connecting_after = connect_to(after, s->port());
    met.push_back(co_await std::move(connecting_after));
    asio::steady_timer poll(executor);
    while (kept->size() < kCallbackConnectionsAtOnce) {
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    met.push_back(std::to_string(kept->size()));
    s->close();
    co_return met;
  };
  std::vector<std::string> expected(kCallbackConnectionsAtOnce + 1, "");
  expected.insert(expected.end(), {"closed", std::to_string(kCallbackConnectionsAtOnce), "",
                                   std::to_string(kCallbackConnectionsAtOnce)});
  EXPECT_EQ(util::testing::run_until_complete(io, crowd(server, &held)), expected);
  held.clear();
  io.run();
}

}  // namespace
}  // namespace rovedizi::util::http

/*
 * Runs the dialer end to end against loopback listeners and checks what comes back: the open
 * socket, or the DialError with its text, host, port and OS error number. A test builds an
 * io_context, starts its server coroutine on it and calls dial(), which drives that same context
 * until the dial completes; client and server therefore take turns on one context, and what
 * handlers and callbacks recorded is read afterwards without locks. Scripted resolvers stand in
 * for DNS, so made-up host names lead to chosen loopback addresses. Two further tests check
 * address ordering and error wording without any network.
 */
#include "sync/socket/dial.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "sync/socket/testing/servers.h"
#include "sync/wake/wake.h"
#include "util/testing/descriptor_limit.h"
#include "util/testing/reserved_port.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::sync::socket {
namespace {

using namespace testing;
using util::testing::run_until_complete;
using Result = std::expected<DialedSocket, DialError>;

// The 60 s bound is three times the dialer's default deadline of 20 s, so a dial that hangs ends
// with its own TimedOut error first.
Result dial(asio::io_context& io, std::string url, DialOptions options = {}) {
  return run_until_complete(io, connect_with_timeout(std::move(url), std::move(options)),
                            std::chrono::seconds(60));
}

// A resolver that ignores host and port and answers with the given list; an empty list is a
// successful answer with no addresses, not a resolver error. The list lives in the lambda object,
// not in the coroutine frame, so the stored resolver must outlive the awaitables it returns.
Resolver fixed(std::vector<Address> addresses) {
  return [addresses](
             std::string,
             std::uint16_t) -> asio::awaitable<std::expected<std::vector<Address>, DialError>> {
    // Copies out of the capture, so the same resolver can answer again for a later dial.
    co_return addresses;
  };
}

TEST(AddressOrder, AlternatesFamiliesStartingWithTheFirstAnswer) {
  const Address v6a{"::a", true}, v6b{"::b", true}, v4a{"10.0.0.1", false}, v4b{"10.0.0.2", false};
  // The first answer is IPv6, so the lists are {v6a, v6b} and {v4a}: v6a, then v4a, and once the
  // IPv4 list has run out the leftover v6b follows.
  EXPECT_EQ(order_addresses({v6a, v6b, v4a}), (std::vector<Address>{v6a, v4a, v6b}));
  EXPECT_EQ(order_addresses({v6a, v6b, v4a, v4b}), (std::vector<Address>{v6a, v4a, v6b, v4b}));
  EXPECT_EQ(order_addresses({v4a, v4b}), (std::vector<Address>{v4a, v4b}));
  // An IPv4 first answer makes IPv4 lead. v4b was resolved last but moves to third place, because
  // it is second in its own family's list.
  EXPECT_EQ(order_addresses({v4a, v6a, v6b, v4b}), (std::vector<Address>{v4a, v6a, v4b, v6b}));
  EXPECT_TRUE(order_addresses({}).empty());
}

// Each case's text under its category's prefix, the host and port of a failed connection
// before it.
TEST(DialError, EachCaseHasItsText) {
  using Category = DialError::Category;
  using Case = DialError::Case;
  // Takes the error by value, so a row gets its own copy with the host and port filled in.
  auto at = [](DialError error, std::string host, std::uint16_t port) {
    error.host = std::move(host);
    error.port = port;
    return error;
  };
  auto declined = [](unsigned status, std::string reason) {
    DialError error = DialError::of(Category::Http, Case::Declined);
    error.status = status;
    error.reason = std::move(reason);
    return error;
  };
  DialError resolve = DialError::of(Category::Io, Case::Resolve);
  resolve.resolve_code = EAI_NONAME;
  DialError protocol = DialError::of(Category::Protocol, Case::Code);
  protocol.code = websocket::error::bad_http_version;
  // Texts that belong to the system or a library are taken from message() and gai_strerror, so the
  // rows hold whatever the platform's wording is. The 599 row has an empty reason and must end
  // right after the number, with no trailing space.
  const struct {
    DialError error;
    std::string text;
  } rows[] = {
      {at(DialError::io(asio::error::connection_refused), "edge.test", 443),
       "IO error: edge.test:443: " +
           asio::error::make_error_code(asio::error::connection_refused).message()},
      {resolve, std::string("IO error: ") + ::gai_strerror(EAI_NONAME)},
      {at(DialError::of(Category::Io, Case::NoAddresses), "::1", 80),
       "IO error: ::1:80: no addresses resolved"},
      {DialError::of(Category::Io, Case::TimedOut), "IO error: WebSocket dial timed out"},
      {DialError::of(Category::Io, Case::TlsEof), "IO error: tls handshake eof"},
      {DialError::of(Category::Tls, Case::InvalidDnsName), "TLS error: Invalid DNS name"},
      {DialError::of(Category::Url, Case::NoHost), "URL error: No host name in the URL"},
      {DialError::of(Category::Url, Case::EmptyHost), "URL error: URL contains empty host name"},
      {DialError::of(Category::Url, Case::SchemeUnsupported),
       "URL error: URL scheme not supported"},
      {declined(403, "Forbidden"), "HTTP error: 403 Forbidden"},
      {declined(599, ""), "HTTP error: 599"},
      {protocol, "WebSocket protocol error: " + protocol.code.message()},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.display(), row.text);
  // connection_refused is a system error whose value is the errno itself, while eof belongs to
  // Asio's own category, so its value must not be passed off as an OS error number.
  EXPECT_EQ(DialError::io(asio::error::connection_refused).os_errno, ECONNREFUSED);
  EXPECT_EQ(DialError::io(asio::error::eof).os_errno, 0);
}

TEST(Dial, SendsOnlyTheStandardOpeningHeadersAndNudgesTheNetworkOnce) {
  asio::io_context io;
  // Shared with the server coroutine, which keeps its own reference for as long as it runs.
  auto request = std::make_shared<http::request<http::string_body>>();
  Listener server(io, [request](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await accept_ws(std::move(s), request);
    beast::flat_buffer buffer;
    // Keeps the server's end open until the client goes away; as_tuple turns the error that ends
    // the read into a value instead of an exception.
    co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
  });
  // Subscribed before the dial, so the signal sent on success is there to be counted by drain().
  auto network = wake::subscribe_network(io.get_executor());
  // The token holds an escaped slash: the target must arrive as "t%2Fk", neither decoded nor
  // escaped a second time.
  const std::string url =
      "ws://127.0.0.1:" + std::to_string(server.port()) + "/registry/org/ws?token=t%2Fk&device=d";
  auto result = dial(io, url);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(network.drain(), 1u);
  EXPECT_EQ(request->target(), "/registry/org/ws?token=t%2Fk&device=d");
  std::vector<std::string> names;
  for (const auto& field : *request) names.emplace_back(field.name_string());
  // Sorted because the order of headers does not matter here; the comparison is exact, so one
  // extra header, such as User-Agent, fails it.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Upgrade"}));
  EXPECT_EQ((*request)[http::field::host], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ((*request)[http::field::sec_websocket_version], "13");
}

TEST(Dial, FailuresCarryHostAndPortButNeverTheUrlAndDoNotNudge) {
  asio::io_context io;
  auto network = wake::subscribe_network(io.get_executor());
  const std::uint16_t port = util::testing::refusing_port();
  const std::string p = std::to_string(port);
  struct Case {
    std::string url;
    std::string display_prefix;
    // An empty code converts to false, which skips the code check for that row.
    boost::system::error_code code = {};  // when set, the I/O error's own code
  };
  const Case cases[] = {
      {"ws://127.0.0.1:" + p + "/x?token=secret", "IO error: 127.0.0.1:" + p + ": ",
       asio::error::connection_refused},
      {"ws://[::1]:" + p + "/x?token=secret", "IO error: ::1:" + p + ": "},
      {"ws:/x?token=secret", "URL error: No host name in the URL"},
      {"ws://:" + p + "/x?token=secret", "URL error: URL contains empty host name"},
      {"ws://exa mple/", "HTTP format error: "},
  };
  for (const Case& c : cases) {
    auto result = dial(io, c.url);
    ASSERT_FALSE(result) << c.url;
    const std::string text = result.error().display();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(c.display_prefix, 0), 0u) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    if (c.code) {
      EXPECT_EQ(result.error().code, c.code);
    }
  }
  // Drained once after all the dials, so a signal from a single one of them would show.
  EXPECT_EQ(network.drain(), 0u);
}

TEST(Dial, NoAddressesAndEveryAttemptRefusedAreWordedWithHostAndPort) {
  asio::io_context io;
  const std::string p = std::to_string(util::testing::refusing_port());
  DialOptions none;
  none.resolver = fixed({});
  auto empty = dial(io, "ws://edge.test:" + p + "/", none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "IO error: edge.test:" + p + ": no addresses resolved");
  EXPECT_EQ(empty.error().which, DialError::Case::NoAddresses);
  // The host is filled in although no connection was attempted.
  EXPECT_EQ(empty.error().host, "edge.test");
  EXPECT_EQ(empty.error().os_errno, 0);

  DialOptions refused;
  std::vector<std::string> attempts;
  // Both are loopback addresses on Linux, so each attempt is refused by the local machine. The
  // expected text still names edge.test, the URL's host, not the address that was tried.
  refused.resolver = fixed({{"127.0.0.2", false}, {"127.0.0.3", false}});
  refused.on_attempt = [&](const Address& a) { attempts.push_back(a.ip); };
  auto failed = dial(io, "ws://edge.test:" + p + "/", refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, asio::error::connection_refused);
  EXPECT_EQ(failed.error().os_errno, ECONNREFUSED);
  EXPECT_EQ(failed.error().display().rfind("IO error: edge.test:" + p + ": ", 0), 0u);
  EXPECT_EQ(attempts, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
}

// The budget pauses sync admissions on this error number, so it must survive the wording.
TEST(Dial, OutOfDescriptorsCarriesEmfile) {
  asio::io_context io;
  DialOptions options;
  options.resolver = fixed({{"127.0.0.1", false}});
  const std::string url = "ws://edge.test:" + std::to_string(util::testing::refusing_port()) + "/";
  // The same dial with descriptors to spare first: the sanitizers' type checks need a pipe the
  // first time they meet a type, and get none once descriptors are out.
  auto refused = dial(io, url, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_errno, ECONNREFUSED);
  // Declared outside the block so the result outlives the descriptor limit, and the checks below
  // run after the limit object is gone.
  Result failed;
  {
    util::testing::DescriptorLimit limit;
    ASSERT_TRUE(limit.ok());
    failed = dial(io, url, options);
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_errno, EMFILE);
  EXPECT_EQ(failed.error().display().rfind("IO error: edge.test:", 0), 0u);
}

// A listener whose accept queue is full: further connection attempts get no answer.
struct Unanswered {
  // Port 0 lets the system choose; a given port places the listener beside another one that uses
  // the same port on a different loopback address.
  explicit Unanswered(asio::io_context& io, const std::string& address, std::uint16_t port = 0)
      : acceptor(io) {
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(asio::ip::make_address(address), port));
    acceptor.listen(0);
    // With a backlog of 0 one queued connection fills the accept queue.
    filler.emplace_back(io).connect(acceptor.local_endpoint());
  }
  tcp::acceptor acceptor;
  // The client end of the queued connection. Nothing ever calls accept, so that connection keeps
  // its place in the queue.
  std::vector<tcp::socket> filler;
};

TEST(Dial, StaggersTheNextAttemptWhileTheFirstHangsAndTheSecondWins) {
  asio::io_context io;
  Listener good(io, echo_session, "127.0.0.2");
  // One URL port serves every resolved address, so the hanging listener must share the good one's
  // port. The good listener comes first because it is the one whose port is picked.
  const Unanswered hanging(io, "127.0.0.1", good.port());
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> attempts;
  DialOptions options;
  options.resolver = fixed({{"127.0.0.1", false}, {"127.0.0.2", false}});
  options.on_attempt = [&](const Address& a) {
    attempts.emplace_back(a.ip, std::chrono::steady_clock::now());
  };
  auto result = dial(io, "ws://edge.test:" + std::to_string(good.port()) + "/", options);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].first, "127.0.0.1");
  EXPECT_EQ(attempts[1].first, "127.0.0.2");
  // Only a lower bound: a slow machine may start the second attempt later than 250 ms, but never
  // earlier.
  EXPECT_GE(attempts[1].second - attempts[0].second, kConnectStagger);
}

TEST(Dial, ASilentUpgradeTimesOut) {
  asio::io_context io;
  Listener silent(io, [](tcp::socket s) -> asio::awaitable<void> {
    // The TCP connection succeeds and the coroutine holds the socket without reading or answering,
    // so the dial is left waiting for the upgrade. 30 s is far beyond the 300 ms deadline, so the
    // server does not hang up first.
    asio::steady_timer wait(s.get_executor(), std::chrono::seconds(30));
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  DialOptions options;
  options.timeout = std::chrono::milliseconds(300);
  auto result = dial(io, "ws://127.0.0.1:" + std::to_string(silent.port()) + "/", options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "IO error: WebSocket dial timed out");
  EXPECT_EQ(result.error().which, DialError::Case::TimedOut);
}

// A resolver that cannot be interrupted (getaddrinfo on the blocking pool) does not hold the dial
// past its deadline: the dial ends when the deadline comes, and the late answer is dropped.
TEST(Dial, AResolverThatOutlastsTheDeadlineTimesOutAtTheDeadline) {
  asio::io_context io;
  // Shared, because the resolver coroutine may still hold it when the dial has already returned.
  auto answered = std::make_shared<bool>(false);
  DialOptions options;
  options.timeout = std::chrono::milliseconds(100);
  options.resolver =
      [answered](std::string,
                 std::uint16_t) -> asio::awaitable<std::expected<std::vector<Address>, DialError>> {
    asio::steady_timer slow(co_await asio::this_coro::executor, std::chrono::seconds(5));
    // as_tuple makes a cancelled wait return normally, so even a cancelled resolver would go on to
    // set the flag. It stays false only if the dial returned before this coroutine was resumed.
    co_await slow.async_wait(asio::as_tuple(asio::use_awaitable));
    *answered = true;
    co_return std::vector<Address>{{"127.0.0.1", false}};
  };
  auto result = dial(io, "ws://edge.test:9/", options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "IO error: WebSocket dial timed out");
  EXPECT_FALSE(*answered) << "the dial waited for the resolver past its deadline";
}

TEST(Dial, RefusedUpgradeIsAnHttpErrorAndOtherSchemesAreRefusedAfterConnecting) {
  asio::io_context io;
  Listener refusing(io, [](tcp::socket s) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    co_await http::async_read(s, buffer, req, asio::use_awaitable);
    http::response<http::string_body> res(http::status::forbidden, 11);
    res.body() = "no";
    // Sets Content-Length from the body, so the client can tell where the answer ends.
    res.prepare_payload();
    co_await http::async_write(s, res, asio::use_awaitable);
  });
  const std::string p = std::to_string(refusing.port());
  auto refused = dial(io, "ws://127.0.0.1:" + p + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "HTTP error: 403 Forbidden");
  EXPECT_EQ(refused.error().status, 403u);
  // The listener is still up, so the unsupported scheme is the reported failure rather than a
  // refused connection.
  auto scheme = dial(io, "http://127.0.0.1:" + p + "/");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().display(), "URL error: URL scheme not supported");
}

TEST(Dial, TlsNeedsAUsableServerName) {
  asio::io_context io;
  DialOptions options;
  // The invalid name never reaches DNS, which could otherwise fail first with a resolve error.
  options.resolver = fixed({{"127.0.0.1", false}});
  // Accepts and drops the connection at once. A TLS handshake with this peer could not complete,
  // so the exact text below shows that the name itself was rejected.
  Listener any(io, [](tcp::socket) -> asio::awaitable<void> { co_return; });
  auto result = dial(io, "wss://bad_name!:" + std::to_string(any.port()) + "/", options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "TLS error: Invalid DNS name");
}

}  // namespace
}  // namespace rovedizi::sync::socket

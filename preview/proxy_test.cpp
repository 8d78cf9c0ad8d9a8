#include "preview/proxy.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include "platform/listening_ports/listening_ports.h"
#include "preview/connector.h"
#include "preview/listener.h"
#include "preview/registry_file.h"
#include "preview/testing/run_scenario.h"
#include "util/as_tuple.h"
#include "util/cancel.h"
#include "util/task_tracker.h"
#include "util/testing/run_until_done.h"
#include "util/testing/run_until_idle.h"

namespace rovedizi::preview {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using util::kTuple;

std::string checksum(std::string_view bytes) {
  std::uint64_t sum = 1469598103934665603ull;
  for (unsigned char c : bytes) sum = (sum ^ c) * 1099511628211ull;
  return std::to_string(sum) + "/" + std::to_string(bytes.size());
}

std::string big_body(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  return out;
}

// A development server inside the test: echoes the request head and the body's checksum,
// redirects, sends 8 MiB, and switches to a byte echo on an upgrade.
asio::awaitable<void> dev_connection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return;
    auto& request = parser.get();
    std::string target(request.target());
    if (target == "/ws" || target == "/unsolicited") {
      std::string head =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
      auto [wec, w] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
      if (wec) co_return;
      std::array<char, 4096> chunk;
      for (;;) {
        auto [rec, r] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
        if (rec) co_return;
        auto [e2, w2] = co_await asio::async_write(stream, asio::buffer(chunk.data(), r), kTuple);
        if (e2) co_return;
      }
    }
    if (target == "/held") {  // a body whose first chunk comes and whose end never does
      const std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
      auto [wec, w] = co_await asio::async_write(stream, asio::buffer(raw), kTuple);
      std::array<char, 64> chunk;
      while (!wec) {
        auto [rec, r] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
        if (rec) co_return;
      }
      co_return;
    }
    if (target == "/chunked-reply") {
      std::string raw =
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
          "world\r\n0\r\n\r\n";
      auto [wec, w] = co_await asio::async_write(stream, asio::buffer(raw), kTuple);
      if (wec) co_return;
      continue;
    }
    if (target == "/long-field" || target == "/long-head") {
      // One field longer than a message can store, or a head of many fields past the limit.
      std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
      if (target == "/long-field")
        raw += "x-long: " + std::string(70'000, 'v') + "\r\n";
      else
        for (int i = 0; i < 8; ++i)
          raw += "x-part-" + std::to_string(i) + ": " + std::string(60'000, 'v') + "\r\n";
      raw += "\r\nok";
      auto [wec, w] = co_await asio::async_write(stream, asio::buffer(raw), kTuple);
      if (wec) co_return;
      continue;
    }
    http::response<http::string_body> response{http::status::ok, 11};
    if (target.starts_with("/redirect?to=")) {
      response.result(http::status::found);
      response.set(http::field::location, target.substr(13));
    } else if (target == "/big") {
      response.body() = big_body(8 << 20);
    } else {
      std::string echo = std::string(request.method_string()) + " " + target + "\n";
      for (const auto& field : request)
        echo += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
      echo += "body " + checksum(request.body());
      response.body() = std::move(echo);
    }
    response.prepare_payload();
    auto [wec, w] = co_await http::async_write(stream, response, kTuple);
    if (wec) co_return;
  }
}

asio::awaitable<void> dev_server(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), dev_connection(std::move(socket)), asio::detached);
  }
}

struct Reply {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  bool closed = false;  // the connection ended without an answer
};

// Sends raw request bytes on a new connection to `port` and reads one response.
asio::awaitable<Reply> exchange(std::uint16_t port, std::string raw) {
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  auto [cec] = co_await stream.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  Reply reply;
  if (cec) {
    reply.closed = true;
    co_return reply;
  }
  auto [wec, w] = co_await asio::async_write(stream, asio::buffer(raw), kTuple);
  (void)wec;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  auto [rec, r] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (rec) {
    reply.closed = true;
    co_return reply;
  }
  reply.status = parser.get().result_int();
  reply.body = parser.get().body();
  for (const auto& field : parser.get())
    reply.headers[beast::iequals(field.name_string(), "date") ? "date"
                                                              : std::string(field.name_string())] =
        std::string(field.value());
  co_return reply;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev =
        std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io, dev_server(dev), asio::detached);
    catalog = new_catalog();
    ASSERT_TRUE(catalog);
    ListenerOptions options;
    options.port = 0;
    asio::co_spawn(io, serve_local(catalog, options),
                   asio::bind_cancellation_slot(listener.slot(), asio::detached));
    auto bound = [](std::shared_ptr<PreviewCatalog> c) -> asio::awaitable<std::uint16_t> {
      auto receiver = c->subscribe();
      while (c->snapshot()->proxy_port == kProxyPort) co_await receiver.changed();
      co_return c->snapshot()->proxy_port;
    };
    port = util::testing::run_until_complete(io, bound(catalog));
    host = "mac.shop.localhost:" + std::to_string(port);
  }
  void TearDown() override {
    listener.cancel();
    dev->close();
    // The cancelled listener and relays end before the io_context goes.
    util::testing::run_until_idle(io, std::chrono::seconds(10));
  }
  // A catalog of this device with the test's development server as mac.shop.localhost (and
  // mac.gone.localhost, another run of its process); none when it could not be named.
  std::shared_ptr<PreviewCatalog> new_catalog() {
    PreviewCatalog::Settings settings;
    settings.registry_path = "/nowhere/previews.json";
    settings.device_id = "dev";
    settings.device_name = "Mac";
    settings.names.device_label = "mac";
    settings.save = [](const std::filesystem::path&, std::string) {
      return std::expected<void, util::KeptError>();
    };
    auto made = std::make_shared<PreviewCatalog>(io.get_executor(), std::move(settings));
    // The service is this test process, so the connector's start-time check holds.
    const DiscoveredServer server = served("/work/shop", static_cast<std::uint32_t>(::getpid()));
    DiscoveredServer gone = served("/work/gone", server.pid);
    gone.started_at += 1;  // another run of the process
    auto named = util::testing::run_until_complete(io, made->name_service({server, gone}));
    return named ? made : nullptr;
  }
  // The test's development server as discovery would report it, held by process `pid` in the
  // project folder `root`.
  DiscoveredServer served(const std::string& root, std::uint32_t pid) const {
    DiscoveredServer server;
    server.project_root = server.cwd = root;
    server.args = {"node", root + "/node_modules/.bin/vite"};
    server.address = SocketAddress::v4({127, 0, 0, 1}, dev->local_endpoint().port());
    server.pid = pid;
    server.started_at = platform::listening_ports::process_start_time(pid).value_or(0);
    return server;
  }
  Reply send(std::string raw) {
    return util::testing::run_until_complete(io, exchange(port, std::move(raw)));
  }
  Reply get(std::string target, std::string host_value, std::string extra = {}) {
    return send("GET " + target + " HTTP/1.1\r\nHost: " + host_value + "\r\n" + extra + "\r\n");
  }

  asio::io_context io;
  std::shared_ptr<tcp::acceptor> dev;
  std::shared_ptr<PreviewCatalog> catalog;
  util::CancelSource listener;
  std::uint16_t port = 0;
  std::string host;
};

TEST_F(ProxyTest, ForwardsWithLowerCaseHostForwardedHeadersAndNoHopByHop) {
  EXPECT_EQ(catalog->snapshot()->error, std::nullopt);
  auto reply = get("/app?x=1", "Mac.Shop.LOCALHOST:" + std::to_string(port),
                   "Connection: keep-alive, x-trace\r\nx-trace: 1\r\nKeep-Alive: 5\r\nTE: "
                   "trailers\r\nProxy-Authorization: secret\r\nx-kept: yes\r\n");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_NE(reply.body.find("GET /app?x=1\n"), std::string::npos);
  EXPECT_NE(reply.body.find("Host: " + host + "\n"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("x-forwarded-host: " + host + "\n"), std::string::npos);
  EXPECT_NE(reply.body.find("x-forwarded-proto: http\n"), std::string::npos);
  EXPECT_NE(reply.body.find("x-kept: yes\n"), std::string::npos);
  for (std::string_view gone :
       {"x-trace", "Keep-Alive", "TE:", "Proxy-Authorization", "Connection"})
    EXPECT_EQ(reply.body.find(gone), std::string::npos) << gone;
}

TEST_F(ProxyTest, ErrorTable) {
  struct Case {
    std::string raw;
    std::string text;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: mac.shop.localhost\r\n\r\n", "incorrect preview proxy port"},
      {"GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "only origin-form HTTP requests are supported"},
      {"GET / HTTP/1.0\r\n\r\n", "missing preview hostname"},
      {"GET / HTTP/1.1\r\nHost: mac.shop.localhost\xc3\xa9:1\r\n\r\n", "missing preview hostname"},
      {"GET / HTTP/1.1\r\nHost: mac.docs.localhost:" + std::to_string(port) + "\r\n\r\n",
       "This preview is not running. Start the project's dev server and try again."},
      {"GET /unsolicited HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: websocket\r\n\r\n",
       "unsolicited server upgrade"},
      // This device's services are reached over its own multiplexer too: the serving end
      // refuses the stream, whatever its connector's reason.
      {"GET / HTTP/1.1\r\nHost: mac.gone.localhost:" + std::to_string(port) + "\r\n\r\n",
       "preview service unavailable"},
      {"CONNECT mac.shop.localhost:443 HTTP/1.1\r\nHost: x\r\n\r\n",
       "unknown preview CONNECT target"},
      {"CONNECT unknown.localhost:" + std::to_string(port) + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "unknown preview CONNECT target"},
  };
  for (const auto& c : cases) {
    auto reply = send(c.raw);
    EXPECT_EQ(reply.status, 502u) << c.raw;
    EXPECT_EQ(reply.body, c.text) << c.raw;
    EXPECT_EQ(reply.headers["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(reply.headers["Cache-Control"], "no-store");
  }
}

// Heads past what the proxy reads, from the browser or from the development server: each is
// refused by the protocol (431 or a close for the browser, 502 for the server's answer) and the
// proxy goes on serving.
TEST_F(ProxyTest, HeadsPastTheLimitsAreRefusedAndTheProxyGoesOn) {
  const std::string line = "GET / HTTP/1.1\r\n";
  const std::string at_host = "Host: " + host + "\r\n";
  std::string many_fields;
  for (int i = 0; i < 8; ++i)
    many_fields += "x-part-" + std::to_string(i) + ": " + std::string(60'000, 'a') + "\r\n";
  const std::pair<std::string, std::string> requests[] = {
      {"a long Cookie", line + at_host + "Cookie: a=" + std::string(66'000, 'a') + "\r\n\r\n"},
      {"a long Host", line + "Host: " + std::string(66'000, 'h') + "\r\n\r\n"},
      {"a long field name", line + at_host + std::string(70'000, 'n') + ": v\r\n\r\n"},
      {"a field of 1 MiB", line + at_host + "x-big: " + std::string(1 << 20, 'b') + "\r\n\r\n"},
      {"many fields past the head limit", line + at_host + many_fields + "\r\n"},
  };
  for (const auto& [name, raw] : requests) {
    auto refused = send(raw);
    EXPECT_TRUE(refused.closed || refused.status == 431u) << name << ": " << refused.status;
    auto after = get("/after", host);
    EXPECT_EQ(after.status, 200u) << name;
  }
  for (const std::string target : {"/long-field", "/long-head"}) {
    auto answer = get(target, host);
    EXPECT_EQ(answer.status, 502u) << target;
    EXPECT_EQ(answer.body, "header limit exceeded") << target;
    auto after = get("/after", host);
    EXPECT_EQ(after.status, 200u) << target;
  }
}

// Each way the engine's connector cannot reach a stream's target is its case, kept whole
// through the connector interface, with its text.
TEST_F(ProxyTest, TheConnectorsRefusalsAreItsCases) {
  using Case = ConnectError::Case;
  auto connector = std::make_shared<EngineConnector>(catalog, nullptr);
  auto id_of = [&](const std::string& hostname) {
    auto found = catalog->find_service_by_host(hostname);
    return found ? found->id : std::string("(none)");
  };
  struct Row {
    std::string name, service;
    Case which;
    std::string text;
    bool close_server = false;  // the development server stops listening first
  };
  const std::vector<Row> rows = {
      {"unknown id", "no-such-service", Case::ServiceStopped, "preview service stopped"},
      {"another run of the process", id_of("mac.gone.localhost"), Case::ProcessChanged,
       "preview process changed; waiting for rediscovery"},
      {"no sign-in registry", "agent-login:L9", Case::SignIn,
       "no sign-in is waiting for this callback"},
      {"nobody listening", id_of("mac.shop.localhost"), Case::Dial, os_error_text(ECONNREFUSED),
       true},
  };
  // The refusal's case (none when connected, or when the error is not the connector's own)
  // and text.
  using Refusal = std::pair<std::optional<Case>, std::string>;
  auto refusal = [](std::shared_ptr<EngineConnector> c,
                    std::string service) -> asio::awaitable<Refusal> {
    auto connecting = c->connect_for_device("dev-b", std::move(service));
    auto connected = co_await std::move(connecting);
    if (connected) co_return Refusal{std::nullopt, "connected"};
    const ConnectError* kept = connected.error().get_if<ConnectError>();
    co_return Refusal{kept ? std::optional<Case>(kept->which) : std::nullopt,
                      connected.error().display()};
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.close_server) dev->close();
    auto [which, text] = util::testing::run_until_complete(io, refusal(connector, row.service));
    EXPECT_EQ(which, row.which);
    EXPECT_EQ(text, row.text);
  }
}

// Without links to other devices, a request for another device's service is refused as a
// stopped hub refuses it.
TEST_F(ProxyTest, AnotherDevicesServiceWithoutLinksIsRefusedAsStoppedNetworking) {
  PreviewService remote;
  remote.id = "svc-b";
  remote.device_id = "dev-b";
  remote.device_name = "Linux";
  remote.hostname = "linux.blog.localhost";
  remote.name = "blog";
  remote.port = 5173;
  auto applied =
      util::testing::run_until_complete(io, catalog->apply_advertisement("dev-b", {remote}));
  ASSERT_TRUE(applied) << to_string(applied.error());
  auto reply = get("/", "linux.blog.localhost:" + std::to_string(port));
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(reply.body, "preview networking stopped");
}

// The service's process is a real child. Its connections go through while it runs, across a
// rediscovery pass too; once it has exited, the next connection is refused, with no stale
// check trusted in between.
TEST_F(ProxyTest, AServiceWhoseProcessExitedIsRefusedAtOnce) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const DiscoveredServer self = served("/work/shop", static_cast<std::uint32_t>(::getpid()));
  const DiscoveredServer other = served("/work/child", static_cast<std::uint32_t>(child));
  const std::string child_host = "mac.child.localhost:" + std::to_string(port);

  ASSERT_TRUE(util::testing::run_until_complete(io, catalog->name_service({self, other})));
  EXPECT_EQ(get("/", child_host).status, 200u);
  EXPECT_EQ(get("/", child_host).status, 200u);
  ASSERT_TRUE(util::testing::run_until_complete(io, catalog->name_service({self, other})));
  EXPECT_EQ(get("/", child_host).status, 200u);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  auto refused = get("/", child_host);
  EXPECT_EQ(refused.status, 502u);
  EXPECT_EQ(refused.body, "preview service unavailable");
  EXPECT_EQ(get("/", host).status, 200u);
}

TEST_F(ProxyTest, LocationPointingAtTheServerIsRewritten) {
  const std::string local = "http://localhost:" + std::to_string(dev->local_endpoint().port());
  const std::string public_origin = "http://" + host;
  struct Case {
    std::string location;
    std::string expected;
  } cases[] = {
      {local + "/login?next=%2F", public_origin + "/login?next=%2F"},
      {local, public_origin},
      {local + "#top", public_origin + "#top"},
      {local + "0/x", local + "0/x"},
      {"HTTP://localhost:" + std::to_string(dev->local_endpoint().port()) + "/",
       "HTTP://localhost:" + std::to_string(dev->local_endpoint().port()) + "/"},
      {"/relative", "/relative"},
      // A value with a byte outside visible ASCII is left as it is.
      {local + "/caf\xc3\xa9", local + "/caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto reply = get("/redirect?to=" + c.location, host);
    EXPECT_EQ(reply.status, 302u);
    EXPECT_EQ(reply.headers["Location"], c.expected) << c.location;
  }
}

TEST_F(ProxyTest, LargeBodiesBothWaysAreByteExact) {
  auto down = get("/big", host);
  ASSERT_EQ(down.status, 200u);
  EXPECT_EQ(checksum(down.body), checksum(big_body(8 << 20)));
  const std::string upload = big_body(3 << 20);
  auto up = send("POST /upload HTTP/1.1\r\nHost: " + host +
                 "\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload);
  ASSERT_EQ(up.status, 200u);
  EXPECT_NE(up.body.find("body " + checksum(upload)), std::string::npos);
}

TEST_F(ProxyTest, ChunkedBodiesAreReframedBothWays) {
  // Each chunk header is parsed apart from its data, so these reads end between them.
  auto chunked = send("POST /c HTTP/1.1\r\nHost: " + host +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n "
                      "world\r\n0\r\n\r\n");
  ASSERT_EQ(chunked.status, 200u);
  EXPECT_NE(chunked.body.find("body " + checksum("hello world")), std::string::npos)
      << chunked.body;
  const std::string upload = big_body(1 << 20);
  std::string framed;
  for (std::size_t at = 0; at < upload.size(); at += 70000) {
    const std::size_t n = std::min<std::size_t>(70000, upload.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    framed += size + upload.substr(at, n) + "\r\n";
  }
  framed += "0\r\n\r\n";
  auto big =
      send("POST /c HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n" + framed);
  ASSERT_EQ(big.status, 200u);
  EXPECT_NE(big.body.find("body " + checksum(upload)), std::string::npos);

  auto reply = get("/chunked-reply", host);
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "hello world");
}

asio::awaitable<std::string> upgrade_then_echo(std::uint16_t port, std::string request,
                                               std::string payload) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [cec] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) co_return "connect failed";
  auto [wec, w] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  (void)wec;
  std::string got;
  auto [rec, r] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(got), "\r\n\r\n", kTuple);
  if (rec) co_return "no head";
  std::string head = got.substr(0, r);
  got.erase(0, r);
  auto [pec, p] = co_await asio::async_write(socket, asio::buffer(payload), kTuple);
  (void)pec;
  while (got.size() < payload.size()) {
    std::array<char, 4096> chunk;
    auto [e, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
    if (e) break;
    got.append(chunk.data(), n);
  }
  co_return head + "|" + got;
}

TEST_F(ProxyTest, WebSocketUpgradeAndConnectTunnel) {
  auto upgraded = util::testing::run_until_complete(
      io, upgrade_then_echo(port,
                            "GET /ws HTTP/1.1\r\nHost: " + host +
                                "\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n\r\n",
                            "ping-bytes"));
  EXPECT_TRUE(upgraded.starts_with("HTTP/1.1 101")) << upgraded;
  EXPECT_NE(upgraded.find("Connection: upgrade\r\n"), std::string::npos) << upgraded;
  EXPECT_TRUE(upgraded.ends_with("|ping-bytes")) << upgraded;
  // CONNECT to the preview host at the proxy port, then a request inside the tunnel.
  auto tunnelled = util::testing::run_until_complete(
      io,
      upgrade_then_echo(port, "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
                        "GET /inside HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(tunnelled.starts_with("HTTP/1.1 200")) << tunnelled;
  EXPECT_NE(tunnelled.find("GET /inside\n"), std::string::npos) << tunnelled;
}

// A WebSocket upgrade relayed over a listener's own pair of multiplexers, until that pair ends:
// the relay ends with it, and the browser's connection closes.
asio::awaitable<std::pair<std::string, bool>> upgrade_until_own_pair_ends(
    std::shared_ptr<PreviewCatalog> catalog, util::CancelSource* stop, std::uint16_t first_port) {
  auto executor = co_await asio::this_coro::executor;
  StopToken pair;
  auto own = new_local_pair(executor, std::make_shared<EngineConnector>(catalog, nullptr), pair);
  if (!own) co_return std::pair{to_string(own.error()), false};
  ListenerOptions options;
  options.port = 0;
  asio::co_spawn(executor, serve_local(catalog, options, nullptr, *own),
                 asio::bind_cancellation_slot(stop->slot(), asio::detached));
  auto receiver = catalog->subscribe();
  while (catalog->snapshot()->proxy_port == first_port) co_await receiver.changed();
  const std::uint16_t port = catalog->snapshot()->proxy_port;
  tcp::socket socket(executor);
  auto [cec] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) co_return std::pair{std::string("connect failed"), false};
  const std::string request =
      "GET /ws HTTP/1.1\r\nHost: mac.shop.localhost:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string got;
  auto [rec, head] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(got), "\r\n\r\n", kTuple);
  if (rec) co_return std::pair{std::string("no head"), false};
  co_await asio::async_write(socket, asio::buffer(std::string("ping")), asio::use_awaitable);
  while (got.size() < head + 4) {
    std::array<char, 64> chunk;
    auto [e, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
    if (e) break;
    got.append(chunk.data(), n);
  }
  pair.stop();
  std::array<char, 64> chunk;
  auto [ended, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
  co_return std::pair{got.substr(0, 12) + "|" + got.substr(head), static_cast<bool>(ended)};
}

TEST_F(ProxyTest, UpgradeRelaysEndWithTheOwnMultiplexer) {
  util::CancelSource second;
  auto [seen, ended] =
      util::testing::run_until_complete(io, upgrade_until_own_pair_ends(catalog, &second, port));
  EXPECT_EQ(seen, "HTTP/1.1 101|ping");
  EXPECT_TRUE(ended);
  second.cancel();
  util::testing::run_until_idle(io, std::chrono::seconds(10));
}

// The port of a listener started after the fixture's, once it has recorded one other than
// `first_port`.
asio::awaitable<std::uint16_t> next_proxy_port(std::shared_ptr<PreviewCatalog> catalog,
                                               std::uint16_t first_port) {
  auto receiver = catalog->subscribe();
  while (catalog->snapshot()->proxy_port == first_port) co_await receiver.changed();
  co_return catalog->snapshot()->proxy_port;
}

// Starts a second listener with `options` on any free port, cancelled through `stop`, and
// returns its port.
asio::awaitable<std::uint16_t> start_listener(std::shared_ptr<PreviewCatalog> catalog,
                                              ListenerOptions options, util::CancelSource* stop,
                                              std::uint16_t first_port) {
  options.port = 0;
  asio::co_spawn(co_await asio::this_coro::executor, serve_local(catalog, options),
                 asio::bind_cancellation_slot(stop->slot(), asio::detached));
  co_return co_await next_proxy_port(std::move(catalog), first_port);
}

// Writes `text` and reads the same number of bytes back: true when they are `text`.
asio::awaitable<bool> echoes(tcp::socket& socket, std::string text) {
  auto [wec, w] = co_await asio::async_write(socket, asio::buffer(text), kTuple);
  if (wec) co_return false;
  std::string got(text.size(), '\0');
  auto [rec, r] = co_await asio::async_read(socket, asio::buffer(got), kTuple);
  co_return !rec && got == text;
}

// A browser connection that asked the proxy at `port` for a WebSocket to `host` and got its
// 101 and an echo through it; none when it did not.
asio::awaitable<std::optional<tcp::socket>> open_websocket(std::uint16_t port, std::string host) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) co_return std::nullopt;
  const std::string request =
      "GET /ws HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  auto [wec, w] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  std::string head;
  auto [rec, r] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
  if (wec || rec || !head.starts_with("HTTP/1.1 101") || head.size() != r) co_return std::nullopt;
  if (!co_await echoes(socket, "ping")) co_return std::nullopt;
  co_return std::optional<tcp::socket>(std::move(socket));
}

// Sends a keep-alive request for `host` through an open CONNECT tunnel: true when it is
// answered 200.
asio::awaitable<bool> answers_inside(tcp::socket& tunnel, std::string host) {
  const std::string inside = "GET /inside HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  auto [wec, w] = co_await asio::async_write(tunnel, asio::buffer(inside), kTuple);
  if (wec) co_return false;
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  auto [rec, r] = co_await http::async_read(tunnel, buffer, answer, kTuple);
  co_return !rec && answer.result_int() == 200;
}

// A browser connection that opened a CONNECT tunnel to `host` through the proxy at `port` and
// got an answer to a request inside it; the tunnelled connection stays open. None when it did
// not.
asio::awaitable<std::optional<tcp::socket>> open_tunnel(std::uint16_t port, std::string host) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) co_return std::nullopt;
  const std::string connect = "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  auto [wec, w] = co_await asio::async_write(socket, asio::buffer(connect), kTuple);
  std::string head;
  auto [rec, r] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
  if (wec || rec || !head.starts_with("HTTP/1.1 200") || head.size() != r) co_return std::nullopt;
  if (!co_await answers_inside(socket, host)) co_return std::nullopt;
  co_return std::optional<tcp::socket>(std::move(socket));
}

// A listener with 4 connection slots, holding more WebSockets than slots and CONNECT tunnels
// whose tunnelled connections stay open; then one more ordinary request. The number of
// relays opened before the first one failed, and the last reply.
asio::awaitable<std::pair<int, Reply>> relays_past_the_slots(
    std::shared_ptr<PreviewCatalog> catalog, util::CancelSource* stop, std::uint16_t first_port) {
  ListenerOptions options;
  options.connections = 4;
  options.head_limit = std::chrono::seconds(120);  // idle tunnelled connections keep their slots
  const std::uint16_t port = co_await start_listener(catalog, options, stop, first_port);
  const std::string host = "mac.shop.localhost:" + std::to_string(port);
  std::vector<tcp::socket> websockets, tunnels;
  for (int i = 0; i < 6; ++i) {
    auto socket = co_await open_websocket(port, host);
    if (!socket) co_return std::pair{static_cast<int>(websockets.size()), Reply{}};
    websockets.push_back(std::move(*socket));
  }
  // Each tunnel comes back as a connection of its own, which keeps one slot while it is open.
  for (int i = 0; i < 3; ++i) {
    auto socket = co_await open_tunnel(port, host);
    if (!socket) co_return std::pair{static_cast<int>(websockets.size() + tunnels.size()), Reply{}};
    tunnels.push_back(std::move(*socket));
  }
  bool all_relay = true;
  for (auto& socket : websockets) {
    const bool echoed = co_await echoes(socket, "still");
    all_relay = all_relay && echoed;
  }
  for (auto& socket : tunnels) {
    const bool answered = co_await answers_inside(socket, host);
    all_relay = all_relay && answered;
  }
  const int opened = all_relay ? static_cast<int>(websockets.size() + tunnels.size()) : -1;
  co_return std::pair{opened, co_await exchange(port, "GET /x HTTP/1.1\r\nHost: " + host +
                                                          "\r\nConnection: close\r\n\r\n")};
}

// Regression: a relay ran inside its browser connection's task, so every WebSocket kept its
// connection slot and every CONNECT tunnel two, until new connections were closed unanswered.
TEST_F(ProxyTest, RelaysHoldNoConnectionSlot) {
  util::CancelSource second;
  auto [opened, reply] =
      util::testing::run_until_complete(io, relays_past_the_slots(catalog, &second, port));
  EXPECT_EQ(opened, 9);
  EXPECT_EQ(reply.status, 200u) << reply.body;
  second.cancel();
  util::testing::run_until_idle(io, std::chrono::seconds(10));
}

// A listener on any free port given a pair of multiplexers and a relay tracker of the test's,
// so that its relays can outlive it; the test cancels the listener and stops the pair.
struct ProxyWithRelays {
  explicit ProxyWithRelays(asio::any_io_executor executor)
      : relays(std::make_shared<util::TaskTracker>(executor)), listener(executor) {}
  StopToken pair;
  std::shared_ptr<util::TaskTracker> relays;
  util::TaskTracker listener;
  std::uint16_t port = 0;
};

// Starts one for `catalog`, whose proxy port is `first_port` until it records its own; none
// when the pair could not be made.
asio::awaitable<std::unique_ptr<ProxyWithRelays>> start_proxy_with_relays(
    std::shared_ptr<PreviewCatalog> catalog, std::uint16_t first_port) {
  auto executor = co_await asio::this_coro::executor;
  auto proxy = std::make_unique<ProxyWithRelays>(executor);
  auto connector = std::make_shared<EngineConnector>(catalog, nullptr);
  auto own = new_local_pair(executor, std::move(connector), proxy->pair);
  if (!own) co_return nullptr;
  ListenerOptions options;
  options.port = 0;
  proxy->listener.spawn(serve_local(catalog, options, nullptr, *own, proxy->relays), "listener");
  proxy->port = co_await next_proxy_port(catalog, first_port);
  co_return proxy;
}

// A WebSocket opened through a listener given this device's pair and a relay tracker, then the
// listener stopped: whether the relay still echoed, whether it ended with the pair, and
// whether the tracker was then empty.
asio::awaitable<std::array<bool, 3>> relay_after_listener_stops(
    std::shared_ptr<PreviewCatalog> catalog, std::uint16_t first_port) {
  auto proxy = co_await start_proxy_with_relays(catalog, first_port);
  if (!proxy) co_return std::array<bool, 3>{};
  const std::uint16_t port = proxy->port;
  auto socket = co_await open_websocket(port, "mac.shop.localhost:" + std::to_string(port));
  if (!socket) co_return std::array<bool, 3>{};
  proxy->listener.cancel();
  co_await proxy->listener.wait();
  const bool echoed = co_await echoes(*socket, "after the listener");
  proxy->pair.stop();
  std::array<char, 64> chunk;
  auto [ended, n] = co_await socket->async_read_some(asio::buffer(chunk), kTuple);
  // The multiplexer's end ends its relays: none is left for the close below to end.
  const bool none_left = co_await testing::once([&] { return proxy->relays->size() == 0; });
  proxy->relays->close();
  co_await proxy->relays->wait();
  co_return std::array<bool, 3>{echoed, static_cast<bool>(ended), none_left};
}

TEST_F(ProxyTest, RelaysOutliveTheListenerAndEndWithTheOwnMultiplexer) {
  auto [echoed, ended, none_left] =
      util::testing::run_until_complete(io, relay_after_listener_stops(catalog, port));
  EXPECT_TRUE(echoed);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(none_left);
}

// Opens tunnels through two proxies of one process, half the limit each, then asks each for
// one more; then closes the second proxy's tunnels and asks the first again. The number
// opened, the two refusals' bodies, and whether the last tunnel opened.
struct AcrossProxies {
  std::size_t opened = 0;
  std::string first_refusal, second_refusal;
  bool reopened = false;
};
asio::awaitable<AcrossProxies> tunnels_across_proxies(std::uint16_t first_port,
                                                      std::shared_ptr<PreviewCatalog> second) {
  auto proxy = co_await start_proxy_with_relays(second, kProxyPort);
  if (!proxy) co_return AcrossProxies{};
  const std::uint16_t second_port = proxy->port;
  const auto host = [](std::uint16_t port) { return "mac.shop.localhost:" + std::to_string(port); };
  AcrossProxies out;
  std::vector<tcp::socket> first_tunnels, second_tunnels;
  for (std::size_t i = 0; i < kTunnelPermits; ++i) {
    const bool on_first = i % 2 == 0;
    const std::uint16_t port = on_first ? first_port : second_port;
    auto socket = co_await open_tunnel(port, host(port));
    if (!socket) break;
    (on_first ? first_tunnels : second_tunnels).push_back(std::move(*socket));
  }
  out.opened = first_tunnels.size() + second_tunnels.size();
  const auto connect = [&](std::uint16_t port) {
    return exchange(port, "CONNECT " + host(port) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  };
  out.first_refusal = (co_await connect(first_port)).body;
  out.second_refusal = (co_await connect(second_port)).body;
  second_tunnels.clear();  // the browser leaves: each relay ends once both ways have
  proxy->relays->close();
  co_await proxy->relays->wait();
  out.reopened = (co_await open_tunnel(first_port, host(first_port))).has_value();
  proxy->listener.cancel();
  co_await proxy->listener.wait();
  proxy->pair.stop();
  co_return out;
}

// Regression: each proxy counted its own tunnels, so two proxies in one process could hold
// twice the limit.
TEST_F(ProxyTest, TheTunnelLimitIsOneForTheWholeProcess) {
  auto second = new_catalog();
  ASSERT_TRUE(second);
  auto out = util::testing::run_until_complete(io, tunnels_across_proxies(port, second));
  EXPECT_EQ(out.opened, kTunnelPermits);
  EXPECT_EQ(out.first_refusal, "no permits available");
  EXPECT_EQ(out.second_refusal, "no permits available");
  EXPECT_TRUE(out.reopened);
}

// On a listener of its own with room for every tunnelled connection: a WebSocket request the
// development server answers with a body that keeps flowing, then as many CONNECT tunnels as
// the process allows. The number of tunnels that opened.
asio::awaitable<std::size_t> tunnels_beside_an_unupgraded_body(
    std::shared_ptr<PreviewCatalog> catalog, util::CancelSource* stop, std::uint16_t first_port) {
  ListenerOptions options;
  options.connections = 2 * kTunnelPermits;
  options.head_limit = std::chrono::seconds(120);  // idle tunnelled connections keep their slots
  const std::uint16_t port = co_await start_listener(catalog, options, stop, first_port);
  const std::string host = "mac.shop.localhost:" + std::to_string(port);
  tcp::socket held(co_await asio::this_coro::executor);
  auto [cec] =
      co_await held.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) co_return 0;
  const std::string request = "GET /held HTTP/1.1\r\nHost: " + host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  auto [wec, w] = co_await asio::async_write(held, asio::buffer(request), kTuple);
  std::string got;
  auto [rec, r] = co_await asio::async_read_until(held, asio::dynamic_buffer(got), "hello", kTuple);
  if (wec || rec || !got.starts_with("HTTP/1.1 200")) co_return 0;
  std::vector<tcp::socket> tunnels;
  for (std::size_t i = 0; i < kTunnelPermits; ++i) {
    auto socket = co_await open_tunnel(port, host);
    if (!socket) break;
    tunnels.push_back(std::move(*socket));
  }
  co_return tunnels.size();
}

// Regression: an upgrade request answered without one kept its permit until the body ended.
TEST_F(ProxyTest, AnUpgradeAnsweredWithoutOneGivesItsPermitBackAtOnce) {
  util::CancelSource second;
  EXPECT_EQ(util::testing::run_until_complete(
                io, tunnels_beside_an_unupgraded_body(catalog, &second, port)),
            kTunnelPermits);
  second.cancel();
  util::testing::run_until_idle(io, std::chrono::seconds(10));
}

// On a listener of its own with a short limit: the others' requests come back through the
// shared one (tunnels, upgrades) and keep the default, which no loaded machine reaches.
asio::awaitable<Reply> unfinished_head(std::shared_ptr<PreviewCatalog> catalog,
                                       util::CancelSource* stop, std::uint16_t first_port) {
  ListenerOptions options;
  options.head_limit = std::chrono::milliseconds(300);
  const std::uint16_t port = co_await start_listener(catalog, options, stop, first_port);
  co_return co_await exchange(port, "GET / HTTP/1.1\r\nHost: ");  // never finished
}

TEST_F(ProxyTest, IncompleteRequestHeadIsClosed) {
  util::CancelSource second;
  auto reply = util::testing::run_until_complete(io, unfinished_head(catalog, &second, port));
  EXPECT_TRUE(reply.closed);
  second.cancel();
  util::testing::run_until_idle(io, std::chrono::seconds(10));
}

// Fills a listener's 128 connections with idle ones, then sends a request on one more.
asio::awaitable<std::pair<Reply, Reply>> past_the_limit(std::shared_ptr<PreviewCatalog> catalog,
                                                        util::CancelSource* stop,
                                                        std::uint16_t first_port) {
  auto executor = co_await asio::this_coro::executor;
  ListenerOptions options;
  options.head_limit = std::chrono::seconds(120);  // the idle ones keep their slots
  const std::uint16_t port = co_await start_listener(catalog, options, stop, first_port);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 128; ++i) {
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(endpoint, kTuple);
    if (ec) throw boost::system::system_error(ec);
    idle.push_back(std::move(socket));
  }
  // Accepted in order, after the 128: closed without an answer.
  const std::string request =
      "GET /x HTTP/1.1\r\nHost: mac.shop.localhost:" + std::to_string(port) + "\r\n\r\n";
  Reply refused = co_await exchange(port, request);
  // A slot freed by a browser that left is taken by the next connection.
  idle.front().close();
  Reply served;
  for (int attempt = 0; attempt < 100 && served.status != 200; ++attempt) {
    served = co_await exchange(port, request);
    if (served.status != 200) {
      asio::steady_timer pause(executor, std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  co_return std::pair{refused, served};
}

TEST_F(ProxyTest, TheConnectionPastTheLimitIsClosedUnanswered) {
  util::CancelSource second;
  auto [refused, served] =
      util::testing::run_until_complete(io, past_the_limit(catalog, &second, port));
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.status, 0u);
  EXPECT_EQ(served.status, 200u) << served.body;
  second.cancel();
  util::testing::run_until_idle(io, std::chrono::seconds(10));
}

asio::awaitable<bool> held_port_reported(std::shared_ptr<PreviewCatalog> catalog,
                                         util::CancelSource* stop) {
  auto executor = co_await asio::this_coro::executor;
  auto holder = std::make_unique<tcp::acceptor>(
      executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t held = holder->local_endpoint().port();
  ListenerOptions options;
  options.port = held;
  options.retry = std::chrono::milliseconds(20);
  asio::co_spawn(executor, serve_local(catalog, options),
                 asio::bind_cancellation_slot(stop->slot(), asio::detached));
  auto receiver = catalog->subscribe();
  const std::string expected = "Local previews could not listen on port " + std::to_string(held) +
                               ": Address already in use (os error 98)";
  while (catalog->snapshot()->error != expected) co_await receiver.changed();
  bool port_shown = catalog->snapshot()->proxy_port == held;
  holder.reset();  // released: the next attempt listens
  while (catalog->snapshot()->error) co_await receiver.changed();
  port_shown = port_shown && catalog->snapshot()->proxy_port == held;
  co_return port_shown;
}

TEST_F(ProxyTest, HeldPortIsReportedAndRetriedUntilReleased) {
  util::CancelSource second;
  EXPECT_TRUE(util::testing::run_until_complete(io, held_port_reported(catalog, &second)));
  second.cancel();
  util::testing::run_until_idle(io, std::chrono::seconds(10));
}

}  // namespace
}  // namespace rovedizi::preview

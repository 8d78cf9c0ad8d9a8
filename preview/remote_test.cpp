// Two devices in one process, each with its own catalog, peer hub, WebRTC stack (on 127.0.0.1,
// no STUN) and coordinator session to the fake coordinator: a development server on one is
// opened through the other's local preview proxy, over their data channel.

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/listening_ports/listening_ports.h"
#include "preview/connector.h"
#include "preview/direct.h"
#include "preview/listener.h"
#include "preview/login.h"
#include "preview/login_relay/login_relay.h"
#include "preview/peer.h"
#include "tests/fakes/fake_coordinator.h"
#include "util/as_tuple.h"
#include "util/json_write.h"
#include "util/testing/run_until_idle.h"

namespace rovedizi::preview {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using tests::FakeCoordinator;
using util::kTuple;

// Makes bytes that depend only on size and seed, so a receiver can rebuild the expected content
// instead of being handed it. The state wraps at 32 bits and its top byte is used: seed 7 gives
// the state 3429651764 and so the first byte 204. Different seeds keep one transfer from passing
// for another.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t state = seed;
  for (char& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

// The development server: a WebSocket echo at /ws, 4 MiB at /big, and otherwise the request
// head and the body's size and checksum.
asio::awaitable<void> remote_dev_connection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Kept outside the loop because a read may take in bytes of the next request on the same
  // connection; a new buffer for each request would lose them.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Lifts Beast's default body limit, so the size of an upload does not decide how a test ends.
    parser.body_limit(boost::none);
    auto [error, read] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (error) co_return;
    auto request = parser.release();
    if (websocket::is_upgrade(request)) {
      // The socket moves into the WebSocket here. The echo loop below leaves only by co_return, so
      // the emptied stream is not used again by the code after it.
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      auto [accept_error] = co_await ws.async_accept(request, kTuple);
      if (accept_error) co_return;
      for (;;) {
        beast::flat_buffer message;
        auto [read_error, size] = co_await ws.async_read(message, kTuple);
        if (read_error) co_return;
        // Answers in the kind of frame that came in, text or binary.
        ws.text(ws.got_text());
        auto [write_error, written] = co_await ws.async_write(message.data(), kTuple);
        if (write_error) co_return;
      }
    }
    http::response<http::string_body> response{http::status::ok, 11};
    if (request.target() == "/big") {
      response.body() = pattern(4 << 20, 7);
    } else {
      std::string echo =
          std::string(request.method_string()) + " " + std::string(request.target()) + "\n";
      // Sending the received header fields back as the body lets a test see what the proxy added
      // or passed on.
      for (const auto& field : request)
        echo += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
      // A std::hash value is only sure to match within one run of a program. That is enough here,
      // as the test computes its own in the same process.
      echo += "body " + std::to_string(request.body().size()) + " " +
              std::to_string(std::hash<std::string>()(request.body())) + "\n";
      response.body() = std::move(echo);
    }
    // Sets Content-Length from the body, so the client knows where the response ends while the
    // connection stays open for another request.
    response.prepare_payload();
    auto [write_error, written] = co_await http::async_write(stream, response, kTuple);
    if (write_error) co_return;
  }
}

// Gives each accepted connection a coroutine of its own, so a long WebSocket does not hold up
// other requests. Closing the acceptor makes the pending accept fail, which ends the loop;
// TearDown relies on that.
asio::awaitable<void> remote_dev_server(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(kTuple);
    if (error) co_return;
    asio::co_spawn(acceptor->get_executor(), remote_dev_connection(std::move(socket)),
                   asio::detached);
  }
}

// The parts that make up one simulated device. Its hub reaches the catalog and the sign-in
// registry through an EngineConnector, and the outbox is shared by the hub and the coordinator
// session. server stays null unless the device was added with serve. A bare Device holding only an
// id is also used to name a host to remote_host.
struct Device {
  std::string id;
  std::shared_ptr<PreviewCatalog> catalog;
  std::shared_ptr<SignalOutbox> outbox;
  std::shared_ptr<LoginRelayRegistry> logins = std::make_shared<LoginRelayRegistry>();
  std::shared_ptr<PeerHub> hub;
  std::shared_ptr<tcp::acceptor> server;  // its development server
  std::uint16_t proxy_port = 0;
};

// Holds the devices and the fake coordinator on one io_context that has no thread of its own: they
// make progress only while run_until or run is turning it. Handlers and test code therefore take
// turns, and a test can read device state without a lock. It also means that a test must wait
// through these helpers, since a plain sleep would stop everything.
class RemotePreview : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakeCoordinator>(io.get_executor(), "org-x", "dev@org-x");
    fake->start();
    coordinator.base_url = fake->base_url();
    coordinator.path_identifier = "org-x";
    coordinator.token_source =
        []() -> asio::awaitable<std::expected<std::string, util::KeptError>> {
      co_return std::string("dev@org-x");
    };
  }
  void TearDown() override {
    // The order matters. Tasks, hubs and servers are first told to stop, then the io_context runs
    // until the tasks have gone, and only then are the hubs shut down and the coordinator stopped.
    tasks.cancel();
    for (auto& device : devices) {
      device->hub->stop();
      if (device->server) device->server->close();
    }
    // Cancelled, the coordinator sessions and the proxies end at once (no reconnection).
    EXPECT_TRUE(run_until([&] { return tasks.size() == 0; }, std::chrono::seconds(5)));
    for (auto& device : devices) {
      bool closed = false;
      // The exception, if there is one, is dropped: what counts here is that the shutdown comes to
      // an end.
      asio::co_spawn(io, device->hub->shutdown(), [&](std::exception_ptr) { closed = true; });
      EXPECT_TRUE(run_until([&] { return closed; }, std::chrono::seconds(10)));
    }
    fake->stop();
    // What the stopped coordinator's sessions set going ends before the io_context goes.
    util::testing::run_until_idle(io, std::chrono::seconds(10));
  }

  // Runs the io_context until `done` holds or the time is up.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // An io_context that ran out of work stays stopped and would return at once from the next run,
    // so it is restarted here and again in the loop.
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // The 10 ms cap brings the loop back to the condition and the deadline even when no handler
      // is due.
      io.run_one_for(std::chrono::milliseconds(10));
      if (io.stopped()) io.restart();
    }
    // Asked once more, so a condition met by the last handler counts even if the deadline has
    // passed. The predicate is thus called repeatedly and has to allow for that.
    return done();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    // Asio passes a default-made value along with an exception, so the value is kept only when
    // there is none, and T has to be default-constructible.
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
      done = true;
    });
    // An EXPECT, because an ASSERT cannot be used in a function that returns a value. After a
    // timeout the missing result throws below, which ends the test.
    EXPECT_TRUE(run_until([&] { return done; })) << "the task did not finish in time";
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::runtime_error("no result");
    return std::move(*result);
  }

  // A device with a preview proxy; `serve` gives it a development server in project "shop".
  std::shared_ptr<Device> add_device(std::string id, std::string label, bool serve) {
    auto device = std::make_shared<Device>();
    device->id = id;
    PreviewCatalog::Settings settings;
    settings.registry_path = "/nowhere/previews.json";
    settings.device_id = id;
    settings.device_name = label;
    settings.names.device_label = label;
    // Reports success without writing, so the registry path above does not need to exist.
    settings.save = [](const std::filesystem::path&, std::string) {
      return std::expected<void, util::KeptError>();
    };
    device->catalog = std::make_shared<PreviewCatalog>(io.get_executor(), std::move(settings));
    if (serve) {
      // Port 0 lets the system choose a free port, which is read back below for the server's
      // address.
      device->server = std::make_shared<tcp::acceptor>(
          io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      asio::co_spawn(io, remote_dev_server(device->server), asio::detached);
      DiscoveredServer server;
      server.project_root = "/work/shop";
      server.cwd = "/work/shop";
      server.args = {"node", "/work/shop/node_modules/.bin/vite"};
      server.address = SocketAddress::v4({127, 0, 0, 1}, device->server->local_endpoint().port());
      // The development server runs inside the test, so it is described by this process's own id
      // and start time.
      server.pid = static_cast<std::uint32_t>(::getpid());
      server.started_at = platform::listening_ports::process_start_time(server.pid).value_or(0);
      // Naming the server puts it in the catalog as a service, before the coordinator session
      // below is started.
      auto named = run(device->catalog->name_service({server}));
      EXPECT_TRUE(named);
    }
    device->outbox = make_signal_outbox(io.get_executor());
    HubSettings hub;
    hub.network.udp_address = "127.0.0.1:0";
    // The two limits are copied from the fixture now, so a test that wants other values must set
    // them before calling add_device.
    hub.open_limit = open_limit;
    hub.request_interval = request_interval;
    device->hub = std::make_shared<PeerHub>(
        io.get_executor(), id, device->outbox,
        std::make_shared<EngineConnector>(device->catalog, device->logins), hub);
    ListenerOptions listener;
    listener.port = 0;
    tasks.spawn(serve_local(device->catalog, listener, device->hub), "proxy " + id);
    tasks.spawn(run_coordinator_task(coordinator, device->catalog, device->hub, device->outbox),
                "coordinator " + id);
    // The listener asked for port 0, so its real port is known only once it is bound. A port other
    // than kProxyPort in the snapshot is the sign of that.
    EXPECT_TRUE(run_until([&] { return device->catalog->snapshot()->proxy_port != kProxyPort; }));
    device->proxy_port = device->catalog->snapshot()->proxy_port;
    // TearDown stops only what is in this list. The test's own pointer is a second owner.
    devices.push_back(device);
    return device;
  }

  // The host name under which `viewer` lists `host`'s service.
  std::string remote_host(const Device& viewer, const Device& host) {
    std::string name;
    // The service of the other device arrives through the coordinator, so it may not be listed
    // yet. If it does not come in time, the name stays empty and the result is just ":" and the
    // port.
    run_until([&] {
      for (const auto& service : viewer.catalog->snapshot()->services)
        if (service.device_id == host.id) name = service.hostname;
      return !name.empty();
    });
    return name + ":" + std::to_string(viewer.proxy_port);
  }

  // Signals `from` sent to `to`, by kind.
  std::vector<std::string> signals_sent(const std::string& from, const std::string& to) {
    // Reads what the fake coordinator received in sessions under the id `from`, keeping the order
    // of arrival. Other kinds of message, and text that does not parse, are passed over.
    std::vector<std::string> kinds;
    for (const auto& device : fake->devices()) {
      if (device->id != from) continue;
      for (const auto& text : device->received) {
        boost::system::error_code ec;
        auto value = boost::json::parse(text, ec);
        // The order of these tests matters: "to" is looked up only once the message is known to be
        // a signal, as at() throws when the key is missing.
        if (ec || !value.is_object() || value.at("type") != "signal" ||
            value.at("to").as_string() != std::string_view(to))
          continue;
        kinds.emplace_back(value.at("signal").at("kind").as_string());
      }
    }
    return kinds;
  }

  // Declared first and so destroyed last: the members below hold objects bound to its executor.
  asio::io_context io;
  std::shared_ptr<FakeCoordinator> fake;
  CoordinatorSettings coordinator;
  util::TaskTracker tasks{io.get_executor()};
  std::vector<std::shared_ptr<Device>> devices;
  std::chrono::steady_clock::duration open_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration request_interval = std::chrono::seconds(10);
};

// What a client saw. A failure to connect, write or read leaves status at 0 and puts its text in
// error, while an error page from the proxy is a normal reply with its status and body.
struct RemoteReply {
  unsigned status = 0;
  std::string body;
  std::string error;
};

asio::awaitable<RemoteReply> http_request(std::uint16_t port, std::string host, std::string target,
                                          std::string body = {}) {
  // Strings are taken by value because the coroutine may start after the caller's statement has
  // ended, as it does when spawned detached.
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  RemoteReply reply;
  auto [connect_error] = co_await stream.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (connect_error) {
    reply.error = connect_error.message();
    co_return reply;
  }
  // The body decides the method: an empty one sends GET, any other POST.
  http::request<http::string_body> request{body.empty() ? http::verb::get : http::verb::post,
                                           target, 11};
  // The connection goes to the local proxy whatever the host is, so no name is resolved. The Host
  // field is what tells the proxy which service is wanted.
  request.set(http::field::host, host);
  request.body() = std::move(body);
  request.prepare_payload();
  auto [write_error, written] = co_await http::async_write(stream, request, kTuple);
  if (write_error) {
    reply.error = write_error.message();
    co_return reply;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (read_error) {
    reply.error = read_error.message();
    co_return reply;
  }
  reply.status = parser.get().result_int();
  reply.body = parser.get().body();
  co_return reply;
}

// Opens a WebSocket through the proxy and sends `messages` one after another, returning the
// echoes.
asio::awaitable<std::vector<std::string>> websocket_echo(std::uint16_t port, std::string host,
                                                         std::vector<std::string> messages) {
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  // With use_awaitable a failed step throws, and run rethrows it in the test. No error field is
  // needed as in http_request.
  co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_await ws.async_handshake(host, "/ws", asio::use_awaitable);
  std::vector<std::string> echoes;
  for (const auto& message : messages) {
    // Generated bytes are not valid UTF-8 in general, which a text frame would require.
    ws.binary(true);
    co_await ws.async_write(asio::buffer(message), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    echoes.push_back(beast::buffers_to_string(buffer.data()));
  }
  co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  co_return echoes;
}

TEST_F(RemotePreview, ProxyServesAnotherDevicesServerOverTheDataChannel) {
  auto a = add_device("dev-a", "mac", true);
  auto b = add_device("dev-b", "mac", false);
  // Both devices are labelled "mac", so B lists A as "mac-2" to keep the names apart. The project
  // "shop" follows the label.
  const std::string host = remote_host(*b, *a);
  EXPECT_EQ(host, "mac-2.shop.localhost:" + std::to_string(b->proxy_port));

  // B's id is the larger: it asks A to connect, and A offers.
  RemoteReply first = run(http_request(b->proxy_port, host, "/app?x=1"));
  ASSERT_EQ(first.status, 200u) << first.error << first.body;
  EXPECT_NE(first.body.find("GET /app?x=1\n"), std::string::npos) << first.body;
  EXPECT_NE(first.body.find("Host: " + host + "\n"), std::string::npos) << first.body;
  EXPECT_NE(first.body.find("x-forwarded-host: " + host + "\n"), std::string::npos);
  EXPECT_NE(first.body.find("x-forwarded-proto: http\n"), std::string::npos);
  // Three signals make the link: "connect" from B, "offer" from A, "answer" from B. The lists are
  // exact, so a repeated signal would fail the test as well.
  EXPECT_EQ(signals_sent("dev-b", "dev-a"), (std::vector<std::string>{"connect", "answer"}));
  EXPECT_EQ(signals_sent("dev-a", "dev-b"), std::vector<std::string>{"offer"});
  EXPECT_TRUE(b->hub->usable("dev-a"));
  EXPECT_TRUE(a->hub->usable("dev-b"));

  // Large bodies both ways, byte-exact, over the same link.
  RemoteReply big = run(http_request(b->proxy_port, host, "/big"));
  ASSERT_EQ(big.status, 200u) << big.error;
  EXPECT_EQ(big.body.size(), std::size_t(4) << 20);
  EXPECT_TRUE(big.body == pattern(4 << 20, 7));
  // A seed other than that of /big, so the uploaded bytes cannot be confused with the downloaded
  // ones.
  const std::string upload = pattern(1 << 20, 9);
  RemoteReply posted = run(http_request(b->proxy_port, host, "/upload", upload));
  ASSERT_EQ(posted.status, 200u) << posted.error;
  EXPECT_NE(posted.body.find("body " + std::to_string(upload.size()) + " " +
                             std::to_string(std::hash<std::string>()(upload))),
            std::string::npos);

  // A WebSocket upgrade, messages echoed both ways.
  std::vector<std::string> messages{"hello", pattern(200 * 1024, 3), "bye"};
  auto echoes = run(websocket_echo(b->proxy_port, host, messages));
  EXPECT_EQ(echoes, messages);

  // No further negotiation was needed.
  EXPECT_EQ(signals_sent("dev-a", "dev-b").size(), 1u);
}

TEST_F(RemotePreview, TheSmallerIdOffersAtOnce) {
  auto a = add_device("dev-a", "mac", false);
  auto b = add_device("dev-b", "studio", true);
  // The roles are swapped: the viewer now has the smaller id, so no "connect" is needed. The
  // labels differ, so no number is added to the name.
  const std::string host = remote_host(*a, *b);
  EXPECT_EQ(host, "studio.shop.localhost:" + std::to_string(a->proxy_port));
  RemoteReply reply = run(http_request(a->proxy_port, host, "/"));
  ASSERT_EQ(reply.status, 200u) << reply.error << reply.body;
  EXPECT_EQ(signals_sent("dev-a", "dev-b"), std::vector<std::string>{"offer"});
  EXPECT_EQ(signals_sent("dev-b", "dev-a"), std::vector<std::string>{"answer"});
  auto echoes = run(websocket_echo(a->proxy_port, host, {"ping-pong"}));
  EXPECT_EQ(echoes, std::vector<std::string>{"ping-pong"});

  // A service the other device no longer has: its engine refuses the stream; the link stays.
  RemoteReply gone = run([](std::shared_ptr<Device> a) -> asio::awaitable<RemoteReply> {
    // Goes straight to the hub, past the proxy, because the proxy would have to find the service
    // in its catalog first.
    auto opened = co_await a->hub->open_peer_stream("dev-b", "no-such-service", false);
    RemoteReply out;
    out.error = opened ? "opened" : to_string(opened.error());
    co_return out;
  }(a));
  EXPECT_EQ(gone.error, "preview service unavailable");
  EXPECT_TRUE(a->hub->usable("dev-b"));
}

TEST_F(RemotePreview, ADeviceThatNeverAnswersIsForgottenAfterTheLimit) {
  // Set before add_device, which copies them. With a limit of 1400 ms and an interval of 500 ms,
  // requests can fall at 0, 500 and 1000 ms, while 1500 ms is too late. That gives three at most,
  // and the check below allows for one fewer.
  open_limit = std::chrono::milliseconds(1400);
  request_interval = std::chrono::milliseconds(500);
  auto b = add_device("dev-b", "mac", false);
  // dev-0 (smaller: B asks it to connect) advertises through the coordinator but never answers
  // a signal.
  PreviewService service;
  service.id = "zero-1";
  service.device_id = "dev-0";
  service.hostname = "zed.site.localhost";
  service.name = "Vite";
  std::string text = R"({"type":"catalog","device":"dev-0","services":[)" +
                     util::json_compact(service_json(service)) + "]}";
  // B's session must be up before the fake can send anything to it.
  ASSERT_TRUE(run_until([&] { return fake->latest("dev-b") != nullptr; }));
  fake->send_text(fake->latest("dev-b"), text);
  // A second advertisement is made from the first by replacing its names. The ids sort as dev-0,
  // dev-b, dev-z, so B meets both a smaller and a larger one.
  std::string larger = text;
  for (auto [from, to] : {std::pair<std::string, std::string>{"dev-0", "dev-z"},
                          {"zero-1", "z-1"},
                          {"zed.site", "zee.site"}}) {
    // The search starts again from the front after each replacement. It ends because no new text
    // contains the old one.
    for (auto at = larger.find(from); at != std::string::npos; at = larger.find(from))
      larger.replace(at, from.size(), to);
  }
  fake->send_text(fake->latest("dev-b"), larger);
  // Only the id is filled in, as remote_host reads nothing else of the host.
  Device zero;
  zero.id = "dev-0";
  const std::string host = remote_host(*b, zero);
  RemoteReply reply = run(http_request(b->proxy_port, host, "/"));
  // The proxy answers the browser itself when the device cannot be reached, so the client gets a
  // page and not a broken connection.
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(reply.body, kUnreachableDevice);
  auto sent = signals_sent("dev-b", "dev-0");
  EXPECT_GE(sent.size(), 2u);
  EXPECT_LE(sent.size(), 3u);
  EXPECT_EQ(sent.front(), "connect");
  EXPECT_FALSE(b->hub->has_request("dev-0"));
  EXPECT_FALSE(b->hub->has_peer("dev-0"));

  // To a larger id B offers once: its peer stays, negotiating, until the limit forgets it.
  Device z;
  z.id = "dev-z";
  const std::string larger_host = remote_host(*b, z);
  RemoteReply offered = run(http_request(b->proxy_port, larger_host, "/"));
  EXPECT_EQ(offered.body, kUnreachableDevice);
  EXPECT_EQ(signals_sent("dev-b", "dev-z"), std::vector<std::string>{"offer"});
  EXPECT_FALSE(b->hub->has_peer("dev-z"));

  // The next attempt asks again at once.
  const std::size_t before = sent.size();
  // Detached, because only the signal matters here and the reply would take the whole limit to
  // come.
  asio::co_spawn(io, http_request(b->proxy_port, host, "/"), asio::detached);
  // 300 ms is shorter than the 500 ms interval, so a signal seen in that time was not held back by
  // the spacing of earlier ones.
  EXPECT_TRUE(run_until([&] { return signals_sent("dev-b", "dev-0").size() > before; },
                        std::chrono::milliseconds(300)));
}

TEST_F(RemotePreview, SignInCallbackReachesTheListenerOfTheDeviceThatRunsIt) {
  auto a = add_device("dev-a", "mac", false);
  auto b = add_device("dev-b", "studio", false);
  // The sign-in's own loopback listener on A answers each connection with a line.
  auto listener =
      std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The acceptor is passed as a parameter and not captured: parameters live in the coroutine,
  // while the lambda itself is gone once this statement ends.
  asio::co_spawn(
      io,
      [](std::shared_ptr<tcp::acceptor> listener) -> asio::awaitable<void> {
        for (;;) {
          auto [error, socket] = co_await listener->async_accept(kTuple);
          if (error) co_return;
          std::string line = "reached the sign-in\n";
          co_await asio::async_write(socket, asio::buffer(line), kTuple);
          // Ends the sending side, which gives the reader its end of stream after the line.
          socket.shutdown(tcp::socket::shutdown_send);
        }
      }(listener),
      asio::detached);
  // Both sign-ins use the same listener and differ in the device named last: B may reach L1, while
  // L2 belongs to dev-c. A refusal of L2 is therefore due to the device and not to the port.
  a->logins->register_login("L1", listener->local_endpoint().port(), "dev-b");
  a->logins->register_login("L2", listener->local_endpoint().port(), "dev-c");

  SignInTunnels tunnels(io.get_executor());
  tunnels.set_opener(direct_stream_opener(b->hub));
  auto read_through = [](DeviceStreamOpener opener,
                         std::string service) -> asio::awaitable<RemoteReply> {
    RemoteReply out;
    auto opening = opener("dev-a", std::move(service));
    auto opened = co_await std::move(opening);
    if (!opened) {
      out.error = to_string(opened.error());
      co_return out;
    }
    std::array<char, 256> buffer;
    for (;;) {
      auto [error, size] = co_await opened->async_read_some(asio::buffer(buffer), kTuple);
      // Appended before the error is looked at, so bytes that come with the last read are kept.
      // Any read error ends the loop, the normal end of stream included, so error in the reply
      // tells only of a failed opening.
      out.body.append(buffer.data(), size);
      if (error) break;
    }
    co_return out;
  };
  auto opener = direct_stream_opener(b->hub);
  RemoteReply mine = run(read_through(opener, "agent-login:L1"));
  EXPECT_EQ(mine.error, "");
  EXPECT_EQ(mine.body, "reached the sign-in\n");
  // A sign-in another device started, and one nobody started: refused, the link stays up.
  RemoteReply other = run(read_through(opener, "agent-login:L2"));
  EXPECT_EQ(other.error, "preview service unavailable");
  RemoteReply nobody = run(read_through(opener, "agent-login:nobody"));
  EXPECT_EQ(nobody.error, "preview service unavailable");
  EXPECT_TRUE(b->hub->usable("dev-a"));

  // Through a tunnel at a loopback port of B, as the browser reaches it.
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = probe.local_endpoint().port();
  // The probe only finds a free port number. It has to be closed before the tunnel can listen
  // there.
  probe.close();
  auto opened = run([](SignInTunnels& tunnels,
                       std::uint16_t port) -> asio::awaitable<std::expected<void, TunnelError>> {
    co_return co_await tunnels.open("L1", "dev-a", port);
  }(tunnels, port));
  ASSERT_TRUE(opened) << to_string(opened.error());
  RemoteReply browser = run([](std::uint16_t port) -> asio::awaitable<RemoteReply> {
    // A plain socket with no HTTP, since the listener sends its line without waiting for a
    // request.
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                  asio::use_awaitable);
    RemoteReply out;
    std::array<char, 256> buffer;
    for (;;) {
      auto [error, size] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      out.body.append(buffer.data(), size);
      if (error) break;
    }
    co_return out;
  }(port));
  EXPECT_EQ(browser.body, "reached the sign-in\n");
  tunnels.close("L1");
  // Makes the pending accept fail, which ends the listener's coroutine.
  listener->close();
  bool stopped = false;
  // tunnels is local to this test, so its shutdown is run to the end here, before it is destroyed
  // and while the hub it opens streams through is still running.
  asio::co_spawn(io, tunnels.shutdown(), [&](std::exception_ptr) { stopped = true; });
  run_until([&] { return stopped; });
}

}  // namespace
}  // namespace rovedizi::preview

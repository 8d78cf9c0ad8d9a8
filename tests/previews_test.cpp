// Local previews seen from outside a real engine process: development servers started in a
// chat's project folder are found, named and streamed by WatchPreviews, and keep their names
// across a restart of the engine.
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/testing/child.h"
#include "harness/testing/live_run.h"
#include "tests/testing/chat_engine.h"
#include "tests/testing/preview_port.h"
#include "util/json_write.h"
#include "util/read_file.h"

namespace rovedizi {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using app::testing::Child;
using app::testing::eventually;
using app::testing::TempDir;
using tests::create_chat_in;
using tests::Engine;
using tests::proxy_request;

using Env = std::map<std::string, std::optional<std::string>>;
using tests::kLong;

Env preview_env() {
  return Env{{"ROVEDIZI_ADAPTER_PREWARM", "0"}, {"ROVEDIZI_DEVICE_NAME", "Studio Mac Pro!"}};
}

// For a test that opens previews: the engine listens on a free port of its own.
Env own_port_env() {
  Env env = preview_env();
  env[tests::kOwnPreviewPort.first] = tests::kOwnPreviewPort.second;
  return env;
}

// For a test that reads the default port in the snapshot.
Env default_port_env() {
  Env env = preview_env();
  env[tests::kOwnPreviewPort.first] = std::nullopt;
  return env;
}

// The first item of a stream, or the text of the error that refused it.
asio::awaitable<std::expected<json::value, std::string>> first_or_error(std::uint16_t port,
                                                                        std::string token,
                                                                        std::string method,
                                                                        json::value params) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return std::unexpected("connect: " + client.error().display());
  std::expected<json::value, std::string> out = std::unexpected(std::string("no item"));
  auto stream = co_await (*client)->start_call(method, params);
  if (!stream) {
    out = std::unexpected(stream.error().display());
  } else if (auto item = co_await stream->next()) {
    out = std::move(*item);
  } else if (auto error = stream->error()) {
    out = std::unexpected(error->display());
  }
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return out;
}

std::expected<json::value, std::string> watch(Engine& engine, const std::string& params) {
  asio::io_context io;
  std::expected<json::value, std::string> out = std::unexpected(std::string("not run"));
  asio::co_spawn(io,
                 first_or_error(engine.process().port(), engine.process().token(), "WatchPreviews",
                                json::parse(params)),
                 [&](std::exception_ptr, std::expected<json::value, std::string> r) { out = r; });
  io.run();
  return out;
}

// python3 -m http.server on a port of its choosing, in `folder`, bound to `address`.
std::unique_ptr<Child> http_server(const fs::path& folder, const std::string& address,
                                   const TempDir& dir) {
  std::vector<std::string> env = app::testing::environment_with({});
  auto child = std::make_unique<Child>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "cd '" + folder.string() +
                                   "' && exec /usr/bin/python3 -u -m http.server 0 --bind " +
                                   address},
      env, dir.path());
  EXPECT_TRUE(eventually([&] { return child->out().find("Serving HTTP") != std::string::npos; },
                         std::chrono::seconds(20)))
      << child->err();
  return child;
}

// The chat's first WatchPreviews item once it lists `count` services (the last one seen when
// it never does).
json::value item_with_services(Engine& engine, const std::string& chat, std::size_t count) {
  json::value item;
  eventually(
      [&] {
        auto got = watch(engine, R"({"chatId":")" + chat + R"("})");
        if (!got) return false;
        item = *got;
        return item.at("services").as_array().size() == count;
      },
      kLong);
  return item;
}

std::vector<std::string> hosts_of(const json::value& item) {
  std::vector<std::string> out;
  for (const auto& s : item.at("services").as_array())
    out.emplace_back(s.at("hostname").as_string());
  return out;
}

TEST(Previews, WatchPreviewsListsTheChatsDevServersByStableNames) {
  TempDir dir;
  const fs::path shop = fs::canonical(dir.path()) / "work" / "Shop";
  fs::create_directories(shop / "docs");
  auto root_server = http_server(shop, "127.0.0.1", dir);
  auto docs_server = http_server(shop / "docs", "::1", dir);
  // Outside every chat's folder: never listed.
  fs::create_directories(dir.path() / "elsewhere");
  auto outside = http_server(dir.path() / "elsewhere", "127.0.0.1", dir);

  std::vector<std::string> first_ids;
  {
    Engine engine(dir, default_port_env());
    ASSERT_TRUE(engine.listening());
    const std::string device = engine.process().device_id();

    auto missing = watch(engine, "{}");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("chatId"), std::string::npos) << missing.error();
    auto unknown = watch(engine, R"({"chatId":"nope"})");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("Project session not found"), std::string::npos);

    create_chat_in(engine, "chat-shop", device, shop);
    json::value item = item_with_services(engine, "chat-shop", 2);
    ASSERT_EQ(item.at("services").as_array().size(), 2u) << util::json_compact(item);
    std::vector<std::string> keys;
    for (const auto& member : item.as_object()) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"services", "proxyPort", "error", "projectName",
                                              "remote"}));
    EXPECT_EQ(item.at("proxyPort"), 7331);
    EXPECT_EQ(item.at("projectName"), "Shop");
    EXPECT_EQ(item.at("remote"), false);
    EXPECT_EQ(hosts_of(item), (std::vector<std::string>{"studio-mac-pro.shop.localhost",
                                                        "studio-mac-pro.shop-docs.localhost"}));
    const auto& docs = item.at("services").as_array()[1].as_object();
    std::vector<std::string> service_keys;
    for (const auto& member : docs) service_keys.emplace_back(member.key());
    EXPECT_EQ(service_keys,
              (std::vector<std::string>{"id", "projectId", "projectName", "projectCwd", "deviceId",
                                        "deviceName", "hostname", "name", "port", "pid", "cwd",
                                        "startedAt", "rovediziOwned"}));
    EXPECT_EQ(docs.at("name"), "Docs");
    EXPECT_EQ(docs.at("projectCwd"), json::value(shop.string()));
    EXPECT_EQ(docs.at("cwd"), json::value((shop / "docs").string()));
    EXPECT_EQ(docs.at("deviceName"), "Studio Mac Pro!");
    EXPECT_EQ(docs.at("deviceId"), json::value(device));
    EXPECT_EQ(docs.at("pid"), json::value(docs_server->pid()));
    EXPECT_EQ(docs.at("rovediziOwned"), false);
    EXPECT_EQ(item.at("services").as_array()[0].at("name"), "HTTP server");
    for (const auto& s : item.at("services").as_array()) {
      std::string id(s.at("id").as_string());
      EXPECT_EQ(id.size(), 36u);
      EXPECT_EQ(id[14], '4');
      first_ids.push_back(id);
    }

    // A chat of another device: remote, and none of this device's services.
    create_chat_in(engine, "chat-other", "another-device", shop);
    auto other = watch(engine, R"({"chatId":"chat-other"})");
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->at("remote"), true);
    EXPECT_TRUE(other->at("services").as_array().empty());

    const fs::path names_file =
        engine.process().data_dir() / "profiles" / "local" / "previews.json";
    auto text = util::read_file(names_file);
    ASSERT_TRUE(text) << names_file;
    EXPECT_TRUE(text->starts_with("{\n  \"device_label\": \"studio-mac-pro\",\n"));
    EXPECT_NE(text->back(), '\n');
    EXPECT_NE(text->find("\"label\": \"shop-docs\""), std::string::npos);
    ASSERT_TRUE(engine.stop());
  }

  // The docs server stops: it leaves; a new engine gives the others their old names.
  docs_server.reset();
  {
    Engine engine(dir, preview_env());
    ASSERT_TRUE(engine.listening());
    json::value item = item_with_services(engine, "chat-shop", 1);
    ASSERT_EQ(item.at("services").as_array().size(), 1u) << util::json_compact(item);
    EXPECT_EQ(hosts_of(item), (std::vector<std::string>{"studio-mac-pro.shop.localhost"}));
    EXPECT_EQ(item.at("services").as_array()[0].at("id"), json::value(first_ids[0]));
    // SIGTERM: an orderly stop that ends the preview tasks too.
    engine.process().child().signal(SIGTERM);
    EXPECT_EQ(engine.process().child().wait_exit(std::chrono::seconds(60)), 0);
  }
}

// Whether, within two minutes, the chat lists `count` services and the engine holds the preview
// port (no listen error); `item` is the last WatchPreviews item seen.
bool holds_the_port(Engine& engine, const std::string& chat, std::size_t count, json::value& item) {
  return eventually(
      [&] {
        auto got = watch(engine, R"({"chatId":")" + chat + R"("})");
        if (!got) return false;
        item = *got;
        return item.at("services").as_array().size() == count && tests::listens_on_own_port(item);
      },
      std::chrono::seconds(120));
}

// Through the preview port the chat's servers answer by their names, the IPv6-only one too, and
// a name no server has gets the proxy's own answer.
TEST(Previews, TheProxyReachesTheChatsServersByName) {
  TempDir dir;
  const fs::path shop = fs::canonical(dir.path()) / "work" / "Shop";
  fs::create_directories(shop / "docs");
  std::ofstream(shop / "hello.txt") << "hello from the root";
  std::ofstream(shop / "docs" / "guide.txt") << "the guide, over IPv6";
  auto root_server = http_server(shop, "127.0.0.1", dir);
  auto docs_server = http_server(shop / "docs", "::1", dir);
  Engine engine(dir, own_port_env());
  ASSERT_TRUE(engine.listening());
  create_chat_in(engine, "chat-shop", engine.process().device_id(), shop);
  json::value item;
  const bool bound = holds_the_port(engine, "chat-shop", 2, item);
  ASSERT_TRUE(bound) << util::json_compact(item);

  // A mixed-case name reaches the server as its lower-case form.
  auto root =
      proxy_request(tests::preview_host("Studio-Mac-Pro.Shop.localhost", item), "/hello.txt");
  EXPECT_EQ(root.error, "");
  EXPECT_EQ(root.status, 200u);
  EXPECT_EQ(root.body, "hello from the root");
  auto docs =
      proxy_request(tests::preview_host("studio-mac-pro.shop-docs.localhost", item), "/guide.txt");
  EXPECT_EQ(docs.status, 200u) << docs.error;
  EXPECT_EQ(docs.body, "the guide, over IPv6");
  auto none = proxy_request(tests::preview_host("studio-mac-pro.nothing.localhost", item), "/");
  EXPECT_EQ(none.status, 502u) << none.error << none.body;
  EXPECT_EQ(none.body,
            "This preview is not running. Start the project's dev server and try again.");
  ASSERT_TRUE(engine.stop());
}

// A development server on a port of its choosing that answers /long-head with a field longer
// than any message can hold, and anything else with "hello".
constexpr const char* kLongHeadServer = R"(import http.server

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        if self.path == "/long-head":
            self.send_header("x-long", "v" * 70000)
        self.send_header("Content-Length", "5")
        self.end_headers()
        self.wfile.write(b"hello")

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("Serving HTTP on port", server.server_address[1], flush=True)
server.serve_forever()
)";

// Sends `raw` on a connection of its own to 127.0.0.1:`port` and reads one response: its status,
// or 0 when the connection ended without one.
unsigned raw_exchange(std::uint16_t port, const std::string& raw) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(60));
  boost::system::error_code ec;
  stream.socket().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return 0;
  // The far side may stop reading and close before all of it is written.
  asio::write(stream, asio::buffer(raw), ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  http::read(stream, buffer, parser, ec);
  return ec ? 0 : parser.get().result_int();
}

// Request heads past what the proxy reads, and a development server's answer past it: each is
// refused by the protocol (431 or a close; 502 for the server's answer), and at once after each
// the engine answers calls and the preview answers a normal request.
TEST(Previews, HeadsPastTheProxysLimitsEndOnlyTheirOwnConnection) {
  TempDir dir;
  const fs::path shop = fs::canonical(dir.path()) / "work" / "Shop";
  fs::create_directories(shop);
  std::ofstream(shop / "serve.py") << kLongHeadServer;
  Child server({"/bin/sh", "-c", "cd '" + shop.string() + "' && exec /usr/bin/python3 -u serve.py"},
               app::testing::environment_with({}), dir.path());
  ASSERT_TRUE(eventually([&] { return server.out().find("Serving HTTP") != std::string::npos; },
                         std::chrono::seconds(20)))
      << server.err();
  Engine engine(dir, own_port_env());
  ASSERT_TRUE(engine.listening());
  create_chat_in(engine, "chat-shop", engine.process().device_id(), shop);
  json::value item;
  ASSERT_TRUE(holds_the_port(engine, "chat-shop", 1, item)) << util::json_compact(item);
  const std::string host = tests::preview_host(
      std::string(item.at("services").as_array()[0].at("hostname").as_string()), item);
  const std::uint16_t preview_port = tests::port_of(host);

  auto goes_on = [&](const std::string& after) {
    auto info = engine.call("EngineInfo", "{}");
    EXPECT_TRUE(info.has_value()) << after << ": " << (info ? "" : info.error());
    auto page = proxy_request(host, "/");
    EXPECT_EQ(page.status, 200u) << after << ": " << page.error;
    EXPECT_EQ(page.body, "hello") << after;
  };
  const std::string line = "GET / HTTP/1.1\r\n";
  const std::string at_host = "Host: " + host + "\r\n";
  const std::pair<std::string, std::string> heads[] = {
      {"a header of 1 MiB", line + at_host + "x-big: " + std::string(1 << 20, 'b') + "\r\n\r\n"},
      {"a long Cookie", line + at_host + "Cookie: a=" + std::string(66'000, 'a') + "\r\n\r\n"},
      {"a long Host", line + "Host: " + std::string(66'000, 'h') + "\r\n\r\n"},
  };
  for (const auto& [name, raw] : heads) {
    const unsigned status = raw_exchange(preview_port, raw);
    EXPECT_TRUE(status == 0 || status == 431u) << name << ": " << status;
    goes_on(name);
  }
  // The engine's own door refuses such a head too.
  const unsigned at_rpc = raw_exchange(engine.process().port(), std::get<1>(heads[1]));
  EXPECT_TRUE(at_rpc == 0 || (at_rpc >= 400 && at_rpc < 500)) << at_rpc;
  goes_on("a long Cookie at the engine's port");

  auto long_answer = proxy_request(host, "/long-head");
  EXPECT_EQ(long_answer.status, 502u) << long_answer.error;
  EXPECT_EQ(long_answer.body, "header limit exceeded");
  goes_on("a server's answer past the limit");
  ASSERT_TRUE(engine.stop());
}

// A real Vite server in the chat's folder is listed as "Vite", and through the preview port its
// page and its HMR WebSocket answer ("vite-hmr", with the token its client script carries).
TEST(Previews, ViteAndItsHmrSocketAnswerThroughTheProxy) {
  std::string why;
  auto vite = harness::testing::npm_install(fs::path(ROVEDIZI_MCP_SERVERS_NPM_DIR) / "npm-vite",
                                            "vite@8.4.4", "vite", why);
  if (!vite) GTEST_SKIP() << "npm cannot install Vite: " << why;
  TempDir dir;
  const fs::path shop = fs::canonical(dir.path()) / "work" / "Shop";
  fs::create_directories(shop);
  std::ofstream(shop / "index.html")
      << "<!doctype html><html><body><div id=\"app\">shop front</div></body></html>\n";
  const std::uint16_t port = tests::free_port();
  Child server({"/bin/sh", "-c",
                "cd '" + shop.string() + "' && exec '" + vite->string() + "' --port " +
                    std::to_string(port) + " --strictPort --host 127.0.0.1"},
               app::testing::environment_with({}), dir.path());
  ASSERT_TRUE(eventually([&] { return server.out().find("ready in") != std::string::npos; },
                         std::chrono::seconds(60)))
      << server.out() << server.err();

  Engine engine(dir, own_port_env());
  ASSERT_TRUE(engine.listening());
  create_chat_in(engine, "chat-shop", engine.process().device_id(), shop);
  json::value item;
  const bool bound = holds_the_port(engine, "chat-shop", 1, item);
  ASSERT_TRUE(bound) << util::json_compact(item);
  const auto& service = item.at("services").as_array()[0].as_object();
  EXPECT_EQ(service.at("name"), "Vite");
  const std::string host =
      tests::preview_host(std::string(service.at("hostname").as_string()), item);

  auto page = proxy_request(host, "/");
  EXPECT_EQ(page.status, 200u) << page.error << page.body;
  EXPECT_NE(page.body.find("shop front"), std::string::npos) << page.body;
  auto client = proxy_request(host, "/@vite/client");
  ASSERT_EQ(client.status, 200u) << client.error;
  const std::string key = "const wsToken = \"";
  const auto at = client.body.find(key);
  ASSERT_NE(at, std::string::npos) << client.body.substr(0, 2000);
  const auto end = client.body.find('"', at + key.size());
  const std::string token = client.body.substr(at + key.size(), end - at - key.size());

  namespace beast = boost::beast;
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> socket(io);
  boost::system::error_code ec;
  beast::get_lowest_layer(socket).expires_after(std::chrono::seconds(30));
  beast::get_lowest_layer(socket).socket().connect(
      {asio::ip::make_address("127.0.0.1"), tests::port_of(host)}, ec);
  ASSERT_FALSE(ec) << ec.message();
  socket.set_option(
      beast::websocket::stream_base::decorator([](beast::websocket::request_type& request) {
        request.set(beast::http::field::sec_websocket_protocol, "vite-hmr");
      }));
  socket.handshake(host, "/?token=" + token, ec);
  ASSERT_FALSE(ec) << ec.message();
  beast::flat_buffer buffer;
  socket.read(buffer, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto first = json::parse(beast::buffers_to_string(buffer.data()));
  EXPECT_EQ(first.at("type"), "connected") << util::json_compact(first);
  socket.close(beast::websocket::close_code::normal, ec);
  ASSERT_TRUE(engine.stop());
}

// Without ROVEDIZI_DEVICE_NAME this computer's services carry the name the remote-host side
// gives it (here from HOSTNAME), and its device label is that name normalized.
TEST(Previews, WithoutADeviceNameTheServicesCarryTheRemoteHostName) {
  TempDir dir;
  const fs::path shop = fs::canonical(dir.path()) / "work" / "Shop";
  fs::create_directories(shop);
  auto server = http_server(shop, "127.0.0.1", dir);
  Engine engine(dir, Env{{"ROVEDIZI_ADAPTER_PREWARM", "0"},
                         {"ROVEDIZI_DEVICE_NAME", std::nullopt},
                         {"HOSTNAME", " Preview Box "}});
  ASSERT_TRUE(engine.listening());
  create_chat_in(engine, "chat-shop", engine.process().device_id(), shop);
  json::value item = item_with_services(engine, "chat-shop", 1);
  ASSERT_EQ(item.at("services").as_array().size(), 1u) << util::json_compact(item);
  const auto& service = item.at("services").as_array()[0];
  EXPECT_EQ(service.at("deviceName"), "Preview Box");
  EXPECT_EQ(service.at("hostname"), "preview-box.shop.localhost");
  ASSERT_TRUE(engine.stop());
}

// A names file that cannot be read no longer keeps the engine from starting.
TEST(Previews, DamagedNamesFileIsSetAsideAndTheEngineStarts) {
  TempDir dir;
  const fs::path profile = dir.path() / "data" / "profiles" / "local";
  fs::create_directories(profile);
  { std::ofstream(profile / "previews.json") << "{}"; }
  Engine engine(dir, preview_env());
  ASSERT_TRUE(engine.listening());
  EXPECT_TRUE(eventually([&] { return engine.logged("invalid preview identity registry"); }));
  bool set_aside = false;
  for (const auto& e : fs::directory_iterator(profile))
    if (e.path().filename().string().starts_with("previews.json.bad-")) set_aside = true;
  EXPECT_TRUE(set_aside);
  EXPECT_FALSE(fs::exists(profile / "previews.json"));
  ASSERT_TRUE(engine.stop());
}

// A preview port another program holds leaves the engine without a preview listener until it
// is free: the engine says so once in its log (the status shows it on every attempt), and
// listens once the port is released.
TEST(Previews, AHeldPreviewPortIsLoggedOnceAndListenedOnWhenFree) {
  TempDir dir;
  asio::io_context io;
  auto holder = std::make_unique<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t held = holder->local_endpoint().port();
  Env env = preview_env();
  env[tests::kOwnPreviewPort.first] = std::to_string(held);
  Engine engine(dir, env);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  const std::string warning =
      "previews: Local previews could not listen on port " + std::to_string(held) + ": ";
  ASSERT_TRUE(eventually([&] { return engine.logged(warning); }, kLong))
      << engine.process().child().err();
  engine.create_chat("chat-1");
  holder.reset();
  std::expected<json::value, std::string> item;
  ASSERT_TRUE(eventually(
      [&] {
        item = watch(engine, R"({"chatId":"chat-1"})");
        return item && item->at("error").is_null() && item->at("proxyPort") == held;
      },
      kLong))
      << (item ? util::json_compact(*item) : item.error());
  const std::string log = engine.process().child().err();
  const auto first = log.find(warning);
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
  ASSERT_TRUE(engine.stop());
}

}  // namespace
}  // namespace rovedizi

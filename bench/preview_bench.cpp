// Preview discovery and the preview proxy, each beside its anchor in the same run.
//
// Discovery: one pass's reads over a process listening on 200 sockets in one project folder,
// beside the three commands a shell-based scanner would run (lsof twice and ps). The proxy: new
// connections carrying 16 MiB and 1 KiB GETs through the proxy to a local server, beside the
// same GETs sent to the server directly.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <benchmark/benchmark.h>

#include "harness/process/blocking_child.h"
#include "platform/process_table/process_table.h"
#include "preview/catalog.h"
#include "preview/discovery.h"
#include "preview/listener.h"
#include "util/cancel.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace rovedizi;
using harness::process::BlockingChild;
using harness::process::ChildCommand;
using harness::process::Stdio;

constexpr int kSockets = 200;

// A python process in a project folder holding 200 listening sockets until it is killed.
struct ListeningProject {
  fs::path root;
  std::optional<BlockingChild> child;

  ListeningProject() {
    root = fs::temp_directory_path() / ("rovedizi-bench-preview-" + std::to_string(::getpid()));
    fs::create_directories(root);
    ChildCommand command("/usr/bin/python3");
    command.arg("-c").arg(
        "import socket, sys, time\n"
        "held = []\n"
        "for _ in range(200):\n"
        "    s = socket.socket()\n"
        "    s.bind(('127.0.0.1', 0))\n"
        "    s.listen()\n"
        "    held.append(s)\n"
        "print('ready', flush=True)\n"
        "time.sleep(100000)\n");
    command.cwd = root.string();
    command.stderr_mode = Stdio::Null;
    auto started = BlockingChild::start(std::move(command));
    if (!started) std::abort();
    child.emplace(std::move(*started));
    while (child->output(BlockingChild::Stream::Stdout).find("ready") == std::string::npos) {
      if (child->exit_status()) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ListeningProject() {
    child->kill_group();
    child->reap();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

ListeningProject& project() {
  static ListeningProject instance;
  return instance;
}

void BM_DiscoveryReads(benchmark::State& state) {
  auto& fixture = project();
  const auto roots = preview::canonical_roots({fixture.root.string()});
  std::int64_t short_passes = 0;
  for (auto _ : state) {
    auto table = platform::read_process_table(::getuid());
    auto servers = preview::servers_in_table(table, roots, static_cast<std::uint32_t>(::getpid()));
    // A socket opened or closed elsewhere while /proc/net/tcp is read can hide a line of it
    // from that pass; the next pass sees it.
    if (servers.size() != kSockets) ++short_passes;
    benchmark::DoNotOptimize(servers);
  }
  state.counters["short_passes"] = static_cast<double>(short_passes);
}
BENCHMARK(BM_DiscoveryReads)->Unit(benchmark::kMillisecond);

// Runs a command and reads all it prints, as a scanner parsing it would.
void read_command(std::vector<std::string> words) {
  ChildCommand command(words.front());
  command.args.assign(words.begin() + 1, words.end());
  command.stderr_mode = Stdio::Null;
  auto child = BlockingChild::start(std::move(command), {64 << 20, "bench-read"});
  if (!child) std::abort();
  child->reap();
  child->wait_output(BlockingChild::Clock::now() + std::chrono::seconds(10));
  benchmark::DoNotOptimize(child->output(BlockingChild::Stream::Stdout).size());
}

void BM_LsofAndPsAnchor(benchmark::State& state) {
  project();
  const std::string uid = std::to_string(::getuid());
  for (auto _ : state) {
    read_command({"/usr/bin/lsof", "-nP", "-a", "-u", uid, "-iTCP", "-sTCP:LISTEN", "-F0pn"});
    read_command({"/usr/bin/lsof", "-nP", "-a", "-u", uid, "-d", "cwd", "-F0pn"});
    read_command({"/usr/bin/ps", "-axo", "pid=,ppid=,lstart=,command="});
  }
}
BENCHMARK(BM_LsofAndPsAnchor)->Unit(benchmark::kMillisecond);

constexpr std::size_t kLarge = 16 << 20;
constexpr std::size_t kSmall = 1024;

// A development server: /large answers 16 MiB, anything else 1 KiB.
asio::awaitable<void> dev_connection(tcp::socket socket, std::shared_ptr<const std::string> large,
                                     std::shared_ptr<const std::string> small) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::empty_body> request;
    auto [ec, n] =
        co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    http::response<http::string_body> response{http::status::ok, 11};
    response.body() = request.target() == "/large" ? *large : *small;
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [wec, w] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (wec || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> dev_server(std::shared_ptr<tcp::acceptor> acceptor) {
  auto large = std::make_shared<const std::string>(kLarge, 'x');
  auto small = std::make_shared<const std::string>(kSmall, 'y');
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), dev_connection(std::move(socket), large, small),
                   asio::detached);
  }
}

// The proxy and the server on one thread of their own, as in the engine; the benchmark thread
// plays the browser with blocking sockets.
struct ProxyFixture {
  asio::io_context io;
  std::shared_ptr<tcp::acceptor> dev;
  std::shared_ptr<preview::PreviewCatalog> catalog;
  util::CancelSource listener;
  std::thread thread;
  std::uint16_t dev_port = 0;
  std::uint16_t proxy_port = 0;
  std::string host;

  ProxyFixture() {
    dev =
        std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dev_port = dev->local_endpoint().port();
    asio::co_spawn(io, dev_server(dev), asio::detached);
    preview::PreviewCatalog::Settings settings;
    settings.registry_path = "/nowhere/previews.json";
    settings.device_id = "dev";
    settings.device_name = "Bench";
    settings.names.device_label = "bench";
    settings.save = [](const fs::path&, std::string) { return std::expected<void, std::string>(); };
    catalog = std::make_shared<preview::PreviewCatalog>(io.get_executor(), std::move(settings));
    preview::DiscoveredServer server;
    server.project_root = server.cwd = "/work/shop";
    server.args = {"node", "server.js"};
    server.address = preview::SocketAddress::v4({127, 0, 0, 1}, dev_port);
    server.pid = static_cast<std::uint32_t>(::getpid());
    server.started_at = platform::process_start_time(server.pid).value_or(0);
    auto named = asio::co_spawn(io, catalog->name_service({server}), asio::use_future);
    preview::ListenerOptions options;
    options.port = 0;
    asio::co_spawn(io, preview::serve_local(catalog, options),
                   asio::bind_cancellation_slot(listener.slot(), asio::detached));
    auto bound = asio::co_spawn(
        io,
        [](std::shared_ptr<preview::PreviewCatalog> c) -> asio::awaitable<std::uint16_t> {
          auto receiver = c->subscribe();
          while (c->snapshot()->proxy_port == preview::kProxyPort) co_await receiver.changed();
          co_return c->snapshot()->proxy_port;
        }(catalog),
        asio::use_future);
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
    if (!named.get()) std::abort();
    proxy_port = bound.get();
    host = "bench.shop.localhost:" + std::to_string(proxy_port);
  }
  ~ProxyFixture() {
    asio::post(io, [this] {
      listener.cancel();
      dev->close();
    });
    asio::post(io, [this] { io.stop(); });
    thread.join();
  }
};

ProxyFixture& proxy() {
  static ProxyFixture instance;
  return instance;
}

// One GET on a new connection; returns the body size.
std::size_t get_once(std::uint16_t port, const std::string& host, const std::string& target) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, host);
  request.keep_alive(false);
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  http::read(stream, buffer, parser);
  return parser.get().body().size();
}

void large_gets(benchmark::State& state, bool through_proxy) {
  auto& fixture = proxy();
  const auto port = through_proxy ? fixture.proxy_port : fixture.dev_port;
  const auto host = through_proxy ? fixture.host : "localhost";
  for (auto _ : state) {
    if (get_once(port, host, "/large") != kLarge) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}

void BM_Large16MiBThroughProxy(benchmark::State& state) {
  large_gets(state, true);
}
void BM_Large16MiBDirect(benchmark::State& state) {
  large_gets(state, false);
}
BENCHMARK(BM_Large16MiBThroughProxy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Large16MiBDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// 500 small GETs per iteration, each on a new connection; the median and p99 of one GET.
void small_gets(benchmark::State& state, bool through_proxy) {
  auto& fixture = proxy();
  const auto port = through_proxy ? fixture.proxy_port : fixture.dev_port;
  const auto host = through_proxy ? fixture.host : "localhost";
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < 500; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (get_once(port, host, "/small") != kSmall) state.SkipWithError("short body");
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_Small1KiBThroughProxy(benchmark::State& state) {
  small_gets(state, true);
}
void BM_Small1KiBDirect(benchmark::State& state) {
  small_gets(state, false);
}
BENCHMARK(BM_Small1KiBThroughProxy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Small1KiBDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Preview discovery and the preview proxy, each beside its anchor in the same run.
//
// Discovery: one pass's reads over a process listening on 200 sockets in one project folder,
// beside the three commands a shell-based scanner would run (lsof twice and ps). The proxy: new
// connections carrying 16 MiB and 1 KiB GETs through the proxy to a local server, beside the
// same GETs sent to the server directly. Another device's server: the same GETs through the
// proxy to a server of another device over their WebRTC data channel on 127.0.0.1, beside the
// same bytes between two libwebrtc peers with the same frames and window.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <benchmark/benchmark.h>

#include "bench/line_child.h"
#include "platform/listening_ports/listening_ports.h"
#include "preview/catalog.h"
#include "preview/connector.h"
#include "preview/coordinator.h"
#include "preview/discovery.h"
#include "preview/listener.h"
#include "preview/login_relay/login_relay.h"
#include "preview/peer.h"
#include "process/blocking_child.h"
#include "tests/fakes/fake_coordinator.h"
#include "util/cancel.h"
#include "util/task_tracker.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace rovedizi;
using process::BlockingChild;
using process::ChildCommand;
using process::Stdio;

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
  const auto roots = preview::ResolvedRoots().resolve(
      std::vector<std::string>{fixture.root.string()}, std::chrono::steady_clock::now());
  std::int64_t short_passes = 0;
  for (auto _ : state) {
    auto table = platform::listening_ports::read_process_table(::getuid());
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

// A catalog of device `id` under the label `label`, saving nowhere.
std::shared_ptr<preview::PreviewCatalog> make_catalog(asio::any_io_executor executor,
                                                      std::string id, std::string label) {
  preview::PreviewCatalog::Settings settings;
  settings.registry_path = "/nowhere/previews.json";
  settings.device_id = std::move(id);
  settings.device_name = label;
  settings.names.device_label = std::move(label);
  settings.save = [](const fs::path&, std::string) {
    return std::expected<void, util::KeptError>();
  };
  return std::make_shared<preview::PreviewCatalog>(std::move(executor), std::move(settings));
}

// Starts the development server on `dev` and names it in `catalog` (project "shop"); the
// future says whether the catalog took it.
std::future<std::expected<void, preview::PreviewCatalogError>> serve_dev(
    asio::io_context& io, const std::shared_ptr<tcp::acceptor>& dev,
    const std::shared_ptr<preview::PreviewCatalog>& catalog) {
  asio::co_spawn(io, dev_server(dev), asio::detached);
  preview::DiscoveredServer server;
  server.project_root = server.cwd = "/work/shop";
  server.args = {"node", "server.js"};
  server.address = preview::SocketAddress::v4({127, 0, 0, 1}, dev->local_endpoint().port());
  server.pid = static_cast<std::uint32_t>(::getpid());
  server.started_at = platform::listening_ports::process_start_time(server.pid).value_or(0);
  return asio::co_spawn(io, catalog->name_service({server}), asio::use_future);
}

// The port the catalog's proxy listener bound, once it has.
std::future<std::uint16_t> bound_port(asio::io_context& io,
                                      std::shared_ptr<preview::PreviewCatalog> catalog) {
  return asio::co_spawn(
      io,
      [](std::shared_ptr<preview::PreviewCatalog> c) -> asio::awaitable<std::uint16_t> {
        auto receiver = c->subscribe();
        while (c->snapshot()->proxy_port == preview::kProxyPort) co_await receiver.changed();
        co_return c->snapshot()->proxy_port;
      }(std::move(catalog)),
      asio::use_future);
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
    catalog = make_catalog(io.get_executor(), "dev", "bench");
    auto named = serve_dev(io, dev, catalog);
    preview::ListenerOptions options;
    options.port = 0;
    asio::co_spawn(io, preview::serve_local(catalog, options),
                   asio::bind_cancellation_slot(listener.slot(), asio::detached));
    auto bound = bound_port(io, catalog);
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

void large_gets(benchmark::State& state, std::uint16_t port, const std::string& host) {
  for (auto _ : state) {
    if (get_once(port, host, "/large") != kLarge) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}

void BM_Large16MiBThroughProxy(benchmark::State& state) {
  large_gets(state, proxy().proxy_port, proxy().host);
}
void BM_Large16MiBDirect(benchmark::State& state) {
  large_gets(state, proxy().dev_port, "localhost");
}
BENCHMARK(BM_Large16MiBThroughProxy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Large16MiBDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void set_latency_counters(benchmark::State& state, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

// 500 small GETs per iteration, each on a new connection; the median and p99 of one GET.
void small_gets(benchmark::State& state, std::uint16_t port, const std::string& host) {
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
  set_latency_counters(state, std::move(micros));
}

void BM_Small1KiBThroughProxy(benchmark::State& state) {
  small_gets(state, proxy().proxy_port, proxy().host);
}
void BM_Small1KiBDirect(benchmark::State& state) {
  small_gets(state, proxy().dev_port, "localhost");
}
BENCHMARK(BM_Small1KiBThroughProxy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Small1KiBDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Another device's server through this device's proxy: two devices in this process, each with
// its engine thread, catalog, peer hub and WebRTC stack (one loopback host candidate, no STUN)
// and coordinator session to the fake coordinator, which has a thread of its own. B (the larger
// id) runs the server; A's proxy reaches it over the data channel the two negotiate (A offers).
// They run in the bench process rather than as two engines because an engine's proxy holds the
// fixed preview port, which another process on the machine may hold.
struct RemoteDevice {
  asio::io_context io;
  std::shared_ptr<preview::PreviewCatalog> catalog;
  std::shared_ptr<preview::PeerHub> hub;
  util::TaskTracker tasks{io.get_executor()};
  std::shared_ptr<tcp::acceptor> dev;
  std::thread thread;

  RemoteDevice(const std::string& id, const preview::CoordinatorSettings& coordinator) {
    catalog = make_catalog(io.get_executor(), id, "mac");
    auto outbox = preview::make_signal_outbox(io.get_executor());
    preview::HubSettings settings;
    settings.network.udp_address = "127.0.0.1:0";
    hub = std::make_shared<preview::PeerHub>(
        io.get_executor(), id, outbox,
        std::make_shared<preview::EngineConnector>(catalog,
                                                   std::make_shared<preview::LoginRelayRegistry>()),
        settings);
    tasks.spawn(preview::run_coordinator_task(coordinator, catalog, hub, outbox), "coordinator");
  }
  void run() {
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  ~RemoteDevice() {
    auto stopped = asio::co_spawn(
        io,
        [](RemoteDevice& d) -> asio::awaitable<void> {
          d.tasks.cancel();
          d.hub->stop();
          if (d.dev) d.dev->close();
          asio::steady_timer tick(d.io);
          while (d.tasks.size() != 0) {
            tick.expires_after(std::chrono::milliseconds(10));
            co_await tick.async_wait(asio::use_awaitable);
          }
          co_await d.hub->shutdown();
        }(*this),
        asio::use_future);
    stopped.get();
    io.stop();
    thread.join();
  }
};

struct RemoteFixture {
  asio::io_context coordinator_io;
  std::shared_ptr<tests::FakeCoordinator> coordinator;
  std::thread coordinator_thread;
  std::unique_ptr<RemoteDevice> a, b;
  std::uint16_t proxy_port = 0;
  std::string host;

  RemoteFixture() {
    coordinator =
        std::make_shared<tests::FakeCoordinator>(coordinator_io.get_executor(), "org-x", "bench");
    coordinator->start();
    coordinator_thread = std::thread([this] {
      auto guard = asio::make_work_guard(coordinator_io);
      coordinator_io.run();
    });
    preview::CoordinatorSettings settings;
    settings.base_url = coordinator->base_url();
    settings.path_identifier = "org-x";
    settings.token_source = []() -> asio::awaitable<std::expected<std::string, util::KeptError>> {
      co_return std::string("bench");
    };

    b = std::make_unique<RemoteDevice>("dev-b", settings);
    b->dev = std::make_shared<tcp::acceptor>(b->io,
                                             tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto named = serve_dev(b->io, b->dev, b->catalog);
    b->run();
    if (!named.get()) std::abort();

    a = std::make_unique<RemoteDevice>("dev-a", settings);
    preview::ListenerOptions options;
    options.port = 0;
    a->tasks.spawn(preview::serve_local(a->catalog, options, a->hub), "proxy");
    auto bound = bound_port(a->io, a->catalog);
    // The host name under which A lists B's server, once B's catalog has reached it.
    auto listed = asio::co_spawn(
        a->io,
        [](std::shared_ptr<preview::PreviewCatalog> c) -> asio::awaitable<std::string> {
          auto receiver = c->subscribe();
          for (;;) {
            for (const auto& service : c->snapshot()->services)
              if (service.device_id == "dev-b") co_return service.hostname;
            co_await receiver.changed();
          }
        }(a->catalog),
        asio::use_future);
    a->run();
    proxy_port = bound.get();
    host = listed.get() + ":" + std::to_string(proxy_port);
    // The first GET negotiates the link; the measured ones find it open.
    if (get_once(proxy_port, host, "/small") != kSmall) std::abort();
  }
  ~RemoteFixture() {
    a.reset();
    b.reset();
    asio::post(coordinator_io, [this] { coordinator->stop(); });
    asio::post(coordinator_io, [this] { coordinator_io.stop(); });
    coordinator_thread.join();
  }
};

RemoteFixture& remote() {
  static RemoteFixture instance;
  return instance;
}

void BM_Large16MiBOtherDevice(benchmark::State& state) {
  large_gets(state, remote().proxy_port, remote().host);
}
void BM_Small1KiBOtherDevice(benchmark::State& state) {
  small_gets(state, remote().proxy_port, remote().host);
}
// A few seconds each: one 16 MiB GET over the link takes most of a second.
BENCHMARK(BM_Large16MiBOtherDevice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Small1KiBOtherDevice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The anchor: two libwebrtc peers (@roamhq/wrtc, installed into the build tree on the first
// run), each in a node process of its own as the two devices have their own threads, the same
// frames and window over their data channel (preview/webrtc/testdata/wrtc_pair.js); node times
// each GET itself.
class WrtcPair {
 public:
  WrtcPair() : child_(start()) {
    if (!child_.next_line().contains("ready"))
      throw std::runtime_error("the libwebrtc pair failed");
  }

  json::object call(const std::string& command) { return child_.call(command); }

 private:
  static bench::LineChild start() {
    const fs::path dir = fs::path(ROVEDIZI_BENCH_BUILD_DIR) / "npm-wrtc";
    ChildCommand install("/bin/sh");
    install.arg(std::string(ROVEDIZI_SOURCE_DIR) + "/preview/webrtc/testdata/install_wrtc.sh")
        .arg(dir.string());
    auto installing = BlockingChild::start(std::move(install));
    if (!installing || installing->reap() != 0) throw std::runtime_error("npm install failed");
    ChildCommand command("node");
    command.arg(std::string(ROVEDIZI_SOURCE_DIR) + "/preview/webrtc/testdata/wrtc_pair.js");
    command.set_env("ROVEDIZI_WRTC_MODULE", (dir / "node_modules/@roamhq/wrtc").string());
    command.stderr_mode = Stdio::Null;
    return bench::LineChild(std::move(command), "bench-wrtc");
  }

  bench::LineChild child_;
};

WrtcPair& wrtc_pair() {
  static WrtcPair instance;
  return instance;
}

void BM_Large16MiBLibwebrtcPair(benchmark::State& state) {
  auto& pair = wrtc_pair();
  for (auto _ : state) {
    auto reply = pair.call("large " + std::to_string(kLarge));
    state.SetIterationTime(reply.at("ms").to_number<double>() / 1000);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}
BENCHMARK(BM_Large16MiBLibwebrtcPair)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

void BM_Small1KiBLibwebrtcPair(benchmark::State& state) {
  auto& pair = wrtc_pair();
  std::vector<double> micros;
  for (auto _ : state) {
    auto reply = pair.call("small 500");
    double total = 0;
    for (const auto& us : reply.at("us").as_array()) {
      micros.push_back(us.to_number<double>());
      total += micros.back();
    }
    state.SetIterationTime(total / 1e6);
  }
  set_latency_counters(state, std::move(micros));
}
BENCHMARK(BM_Small1KiBLibwebrtcPair)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

// The engine's edge client beside curl in the same run: 2,000 GETs of Cloud routes
// (`cloud_client::edge_request`, the access token cached, so every call is one request) to a
// local HTTPS server on 127.0.0.1, one after another and with 16 in flight, beside the curl
// program fetching the same 2,000 URLs with the same bearer (one process: keep-alive
// connections; and `-Z --parallel-max 16`). Goals: sequential at most 1.0 x curl's time per
// request; 16 in flight at least curl's parallel rate.
//
// Each iteration runs the engine's requests and then curl's, so the shared machine's load
// reaches both alike. `engine_ms` and `curl_ms` are per iteration, `ratio` is engine over curl
// (time), `*_connections` what the server accepted per iteration.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "bench/https_server.h"
#include "engine/accounts/cloud_client/edge_request.h"
#include "process/blocking_child.h"
#include "util/blocking.h"
#include "util/testing/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace rovedizi;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 2000;
constexpr int kInFlight = 16;
constexpr std::string_view kOrg = "org-bench";
constexpr std::string_view kToken = "h.eyJzdWIiOiJ1LTEifQ.bench-access-token";
constexpr std::string_view kBody = R"({"sessions":[],"awakeSessions":0,"maxAwakeSessions":4})";

using util::testing::TempDir;

struct Fixture {
  TempDir dir;
  bench::HttpsServer server{dir / "tls", [](std::string_view method, std::string_view,
                                            std::string_view auth, std::string_view) {
                              if (method != "GET" || auth != "Bearer " + std::string(kToken))
                                return bench::HttpsReply{401, R"({"error":"unauthorized"})"};
                              return bench::HttpsReply{200, std::string(kBody)};
                            }};
  fs::path curl_config = dir / "urls.curl";

  Fixture() {
    spdlog::set_level(spdlog::level::warn);
    // The engine's client takes its CA bundle from here.
    ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
    std::ofstream config(curl_config);
    for (int i = 0; i < kRequests; ++i)
      config << "url = \"" << url(i) << "\"\noutput = \"/dev/null\"\n";
  }
  std::string url(int i) const {
    return server.url() + "/cloud/" + std::string(kOrg) + "/sessions/s-" + std::to_string(i);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// The product account signed in with a token cached for an hour.
auth::AuthStatePtr signed_in(asio::io_context& io, const std::string& edge_url) {
  auth::AuthConfig config;
  config.edge_url = edge_url;
  config.data_dir = fixture().dir / "data";
  config.client_id = "bench-client";
  auth::StoredSession session{"rt-bench", auth::AuthUser{"u-1", "ada@example.com", "Ada"},
                              std::string(kOrg)};
  auto state = std::make_shared<auth::AuthState>(io.get_executor(), std::move(config), session,
                                                 std::nullopt);
  state->cached = auth::CachedToken{std::string(kToken), std::chrono::hours(1),
                                    std::chrono::steady_clock::now()};
  return state;
}

// Sends requests numbered from `next` until `kRequests` are taken; counts the failures.
asio::awaitable<void> worker(cloud_client::CloudClient client, std::shared_ptr<int> next,
                             std::shared_ptr<int> failures) {
  while (*next < kRequests) {
    const int i = (*next)++;
    cloud_client::EdgeRequest request;
    request.client = client;
    request.segments = {"cloud", "sessions", "s-" + std::to_string(i)};
    request.action = "Bench";
    auto sending = cloud_client::edge_request(std::move(request));
    auto outcome = co_await std::move(sending);
    if (!std::holds_alternative<std::string>(outcome)) {
      if (++*failures == 1)
        std::fprintf(stderr, "edge request failed: %s\n",
                     cloud_client::outcome_message(outcome).c_str());
    }
  }
}

// The engine's 2,000 requests with `in_flight` workers on one io_context (the engine thread).
double engine_seconds(int in_flight) {
  asio::io_context io(1);
  auto state = signed_in(io, fixture().server.url());
  cloud_client::CloudClient client{state->config().edge_url, std::string(kOrg), state};
  auto next = std::make_shared<int>(0);
  auto failures = std::make_shared<int>(0);
  const auto start = Clock::now();
  for (int w = 0; w < in_flight; ++w) {
    asio::co_spawn(io, worker(client, next, failures), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  io.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Every pool job has let go of the context before it goes.
  util::wait_for_blocking_jobs(std::chrono::seconds(10));
  if (*failures != 0) throw std::runtime_error("edge requests failed");
  return seconds;
}

// Runs curl on the 2,000 URLs with its output on /dev/null; the wall time from its start to
// its end.
double curl_seconds(bool parallel) {
  auto& f = fixture();
  std::vector<std::string> args = {"/usr/bin/curl",
                                   "-s",
                                   "-f",
                                   "--cacert",
                                   f.server.ca_file().string(),
                                   "-H",
                                   "Authorization: Bearer " + std::string(kToken),
                                   "-K",
                                   f.curl_config.string()};
  if (parallel) args.insert(args.end(), {"-Z", "--parallel-max", "16"});
  process::ChildCommand command(args.front());
  command.args.assign(args.begin() + 1, args.end());
  command.stdout_mode = process::Stdio::Null;
  command.stderr_mode = process::Stdio::Null;
  const auto start = Clock::now();
  auto child = process::BlockingChild::start(std::move(command));
  if (!child) throw std::runtime_error("could not start curl");
  const int status = child->reap();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
  return seconds;
}

void beside_curl(benchmark::State& state, int in_flight) {
  auto& f = fixture();
  double engine = 0, curl = 0;
  std::uint64_t engine_connections = 0, curl_connections = 0;
  for (auto _ : state) {
    auto before = f.server.connections();
    engine += engine_seconds(in_flight);
    engine_connections += f.server.connections() - before;
    before = f.server.connections();
    curl += curl_seconds(in_flight > 1);
    curl_connections += f.server.connections() - before;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["engine_ms"] = engine * 1000 / n;
  state.counters["curl_ms"] = curl * 1000 / n;
  state.counters["engine_us_per_request"] = engine * 1e6 / n / kRequests;
  state.counters["curl_us_per_request"] = curl * 1e6 / n / kRequests;
  state.counters["engine_requests_per_s"] = kRequests * n / engine;
  state.counters["curl_requests_per_s"] = kRequests * n / curl;
  state.counters["ratio"] = engine / curl;
  state.counters["engine_connections"] = static_cast<double>(engine_connections) / n;
  state.counters["curl_connections"] = static_cast<double>(curl_connections) / n;
}

void BM_SequentialBesideCurl(benchmark::State& state) {
  beside_curl(state, 1);
}
BENCHMARK(BM_SequentialBesideCurl)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SixteenInFlightBesideCurl(benchmark::State& state) {
  beside_curl(state, kInFlight);
}
BENCHMARK(BM_SixteenInFlightBesideCurl)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

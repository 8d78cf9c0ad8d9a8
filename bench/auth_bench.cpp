// The access token under a crowd: 1,000 callers of `auth::access_token` at once on an expired
// token, against a local HTTPS token endpoint on 127.0.0.1 ("/auth/refresh"), beside one
// refresh made directly as a single caller would make it: the same request (`auth::edge_send`,
// as the refresh pass sends it), then the rotated session written to disk the way the engine
// writes `session.json` (a temporary file, flushed, renamed, the folder flushed), since a
// client that rotates refresh tokens must keep the new one before it uses the access token.
// Goal: one refresh request for the crowd, and every caller served within 1.5 x the direct
// refresh.
//
// Each round makes the direct refresh, then lets the crowd in; the figures are the medians over
// the rounds (`direct_ms`, `all_served_ms`, their `ratio`), the most refresh requests a crowd
// sent (`refreshes_per_crowd_max`) and the fewest callers served (`served_min`);
// `direct_request_ms` and `session_write_ms` are the direct refresh's two halves.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/https_server.h"
#include "engine/accounts/auth/auth_state.h"
#include "engine/accounts/auth/edge_http.h"
#include "engine/accounts/auth/refresh.h"
#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/blocking.h"
#include "util/private_files.h"
#include "util/testing/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace rovedizi;
using Clock = std::chrono::steady_clock;

constexpr int kCallers = 1000;
constexpr int kRounds = 20;
constexpr std::string_view kOrg = "org-bench";

// An access token whose claims give an hour's lifetime in the benchmark's organization.
std::string new_access_token(long serial) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  json::object claims{{"sub", "u-1"}, {"iat", now}, {"exp", now + 3600}, {"org_id", kOrg}};
  return "h." + util::base64url_encode(json::serialize(claims)) + ".s" + std::to_string(serial);
}

using util::testing::TempDir;

struct Fixture {
  TempDir dir;
  std::atomic<long> refreshes{0};
  bench::HttpsServer server{dir / "tls", [this](std::string_view method, std::string_view target,
                                                std::string_view, std::string_view body) {
                              if (method != "POST" || target != "/auth/refresh" ||
                                  body.find("refreshToken") == std::string_view::npos)
                                return bench::HttpsReply{404, R"({"error":"not_found"})"};
                              const long serial = ++refreshes;
                              json::object reply{{"accessToken", new_access_token(serial)},
                                                 {"refreshToken", "rt-" + std::to_string(serial)}};
                              return bench::HttpsReply{200, json::serialize(reply)};
                            }};

  Fixture() {
    spdlog::set_level(spdlog::level::warn);
    ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
    std::filesystem::create_directories(dir / "data");
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

asio::awaitable<void> direct_request(std::string url, double* seconds, bool* ok) {
  json::object body{{"refreshToken", "rt-direct"}};
  const auto start = Clock::now();
  auto sending = auth::edge_send("POST", auth::edge_route(url, "/auth/refresh"),
                                 json::serialize(body), std::nullopt);
  auto reply = co_await std::move(sending);
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *ok = reply && reply->status == 200;
}

struct Crowd {
  int served = 0;
  Clock::time_point last{};
};

asio::awaitable<void> caller(auth::AuthStatePtr state, Crowd* crowd) {
  auto getting = auth::access_token(state);
  auto token = co_await std::move(getting);
  if (token && token->starts_with("h.")) ++crowd->served;
  crowd->last = std::max(crowd->last, Clock::now());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_CrowdOnExpiredToken(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> direct, requests, crowd_times, writes;
  long most_refreshes = 0;
  int fewest_served = kCallers;
  for (auto _ : state) {
    asio::io_context io(1);
    auth::AuthConfig config;
    config.edge_url = f.server.url();
    config.data_dir = f.dir / "data";
    config.client_id = "bench-client";
    auth::StoredSession session{"rt-0", auth::AuthUser{"u-1", "ada@example.com", "Ada"},
                                std::string(kOrg)};
    auto auth_state = std::make_shared<auth::AuthState>(io.get_executor(), std::move(config),
                                                        session, std::nullopt);
    for (int round = 0; round < kRounds; ++round) {
      double seconds = 0;
      bool ok = false;
      asio::co_spawn(io, direct_request(f.server.url(), &seconds, &ok), asio::detached);
      io.run();
      io.restart();
      if (!ok) {
        state.SkipWithError("the direct refresh request failed");
        return;
      }
      requests.push_back(seconds);
      {
        const auto write_start = Clock::now();
        auto written = util::write_file_atomic(
            f.dir / "data" / "direct-session.json",
            R"({"refreshToken":"rt-direct","user":{"id":"u-1","email":"ada@example.com","name":"Ada"},"orgId":"org-bench"})",
            util::kPrivateFileMode);
        if (!written) {
          state.SkipWithError("the direct session write failed");
          return;
        }
        writes.push_back(std::chrono::duration<double>(Clock::now() - write_start).count());
      }
      direct.push_back(requests.back() + writes.back());

      // Expired an hour ago: every caller needs a new token.
      auth_state->cached = auth::CachedToken{"h.expired.s0", std::chrono::hours(1),
                                             Clock::now() - std::chrono::hours(2)};
      Crowd crowd;
      const long before = f.refreshes.load();
      const auto start = Clock::now();
      for (int i = 0; i < kCallers; ++i)
        asio::co_spawn(io, caller(auth_state, &crowd), asio::detached);
      io.run();
      io.restart();
      crowd_times.push_back(std::chrono::duration<double>(crowd.last - start).count());
      most_refreshes = std::max(most_refreshes, f.refreshes.load() - before);
      fewest_served = std::min(fewest_served, crowd.served);
    }
    auth_state.reset();
    util::wait_for_blocking_jobs(std::chrono::seconds(10));
  }
  const double direct_median = median(direct);
  const double crowd_median = median(crowd_times);
  state.counters["direct_ms"] = direct_median * 1000;
  state.counters["all_served_ms"] = crowd_median * 1000;
  state.counters["ratio"] = crowd_median / direct_median;
  state.counters["direct_p90_ms"] = [&] {
    std::sort(direct.begin(), direct.end());
    return direct[direct.size() * 9 / 10] * 1000;
  }();
  state.counters["all_served_p90_ms"] = [&] {
    std::sort(crowd_times.begin(), crowd_times.end());
    return crowd_times[crowd_times.size() * 9 / 10] * 1000;
  }();
  state.counters["direct_request_ms"] = median(requests) * 1000;
  state.counters["session_write_ms"] = median(writes) * 1000;
  state.counters["refreshes_per_crowd_max"] = static_cast<double>(most_refreshes);
  state.counters["served_min"] = fewest_served;
}
BENCHMARK(BM_CrowdOnExpiredToken)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

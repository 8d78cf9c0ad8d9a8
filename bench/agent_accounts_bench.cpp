// The agent-account list over seven agent programs with 15 saved logins each (105 slot files,
// about 450 KB): ListAgentAccounts without probes beside `jq -s` reading the same files in the
// same run, and a forced list whose usage probes go to a fake answering every request after
// 50 ms (against one probe's time).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "engine/accounts/agent_accounts/accounts.h"
#include "engine/accounts/agent_accounts/service.h"
#include "engine/accounts/agent_accounts/stores/slots.h"
#include "engine/accounts/agent_accounts/testing/fixture.h"
#include "preview/login_relay/login_relay.h"
#include "process/blocking_child.h"
#include "util/http/client.h"
#include "util/testing/run_until_done.h"

namespace {

using namespace rovedizi;
using namespace rovedizi::agent_accounts;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using proto::HarnessKind;

constexpr int kSlotsPerProgram = 15;
constexpr auto kProbeDelay = std::chrono::milliseconds(50);

// A fake provider on 127.0.0.1 answering every request, each on its own connection, after
// 50 ms with a usage body; served by a thread of its own, so probes overlap as they would.
class SlowUsageServer {
 public:
  SlowUsageServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SlowUsageServer() {
    io_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int served() const { return served_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, answer(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> answer(asio::ip::tcp::socket socket) {
    std::string request;
    char buffer[4096];
    boost::system::error_code ec;
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await socket.async_read_some(asio::buffer(buffer),
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      request.append(buffer, n);
    }
    asio::steady_timer pause(io_, kProbeDelay);
    co_await pause.async_wait(asio::use_awaitable);
    const std::string body =
        R"({"five_hour":{"utilization":40,"resets_at":"2027-01-15T10:00:00Z"},)"
        R"("seven_day":{"utilization":60,"resets_at":"2027-01-20T10:00:00Z"}})";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    co_await asio::async_write(socket, asio::buffer(reply),
                               asio::redirect_error(asio::use_awaitable, ec));
    ++served_;
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> served_{0};
};

// The tests' temporary home, data folder, environment and clock, holding the 105 slots.
struct World : testing::Fixture {
  World() {
    const auto paths = resolve_store_paths(data, env());
    const std::string padding(3800, 'p');
    const HarnessKind programs[] = {
        HarnessKind::ClaudeCode, HarnessKind::Codex,    HarnessKind::Cursor, HarnessKind::Grok,
        HarnessKind::Devin,      HarnessKind::Opencode, HarnessKind::Pi};
    for (const auto harness : programs) {
      for (int i = 0; i < kSlotsPerProgram; ++i) {
        Slot slot;
        slot.harness = harness;
        slot.account_key = std::string(harness.member_name()) + "-account-" + std::to_string(i);
        slot.id = stores::slot_id(harness, slot.account_key);
        slot.profile.email = "user" + std::to_string(i) + "@example.com";
        slot.profile.plan = "Pro";
        slot.saved_at = start_ms + i;
        if (harness == HarnessKind::Opencode || harness == HarnessKind::Pi)
          slot.store_key = harness == HarnessKind::Pi ? "openai-codex" : "openai";
        if (harness == HarnessKind::ClaudeCode) {
          slot.credentials = json::object{
              {"claudeAiOauth", json::object{{"accessToken", "at-" + std::to_string(i)},
                                             {"refreshToken", "rt-" + std::to_string(i)},
                                             {"expiresAt", 4'000'000'000'000},
                                             {"padding", padding}}}};
        } else {
          slot.credentials = json::object{{"key", "k-" + std::to_string(i)}, {"padding", padding}};
        }
        if (auto saved = stores::save_slot(paths, slot); !saved)
          throw std::runtime_error(stores::to_string(saved.error()));
      }
    }
    for (const auto& dir : fs::recursive_directory_iterator(data / "agent-accounts"))
      if (dir.is_regular_file() && dir.path().extension() == ".json") files.push_back(dir.path());
  }
  // The service with every provider endpoint at `base`.
  AgentAccountsPtr build_at(const std::string& base) {
    auto settings = settings_for(base);
    settings.refresh_saved_logins = false;
    service = build_agent_accounts(io.get_executor(), data, env(),
                                   std::make_shared<preview::LoginRelayRegistry>(), settings);
    return service;
  }

  std::vector<fs::path> files;
};

World& world() {
  static World* w = new World();
  return *w;
}

void BM_ListAgentAccountsWithoutProbes(benchmark::State& state) {
  auto& w = world();
  auto service = w.build_at("http://127.0.0.1:9");
  std::size_t rows = 0;
  for (auto _ : state) {
    auto listed = w.run(list_agent_accounts(service, false));
    if (!listed) {
      state.SkipWithError(to_string(listed.error()).c_str());
      break;
    }
    rows = listed->accounts.size();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["files"] = static_cast<double>(w.files.size());
}
BENCHMARK(BM_ListAgentAccountsWithoutProbes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: jq reading and parsing the same slot files as one array.
void BM_JqSlurpOfTheSameFiles(benchmark::State& state) {
  auto& w = world();
  std::uintmax_t bytes = 0;
  for (const auto& f : w.files) bytes += fs::file_size(f);
  for (auto _ : state) {
    process::ChildCommand command("jq");
    command.arg("-s").arg("length");
    for (const auto& f : w.files) command.arg(f.string());
    command.stderr_mode = process::Stdio::Null;
    auto child = process::BlockingChild::start(std::move(command));
    if (!child) {
      state.SkipWithError("jq did not start");
      break;
    }
    child->wait_output(process::BlockingChild::Clock::now() + std::chrono::minutes(1));
    child->reap();
    benchmark::DoNotOptimize(child->output(process::BlockingChild::Stream::Stdout));
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JqSlurpOfTheSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// One probe's time: a single request to the fake through the engine's client.
void BM_OneUsageProbe(benchmark::State& state) {
  SlowUsageServer fake;
  asio::io_context io;
  for (auto _ : state) {
    util::http::Request request;
    request.method = "GET";
    request.url = fake.base() + "/api/oauth/usage";
    request.no_proxy = true;
    auto sending = util::http::send(std::move(request), {});
    auto reply =
        util::testing::run_until_complete(io, std::move(sending), std::chrono::seconds(10));
    if (!reply) state.SkipWithError("probe failed");
  }
}
BENCHMARK(BM_OneUsageProbe)->Unit(benchmark::kMillisecond)->UseRealTime();

// A forced list: every login due for a probe is probed (the clock moves past the back-off
// between iterations), all against the 50 ms fake.
void BM_ForcedUsageList(benchmark::State& state) {
  SlowUsageServer fake;
  auto& w = world();
  auto service = w.build_at(fake.base());
  int before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.now_ms += 3'600'000;
    before = fake.served();
    state.ResumeTiming();
    auto listed = w.run(list_agent_accounts(service, true));
    if (!listed) {
      state.SkipWithError(to_string(listed.error()).c_str());
      break;
    }
  }
  state.counters["probes"] = static_cast<double>(fake.served() - before);
}
BENCHMARK(BM_ForcedUsageList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The harness updater of the update tests, on a loop of its own: a fake `pi` found by a registry
// that lists Pi alone, a fake npm feed that offers 0.90.0, and the steps that drive the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "harness/install/harness_updater.h"
#include "harness/testing/temp_dir.h"
#include "util/http/testing/http_server.h"
#include "util/read_file.h"

namespace rovedizi::harness::install::testing {

// A fake `pi`: prints the version in its version file; `update --self` writes the next
// version there, or fails when the fail file exists.
struct FakePi {
  harness::testing::TempDir dir;
  std::filesystem::path program;
  explicit FakePi(const std::string& version) {
    dir.file("version", version);
    program =
        dir.script("pi",
                   "#!/bin/sh\nd=$(dirname \"$0\")\n"
                   "if [ \"$1\" = --version ]; then echo \"pi $(cat \"$d/version\")\"; exit 0; fi\n"
                   "if [ \"$1\" = update ]; then\n"
                   "  if [ -e \"$d/fail\" ]; then echo 'error: registry refused' >&2; exit 1; fi\n"
                   "  cat \"$d/next\" > \"$d/version\"; exit 0\nfi\nexit 2\n");
  }
  std::string version() const { return *util::read_file(dir.path() / "version"); }
};

// A job still on the blocking pool (a preferences save, say) counts as the loop's work and
// resumes on it: the loop runs until no work is left, so that no job completes into a loop
// already destroyed.
inline void run_until_idle(boost::asio::io_context& io) {
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!io.stopped() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(100));
  }
}

// Runs `io` until `future` holds its answer, and returns it.
template <class T>
T answer_of(boost::asio::io_context& io, std::future<T> future) {
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return future.get();
}

// Runs `io` until `done` holds (or a generous deadline passes).
template <class F>
bool pump_until(boost::asio::io_context& io, F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Stops `updater` and runs `io` until none of its work is left.
inline void stop_on(boost::asio::io_context& io, std::shared_ptr<HarnessUpdater>& updater) {
  if (updater) updater->stop();
  updater.reset();
  run_until_idle(io);
}

struct UpdaterFixture {
  harness::testing::TempDir data;
  util::http::testing::HttpServer feed;
  FakePi pi{"0.85.1"};
  boost::asio::io_context io;
  std::shared_ptr<HarnessUpdater> updater;
  std::filesystem::path program;  // the Pi program the updater finds; the fake's own when empty
  // While set, the registry's lookup of a program throws.
  std::shared_ptr<std::atomic<bool>> lookup_breaks = std::make_shared<std::atomic<bool>>(false);

  UpdaterFixture() {
    feed.route("/@earendil-works%2fpi-coding-agent/latest",
               util::http::testing::Route{200, R"({"version":"0.90.0"})"});
    updater = make();
  }
  ~UpdaterFixture() { stop_on(io, updater); }
  std::shared_ptr<HarnessUpdater> make(std::shared_ptr<RunGate> gate = nullptr) {
    UpdaterSettings settings;
    settings.gate = std::move(gate);
    settings.data_dir = data.path();
    settings.agents = {HarnessKind::ClaudeCode, HarnessKind::Pi};
    settings.source.listed = [] { return std::vector<HarnessKind>{HarnessKind::Pi}; };
    settings.source.executable =
        [path = program.empty() ? pi.program : program, breaks = lookup_breaks](
            HarnessKind kind) -> std::expected<std::filesystem::path, InstallError> {
      if (*breaks) throw std::runtime_error("registry lookup broke");
      if (kind == HarnessKind::Pi) return path;
      return std::unexpected(InstallError::of(InstallError::Kind::NoProgram));
    };
    settings.feeds.npm_registry = feed.base();
    settings.feeds.homebrew_api = feed.base();
    settings.updated_hold = std::chrono::milliseconds(50);
    return HarnessUpdater::create(io.get_executor(), settings);
  }
  template <class F>
  auto run(F make_task) {
    return answer_of(io, boost::asio::co_spawn(io, make_task(), boost::asio::use_future));
  }
  // Runs the engine loop until `done` holds (or a generous deadline passes).
  template <class F>
  bool pump_until(F done) {
    return testing::pump_until(io, std::move(done));
  }
  // Replaces the updater by one behind `gate`, with the feed's 0.90.0 found for Pi.
  void gate_updates(std::shared_ptr<RunGate> gate) {
    updater->stop();
    updater = make(std::move(gate));
    pi.dir.file("next", "0.90.0");
    ASSERT_TRUE(run([&] { return updater->check_one(HarnessKind::Pi); }));
  }
  // Runs the engine loop until `future` holds its answer.
  template <class T>
  bool answered(std::future<T>& future) {
    return pump_until(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  }
  // A manual update of Pi asked for while a Pi session runs behind `gate`: the update waits for
  // the family to be idle until the session's hold is released.
  struct HeldUpdate {
    RunGate::Hold session;
    std::future<std::expected<std::string, InstallError>> applying;
  };
  HeldUpdate update_behind_session(const std::shared_ptr<RunGate>& gate) {
    gate_updates(gate);
    HeldUpdate held{
        run([&] { return gate->wait_for_harness(HarnessKind::Pi); }),
        boost::asio::co_spawn(io, updater->apply(HarnessKind::Pi), boost::asio::use_future)};
    EXPECT_TRUE(pump_until([&] { return pi_status().phase == "waiting-for-idle"; }));
    return held;
  }
  HarnessUpdateStatus pi_status() const {
    for (const auto& s : updater->snapshot())
      if (s.harness == HarnessKind::Pi) return s;
    return {};
  }
};

}  // namespace rovedizi::harness::install::testing

#pragma once

// The part every automation store fixture shares: a store opened in a temp folder with the
// fixture's hooks and clock, reopened on demand, and the engine's loop run until a task ends or
// a condition holds.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/automations/host/host.h"
#include "util/testing/run_until_done.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::automations::testing {

template <class Hooks, class Clock>
class HostFixture : public ::testing::Test {
 protected:
  void TearDown() override { host.reset(); }
  // Opens the store again over the same profile folder.
  void open() {
    host.reset();
    auto opened = AutomationHost::open(root / "profile", hooks, clock, io.get_executor());
    ASSERT_TRUE(opened) << to_string(opened.error());
    host = *opened;
  }
  static boost::asio::awaitable<bool> ended(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }
  // Runs `task` to its end, leaving the tasks it started (watchers, a sign-in) running.
  void finish(boost::asio::awaitable<void> task) {
    io.restart();
    util::testing::run_until_complete(io, ended(std::move(task)));
  }
  // Runs the engine's loop until `done` holds (or `limit` passes).
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // The stored runs of one automation, oldest first.
  std::vector<AutomationRun> runs_of(const std::string& automation_id) {
    auto runs =
        host->query_runs("automation_id = ?1 ORDER BY created_at ASC, id ASC", {automation_id});
    EXPECT_TRUE(runs);
    return runs ? *runs : std::vector<AutomationRun>{};
  }

  boost::asio::io_context io;
  util::testing::TempDir tmp;
  std::filesystem::path root = tmp.path();
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  std::shared_ptr<Clock> clock = std::make_shared<Clock>();
  AutomationHostPtr host;
};

}  // namespace rovedizi::automations::testing

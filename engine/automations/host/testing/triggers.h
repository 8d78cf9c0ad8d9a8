#pragma once

// A real automation store in a temp folder for the trigger tests, with hooks that know one
// project and record the chats they are asked to start, a clock the tests move, and helpers to
// run the engine's loop until a condition holds.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/automations/host/host.h"
#include "engine/automations/host/methods.h"
#include "engine/automations/host/testing/host_fixture.h"
#include "util/json_read.h"
#include "util/testing/run_until_done.h"
#include "util/testing/temp_dir.h"
#include "util/time.h"

namespace rovedizi::automations::testing {

class TestClock final : public AutomationClock {
 public:
  Instant t = *util::parse_rfc3339("2025-06-02T08:00:00Z");
  Instant now() const override { return t; }
};

class ProjectHooks final : public AutomationHostHooks {
 public:
  std::map<std::string, ProjectInfo> projects;
  std::vector<RunChatRequest> started;

  std::optional<ProjectInfo> project_of(const std::string& id) override {
    auto found = projects.find(id);
    if (found == projects.end()) return std::nullopt;
    return found->second;
  }
  std::optional<ChatInfo> chat_info(const std::string&) override { return std::nullopt; }
  boost::asio::awaitable<std::expected<void, RunChatError>> start_run_chat(
      RunChatRequest request) override {
    started.push_back(std::move(request));
    co_return std::expected<void, RunChatError>{};
  }
  boost::asio::awaitable<std::expected<std::optional<std::string>, RunChatError>> send_to_chat(
      std::string, std::string, bool) override {
    co_return std::optional<std::string>();
  }
  boost::asio::awaitable<void> interrupt_run(std::string) override { co_return; }
  void archive_run_chat(const std::string&) override {}
  boost::asio::awaitable<std::expected<void, RunChatError>> remove_worktree(std::string,
                                                                            std::string) override {
    co_return std::expected<void, RunChatError>{};
  }
  void notify(const std::string&, const std::string&, const std::optional<std::string>&) override {}
  void ensure_registry_replica() override {}
};

class TriggerHost : public HostFixture<ProjectHooks, TestClock> {
 protected:
  void SetUp() override {
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    std::filesystem::create_directories(root / "repo");
    hooks->projects["p1"] = ProjectInfo{"p1", "web", (root / "repo").string(), "acme/web"};
    open();
  }
  void TearDown() override {
    if (host) {
      host->watchers().cancel();
      pump_until([&] { return host->watchers().size() == 0; });
    }
    host.reset();
  }
  // Runs `task` to its end, leaving the tasks it started (watchers, a sign-in) running.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    io.restart();
    return util::testing::run_until_complete(io, std::move(task));
  }
  // A saved automation of project p1 with these triggers (JSON array text).
  Automation saved(const std::string& triggers) {
    auto value = util::json_parse(R"({"name":"Watcher","projectId":"p1","triggers":)" + triggers +
                                  R"(,"action":{"harness":"codex","prompt":"Look at it"}})");
    if (!value) {
      ADD_FAILURE() << triggers;
      return {};
    }
    auto a = read_automation(*value);
    if (!a) {
      ADD_FAILURE() << to_string(a.error());
      return {};
    }
    auto stored = run(save_automation(host, *a, true));
    if (!stored) {
      ADD_FAILURE() << to_string(stored.error());
      return {};
    }
    return *stored;
  }
};

}  // namespace rovedizi::automations::testing

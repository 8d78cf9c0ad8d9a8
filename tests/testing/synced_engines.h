#pragma once

// The fixture of the sync tests: the fake edge and two real engines A and B in the development
// scope of "user@org", both pointed at the fake (ROVEDIZI_EDGE_URL is always set: without it a
// development engine dials the built-in endpoint).

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "tests/testing/engine_process.h"
#include "tests/testing/fake_edge.h"
#include "tests/testing/rpc_calls.h"

namespace rovedizi::tests {

// How many times `needle` stands in `text`.
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class SyncedEngines : public ::testing::Test {
 protected:
  // One call to `e` over a connection of its own; the reply frame's text.
  static std::string call(RunningEngine& e, const std::string& method,
                          boost::json::value params) {
    return run(call_one(e.port(), e.token(), method, std::move(params)));
  }
  // Creates a chat hosted by `e` with the mock harness.
  static void create_chat(RunningEngine& e, const std::string& chat) {
    const std::string mutation =
        R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + e.device_id() +
        R"(","config":{"harness":"mock","sandbox":"workspace-write"}})";
    ASSERT_EQ(call(e, "Mutate", boost::json::parse(mutation)), R"({"ok":true})");
  }
  // The chat's transcript as `e` shows it: the first item of WatchDocMessages.
  static std::string transcript(RunningEngine& e, const std::string& chat) {
    return run(first_item_of(e.port(), e.token(), "WatchDocMessages",
                             boost::json::object{{"chatId", chat}}));
  }

  void SetUp() override {
    edge_ = std::make_unique<FakeEdge>(dir_.path() / "edge");
    ASSERT_GT(edge_->port, 0) << "the fake edge did not start";
    a_ = start(dir_a_);
    b_ = start(dir_b_);
    ASSERT_TRUE(a_->listening()) << a_->child().err();
    ASSERT_TRUE(b_->listening()) << b_->child().err();
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (auto* engine : {a_.get(), b_.get()}) {
      if (engine == nullptr) continue;
      const std::string err = engine->child().err();
      std::cerr << "engine log tail:\n" << err.substr(err.size() > 6000 ? err.size() - 6000 : 0);
    }
  }

  std::unique_ptr<RunningEngine> start(const app::testing::TempDir& dir) {
    return start_on(dir, edge_->url());
  }
  std::unique_ptr<RunningEngine> start_on(const app::testing::TempDir& dir,
                                          const std::string& url) {
    std::map<std::string, std::optional<std::string>> env{
        {"ROVEDIZI_EDGE_URL", url},          {"SSL_CERT_FILE", (edge_->folder / "ca.pem").string()},
        {"REDUVUDA_ZAVA_VIRAZ", "user@org"}, {"ROVEDIZI_WORKOS_CLIENT_ID", std::nullopt},
        {"NO_PROXY", "127.0.0.1"},           {"no_proxy", "127.0.0.1"},
        {"HTTPS_PROXY", std::nullopt},       {"https_proxy", std::nullopt},
        {"ALL_PROXY", std::nullopt},         {"SPDLOG_LEVEL", log_level_}};
    for (const auto& [name, value] : extra_env_) env[name] = value;
    return std::make_unique<RunningEngine>(dir, env);
  }

  std::string log_level_ = "info";  // the engines' SPDLOG_LEVEL
  // Further variables of both engines (a derived fixture sets them in its constructor).
  std::map<std::string, std::optional<std::string>> extra_env_;
  app::testing::TempDir dir_, dir_a_, dir_b_;
  std::unique_ptr<FakeEdge> edge_;
  std::unique_ptr<RunningEngine> a_, b_;
};

}  // namespace rovedizi::tests

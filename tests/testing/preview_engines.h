#pragma once

// Two real engines and the fake preview coordinator, for the tests of previews from another
// device: engines of the development profile "dev@org-x" that dial the coordinator (A with the
// smaller device id), the chat's WatchPreviews items, the development server of
// tests/fakes/preview_dev_server.py and the coordinator messages a test plays.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/testing/chat_engine.h"
#include "tests/testing/coordinator_thread.h"
#include "tests/testing/preview_port.h"
#include "util/json_write.h"

namespace rovedizi::tests {

// Written before the engines first start, so that A's id is the smaller.
inline const std::string kIdA = "1a1a1a1a-0000-4000-8000-00000000000a";
inline const std::string kIdB = "b2b2b2b2-0000-4000-8000-00000000000b";

// An engine of the development profile "dev@org-x" whose edge server is the fake coordinator,
// with no STUN server (or the `stun` URLs given), only the loopback host candidate and a preview
// port of its own, under the device id `id`; `extra` adds to or overrides its environment.
inline std::unique_ptr<Engine> start_engine(
    const TempDir& dir, const std::string& id, const std::string& coordinator,
    const std::string& stun = "",
    const std::map<std::string, std::optional<std::string>>& extra = {}) {
  const std::filesystem::path data = dir.path() / "data";
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  std::ofstream(data / "device-id") << id;
  std::filesystem::permissions(
      data / "device-id", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace);
  std::map<std::string, std::optional<std::string>> env{
      {"ROVEDIZI_EDGE_URL", coordinator},
      {"REDUVUDA_ZAVA_VIRAZ", "dev@org-x"},
      {"ROVEDIZI_WORKOS_CLIENT_ID", std::nullopt},
      {"ROVEDIZI_DEVICE_NAME", "mac"},
      {"ROVEDIZI_PREVIEW_STUN", stun},
      {"ROVEDIZI_PREVIEW_UDP_ADDRESS", "127.0.0.1:0"},
      {kOwnPreviewPort.first, kOwnPreviewPort.second},
      {"NO_PROXY", "127.0.0.1"},
      {"no_proxy", "127.0.0.1"},
      {"HTTPS_PROXY", std::nullopt},
      {"https_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt},
      {"http_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt},
      {"SPDLOG_LEVEL", "info,preview=debug"}};
  for (const auto& [name, value] : extra) env[name] = value;
  return std::make_unique<Engine>(dir, env);
}

// The chat's WatchPreviews item once `ready` holds for it (the last one seen when it never
// does, null when none came).
inline json::value previews_when(Engine& engine, const std::string& chat,
                                 const std::function<bool(const json::value&)>& ready,
                                 std::chrono::seconds limit = std::chrono::seconds(120)) {
  json::value item;
  eventually(
      [&] {
        auto got = engine.first("WatchPreviews", R"({"chatId":")" + chat + R"("})");
        if (!got || !got->is_object()) return false;
        item = *got;
        return ready(item);
      },
      limit);
  return item;
}

inline std::function<bool(const json::value&)> services_are(std::size_t count) {
  return
      [count](const json::value& item) { return item.at("services").as_array().size() == count; };
}

// The development server of tests/fakes/preview_dev_server.py, in `folder`.
inline std::unique_ptr<app::testing::Child> dev_server(const std::filesystem::path& folder,
                                                       const TempDir& dir) {
  auto child = std::make_unique<app::testing::Child>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "cd '" + folder.string() + "' && exec /usr/bin/python3 -u '" +
                                   std::string(ROVEDIZI_SOURCE_DIR) +
                                   "/tests/fakes/preview_dev_server.py'"},
      app::testing::environment_with({}), dir.path());
  EXPECT_TRUE(eventually([&] { return child->out().find("Serving HTTP") != std::string::npos; },
                         std::chrono::seconds(30)))
      << child->err();
  return child;
}

// Occurrences of `needle` in `text`.
inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A service record of `device` for the folder `cwd` under the host name `hostname`.
inline std::string service_record(const std::string& device, const std::string& id,
                                  const std::string& cwd, const std::string& hostname) {
  return util::json_compact(json::object{{"id", id},
                                         {"projectId", "p-1"},
                                         {"projectName", "site"},
                                         {"projectCwd", cwd},
                                         {"deviceId", device},
                                         {"deviceName", "Mac"},
                                         {"hostname", hostname},
                                         {"name", "Vite"},
                                         {"port", 5173},
                                         {"pid", 4242},
                                         {"cwd", cwd},
                                         {"startedAt", 1700000000000},
                                         {"rovediziOwned", false}});
}

inline std::string catalog_message(const std::string& device,
                                   const std::vector<std::string>& records) {
  std::string text = R"({"type":"catalog","device":")" + device + R"(","services":[)";
  for (std::size_t i = 0; i < records.size(); ++i) text += (i ? "," : "") + records[i];
  return text + "]}";
}

inline std::string connect_from(const std::string& session) {
  return R"({"kind":"connect","session":")" + session + R"("})";
}

class RemotePreviews : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!HasFailure()) return;
    for (auto* engine : {a_.get(), b_.get()}) {
      if (engine == nullptr) continue;
      const std::string err = engine->process().child().err();
      std::cerr << "engine log tail:\n" << err.substr(err.size() > 8000 ? err.size() - 8000 : 0);
    }
  }

  // SIGTERM: the engine exits 0 and the coordinator sees its socket close. Returns what the
  // engine logged after the signal.
  std::string terminate(Engine& engine, const std::string& id) {
    auto& child = engine.process().child();
    const std::size_t before = child.err().size();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(60)), 0) << id;
    EXPECT_TRUE(eventually([&] { return coordinator_.disconnected(id); }, std::chrono::seconds(30)))
        << id;
    return child.err().substr(before);
  }

  // A on its own, once its coordinator session is up.
  void start_a_alone() {
    a_ = start_engine(dir_a_, kIdA, coordinator_.base_url());
    ASSERT_TRUE(a_->listening()) << a_->process().child().err();
    ASSERT_TRUE(
        eventually([&] { return coordinator_.connections(kIdA) == 1; }, std::chrono::seconds(60)));
  }

  TempDir dir_, dir_a_, dir_b_;
  CoordinatorThread coordinator_;
  std::unique_ptr<Engine> a_, b_;
};

}  // namespace rovedizi::tests

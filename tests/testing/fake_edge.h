#pragma once

// The fake edge server (tests/fakes/fake_edge.py, Debian's python3 with python3-aiohttp): HTTPS
// and WSS on one port of 127.0.0.1 with a per-run CA in `folder`, the account routes, the
// registry, device and chat rooms and the tool sidecar blobs. Started on a free port or on a
// given one (a restart keeps its CA and rooms). What a blob PUT carried (its content type and
// text) is read back from its recorded request's body.

#include <boost/json.hpp>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/testing/child.h"
#include "tests/testing/appended_lines.h"

namespace rovedizi::tests {

struct FakeEdge {
  std::filesystem::path folder;
  std::unique_ptr<app::testing::Child> child;
  int port = 0;
  explicit FakeEdge(std::filesystem::path dir, int fixed_port = 0) : folder(std::move(dir)) {
    std::filesystem::create_directories(folder);
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(ROVEDIZI_SOURCE_DIR) + "/tests/fakes/fake_edge.py",
                                  folder.string()};
    if (fixed_port != 0) argv.push_back(std::to_string(fixed_port));
    child = std::make_unique<app::testing::Child>(argv, app::testing::environment_with({}), folder,
                                                  false);
    app::testing::eventually([&] { return child->out().find('\n') != std::string::npos; },
                             std::chrono::seconds(60));
    auto out = child->out();
    if (out.starts_with("PORT ")) port = std::atoi(out.c_str() + 5);
  }
  ~FakeEdge() { stop(); }
  void stop() {
    if (!child) return;
    child->signal(SIGTERM);
    child->wait();
    child.reset();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }
  void configure(const boost::json::object& settings) const {
    std::ofstream(folder / "edge.json") << boost::json::serialize(settings);
  }
  // Closes every registry socket (the fake looks for the file ten times a second).
  void drop_sockets() const { std::ofstream(folder / "drop") << "1"; }
  // Every recorded request whose path is `path` (or starts with it, when `prefix`).
  std::vector<boost::json::object> requests(std::string_view path, bool prefix = false) const {
    std::vector<boost::json::object> out;
    for (const auto& line : appended_lines(folder / "requests.jsonl")) {
      auto entry = boost::json::parse(line).as_object();
      const std::string_view got = entry["path"].as_string();
      if (prefix ? got.starts_with(path) : got == path) out.push_back(entry);
    }
    return out;
  }
  // Whether `device`'s host has joined its device room.
  bool hosting(const std::string& device) const {
    for (const auto& r : requests("/device/" + device + "/ws")) {
      if (r.at("method") == "GET" && r.at("body").at("role") == "host") return true;
    }
    return false;
  }
  // Plays one client of `device`'s room: sends `frames`, returns what the room sent back
  // (empty when the fake never answered).
  boost::json::object play(const std::string& device, boost::json::array frames,
                           int replies) const {
    const auto result = folder / "played.json";
    std::filesystem::remove(result);
    {
      std::ofstream out(folder / "play.json.tmp");
      out << boost::json::serialize(boost::json::object{
          {"device", device}, {"frames", std::move(frames)}, {"replies", replies}});
    }
    std::filesystem::rename(folder / "play.json.tmp", folder / "play.json");
    if (!app::testing::eventually([&] { return std::filesystem::exists(result); },
                                  std::chrono::seconds(60)))
      return {};
    return boost::json::parse(app::testing::read_file(result)).as_object();
  }
  static boost::json::object rpc_frame(const std::string& text) {
    return {{"k", "rpc"}, {"payload", text}};
  }
};

}  // namespace rovedizi::tests

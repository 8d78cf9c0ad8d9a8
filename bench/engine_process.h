// The real engine executable of this build (app/rovedizi-engine beside the bench folder; build
// it with the benchmark) on a temporary data folder and a free loopback port, and the few blocking
// RPC helpers the benchmarks that drive it use for their set-up. What is timed runs on their own
// clients.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/testing/child.h"
#include "bench/bare_ws.h"

namespace rovedizi::bench {

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

inline bool accepts(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// The engine of this build, or the one ROVEDIZI_BENCH_ENGINE names (another build's).
inline std::string engine_executable() {
  if (const char* given = std::getenv("ROVEDIZI_BENCH_ENGINE"); given != nullptr && *given != 0)
    return given;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "app" /
          "rovedizi-engine")
      .string();
}

// User plus system seconds the process has spent, from /proc.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Changes to the engine's environment: a value sets the variable, none removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// One engine process; stopped with SIGTERM when dropped.
class EngineProcess {
 public:
  explicit EngineProcess(EnvChanges env = {}) {
    std::filesystem::create_directories(dir_ / "home");
    env["ROVEDIZI_DATA_DIR"] = data_dir().string();
    env["VEDADERI_ZEV_IROD"] = std::to_string(port_);
    env["NO_COLOR"] = "1";
    if (!env.contains("HOME")) env["HOME"] = (dir_ / "home").string();
    if (!env.contains("SPDLOG_LEVEL")) env["SPDLOG_LEVEL"] = "warn";
    if (!env.contains("ROVEDIZI_ADAPTER_PREWARM")) env["ROVEDIZI_ADAPTER_PREWARM"] = "0";
    if (!env.contains("ROVEDIZI_NO_LOGIN_SHELL")) env["ROVEDIZI_NO_LOGIN_SHELL"] = "1";
    child_ = std::make_unique<app::testing::Child>(std::vector<std::string>{engine_executable()},
                                                   app::testing::environment_with(env), dir_.path(),
                                                   false);
    // The token is written whole before the server listens; a listening port means both.
    if (!app::testing::eventually([&] { return accepts(port_); }, std::chrono::seconds(60)))
      throw std::runtime_error("the engine did not start: " + child_->err().substr(0, 4000));
  }
  ~EngineProcess() {
    child_->signal(SIGTERM);
    child_->wait_exit(std::chrono::seconds(30));
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Waits until the start-up work after the listen (agent checks and the like) is over.
  void wait_quiet() const {
    double cpu = process_cpu_seconds(pid());
    for (int quiet = 0, i = 0; quiet < 3 && i < 60; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const double now = process_cpu_seconds(pid());
      quiet = now - cpu < 0.02 ? quiet + 1 : 0;
      cpu = now;
    }
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  std::string token() const { return trimmed(app::testing::read_file(data_dir() / "ipc-token")); }
  std::string device_id() const {
    return trimmed(app::testing::read_file(data_dir() / "device-id"));
  }
  std::string log() const { return child_->err(); }

 private:
  app::testing::TempDir dir_;
  std::uint16_t port_ = free_port();
  std::unique_ptr<app::testing::Child> child_;
};

// The lines of one WebSocket message: the server may put several frames in one.
inline std::vector<std::string_view> frame_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// A call's frame text with id `id`.
inline std::string call_frame(std::int64_t id, std::string_view method, std::string_view params) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}";
}

// Sends one call on a connection of its own and answers its "ok" value; throws on "err".
inline boost::asio::awaitable<boost::json::value> call_async(std::uint16_t port, std::string token,
                                                             std::string method,
                                                             std::string params) {
  auto client = co_await RawClient::connect(port, token, std::nullopt);
  const std::string frame = call_frame(1, method, params);
  co_await client->write(frame);
  for (;;) {
    auto message = co_await client->read();
    for (auto line : frame_lines(message)) {
      auto value = boost::json::parse(line);
      auto& object = value.as_object();
      if (const auto* err = object.if_contains("err"))
        throw std::runtime_error(method + ": " + std::string(err->as_string()));
      if (auto* ok = object.if_contains("ok")) co_return std::move(*ok);
    }
  }
}

inline boost::json::value call(std::uint16_t port, const std::string& token,
                               const std::string& method, const std::string& params) {
  boost::asio::io_context io;
  auto future =
      boost::asio::co_spawn(io, call_async(port, token, method, params), boost::asio::use_future);
  io.run();
  return future.get();
}

inline boost::json::value call(const EngineProcess& engine, const std::string& method,
                               const std::string& params) {
  return call(engine.port(), engine.token(), method, params);
}

// The first item of a stream on a connection of its own (null when it ends without one);
// throws on "err".
inline boost::asio::awaitable<boost::json::value> first_item_async(std::uint16_t port,
                                                                   std::string token,
                                                                   std::string method,
                                                                   std::string params) {
  auto client = co_await RawClient::connect(port, token, std::nullopt);
  const std::string frame = call_frame(1, method, params);
  co_await client->write(frame);
  for (;;) {
    auto message = co_await client->read();
    for (auto line : frame_lines(message)) {
      auto value = boost::json::parse(line);
      auto& object = value.as_object();
      if (const auto* err = object.if_contains("err"))
        throw std::runtime_error(method + ": " + std::string(err->as_string()));
      if (auto* item = object.if_contains("item")) co_return std::move(*item);
      if (object.contains("done")) co_return nullptr;
    }
  }
}

inline boost::json::value first_item(const EngineProcess& engine, const std::string& method,
                                     const std::string& params) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(
      io, first_item_async(engine.port(), engine.token(), method, params), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace rovedizi::bench

#pragma once

// A private X display for the computer-use tests: Xvfb on a free display number (it picks one
// and prints it), a black root, and helpers that start applications on it. Also a blocking RPC
// client for tests that wait on the display between calls.

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/child.h"
#include "rpc/client_ws.h"
#include "util/task_tracker.h"

namespace rovedizi::tests {

class XDisplay {
 public:
  explicit XDisplay(std::string size = "1920x1080x24") {
    xvfb_ = std::make_unique<app::testing::Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-br", "-nolisten", "tcp",
                                 "-screen", "0", size},
        app::testing::environment_with({}), std::filesystem::temp_directory_path(), false);
    app::testing::eventually([&] { return xvfb_->out().find('\n') != std::string::npos; },
                             std::chrono::seconds(30));
    const std::string out = xvfb_->out();
    if (const auto end = out.find('\n'); end != std::string::npos && end > 0)
      name_ = ":" + out.substr(0, end);
  }
  ~XDisplay() {
    for (auto& app : apps_) {
      if (app->running()) app->signal(SIGKILL);
    }
    apps_.clear();
    if (xvfb_ && xvfb_->running()) xvfb_->signal(SIGTERM);
  }

  // Empty when Xvfb could not start.
  const std::string& name() const { return name_; }

  // Starts a program on the display with `env` added.
  app::testing::Child& start(std::vector<std::string> args,
                             std::map<std::string, std::optional<std::string>> env = {}) {
    env["DISPLAY"] = name_;
    apps_.push_back(
        std::make_unique<app::testing::Child>(std::move(args), app::testing::environment_with(env),
                                              std::filesystem::temp_directory_path(), true));
    return *apps_.back();
  }

 private:
  std::unique_ptr<app::testing::Child> xvfb_;
  std::vector<std::unique_ptr<app::testing::Child>> apps_;
  std::string name_;
};

// A private session bus (`dbus-daemon --session`), which activates the accessibility bus for
// the applications started with its address.
class PrivateBus {
 public:
  PrivateBus() {
    // The accessibility bus launcher keeps its socket in the runtime folder: one of its own,
    // or tests running at once would meet on one accessibility bus.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "rovedizi-runtime-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    runtime_ = pattern;
    daemon_ = std::make_unique<app::testing::Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                 "--print-address=1"},
        app::testing::environment_with({{"XDG_RUNTIME_DIR", runtime_.string()}}),
        std::filesystem::temp_directory_path(), false);
    app::testing::eventually([&] { return daemon_->out().find('\n') != std::string::npos; },
                             std::chrono::seconds(30));
    const std::string out = daemon_->out();
    if (const auto end = out.find('\n'); end != std::string::npos) address_ = out.substr(0, end);
  }
  ~PrivateBus() {
    if (daemon_ && daemon_->running()) daemon_->signal(SIGTERM);
    daemon_.reset();
    std::error_code ignored;
    if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ignored);
  }
  // Empty when the daemon could not start.
  const std::string& address() const { return address_; }
  const std::filesystem::path& runtime_dir() const { return runtime_; }

 private:
  std::filesystem::path runtime_;
  std::unique_ptr<app::testing::Child> daemon_;
  std::string address_;
};

// One connection whose calls block the test until they are answered.
class BlockingClient {
 public:
  BlockingClient(std::uint16_t port, std::string token) : tasks_(io_.get_executor()) {
    auto connected = run(rpc::client::connect("127.0.0.1", port, token, tasks_));
    if (connected) client_ = std::move(*connected);
  }
  ~BlockingClient() {
    streams_.clear();
    client_.reset();
    run(drain(tasks_));
  }

  bool connected() const { return client_ != nullptr; }

  std::expected<boost::json::value, rpc::RpcClientError> call(std::string method,
                                                              boost::json::value params) {
    return run(client_->call_remote(std::move(method), std::move(params)));
  }

  // Starts a stream; its items come through next(index).
  std::size_t watch(std::string method) {
    auto started = run(start_stream(client_, std::move(method)));
    if (!started) return static_cast<std::size_t>(-1);
    streams_.push_back(std::move(started));
    return streams_.size() - 1;
  }
  std::optional<boost::json::value> next(std::size_t stream) {
    return run(streams_[stream]->next());
  }

 private:
  static boost::asio::awaitable<std::unique_ptr<rpc::client::ClientStream>> start_stream(
      std::shared_ptr<rpc::client::RpcClient> client, std::string method) {
    auto started = co_await client->start_call(std::move(method), nullptr);
    if (!started) co_return nullptr;
    co_return std::make_unique<rpc::client::ClientStream>(std::move(*started));
  }
  static boost::asio::awaitable<bool> drain(util::TaskTracker& tasks) {
    co_return co_await tasks.wait_for(std::chrono::seconds(5));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    io_.restart();
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io_.run_one_for(std::chrono::milliseconds(100));
      io_.restart();
    }
    return future.get();
  }

  boost::asio::io_context io_;
  util::TaskTracker tasks_;
  std::shared_ptr<rpc::client::RpcClient> client_;
  std::vector<std::unique_ptr<rpc::client::ClientStream>> streams_;
};

}  // namespace rovedizi::tests

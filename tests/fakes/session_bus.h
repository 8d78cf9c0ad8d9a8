#pragma once

// A private session D-Bus for the desktop-banner tests: `dbus-daemon --session` started for
// the test, named to this process (and the children it starts afterwards) through
// DBUS_SESSION_BUS_ADDRESS, with notification_server.py owning the notification service's name
// and recording every banner it is given. The test environment turns banners off for every
// other test; a test with this bus wants them, so the bus turns them back on for this process
// and what it starts.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "process/blocking_child.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::tests {

class SessionBus {
 public:
  SessionBus() {
    process::ChildCommand daemon("dbus-daemon");
    daemon.args = {"--session", "--nofork", "--print-address=1"};
    daemon.new_process_group = true;
    daemon_.emplace(start(std::move(daemon)));
    address_ = first_line(*daemon_);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::unsetenv("ROVEDIZI_DISABLE_NOTIFICATIONS");
    process::ChildCommand server("/usr/bin/python3");
    server.args = {
        (std::filesystem::path(ROVEDIZI_SOURCE_DIR) / "tests" / "fakes" / "notification_server.py")
            .string(),
        record_file().string()};
    server.new_process_group = true;
    server.set_env("DBUS_SESSION_BUS_ADDRESS", address_);
    server_.emplace(start(std::move(server)));
    if (first_line(*server_) != "ready") throw std::runtime_error("notification server failed");
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  ~SessionBus() {
    for (auto* child : {&server_, &daemon_}) {
      if (*child) {
        (*child)->kill_group();
        (*child)->reap();
      }
    }
  }

  const std::string& address() const { return address_; }
  std::filesystem::path record_file() const { return dir_ / "banners.jsonl"; }

  // Every Notify call so far: {id, app, summary, body, actions, hints}.
  std::vector<boost::json::object> banners() const {
    std::vector<boost::json::object> out;
    std::ifstream in(record_file());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
    return out;
  }

  // Emits ActionInvoked(id, "default") as a click on the banner would.
  void click(std::uint64_t id) const {
    process::ChildCommand send("dbus-send");
    send.args = {"--session",
                 "--dest=org.freedesktop.Notifications",
                 "--type=method_call",
                 "--print-reply",
                 "/org/freedesktop/Notifications",
                 "org.rovedizi.Test.Click",
                 "uint32:" + std::to_string(id)};
    send.set_env("DBUS_SESSION_BUS_ADDRESS", address_);
    auto child = start(std::move(send));
    child.reap();
  }

 private:
  static process::BlockingChild start(process::ChildCommand command) {
    const std::string program = command.program;
    auto child = process::BlockingChild::start(std::move(command));
    if (!child) throw std::runtime_error("could not start " + program);
    return std::move(*child);
  }
  static std::string first_line(process::BlockingChild& child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::string out = child.output(process::BlockingChild::Stream::Stdout);
      if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
      if (child.exit_status() || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("no output: " +
                                 child.output(process::BlockingChild::Stream::Stderr));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  util::testing::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  std::string address_;
  std::optional<process::BlockingChild> daemon_;
  std::optional<process::BlockingChild> server_;
};

}  // namespace rovedizi::tests

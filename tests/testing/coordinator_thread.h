#pragma once

// The fake preview coordinator (tests/fakes/fake_coordinator.h) on a thread of its own, for the
// tests of previews from another device: a test reads its state by posting there.

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_coordinator.h"

namespace rovedizi::tests {

class CoordinatorThread {
 public:
  explicit CoordinatorThread(const std::string& address = "127.0.0.1")
      : fake_(std::make_shared<FakeCoordinator>(io_.get_executor(), "org-x", "dev@org-x",
                                                boost::asio::ip::make_address(address))),
        base_url_(fake_->base_url()) {
    fake_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Runs `f` on the coordinator's thread and returns its result.
  template <class F>
  auto on(F f) {
    return boost::asio::post(io_, boost::asio::use_future([&] { return f(*fake_); })).get();
  }

  ~CoordinatorThread() {
    on([](FakeCoordinator& fake) {
      fake.stop();
      return true;
    });
    io_.stop();
    thread_.join();
  }

  const std::string& base_url() const { return base_url_; }

  // The text messages `device` sent, over all its connections, in order.
  std::vector<std::string> sent_by(const std::string& device) {
    return on([&](FakeCoordinator& fake) {
      std::vector<std::string> out;
      for (const auto& d : fake.devices())
        if (d->id == device) out.insert(out.end(), d->received.begin(), d->received.end());
      return out;
    });
  }
  // The signals `from` sent to `to`, in order.
  std::vector<boost::json::object> signals(const std::string& from, const std::string& to) {
    std::vector<boost::json::object> out;
    for (const auto& text : sent_by(from)) {
      boost::system::error_code ec;
      auto value = boost::json::parse(text, ec);
      if (ec || !value.is_object() || value.at("type") != "signal" ||
          value.at("to") != boost::json::value(to))
        continue;
      out.push_back(value.at("signal").as_object());
    }
    return out;
  }
  // Whether `device` was admitted and none of its connections is open any more.
  bool disconnected(const std::string& device) {
    return on([&](FakeCoordinator& fake) {
      bool seen = false;
      for (const auto& d : fake.devices()) {
        if (d->id != device) continue;
        if (d->open) return false;
        seen = true;
      }
      return seen;
    });
  }
  // The connections the coordinator admitted for `device`.
  std::size_t connections(const std::string& device) {
    return on([&](FakeCoordinator& fake) {
      std::size_t n = 0;
      for (const auto& d : fake.devices()) n += d->id == device ? 1 : 0;
      return n;
    });
  }
  // The text messages `device` sent over its latest connection.
  std::vector<std::string> sent_on_latest(const std::string& device) {
    return on([&](FakeCoordinator& fake) {
      auto latest = fake.latest(device);
      return latest ? latest->received : std::vector<std::string>{};
    });
  }
  // Closes `device`'s latest connection without a closing handshake.
  void drop(const std::string& device) {
    on([&](FakeCoordinator& fake) {
      fake.drop(fake.latest(device));
      return true;
    });
  }
  std::vector<std::string> refused() {
    return on([](FakeCoordinator& fake) { return fake.refused(); });
  }
  // Speaks to `device`'s latest connection for a device of the test's own.
  void send_text(const std::string& device, std::string text) {
    on([&](FakeCoordinator& fake) {
      fake.send_text(fake.latest(device), std::move(text));
      return true;
    });
  }
  void send_binary(const std::string& device, std::string bytes) {
    on([&](FakeCoordinator& fake) {
      fake.send_binary(fake.latest(device), std::move(bytes));
      return true;
    });
  }
  // Starts a closing handshake on `device`'s latest connection.
  void close_with_frame(const std::string& device) {
    on([&](FakeCoordinator& fake) {
      fake.close_with_frame(fake.latest(device));
      return true;
    });
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::shared_ptr<FakeCoordinator> fake_;
  std::string base_url_;
  std::thread thread_;
};

}  // namespace rovedizi::tests

#pragma once

// What the stack's tests share: an event handler that records what it is told, a wait for a
// condition on it, a runner for one scenario on a fresh io_context with a deadline, and the
// unwrapping of results that turns an error into a failed scenario.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio.hpp>

#include "preview/testing/run_scenario.h"
#include "preview/webrtc/peer_connection.h"
#include "util/notifier.h"

namespace rovedizi::preview::webrtc::testing {

inline constexpr auto kScenarioDeadline = std::chrono::seconds(120);

struct Events : EventHandler {
  explicit Events(boost::asio::any_io_executor executor) : changed(std::move(executor)) {}
  std::vector<ConnectionState> states;
  bool gathered = false;
  std::vector<std::shared_ptr<DataChannel>> channels;
  util::Notifier changed;

  void on_ice_gathering_state_change(GatheringState state) override {
    if (state == GatheringState::Complete) gathered = true;
    changed.notify_all();
  }
  void on_connection_state_change(ConnectionState state) override {
    states.push_back(state);
    changed.notify_all();
  }
  void on_data_channel(std::shared_ptr<DataChannel> channel) override {
    channels.push_back(std::move(channel));
    changed.notify_all();
  }
  bool reached(ConnectionState state) const {
    return std::ranges::find(states, state) != states.end();
  }
};

template <class Predicate>
boost::asio::awaitable<void> until(Events& events, Predicate predicate) {
  while (!predicate()) co_await events.changed.wait();
}

// Runs `body` (a coroutine factory taking the executor) until it returns; fails the test at
// the deadline and rethrows what the body threw.
template <class Body>
void run(Body body) {
  preview::testing::run_scenario(std::move(body), kScenarioDeadline);
}

template <class T>
T check(std::expected<T, Error> value) {
  if (!value) throw std::runtime_error(std::string(message(value.error())));
  return std::move(*value);
}
inline void check(std::expected<void, Error> value) {
  if (!value) throw std::runtime_error(std::string(message(value.error())));
}

}  // namespace rovedizi::preview::webrtc::testing

#pragma once

// Pi's extension questions ("confirm", "select", "input", "editor") put to the user: each
// request becomes one question through the run's input bridge, answered by a task of its own
// (or by its time-out), and exactly one "extension_ui_response" goes back to Pi. Whoever takes
// a request's id off the pending list writes its only response, so a time-out, an answer and
// a cancellation that meet never answer twice.
//
// Engine-thread use.

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include "harness/agent_event.h"
#include "harness/pi/rpc.h"
#include "harness/run_context.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::pi {

class UiRequests {
 public:
  explicit UiRequests(boost::asio::any_io_executor executor) : tasks_(std::move(executor)) {}
  ~UiRequests();

  // The run's bridge; none between runs (requests are then answered cancelled at once).
  void set_bridge(std::shared_ptr<InputBridge> bridge) { bridge_ = std::move(bridge); }
  const std::shared_ptr<InputBridge>& bridge() const { return bridge_; }

  // Handles one "extension_ui_request"; other methods get nothing.
  void handle(const std::shared_ptr<process::LineQueue>& commands,
              const boost::json::value& request);
  // Aborts every answer task and answers every open request as cancelled.
  void cancel_all(const std::shared_ptr<process::LineQueue>& commands);
  // Waits for the answer tasks (after `cancel_all`).
  boost::asio::awaitable<void> wait();

  std::size_t open() const { return pending_->size(); }

 private:
  util::TaskTracker tasks_;
  std::shared_ptr<InputBridge> bridge_;
  std::shared_ptr<std::vector<boost::json::value>> pending_ =
      std::make_shared<std::vector<boost::json::value>>();
};

// The question a request asks (its id is made fresh), for tests.
UserInputQuestion question_for(const boost::json::value& request);
// The response for `method` given the user's label (none: no usable answer), for tests.
boost::json::object ui_response(const boost::json::value& id, std::string_view method,
                                const std::vector<std::string>& options,
                                const std::optional<std::string>& label);

}  // namespace rovedizi::harness::pi

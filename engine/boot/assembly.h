// The deferred core assembly: waits until sign-in is settled and the workspace has a
// profile, builds the engine core once, stores its RPC service in the core-service slot and
// publishes Ready (or Failed) to the deferred front.
//
// The core holds no engine parts yet: its service answers every method with the dispatcher's
// unknown-method error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "engine/auth/auth_state.h"
#include "engine/boot/engine_config.h"
#include "engine/boot/engine_info.h"
#include "engine/boot/layers.h"
#include "engine/boot/workspace_profile.h"
#include "engine/instance/engine_lock.h"

namespace rovedizi::engine {

struct EngineCore {
  instance::EngineLock lock;
  EngineInfo info;
  WorkspaceProfile profile;
  // Empty when the core was assembled without a product-account state; see auth_state.
  auth::AuthStatePtr auth;
};

// The core's product-account state. A core assembled without one gets the development state,
// made once from `development_auth_config`, so every later call returns the same state.
auth::AuthStatePtr core_auth_state(EngineCore& core, boost::asio::any_io_executor executor,
                                   const EngineConfig& config);

// Engine-thread state: only the boot and the assembly touch it, one after the other.
struct CoreSlot {
  std::optional<EngineCore> core;
};

// Closes the outcome channel when the assembly ends without publishing, so that held calls
// are answered instead of waiting forever.
class OutcomePublisher {
 public:
  explicit OutcomePublisher(util::WatchSender<AssemblyOutcome> sender) : sender_(sender) {}
  OutcomePublisher(OutcomePublisher&& other) noexcept
      : sender_(other.sender_), armed_(std::exchange(other.armed_, false)) {}
  OutcomePublisher(const OutcomePublisher&) = delete;
  OutcomePublisher& operator=(const OutcomePublisher&) = delete;
  ~OutcomePublisher() {
    if (armed_) sender_.close();
  }
  void publish(AssemblyOutcome outcome) { sender_.send(std::move(outcome)); }

 private:
  util::WatchSender<AssemblyOutcome> sender_;
  bool armed_ = true;
};

struct AssemblyInputs {
  std::optional<WorkspaceProfile> profile;
  auth::AuthStatePtr auth;
  EngineInfo info;  // the boot's record; the core adds what it advertises itself
  instance::EngineLock lock;
  OutcomePublisher outcome;
  std::shared_ptr<CoreSlot> core_slot;
  std::shared_ptr<CoreServiceSlot> core_service;
};

// The core's RPC service while the core has no parts.
class EngineRpc : public rpc::RpcService {
 public:
  explicit EngineRpc(EngineInfo info) : info_(std::move(info)) {}
  boost::asio::awaitable<rpc::RpcReply> call(std::string_view method,
                                             boost::json::value params) override;
  const EngineInfo& info() const { return info_; }

 private:
  EngineInfo info_;
};

boost::asio::awaitable<void> assemble_when_ready(AssemblyInputs inputs);

}  // namespace rovedizi::engine

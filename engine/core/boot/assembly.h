// The deferred core assembly: waits until sign-in is settled and the workspace has a profile,
// builds the engine core once, stores it in the core slot and its RPC service in the
// core-service slot, and publishes Ready (or Failed) to the deferred front. Every way the task
// ends publishes exactly one outcome, so a held call is never left waiting.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "engine/accounts/auth/auth_state.h"
#include "engine/core/assembly/core.h"
#include "engine/core/boot/engine_config.h"
#include "engine/core/boot/layers.h"
#include "engine/core/instance/engine_lock.h"
#include "engine/dispatch/engine_info.h"
#include "engine/registry_replica/workspace_profile.h"
#include "rpc/memory_budget.h"
#include "util/env.h"

namespace rovedizi::engine {

// The core's product-account state. A core assembled without one gets the development state,
// made once from `development_auth_config`, so every later call returns the same state.
auth::AuthStatePtr core_auth_state(EngineCore& core, boost::asio::any_io_executor executor,
                                   const EngineConfig& config);

// Engine-thread state: only the boot and the assembly touch it, one after the other.
struct CoreSlot {
  EngineCorePtr core;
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

// How long the assembly waits for the sign-in state to settle before it fails.
inline constexpr std::chrono::seconds kAuthSettleDeadline(60);

struct AssemblyInputs {
  std::optional<registry_replica::WorkspaceProfile> profile;
  auth::AuthStatePtr auth;
  EngineInfo info;  // the boot's record; the core adds what it advertises itself
  instance::EngineLock lock;
  OutcomePublisher outcome;
  std::shared_ptr<CoreSlot> core_slot;
  std::shared_ptr<CoreServiceSlot> core_service;
  std::filesystem::path data_dir;
  util::EnvLookup env;
  std::chrono::milliseconds auth_deadline = kAuthSettleDeadline;
  // The port the RPC listener is bound to; 0: runs get no MCP server entry.
  std::uint16_t rpc_port = 0;
  std::shared_ptr<auth::AgentCredentials> agent_credentials = nullptr;
  // The local door's memory budget, which the paired devices' sessions share.
  std::shared_ptr<rpc::MemoryBudget> rpc_memory = nullptr;
  // The edge server's base URL (the release feed lies under it).
  std::string edge_url = std::string(kDefaultEdgeUrl);
  // Where the application-gone watcher sends its stop request; none: no watcher.
  std::optional<StopSender> stop = std::nullopt;
  // What onboarding resolves the profile from once sign-in has settled, when the boot had none.
  registry_replica::ProfileInputs onboarding = {};
  registry_replica::WorkspaceScope scope = registry_replica::WorkspaceScope::Synced;
};

boost::asio::awaitable<void> assemble_when_ready(AssemblyInputs inputs);

}  // namespace rovedizi::engine

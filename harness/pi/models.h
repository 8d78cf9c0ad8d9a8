#pragma once

// Pi's models and thinking levels: catalog entries built from a throwaway Pi's answers, the
// built-in fallback, the model and thinking level of a run applied to a live Pi, and whether a
// changed configuration can be applied without a restart.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "harness/model.h"
#include "harness/pi/rpc.h"
#include "harness/run_config.h"
#include "util/once_cell.h"

namespace rovedizi::harness::pi {

// One RPC request of a live Pi: the command, answered with its data or its error.
using Requester =
    std::function<boost::asio::awaitable<PiResult<boost::json::value>>(boost::json::object)>;

// The catalog entry of one of Pi's models with the levels Pi offers for it.
Model model_entry(const boost::json::value& model, const boost::json::value& levels);
std::vector<Model> builtin_models();

bool wants_thinking_level(const RunConfig& config);
bool can_apply_live(const RunConfig& current, const RunConfig& next);

// The level to send: walking the ladder down from the wanted one to the first Pi offers.
std::optional<std::string> pick_thinking_level(const RunConfig& config,
                                               const std::vector<std::string>& offered);

// Sets the run's model (unless absent or "default") and thinking level on Pi.
boost::asio::awaitable<PiResult<void>> apply_model_and_thinking(const Requester& request,
                                                                const RunConfig& config);

enum class DiscoveryMode { Commands, Models };

// One discovery conversation with a Pi started with "--no-session": the get_commands data, or
// the catalog as a JSON array of models. Bounded by 60 s ("Pi discovery timed out"); ends with
// "Pi discovery cancelled" once `waiter_gone` is set (nobody waits for the answer any more).
boost::asio::awaitable<PiResult<boost::json::value>> discover(PiProcess& pi, DiscoveryMode mode,
                                                              util::OnceCell<bool>& waiter_gone);

// The answer slot of a discovery run on a task of its own: the task fills `answer`, or closes
// it when it ends without one; the waiting side sets `waiter_gone` when it stops waiting.
struct DiscoverySlot {
  util::OnceCell<PiResult<boost::json::value>> answer;
  util::OnceCell<bool> waiter_gone;
};

// The body of that task: the conversation, then Pi shut down whatever the result (`grace`
// between SIGTERM and SIGKILL), then the answer put in the slot.
boost::asio::awaitable<void> run_discovery(PiProcess pi, DiscoveryMode mode,
                                           std::chrono::milliseconds grace,
                                           std::shared_ptr<DiscoverySlot> slot);

}  // namespace rovedizi::harness::pi

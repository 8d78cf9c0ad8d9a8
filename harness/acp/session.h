#pragma once

// One live ACP agent session: the task that owns the agent child and its peer, runs the
// handshake (initialize, session/new or the restore with session/load or session/resume, the
// sign-in an agent demands, the run's model and options), sends each message as a prompt or a
// steer, answers the agent's permission requests (asking the user unless the chat approves
// automatically), and turns the agent's updates into the run's events. It parks between turns
// and ends on a stop, when the turn commands close while idle, when the agent exits, stalls or
// demands a sign-in, or when the stream's reader goes; every way out stops the child's tree.
//
// Engine-thread use: the task, its helpers (in its own tracker) and the child live on the
// engine thread's executor.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "harness/acp/agent_spec.h"
#include "harness/acp/devin_models.h"
#include "harness/jsonrpc/peer.h"
#include "harness/lossy_lines.h"
#include "harness/peer_child.h"
#include "harness/run_context.h"
#include "harness/run_handle.h"
#include "harness/scratch/scratch_dir.h"
#include "process/owned_child.h"

namespace rovedizi::harness::acp {

// A started agent child with its peer; `stderr_lines` is for the session's stderr reader.
struct AgentProcess : PeerChild {
  // The private temporary folder of an archive server, removed when the process is let go.
  std::optional<ScratchDir> temp_dir = std::nullopt;
  // Raised when Antigravity prints its sign-in link (on stdout in place of JSON, or on stderr).
  std::shared_ptr<DrainedSignal> sign_in = nullptr;
};

// "<agent> isn't signed in. Open Settings → Providers → <agent> and connect an account."
std::string not_signed_in_text(std::string_view display_name);

// The stderr observer that raises `sign_in` when Antigravity prints its sign-in line; none for
// the other agents.
std::function<void(std::string_view)> sign_in_watch(HarnessKind kind,
                                                    std::shared_ptr<DrainedSignal> sign_in);

struct SessionDurations {
  std::chrono::milliseconds stop_grace{2000};
  std::chrono::milliseconds kill_grace{3000};
  std::chrono::milliseconds handshake_limit{120000};
  std::chrono::milliseconds settle_limit{12000};
  std::chrono::milliseconds resume_allowance{90000};
  // How long Devin's session may take to announce a picked model it does not list yet.
  std::chrono::milliseconds devin_model_wait{10000};
  // How long a model or option switch waits for each of its requests.
  std::chrono::milliseconds switch_request{15000};
};

struct SessionParams {
  AgentProcess agent;
  AcpAgentSpec spec;
  RunConfig config;
  RunEventSender events;
  RunContext context;
  SessionDurations durations;
  // The prompt watchdog; none turns it off.
  std::optional<std::chrono::milliseconds> stall;
  // Devin: the model ids behind the run's catalog entry (its Fusion pair, its variants).
  std::optional<devin_models::DevinSelection> devin_selection;
  // Devin: the program that lists its models, the listing's time limit and the adapter's
  // catalog, so that a model change during the run finds the ids behind its entry too.
  std::optional<std::filesystem::path> devin_program;
  std::chrono::milliseconds discovery_limit{10000};
  std::shared_ptr<devin_models::DevinCatalogCache> devin_cache;
};

// The watchdog for a session of `spec`: `ROVEDIZI_ACP_PROMPT_STALL_MS` (an unsigned decimal,
// "+" allowed; 0 turns it off) over the agent's default.
// The token counts of a prompt's answer: from its "usage", or its "_meta" when it has no
// "usage"; each an unsigned integer under its camel-case name, else its snake-case one. None
// when neither count is given.
std::optional<event::Usage> prompt_usage(const boost::json::object& result);

std::optional<std::chrono::milliseconds> prompt_stall(const AcpAgentSpec& spec,
                                                      const util::EnvLookup& env);

boost::asio::awaitable<void> session_task(SessionParams params);

// Whether an agent last active on the wire at `activity` is quiet at `now`: more than two whole
// seconds have passed since, or that activity came no later than 500 ms after the last turn end.
inline bool agent_quiet(std::chrono::steady_clock::time_point now,
                        std::chrono::steady_clock::time_point activity,
                        std::optional<std::chrono::steady_clock::time_point> last_turn_end) {
  if (std::chrono::floor<std::chrono::seconds>(now - activity) > std::chrono::seconds(2))
    return true;
  return last_turn_end && activity <= *last_turn_end + std::chrono::milliseconds(500);
}

// The `initialize` params for `kind`.
boost::json::object initialize_params(HarnessKind kind);

// The answer to an agent request when no user decides: a standard permission request gets
// its "allow_always", else "allow_once" option only when `auto_approve`; otherwise (and when
// no allow option is offered) "cancelled". Other methods are refused with -32601.
void answer_unattended(const jsonrpc::JsonRpcPeer& peer, const jsonrpc::PeerMessage& request,
                       bool auto_approve);

// An agent request that arrives while a setup request waits: a permission request of another
// session than `expected_session` (or naming one when none is expected) is cancelled; every
// other request is answered unattended.
void answer_setup_traffic(const jsonrpc::JsonRpcPeer& peer, const jsonrpc::PeerMessage& request,
                          const std::optional<std::string>& expected_session, bool auto_approve);

}  // namespace rovedizi::harness::acp

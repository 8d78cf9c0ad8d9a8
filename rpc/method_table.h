#pragma once

// The engine's one method table: a row for every RPC method the engine answers, saying who
// serves it, whether a call may be routed to the device that hosts its chat or workspace, what
// an agent's chat credential may do with it and what the agent layer does to its calls, which
// scope a paired device needs for it and whether a call changes anything; and a row for every
// operation of the Mutate method, with its agent right and its paired-device scope. A routed
// method's row also says how its answer comes back from the device that serves it, and a method
// whose params the screening layers look into names the params record its handler reads, and one
// whose params may name a program to start says where. Every
// method set the engine decides by is built from these rows, so a new method is one new row. A name
// without a row is refused everywhere: no group or handler serves it, it is never routed, agents
// and paired devices may not call it.
//
// The rows themselves are in method_rows.h, where the compiler reads them too: a handler takes
// the params record its method's row names from there. Names are compared exactly, byte for
// byte. Pure fixed data: the lookup maps are built once on first use, and everything here is safe
// from any thread.

#include <cstdint>
#include <span>
#include <string_view>

namespace rovedizi::rpc {

// Who serves a method on this device. The dispatcher's group stage hands the calls of some
// groups whole to their part; the others reach the single-method handler table.
enum class Served : std::uint8_t {
  handlers,         // the single-method handler table
  voice,            // the voice methods, in the handler table
  design_broker,    // the design broker, in the handler table
  design_asset,     // design assets, in the handler table
  html,             // HTML pages, in the handler table
  automations,      // the automation host, in the handler table
  agent_accounts,   // agent accounts and their sign-ins, in the handler table
  remote_host,      // group stage: this computer as a remote host
  remote_peers,     // group stage: the paired computers this one reaches
  product_account,  // group stage: the product account (also before the engine core exists)
  computer_use,     // group stage: computer use
  simulators,       // group stage: simulators
  cloud,            // group stage: the Cloud and the credentials vault
  edge_listing,     // group stage: the edge's GitHub listings, beside the Cloud group
  managed_layer,    // the managed layer of the local stack, before the dispatcher
  nowhere,          // known, and answered as an unknown method
};

enum class Route : std::uint8_t {
  local,   // always served on this device
  routed,  // sent to the device a targetDeviceId names, or that hosts the call's chat
};

// What an agent's chat credential may do with a method or a Mutate operation.
enum class AgentUse : std::uint8_t {
  refused,
  any_chat,          // may call it
  own_chat,          // only with its own chat as chatId
  own_chat_or_none,  // only with its own chat as chatId, or with no chatId
};

// The access scope a paired device needs, in the scopes' own numbering (bit n of a device's
// scope set is scope n); `never` is not served to paired devices at all.
enum class PairedScope : std::uint8_t {
  observe,
  drive,
  review,
  workspace,
  terminal,
  admin,
  never,
};

// What a call does to the state of the engine, its checkouts and the world it reaches. A call
// that only reads may be sent again when its answer was lost; one that changes may not, since it
// may already have been carried out.
enum class Effect : std::uint8_t {
  reads,
  changes,
};

// What the layer that serves an agent's chat credential does to a call it lets through, beyond
// checking the agent's right to it.
enum class AgentScreen : std::uint8_t {
  none,
  mutation,   // the right of its operation; a new chat's sandbox capped and its folder bounded;
              // stamped with the agent's origin
  message,    // the cap of the agent's sandbox carried to the message's turn; stamped with the
              // agent's origin
  command,    // a run's sandbox capped and its folders bounded, an answer to an open approval
              // refused; stamped with the agent's origin
  caller,     // stamped with the calling chat
  simulator,  // marked as an agent's call, which the user's agent-access switch holds, and
              // stamped with the calling chat
  origin,     // stamped with the agent's origin: it may start work on another device
};

// What the dispatcher's group stage does for a method beyond handing its calls to their part.
enum class GroupStep : std::uint8_t {
  plain,
  account_change,  // it changes the account the engine acts for: every voice conversation ends
                   // before the call is served
  github_listing,  // answered with the GitHub grant of this device's credentials when they hold
                   // one, else by the Cloud
};

// How the answer of a call forwarded to another device comes back.
enum class RelayKind : std::uint8_t {
  call,                      // one reply, awaited up to the deadline
  stream,                    // a stream, relayed from the moment the call is sent
  stream_after_first_reply,  // a stream, relayed once the other device has answered its start
};

struct Relay {
  RelayKind kind = RelayKind::call;
  std::uint16_t deadline_seconds = 30;  // a call's; 0 for a stream
  friend constexpr bool operator==(const Relay&, const Relay&) = default;
};

// The params record a method's handler reads, named for the layers that screen calls from agents
// and paired devices (they bring array-form params to its object form); `none` for a method whose
// params they do not look into. The records themselves live above this module.
enum class ParamsRecord : std::uint8_t {
  none,
  queue_message,
  queue_command,
  look,
  act,
  app,
  app_act,
  desktop,
  agent,
  simulator_device,
  publish_visual,
  publish_html,
  preview_html,
  design_open,
  design_screenshot,
  design_console,
  chat,
  run_tools,
  automation_report,
  automation_reschedule,
  automation_memory,
  automation_propose,
  automation_run,
};

// Where a call's params may name a program for the engine to start: such a call needs more than
// its method's right (an agent may not make it, a paired device needs the terminal scope).
// Params that do not read name nothing.
enum class ProgramIn : std::uint8_t {
  none,
  command,               // always: the call saves a command to run
  run_mcp_server,        // a run command's own MCP server
  automation,            // the automation's tool servers or script preflight
  automation_preflight,  // the automation's script preflight
};

struct MethodRow {
  std::string_view name;
  Served served;
  Route route;
  AgentUse agent;
  PairedScope paired;
  Effect effect;
  AgentScreen screen;
  GroupStep step;
  Relay relay;  // only a routed method's relay differs from a plain 30 s call
  ParamsRecord record = ParamsRecord::none;
  ProgramIn program = ProgramIn::none;
};

struct MutateOpRow {
  std::string_view op;
  AgentUse agent;
  PairedScope paired;  // needed on top of Mutate's own scope
};

// The stacks that serve other devices refuse these outright, whatever the params say.
enum class DeviceOnly : std::uint8_t {
  none,
  remote_access,
  simulators,
  design_broker,
  computer_use
};

std::span<const MethodRow> method_rows();
std::span<const MutateOpRow> mutate_op_rows();

// The row of a method or Mutate operation, or null for a name without one.
const MethodRow* find_method(std::string_view name);
const MutateOpRow* find_mutate_op(std::string_view op);

// True for a method whose row says it only reads; false for every other name.
bool is_read_only_method(std::string_view name);
// True for a method whose row says `served` serves it; false for every other name.
bool is_served_by(std::string_view name, Served served);

// What the agent layer does to a call of `name` beyond its right: its row's screen, and none for
// a name without a row.
AgentScreen agent_screen(std::string_view name);

// How a call of `name` forwarded to another device is answered: its row's relay, and a plain
// 30 s call for a name without a row.
Relay relay_of(std::string_view name);

// The params record a method's handler reads, as its row names it; none for a name without a row.
ParamsRecord params_record(std::string_view name);

// The gate a method's group is behind on the stacks that serve other devices.
constexpr DeviceOnly device_only(Served served) {
  switch (served) {
    case Served::remote_host:
    case Served::remote_peers:
      return DeviceOnly::remote_access;
    case Served::simulators:
      return DeviceOnly::simulators;
    case Served::design_broker:
    case Served::html:
      return DeviceOnly::design_broker;
    case Served::computer_use:
      return DeviceOnly::computer_use;
    default:
      return DeviceOnly::none;
  }
}

// Whether the single-method handler table serves the methods of `served`.
constexpr bool in_handler_table(Served served) {
  switch (served) {
    case Served::handlers:
    case Served::voice:
    case Served::design_broker:
    case Served::design_asset:
    case Served::html:
    case Served::automations:
    case Served::agent_accounts:
      return true;
    default:
      return false;
  }
}

}  // namespace rovedizi::rpc

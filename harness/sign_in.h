#pragma once

// What a sign-in outside a chat asks of the agent adapters: an ACP agent's sign-in program and
// its exchange with the agent's ACP server (Devin, Antigravity), the variables such an agent's
// child gets beside its program, Antigravity's configured sign-in, and Claude Code's
// login-refresh lock entries. Each adapter implements its part; `linked_sign_in_helpers`
// (harness/adapters/linked_families.h) gives the set with every adapter linked in. The Cursor
// shim's command comes from its managed install (harness/install/cursor_sdk.h), Codex's npm
// repair from harness/install/codex_npm_repair.h.
//
// Every helper may be called from any thread unless it says it is a coroutine; those marked
// blocking belong on the blocking pool.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/harness_error.h"
#include "process/child_command.h"
#include "proto/harness_kind.h"
#include "util/env.h"

namespace rovedizi::harness {

// Antigravity's configured sign-in: the type as written and the method id it means
// ("vertex-ai" is the method "agent-platform").
struct AntigravityAuthSettings {
  std::string raw_type;
  std::string method;
};

// The program of an ACP agent's sign-in: the agent's ACP-server invocation, whose last
// `server_args` arguments are the ACP-server arguments.
struct AcpSignInProgram {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::size_t server_args = 0;
};

// One sign-in over the agent's own ACP server.
struct AcpSignInRun {
  AcpSignInRun(proto::HarnessKind agent, process::ChildCommand invocation)
      : kind(agent), command(std::move(invocation)) {}
  proto::HarnessKind kind;
  // The agent's full ACP-server invocation with the sign-in's environment.
  process::ChildCommand command;
  // Replaces the agent's own default sign-in method.
  std::optional<std::string> auth_method;
  std::optional<AntigravityAuthSettings> settings;
  // The first link the agent prints that `link_filter` accepts goes to `link_store`, once.
  std::function<bool(std::string_view)> link_filter;
  std::function<void(std::string)> link_store;
};

struct SignInHelpers {
  // 1. Whether the family is an ACP agent (it has an ACP sign-in).
  std::function<bool(proto::HarnessKind)> is_acp_agent;
  // 2. The sign-in program of an ACP agent; none for any other family; the agent's not-found
  //    error (with its install hint) when its program is missing. Blocking.
  std::function<std::optional<std::expected<AcpSignInProgram, HarnessError>>(
      proto::HarnessKind, const util::EnvLookup&)>
      acp_sign_in_program;
  // 3. Adds the variables an ACP agent's child gets beside `program` (nothing for most agents).
  //    Blocking (looks into the program's folder).
  std::function<void(proto::HarnessKind, process::ChildCommand&, const std::filesystem::path&)>
      acp_child_env;
  // 4. Starts the agent, sends `initialize` and `authenticate` within the sign-in limit, then
  //    stops the agent's process group in every case (also when dropped). Engine-thread
  //    coroutine.
  std::function<boost::asio::awaitable<std::expected<void, HarnessError>>(AcpSignInRun)>
      run_acp_sign_in;
  // 5. `auth.type` of Antigravity's Hjson settings file; none when the file is missing or names
  //    no type. Blocking.
  std::function<std::expected<std::optional<AntigravityAuthSettings>, HarnessError>(
      const std::filesystem::path&)>
      read_antigravity_auth_settings;
  // 6. The lock entries Claude Code holds in its configuration folder while it saves a
  //    refreshed login.
  std::function<std::vector<std::filesystem::path>(const std::filesystem::path&)>
      claude_refresh_lock_paths;
  // 7. The age of such a lock entry; none when it does not exist. Blocking.
  std::function<std::optional<std::chrono::nanoseconds>(const std::filesystem::path&)>
      claude_lock_age;
};

}  // namespace rovedizi::harness

#pragma once

// The ACP side of an agent sign-in run outside a chat (Devin, Antigravity): the program to
// start, the sign-in link an agent prints on either stream, the agent's configured and
// advertised sign-in methods, and the bounded exchange (`initialize`, `authenticate`) with the
// agent started for it, which always ends with the agent's process group stopped.
//
// Engine-thread coroutines; `resolve_sign_in_command` and `read_antigravity_auth_settings`
// block (file system): run them on the pool.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "harness/acp/agent_spec.h"
#include "harness/harness.h"
#include "harness/lossy_lines.h"
#include "harness/sign_in.h"
#include "process/child_command.h"
#include "util/env.h"
#include "util/hjson.h"

namespace rovedizi::harness::acp {

// The line an agent prints instead of a JSON-RPC message when it wants a browser sign-in.
inline constexpr std::string_view kSignInLinePrefix =
    "Open the following link to authenticate the ACP server: ";
// The whole exchange of a sign-in (initialize, authenticate) is bounded by this.
inline constexpr std::chrono::milliseconds kSignInTimeLimit{330'000};

// The program of a sign-in: the agent's invocation with its ACP-server arguments last (their
// number is `spec.args.size()`). An agent reached only through its managed npm adapter has no
// program of its own here: the not-found error with its install hint.
HarnessResult<CliCommand> resolve_sign_in_command(
    const AcpAgentSpec& spec, const std::optional<std::filesystem::path>& explicit_executable,
    const util::EnvLookup& env);

// The first "https://" or "http://" link in the text up to white space, without trailing
// ".,;)]}", in its normal form; none when there is none or it is no URL.
std::optional<std::string> extract_auth_url(std::string_view text);

using harness::AntigravityAuthSettings;

// Why the Antigravity settings file gives no auth type; `to_string` writes each text.
struct AuthSettingsError {
  enum class Case {
    Unreadable,     // "could not read Antigravity auth settings at <file>: <system error>"
    NotHjson,       // "could not parse Antigravity auth settings at <file>: <the reader's words>"
    NotObject,      // "could not parse ... at <file>: expected an object"
    AuthNotObject,  // "could not parse ... at <file>: auth: expected an object"
    TypeNotString,  // "could not parse ... at <file>: auth.type: expected a string"
  };
  Case which = Case::Unreadable;
  std::filesystem::path file = {};
  std::error_code code = {};    // Unreadable
  util::HjsonError hjson = {};  // NotHjson: what the Hjson reader found
};

std::string to_string(const AuthSettingsError& error);

// `auth.type` of the Hjson settings file; none when the file is missing or names no type.
std::expected<std::optional<AntigravityAuthSettings>, AuthSettingsError> read_auth_settings(
    const std::filesystem::path& file);
// The same, refused with the protocol error of the reason's text.
HarnessResult<std::optional<AntigravityAuthSettings>> read_antigravity_auth_settings(
    const std::filesystem::path& file);

// The method for `authenticate`: the configured one, else the default, when the initialize
// result advertises it; otherwise a protocol error naming the agent, it and the advertised ids.
HarnessResult<std::string> pick_auth_method(std::string_view display_name,
                                            const boost::json::object& initialize_result,
                                            const std::optional<std::string>& default_method,
                                            const std::optional<AntigravityAuthSettings>& settings);

// Takes the first acceptable link a sign-in's agent prints, from whichever stream shows it
// first. Copies share the flag; `store` is called once per sign-in, with that link.
struct LinkCapture {
  std::shared_ptr<std::atomic<bool>> seen = std::make_shared<std::atomic<bool>>(false);
  // A link it rejects is ignored (and leaves the flag alone).
  std::function<bool(std::string_view)> filter;
  std::function<void(std::string)> store;
  // Extracts a link from `text`; true when it was the one taken.
  bool offer(std::string_view text) const;
};

// Reads a sign-in agent's stderr line by line until it ends: each line logged at debug level
// (redacted) and offered to the capture.
boost::asio::awaitable<void> read_sign_in_stderr(LossyLines lines, LinkCapture capture);

struct SignInExchange {
  SignInExchange(AcpAgentSpec agent, process::ChildCommand invocation)
      : spec(std::move(agent)), command(std::move(invocation)) {}
  AcpAgentSpec spec;
  // The agent's full ACP-server invocation with the sign-in's environment; its stdio is piped
  // here and it runs in a process group of its own.
  process::ChildCommand command;
  // Replaces the agent's own default sign-in method.
  std::optional<std::string> auth_method;
  std::optional<AntigravityAuthSettings> settings;
  LinkCapture link;
  std::chrono::milliseconds limit = kSignInTimeLimit;
  // SIGTERM to the agent's group, this long for it to go, then SIGKILL.
  std::chrono::milliseconds grace{2000};
};

// Starts the agent, sends `initialize` and `authenticate` (answering what the agent asks
// meanwhile: permission requests granted, other requests refused), all within `limit`, then
// stops the agent's process group in every case. Dropped (cancelled), it kills the group.
// Errors: the method choice, spawn and transport errors, "{} has no sign-in flow",
// "agent child has no stdio", "{} sign-in did not finish within {} minutes".
boost::asio::awaitable<HarnessResult<void>> run_sign_in_exchange(SignInExchange exchange);

// The sign-in program of `kind` when it is an ACP agent: `resolve_sign_in_command` of its spec,
// with the number of its ACP-server arguments; none for any other family. Blocking.
std::optional<HarnessResult<AcpSignInProgram>> sign_in_program(HarnessKind kind,
                                                               const util::EnvLookup& env);

// `run_sign_in_exchange` for the agent of `run.kind` with the run's command and choices; a
// family without an ACP spec fails with "{} has no sign-in flow".
boost::asio::awaitable<HarnessResult<void>> run_sign_in(AcpSignInRun run);

}  // namespace rovedizi::harness::acp

#pragma once

// The four ACP agents as data: one `AcpAgentSpec` per agent (Antigravity, Grok, Devin, Hermes)
// with its program, override variable, candidate files, built-in models, reasoning words and
// the switches in which the agents differ; how a launch command is resolved from it; and the
// installed check. Resolution reads the environment and the file system on every call (so an
// install or removal counts at the next launch) and blocks: run it on the blocking pool.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "harness/family_traits.h"
#include "harness/harness.h"
#include "util/env.h"

namespace rovedizi::harness::acp {

// An ACP server its vendor ships as an archive, installed into the managed adapters folder
// under <adapter>/<version>.
struct ArchiveServerSpec {
  std::string adapter;  // the folder under the managed adapters folder
  std::string version;
  std::string url;
  std::string executable;  // relative to the unpacked archive
  std::string digest;      // SHA-512 of the archive, 128 lower-case hex digits
  bool operator==(const ArchiveServerSpec&) const = default;
};

struct AcpAgentSpec {
  // The family's kind, name, reasoning levels and steering (traits.h).
  FamilyTraits family;
  std::string command;
  std::string executable_env;
  std::vector<std::string> args;
  std::vector<std::filesystem::path> (*command_candidates)(const util::EnvLookup&);
  std::string cli_name;
  std::string install_hint;
  std::vector<Model> (*builtin_models)();
  std::vector<std::string> (*reasoning_option_words)(ReasoningEffort);
  std::optional<std::chrono::milliseconds> prompt_stall_default;
  std::string stall_hint;
  std::optional<std::string> npm_adapter;
  std::optional<std::string> default_auth_method;
  // Skill folders whose SKILL.md files count as commands besides the agent's own.
  std::vector<std::filesystem::path> (*extra_skill_dirs)(const util::EnvLookup&) = nullptr;
  // Command names removed from the agent's announced list.
  std::vector<std::string> hidden_commands = {};
  std::optional<ArchiveServerSpec> archive_server = std::nullopt;
  bool prompt_completion_notification = false;
  bool folds_reasoning_variants = false;
  bool resend_unstarted_prompt = false;
};

AcpAgentSpec antigravity_spec();
AcpAgentSpec grok_spec();
AcpAgentSpec devin_spec();
AcpAgentSpec hermes_spec();
// The launch description of an ACP kind; none for the other families.
std::optional<AcpAgentSpec> spec_for(HarnessKind kind);

// How the agent is started: its program run directly with the agent's own arguments.
struct CliCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};
// The managed npm adapter (Grok): installed and run under node at launch.
struct NpmAdapterCommand {
  std::vector<std::string> args;
  std::string package;
  std::string version;
  std::string command;
};
// An installed archive server (Antigravity's managed server), run directly like a program of
// its own but with a private temporary folder.
struct ArchiveServerCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};
using AcpLaunchCommand = std::variant<CliCommand, NpmAdapterCommand, ArchiveServerCommand>;

// The managed npm adapter of `spec` (its package split at the last "@" past the first
// character; version "latest" without one).
NpmAdapterCommand npm_adapter_command(const AcpAgentSpec& spec);

// The path when it exists, else the not-found error "<path> does not exist".
HarnessResult<std::filesystem::path> check_executable(const std::filesystem::path& path);

// The program to launch: the explicit executable, else the override variable (a missing file
// is an error, not a reason to search on), else the executable search, else the managed npm
// adapter when npm is there, else the installed archive server, else the not-found error with
// the install hint.
HarnessResult<AcpLaunchCommand> resolve_agent_command(
    const AcpAgentSpec& spec, const std::optional<std::filesystem::path>& explicit_executable,
    const util::EnvLookup& env);

// The program of a kind run by its own program (not Antigravity): the explicit executable, else
// the override variable, each as given; else the executable search for `cli_name`. None when
// nothing is found. Blocking.
std::optional<std::filesystem::path> agent_program_path(
    const AcpAgentSpec& spec, const std::optional<std::filesystem::path>& explicit_executable,
    const util::EnvLookup& env);

// The entry file of a finished managed npm adapter install, or none. Blocking.
using NpmInstalledLookup =
    std::function<std::optional<std::filesystem::path>(const NpmAdapterCommand&)>;

// The installed check: the explicit executable or a set override variable decide alone (it
// names a regular file); else the installed archive server, then the executable search. A
// managed npm adapter does not count: it runs the agent, it is not the agent's program.
bool is_agent_installed(const AcpAgentSpec& spec,
                        const std::optional<std::filesystem::path>& explicit_executable,
                        const util::EnvLookup& env);

// The words by which an agent's reasoning option may name a level, best first.
std::vector<std::string> reasoning_option_words(ReasoningEffort level);
std::vector<std::string> devin_reasoning_option_words(ReasoningEffort level);

}  // namespace rovedizi::harness::acp

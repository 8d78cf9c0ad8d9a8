#pragma once

// What one run is asked to do, and the default comparison of two run configurations.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "harness/run_settings.h"
#include "proto/harness_kind.h"

namespace rovedizi::harness {

using proto::HarnessKind;

// The chat's last provider session as stored on its chat row.
struct PriorSession {
  std::string session_id;
  std::string harness;
  std::optional<std::string> cwd;
  bool operator==(const PriorSession&) const = default;
};

// The engine's MCP server entry that an adapter hands to its agent.
struct McpServerEntry {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool operator==(const McpServerEntry&) const = default;
};

struct RunConfig {
  std::string prompt;
  // Per-model options in insertion order (for example "serviceTier", "fastMode", "thinking").
  boost::json::object model_options;
  std::string cwd;
  std::vector<std::string> extra_texts;
  // The first turn's attachment paths, in the order attached.
  std::vector<std::string> image_paths;
  std::optional<std::string> model;
  std::optional<std::string> resume_session;
  std::optional<PriorSession> prior_session;
  std::optional<McpServerEntry> mcp_server;
  std::map<std::string, std::string> environment;
  bool bypass_permissions = false;
  SandboxMode sandbox = SandboxMode::WorkspaceWrite;
  std::optional<ReasoningEffort> reasoning;
  std::optional<HarnessKind> chat_harness;
};

// True when both maps give every key the same value: a missing key, null and "" are all no
// value; a string is its text; anything else is its compact JSON text. Order plays no part.
bool same_model_options(const boost::json::object& a, const boost::json::object& b);

// The default comparison: model, reasoning level, model options and working directory, in this
// order. Prompt, resume fields, MCP server, environment, sandbox, permission flag and chat
// harness are not compared.
bool default_same_run_config(const RunConfig& a, const RunConfig& b);

// True when both run with the same sandbox and the same approval setting: a live session is
// reused for a turn only then, so a turn never runs with wider rights than it was given.
bool same_rights(const RunConfig& a, const RunConfig& b);

}  // namespace rovedizi::harness

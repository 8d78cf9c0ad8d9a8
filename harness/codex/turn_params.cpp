#include "harness/codex/turn_params.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "harness/effort_word.h"
#include "proto/invocation.h"
#include "proto/invocation_text.h"
#include "util/ascii.h"

namespace rovedizi::harness::codex {

namespace json = boost::json;

std::optional<std::string> selected_service_tier(const json::object& model_options) {
  const auto* tier = model_options.if_contains("serviceTier");
  if (!tier || !tier->is_string() || tier->get_string() == "default") return std::nullopt;
  return std::string(tier->get_string());
}

std::optional<std::string> effort_word(const std::optional<ReasoningEffort>& effort) {
  return harness::effort_word(effort, {"xhigh", "max", "ultra", "xhigh", "xhigh"});
}

std::string approval_policy(const RunConfig& config) {
  return config.bypass_permissions ? "never" : "on-request";
}

std::string sandbox_word(SandboxMode mode) {
  switch (mode) {
    case SandboxMode::ReadOnly:
      return "read-only";
    case SandboxMode::WorkspaceWrite:
      return "workspace-write";
    default:
      return "danger-full-access";
  }
}

namespace {

json::object sandbox_policy(SandboxMode mode) {
  json::object policy;
  switch (mode) {
    case SandboxMode::ReadOnly:
      policy["type"] = "readOnly";
      break;
    case SandboxMode::WorkspaceWrite:
      policy["type"] = "workspaceWrite";
      policy["networkAccess"] = true;
      break;
    default:
      policy["type"] = "dangerFullAccess";
      break;
  }
  return policy;
}

}  // namespace

bool is_plain_mcp_server_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return util::is_ascii_alnum(c) || c == '_' || c == '-'; });
}

std::string mcp_server_name_refusal(std::string_view name) {
  return "Codex cannot use the MCP server name \"" + std::string(name) +
         "\": use only letters, digits, \"_\" and \"-\"";
}

std::vector<std::pair<std::string, json::value>> mcp_server_overrides(
    const McpServerEntry& server) {
  std::string prefix = "mcp_servers." + server.name + ".";
  json::array args;
  for (const auto& a : server.args) args.push_back(json::string(a));
  json::object env;
  for (const auto& [k, v] : server.env) env[k] = v;
  return {{prefix + "command", json::string(server.command)},
          {prefix + "args", std::move(args)},
          {prefix + "env", std::move(env)}};
}

json::array turn_input_items(std::string_view prompt) {
  json::array items;
  json::object text;
  text["type"] = "text";
  text["text"] = proto::invocation::rewrite_invocation_links(prompt);
  items.push_back(std::move(text));
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& link : proto::invocation::find_invocation_links(prompt)) {
    const auto* skill = std::get_if<proto::Invocation::Skill>(&link.invocation.value);
    if (!skill || proto::invocation::is_native_skill_path(skill->path)) continue;
    if (!seen.emplace(skill->name, skill->path).second) continue;
    json::object item;
    item["type"] = "skill";
    item["name"] = skill->name;
    item["path"] = skill->path;
    items.push_back(std::move(item));
  }
  return items;
}

json::object turn_start_params(const std::string& thread_id, const std::string& approval,
                               const RunConfig& config, std::string_view prompt) {
  json::object params;
  params["threadId"] = thread_id;
  params["input"] = turn_input_items(prompt);
  params["approvalPolicy"] = approval;
  params["sandboxPolicy"] = sandbox_policy(config.sandbox);
  params["summary"] = "auto";
  if (config.model) params["model"] = *config.model;
  if (auto effort = effort_word(config.reasoning)) params["effort"] = *effort;
  if (auto tier = selected_service_tier(config.model_options)) params["serviceTier"] = *tier;
  return params;
}

json::object thread_params(const RunConfig& config, bool title,
                           std::span<const std::string> distrusted) {
  json::object params;
  json::object overrides;
  if (title) {
    params["baseInstructions"] = kTitleInstructions;
    params["developerInstructions"] = kTitleInstructions;
    params["ephemeral"] = true;
    overrides["project_doc_max_bytes"] = 0;
    overrides["web_search"] = "disabled";
    for (auto key : {"features.shell_tool", "features.apply_patch_freeform", "features.multi_agent",
                     "features.apps", "features.multi_agent_v2", "agents.enabled",
                     "features.browser_use", "features.computer_use", "features.js_repl",
                     "features.image_generation", "features.memories"}) {
      overrides[key] = false;
    }
  }
  params["cwd"] = config.cwd;
  if (!title && config.mcp_server) {
    for (auto& [key, value] : mcp_server_overrides(*config.mcp_server)) {
      overrides[key] = std::move(value);
    }
  }
  if (config.sandbox == SandboxMode::ReadOnly && !distrusted.empty()) {
    // One "projects" table, not dotted keys: a folder's name may hold dots.
    json::object projects;
    for (const auto& folder : distrusted) {
      projects[folder] = json::object{{"trust_level", "untrusted"}};
    }
    overrides["projects"] = std::move(projects);
  }
  if (title || !overrides.empty()) params["config"] = std::move(overrides);
  params["approvalPolicy"] = title ? "never" : approval_policy(config);
  params["sandbox"] = sandbox_word(config.sandbox);
  if (config.model) params["model"] = *config.model;
  if (auto tier = selected_service_tier(config.model_options)) params["serviceTier"] = *tier;
  return params;
}

std::vector<std::string> folders_up_from(const std::string& cwd) {
  namespace fs = std::filesystem;
  std::vector<std::string> folders;
  if (cwd.empty()) return folders;
  std::error_code ec;
  std::vector<fs::path> starts{fs::absolute(cwd, ec).lexically_normal()};
  if (auto resolved = fs::weakly_canonical(cwd, ec); !ec) starts.push_back(resolved);
  for (auto at : starts) {
    if (!at.has_filename() && at != at.root_path()) at = at.parent_path();
    while (!at.empty()) {
      if (std::find(folders.begin(), folders.end(), at.string()) == folders.end())
        folders.push_back(at.string());
      auto parent = at.parent_path();
      if (parent == at) break;
      at = std::move(parent);
    }
  }
  return folders;
}

json::object initialize_params(bool opt_outs) {
  json::object info;
  info["name"] = "rovedizi-native";
  info["title"] = "Rovedizi";
  info["version"] = "0.4.0";
  json::object capabilities;
  capabilities["experimentalApi"] = true;
  if (opt_outs) {
    capabilities["optOutNotificationMethods"] = json::array{
        "turn/diff/updated", "item/commandExecution/outputDelta", "item/fileChange/outputDelta"};
  }
  json::object params;
  params["clientInfo"] = std::move(info);
  params["capabilities"] = std::move(capabilities);
  return params;
}

}  // namespace rovedizi::harness::codex

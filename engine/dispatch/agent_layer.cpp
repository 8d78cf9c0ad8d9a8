#include "engine/dispatch/agent_layer.h"

#include <algorithm>
#include <array>

#include <boost/json/object.hpp>

namespace rovedizi::dispatch {
namespace json = boost::json;

namespace {

// What the MCP tools and the automation-run proxy call, and nothing else.
constexpr std::array<std::string_view, 41> kAgentMethods = {"LocalDevice",
                                                            "EngineInfo",
                                                            "WatchChats",
                                                            "WatchDevices",
                                                            "WatchSpaces",
                                                            "WatchSessions",
                                                            "WatchDocMessages",
                                                            "WatchSidebarPreferences",
                                                            "GetMeshSettings",
                                                            "ListHarnesses",
                                                            "ListAgentAccounts",
                                                            "ListModels",
                                                            "QueueMessage",
                                                            "QueueCommand",
                                                            "Mutate",
                                                            "ComputerUseScreenshot",
                                                            "ComputerUseAction",
                                                            "ComputerUseApps",
                                                            "ComputerUseAppState",
                                                            "ComputerUseAppAction",
                                                            "ComputerUseDesktop",
                                                            "DesignOpen",
                                                            "DesignScreenshot",
                                                            "DesignConsole",
                                                            "DesignSelection",
                                                            "PublishHtml",
                                                            "PreviewHtml",
                                                            "PublishVisual",
                                                            "OpenSimulator",
                                                            "ShutdownSimulator",
                                                            "SimulatorScreenshot",
                                                            "RefreshSimulators",
                                                            "ListAutomations",
                                                            "ListAutomationRuns",
                                                            "GetAutomationMemory",
                                                            "SetAutomationMemory",
                                                            "RunAutomation",
                                                            "ProposeAutomationChange",
                                                            "ReportAutomationResult",
                                                            "RescheduleAutomation",
                                                            "GetAutomationRunTools"};

constexpr std::array<std::string_view, 5> kAgentMutations = {
    "createChat", "renameChat", "setChatArchived", "linkChatPullRequest", "unlinkChatPullRequest"};

// Calls that act for the calling chat: their chatId must be the agent's own.
constexpr std::array<std::string_view, 12> kOwnChatMethods = {
    "PublishVisual",        "PublishHtml",
    "PreviewHtml",          "DesignOpen",
    "DesignScreenshot",     "DesignConsole",
    "DesignSelection",      "ReportAutomationResult",
    "RescheduleAutomation", "GetAutomationRunTools",
    "SetAutomationMemory",  "ProposeAutomationChange"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

const json::value* member(const json::value& params, std::string_view key) {
  return params.is_object() ? params.as_object().if_contains(key) : nullptr;
}

}  // namespace

AgentLayer::AgentLayer(rpc::RpcServicePtr inner, std::string chat_id, std::string device_id,
                       std::function<bool()> live, SandboxOf sandbox_of)
    : inner_(std::move(inner)),
      chat_id_(std::move(chat_id)),
      device_id_(std::move(device_id)),
      live_(std::move(live)),
      sandbox_of_(std::move(sandbox_of)) {}

namespace {

proto::SandboxMode known_sandbox(const AgentLayer::SandboxOf& sandbox_of, std::string_view chat) {
  auto found = sandbox_of ? sandbox_of(chat) : std::nullopt;
  return found.value_or(proto::SandboxMode::WorkspaceWrite);
}

// Lowers the sandbox word at `object[key]` to `cap`; a word that does not read is left for the
// engine's own reader to refuse, and a missing one becomes `cap` when that is tighter than the
// default the engine would take.
void lower_sandbox(json::object& object, proto::SandboxMode cap) {
  const auto* word = object.if_contains("sandbox");
  proto::SandboxMode asked = proto::SandboxMode::WorkspaceWrite;
  if (word && word->is_string()) {
    auto read = proto::sandbox_mode_from(word->as_string());
    if (!read) return;
    asked = *read;
  } else if (word && !word->is_null()) {
    return;
  }
  if (asked > cap || !word || word->is_null())
    object["sandbox"] = proto::sandbox_mode_word(std::min(asked, cap));
}

}  // namespace

void AgentLayer::cap_sandbox(std::string_view method, json::value& params,
                             const std::string& chat_id, const SandboxOf& sandbox_of) {
  if (!params.is_object()) return;
  auto& object = params.as_object();
  const auto own = known_sandbox(sandbox_of, chat_id);
  if (method == "Mutate") {
    const auto* op = object.if_contains("op");
    if (!op || !op->is_string() || op->as_string() != "createChat") return;
    auto* config = object.if_contains("config");
    if (config && config->is_object()) lower_sandbox(config->as_object(), own);
    return;
  }
  if (method != "QueueCommand") return;
  auto* command = object.if_contains("command");
  if (!command || !command->is_object()) return;
  const auto* kind = command->as_object().if_contains("kind");
  if (!kind || !kind->is_string() || kind->as_string() != "run") return;
  auto* request = command->as_object().if_contains("request");
  if (!request || !request->is_object()) return;
  const auto* target = object.if_contains("chatId");
  auto cap = own;
  if (target && target->is_string())
    cap = std::min(cap, known_sandbox(sandbox_of, target->as_string()));
  lower_sandbox(request->as_object(), cap);
  request->as_object()["autoApprove"] = false;
}

std::optional<std::string> AgentLayer::screen(std::string_view method, json::value& params,
                                              const std::string& chat_id,
                                              const std::string& device_id) {
  if (!listed(kAgentMethods, method)) return std::string(method) + " is not available to agents";
  const bool optional_chat = method == "SetAutomationMemory" || method == "ProposeAutomationChange";
  std::optional<std::string> op;
  if (method == "Mutate") {
    const auto* word = member(params, "op");
    op = word && word->is_string() ? std::string(word->as_string()) : std::string();
    if (!listed(kAgentMutations, *op)) return "Mutate " + *op + " is not available to agents";
  }
  const bool own_chat = listed(kOwnChatMethods, method) ||
                        (op && (*op == "linkChatPullRequest" || *op == "unlinkChatPullRequest"));
  if (own_chat) {
    const auto* named = member(params, "chatId");
    const bool absent = !named || named->is_null();
    if (!(absent && optional_chat) &&
        !(named && named->is_string() && named->as_string() == chat_id))
      return std::string("agents act only for their own chat");
  }
  if (!params.is_object()) return std::nullopt;
  auto& object = params.as_object();
  if (method == "QueueMessage" || method == "QueueCommand" || method == "Mutate")
    object["agentOrigin"] = json::object{{"chatId", chat_id}, {"deviceId", device_id}};
  if (method.starts_with("ComputerUse") || method == "OpenSimulator") object["caller"] = chat_id;
  return std::nullopt;
}

boost::asio::awaitable<rpc::RpcReply> AgentLayer::call(std::string_view method,
                                                       json::value params) {
  if (live_ && !live_())
    co_return rpc::RpcReply::error(
        rpc::RpcClientError::message("this chat's credential was revoked"));
  if (auto refused = screen(method, params, chat_id_, device_id_))
    co_return rpc::RpcReply::error(rpc::RpcClientError::message(std::move(*refused)));
  cap_sandbox(method, params, chat_id_, sandbox_of_);
  co_return co_await inner_->call(method, std::move(params));
}

}  // namespace rovedizi::dispatch

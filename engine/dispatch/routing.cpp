#include "engine/dispatch/routing.h"

#include "engine/dispatch/method_sets.h"
#include "proto/capabilities.h"
#include "registry/chats.h"
#include "registry/preferences.h"
#include "registry/sessions.h"

namespace rovedizi::dispatch {

namespace json = boost::json;

namespace {

const json::value* member(const json::value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

std::optional<std::string> string_member(const json::value& v, std::string_view key) {
  const auto* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

bool checked_call(std::string_view method, const json::value& params) {
  if (method == "QueueMessage") return true;
  if (method == "QueueCommand") {
    const auto* command = member(params, "command");
    auto kind = command ? string_member(*command, "kind") : std::nullopt;
    return kind && (*kind == "run" || *kind == "steer");
  }
  return false;
}

}  // namespace

void fill_agent_origin(json::value& params, std::string_view device_id) {
  if (!params.is_object()) return;
  auto* origin = params.get_object().if_contains("agentOrigin");
  if (!origin || !origin->is_object()) return;
  auto& o = origin->get_object();
  const auto* device = o.if_contains("deviceId");
  if (!device || !device->is_string()) o["deviceId"] = device_id;
}

std::optional<std::string> check_agent_mesh(const registry::Registry& registry,
                                            std::string_view method, const json::value& params) {
  const auto* origin_object = member(params, "agentOrigin");
  auto origin = origin_object ? string_member(*origin_object, "deviceId") : std::nullopt;
  if (!origin) return std::nullopt;

  std::optional<std::string> target;
  if (method == "Mutate") {
    auto op = string_member(params, "op");
    const auto* cloud = member(params, "cloud");
    if (!op || *op != "createChat" || (cloud && cloud->is_bool() && cloud->get_bool())) {
      return std::nullopt;
    }
    target = string_member(params, "deviceId");
  } else if (checked_call(method, params)) {
    target = string_member(params, "targetDeviceId");
    if (!target) {
      auto chat_id = string_member(params, "chatId");
      if (!chat_id) return std::nullopt;
      if (auto row = registry::get_row(registry, "chats", *chat_id)) {
        auto chat = registry::decode_chat(registry::row_to_json(std::move(row->fields)));
        if (!chat) return "doc: " + chat.error().message;
        target = chat->device_id;
      }
    }
  } else {
    return std::nullopt;
  }
  if (!target || *target == *origin || target->starts_with("cloud-")) return std::nullopt;

  std::string name = target->substr(0, 8);
  for (const auto& device : registry::list_devices(registry)) {
    if (device.id == *target) {
      name = device.name;
      break;
    }
  }
  const auto mesh = registry::read_mesh_prefs(registry);
  return proto::mesh_refusal_message(mesh.agents, mesh.refusing, *target, name);
}

std::optional<rpc::RpcReply> route_to_target(std::string_view device_id, std::string_view method,
                                             const json::value& params) {
  if (!is_routable_method(method)) return std::nullopt;
  auto target = string_member(params, "targetDeviceId");
  if (!target || *target == device_id) return std::nullopt;
  return rpc::RpcReply::error(rpc::RpcClientError::message(
      "cannot reach device " + *target + ": remote routing unavailable (offline)"));
}

}  // namespace rovedizi::dispatch

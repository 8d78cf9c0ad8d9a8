#include "engine/registry_replica/connectivity.h"

#include <optional>
#include <utility>

namespace rovedizi::registry_replica {

dochost::ConnectivityInputs connectivity_inputs(bool has_chat_rooms,
                                                const std::shared_ptr<RegistryReplica>& host) {
  dochost::ConnectivityInputs inputs;
  inputs.edge_configured = has_chat_rooms;
  const std::weak_ptr<RegistryReplica> weak = host;
  // A room not joined yet counts: the snapshot follows it from its first dial on, rather than
  // reading "disabled" for as long as its stream lasts.
  if (host && (has_chat_rooms || host->has_room())) {
    inputs.registry = [weak]() -> std::optional<dochost::RegistryLink> {
      auto held = weak.lock();
      if (!held) return std::nullopt;
      auto link = held->room_link();
      if (!link) return std::nullopt;
      return dochost::RegistryLink{link->up, link->retry_at_ms, std::move(link->last_failure)};
    };
  }
  return inputs;
}

}  // namespace rovedizi::registry_replica

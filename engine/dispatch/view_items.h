// The written items of the registry views, one text per view snapshot, shared by every
// stream of the view. Engine-thread use only.
#pragma once

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/dispatch/watch_stream.h"
#include "engine/registry_replica/registry_replica.h"
#include "engine/wire/rpc_types/list_text_cache.h"

namespace rovedizi::dispatch {

std::optional<std::string> write_chat(const registry::Chat& chat);
std::optional<std::string> write_spaces(const std::vector<registry::Space>& spaces);
std::optional<std::string> write_devices(const std::vector<registry::Device>& devices);
std::optional<std::string> write_sessions(const std::vector<registry::Session>& sessions);
std::optional<std::string> write_preferences(const registry::SidebarPreferences& prefs);
std::optional<std::string> write_mesh(const registry::MeshSettings& mesh);

// The merged session list of one pair of snapshots (registry rows, live rows).
class SessionItems {
 public:
  // The written item, shared; null when the writer failed.
  rpc::SharedText text(std::string_view device_id,
                       const registry_replica::SessionsView& registry_rows,
                       const registry_replica::SessionsView& live);

 private:
  std::weak_ptr<const std::vector<registry::Session>> registry_key_;
  std::weak_ptr<const std::vector<registry::Session>> live_key_;
  bool built_ = false;
  rpc::SharedText text_;
};

struct ViewItems {
  // The chat list changes a row at a time and is the largest item: its rows' texts are kept.
  rpc_types::ListTextCache<registry::ChatList> chats{write_chat, &registry::Chat::id};
  // Its streams share one send budget (a whole list per item, to every subscriber).
  SendPace chats_pace;
  ItemCache<std::vector<registry::Space>> spaces{write_spaces};
  ItemCache<std::vector<registry::Device>> devices{write_devices};
  ItemCache<registry::SidebarPreferences> preferences{write_preferences};
  ItemCache<registry::MeshSettings> mesh{write_mesh};
  SessionItems sessions;
};

}  // namespace rovedizi::dispatch

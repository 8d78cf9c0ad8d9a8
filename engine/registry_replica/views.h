#pragma once

// The published views of the registry replica: latest-value snapshots, each an immutable list
// behind a shared pointer (registry_replica.h publishes them). Declared apart so that a record
// holding a view needs none of the registry's headers.

#include <memory>
#include <vector>

namespace rovedizi::registry {
class ChatList;
struct Space;
struct Device;
struct Session;
struct SidebarPreferences;
struct MeshSettings;
}  // namespace rovedizi::registry

namespace rovedizi::registry_replica {

template <class T>
using Snapshot = std::shared_ptr<const T>;

// The chat list's rows are shared between its snapshots: a row that did not change between two
// snapshots is the same object in both (registry/chat_list.h).
using ChatsView = Snapshot<registry::ChatList>;
using SpacesView = Snapshot<std::vector<registry::Space>>;
using DevicesView = Snapshot<std::vector<registry::Device>>;
using SessionsView = Snapshot<std::vector<registry::Session>>;
using PreferencesView = Snapshot<registry::SidebarPreferences>;
using MeshView = Snapshot<registry::MeshSettings>;

}  // namespace rovedizi::registry_replica

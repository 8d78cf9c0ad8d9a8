#pragma once

// The Mutate executor: applies one read MutateParams value to this device's registry replica.
//
// It runs under the replica's lock, held by the caller for the whole call: every existence
// check and the write it guards happen in one hold, so no concurrent call can slip between
// them. It writes only the fields an operation changes. What must happen outside the lock (a
// live session stopped before a chat goes, documents forgotten, teardown tasks started, a
// snapshot saved) the caller does: the executor names that work in its effects. A refusal is
// made before the operation's own write and leaves the replica as it was, except where an
// operation says otherwise (setMesh keeps its "agents" write).

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crdt/doc_error.h"
#include "registry/create_chat.h"
#include "registry/mutate_params.h"
#include "registry/preferences.h"
#include "registry/registry.h"
#include "registry/sidebar.h"

namespace rovedizi::registry {

// A mutation's refusal: a fixed sentence of its own, or the refusal or failure of the registry
// part it called, kept whole.
struct MutationError {
  enum class Refusal {
    RemovesThisDevice,  // params: removeDevice names this device
    MeshHalf,           // params: setMesh has a deviceId without takesWork, or the other way
    TurnRunning,        // a provider switch during a turn
    NoProviderSwitch,   // a provider switch the chat's computer cannot make
    PinsSyncing,        // a pin change before the room's first sync
    NotCloudProject,    // a repository named for a space of another device
    InvalidDeviceId,
    NotIdlePeriod,
  };
  // A sentence of the executor's own; a refused pin or section change; a refused chat
  // preference or pull-request link; a chat row that does not read; a chat createChat could
  // not make.
  std::variant<Refusal, SidebarRefusal, PreferenceRefusal, crdt::DocError, CreateChatError> value;
};
// The text a mutation error is shown by (without the "bad params: " its wire form adds to a
// refusal of the params): a sentence; the document's refusals and errors behind "doc: " (its
// own sentences, the sidebar's and the preferences' as "doc: schema: " and the sentence);
// create_chat's own text.
std::string to_string(const MutationError& error);
// Whether the params' content is refused (RemovesThisDevice, MeshHalf).
bool refuses_params(const MutationError& error);

struct MutationEnv {
  // Whether a chat has a running turn on this device; empty while no sessions run here.
  std::function<bool(std::string_view chat_id)> is_chat_running;
  // Whether this replica syncs with the edge server, and whether its room has completed a sync
  // during this run of the engine (false without a room client).
  bool syncs = false;
  bool room_synced = false;
};

// Work the caller does after the call, in this order, outside the lock.
struct MutationEffects {
  std::vector<std::string> end_voice;         // chats whose voice conversation ends
  std::vector<std::string> forget_documents;  // chats whose documents and stored rows go
  std::vector<std::string> cloud_teardown;    // chats whose Cloud machines are deleted
  std::vector<std::string> space_teardown;    // chats of a deleted space
  bool save_snapshot = false;                 // a sidebar import: save the snapshot at once
};

std::expected<MutationEffects, MutationError> apply_mutation(Registry& registry,
                                                             const MutationEnv& env,
                                                             const mutate::MutateParams& params);

// The chat ids the caller must stop live sessions of before the executor runs (deleteChat).
std::vector<std::string> chats_to_stop(const Registry& registry,
                                       const mutate::MutateParams& params);

// A space for a Cloud device that names its GitHub repository: refused for other devices; a
// duplicate (same id, or same device and same path or repository) succeeds without writing.
std::expected<void, MutationError> name_cloud_repository(Registry& registry,
                                                         const mutate::CreateSpace& space);

}  // namespace rovedizi::registry

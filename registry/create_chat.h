#pragma once

// Writing the registry row of a new chat: which device hosts it, which space it belongs to, in
// which folder its agent works. Runs under the registry's lock; the existence check, the reads
// of the space and the devices and the write happen in that one hold, so two creations of one
// id can never write a mixed row.

#include <expected>
#include <optional>
#include <string>

#include "crdt/doc_error.h"
#include "registry/chats.h"
#include "registry/registry.h"

namespace rovedizi::registry {

struct CreateChatInput {
  std::string chat_id;
  std::optional<std::string> space_id;
  std::optional<std::string> device_id;
  // A host that wins over the space's device and `device_id` (a Cloud machine, for one).
  std::optional<std::string> host_override;
  std::optional<ChatConfig> config;
  std::optional<std::string> cwd;
  std::optional<std::string> parent_chat_id;
};

// The refusal or failure: neither a space nor a device was named, the named space is not in
// the registry, or the registry document refused the row (its error kept).
struct CreateChatError {
  enum class Case { NoPlace, NoSuchSpace, NotWritten };
  Case what = Case::NoPlace;
  std::string space_id;               // NoSuchSpace
  std::optional<crdt::DocError> doc;  // NotWritten
};
// "createChat needs a spaceId or a deviceId", "no such space: <id>", or "doc: " and the
// document's error.
std::string to_string(const CreateChatError& error);

// Where a new chat goes: its host, its space and its folder (the space's folder unless `cwd`
// names one; without a space a scratch folder of its own where the host makes them, else "~").
struct ChatPlacement {
  std::string host;
  std::optional<Space> space;
  std::string cwd;
};
// `now` dates a new scratch folder.
std::expected<ChatPlacement, CreateChatError> place_chat(const Registry& registry,
                                                         const CreateChatInput& input,
                                                         TimePoint now);

// An existing chat id succeeds without writing. Otherwise writes one upsert of the whole row
// (roomGen 2, archived false, createdAt now) and answers true.
std::expected<bool, CreateChatError> create_chat(Registry& registry, const CreateChatInput& input);

}  // namespace rovedizi::registry

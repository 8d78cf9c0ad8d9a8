#pragma once

// What the document host shares with the chat sync rooms, which sit above it: chat sync includes
// the host, never the other way. The facts both sides read (the registry's chats rows as the
// migration reads them, the key of a chat's rollback copy, the number of room slots), and the
// migration and salvage tasks the host runs under its tracker: chat sync's work, which the core
// assembly hands the host with its edge sync settings.
//
// Engine-thread use only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "chat_doc/chat_doc.h"

namespace rovedizi::dochost {

class DocHost;
struct OpenChatDoc;

// The room slots the chat sync rooms give out at once (SyncStatus's "activeClientLimit").
inline constexpr std::size_t kRoomCapacity = 28;

// One chats row of the registry as the migration reads it.
struct MigrationRow {
  std::string chat_id;
  std::string device_id;
  std::optional<std::uint32_t> room_gen;
};

// Waits for the registry's next change; false once the registry has closed.
using ChangeWait = std::function<boost::asio::awaitable<bool>()>;

// The key of a chat's rollback snapshot: the document it had before it moved onto chat sync,
// kept for the salvage and never overwritten.
inline std::string rollback_key(std::string_view chat_id) {
  return std::string(chat_id) + ".pre-chat2";
}

// The chat sync tasks the host runs as tasks of its tracker. Each holds the host's weak handle
// and locks it for one step at a time. An absent one does not run.
struct ChatSyncTasks {
  // The cutover reopen: drops open s2 documents of chats whose row reached roomGen 2, woken by
  // each change of the registry's chats.
  std::function<boost::asio::awaitable<void>(std::weak_ptr<DocHost> host, ChangeWait changed)>
      reopen_after_cutover;
  // The migration sweep, which arms or opens one s2 chat hosted here at a time.
  std::function<boost::asio::awaitable<void>(std::weak_ptr<DocHost> host)> migration_sweep;
  // An armed chat's watcher: seeds the chat once its document has been quiet; ends without a
  // seed when the document leaves or is flipped.
  std::function<boost::asio::awaitable<void>(std::weak_ptr<DocHost> host, std::string chat_id,
                                             std::weak_ptr<OpenChatDoc> entry)>
      seed_when_quiet;
  // One seed of the chat from its s2 document (it logs its own outcome).
  std::function<boost::asio::awaitable<void>(std::weak_ptr<DocHost> host, std::string chat_id,
                                             chat_doc::ChatDocPtr doc)>
      seed;
  // The transcript salvage over the run journals in `journals`.
  std::function<boost::asio::awaitable<void>(std::weak_ptr<DocHost> host,
                                             std::filesystem::path journals)>
      salvage;
};

}  // namespace rovedizi::dochost

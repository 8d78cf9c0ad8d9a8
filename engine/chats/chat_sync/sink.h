#pragma once

// The chat room sink: how one chat's room client reaches the chat's durable outbox, its
// document and its room cursor. It keeps the open entry and the sync state weakly, so an
// evicted chat is not held in memory by its room: rows then import nothing (false), the
// checkpoint import fails with "doc evicted" and the version check answers true.

#include <memory>
#include <string>
#include <variant>

#include "crdt/error.h"
#include "engine/chats/chat_sync/outbox_writer.h"
#include "engine/chats/dochost/host_error.h"
#include "engine/chats/dochost/open_chat_doc.h"
#include "engine/chats/dochost/transcript_history.h"
#include "store/store_error.h"
#include "sync/chat_room/sink.h"

namespace rovedizi::chat_sync {

// Why a sink operation failed; the room gets it whole and shows its text (`to_string`).
struct SinkError {
  enum class Case {
    Store,                  // the outbox store's own error (`DocsStoreError`), as it reads
    Outbox,                 // the outbox writer's own error (`HostError`), as it reads
    Evicted,                // "doc evicted"
    CheckpointImport,       // "checkpoint import: " + the document's error (`CrdtError`)
    CheckpointMissingDeps,  // "checkpoint is missing causal dependencies"
  };
  using Cause =
      std::variant<std::monostate, store::DocsStoreError, dochost::HostError, crdt::CrdtError>;

  Case which;
  Cause cause;
};

std::string to_string(const SinkError& error);

class ChatSyncSink : public sync::chat_room::Chat2RoomSink {
 public:
  ChatSyncSink(const dochost::OpenChatDocPtr& entry, std::shared_ptr<store::DocsStore> store,
               std::shared_ptr<OutboxAppender> appender);

  bool skip_cursor_repair() override;
  void reset_synced_seq(std::uint64_t seq) override;
  boost::asio::awaitable<sync::chat_room::PendingBatches> pending_batches() override;
  boost::asio::awaitable<sync::chat_room::Status> append_outbox(std::string batch_id,
                                                                std::string bytes) override;
  boost::asio::awaitable<sync::chat_room::Status> remove_batch(std::string batch_id) override;
  boost::asio::awaitable<sync::chat_room::Status> remove_batches(
      std::vector<std::string> batch_ids) override;
  boost::asio::awaitable<sync::chat_room::Status> mark_needs_checkpoint(
      std::string batch_id) override;
  boost::asio::awaitable<bool> import_row(std::string bytes, std::uint64_t seq) override;
  boost::asio::awaitable<bool> import_replay_row(std::string bytes, std::uint64_t seq) override;
  boost::asio::awaitable<std::vector<bool>> import_rows(
      std::vector<std::pair<std::string, std::uint64_t>> rows, bool replay) override;
  boost::asio::awaitable<sync::chat_room::Status> import_checkpoint(std::string bytes,
                                                                    std::uint64_t seq) override;
  bool frontier_covered(std::string_view encoded_version) override;
  void advance_synced_seq(std::uint64_t seq) override;

 private:
  boost::asio::awaitable<bool> import(std::string bytes, std::uint64_t seq, bool replay);
  // One row's outcome on the engine thread: logs and the cursor; true when it was parked.
  bool settle(const std::expected<crdt::ImportStatus, crdt::CrdtError>& imported, std::uint64_t seq,
              const std::shared_ptr<dochost::ChatSyncState>& sync);

  const std::string chat_id_;
  const std::weak_ptr<dochost::OpenChatDoc> entry_;
  const std::weak_ptr<dochost::ChatSyncState> sync_;
  const std::shared_ptr<store::DocsStore> store_;
  const std::shared_ptr<OutboxAppender> appender_;
};

}  // namespace rovedizi::chat_sync

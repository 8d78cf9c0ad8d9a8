#pragma once

// What a chat room client needs of the document host, one object each per chat: the sink (the
// chat's durable outbox, its document and its room cursor), the checkpoint download, the HTTP
// rows transport and the room's URL for each connect attempt.
//
// Store work runs on the blocking pool, so the outbox operations and the imports are awaited;
// the cursor operations and the flag are immediate. Every operation is called on the engine
// thread. A failed operation hands back the sink's own error whole; the room only shows it.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sync/chat_room/chat_client_error.h"
#include "util/kept_error.h"

namespace rovedizi::sync::chat_room {

// The largest update that travels as one row (1020 KiB).
inline constexpr std::size_t kRowCap = 1'044'480;

using Status = std::expected<void, util::KeptError>;
using PendingBatches =
    std::expected<std::vector<std::pair<std::string, std::string>>, util::KeptError>;

class Chat2RoomSink {
 public:
  virtual ~Chat2RoomSink() = default;
  // The chat's stored cursor was verified when it was saved: no legacy cursor repair needed.
  virtual bool skip_cursor_repair() = 0;
  // Replaces the room cursor.
  virtual void reset_synced_seq(std::uint64_t seq) = 0;
  // The outbox batches still to be sent as rows, in outbox order.
  virtual boost::asio::awaitable<PendingBatches> pending_batches() = 0;
  // Durable outbox insert; a stored batch id keeps its bytes.
  virtual boost::asio::awaitable<Status> append_outbox(std::string batch_id, std::string bytes) = 0;
  // The room accepted the batch: its outbox row goes.
  virtual boost::asio::awaitable<Status> remove_batch(std::string batch_id) = 0;
  // The room accepted these batches: all their outbox rows go together, or none does.
  virtual boost::asio::awaitable<Status> remove_batches(std::vector<std::string> batch_ids) = 0;
  // The batch will not travel as a row; a checkpoint must cover it.
  virtual boost::asio::awaitable<Status> mark_needs_checkpoint(std::string batch_id) = 0;
  // Imports one row; true when its causal history is missing (the row was parked).
  virtual boost::asio::awaitable<bool> import_row(std::string bytes, std::uint64_t seq) = 0;
  virtual boost::asio::awaitable<bool> import_replay_row(std::string bytes, std::uint64_t seq) = 0;
  // Imports rows in order, each as `import_row` (or `import_replay_row` when `replay`) with
  // its sequence number, and stops after the first whose causal history is missing. Each
  // handled row's answer, in order: the last one is true when it stopped there.
  virtual boost::asio::awaitable<std::vector<bool>> import_rows(
      std::vector<std::pair<std::string, std::uint64_t>> rows, bool replay) = 0;
  virtual boost::asio::awaitable<Status> import_checkpoint(std::string bytes,
                                                           std::uint64_t seq) = 0;
  // Whether the document already holds every change the encoded version names.
  virtual bool frontier_covered(std::string_view encoded_version) = 0;
  // Raises the room cursor to at least seq.
  virtual void advance_synced_seq(std::uint64_t seq) = 0;
};

// Downloads the room's current checkpoint.
using Chat2CheckpointSource =
    std::function<boost::asio::awaitable<std::expected<std::string, ChatClientError>>()>;

// The room's rows over HTTP: the reply bodies, or the request's error.
struct Chat2Transport {
  std::function<boost::asio::awaitable<std::expected<std::string, ChatClientError>>(
      std::uint64_t after)>
      pull;
  std::function<boost::asio::awaitable<std::expected<std::string, ChatClientError>>(
      std::string batch_id, std::string update)>
      push;
};

// The room's WebSocket URL for one connect attempt (it carries the token: never logged).
using Chat2UrlProvider =
    std::function<boost::asio::awaitable<std::expected<std::string, ChatClientError>>()>;

}  // namespace rovedizi::sync::chat_room

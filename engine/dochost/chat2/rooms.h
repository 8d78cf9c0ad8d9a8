#pragma once

// The chat sync rooms of this engine: for every open document of the chat sync lineage, the
// outbox writer on its local updates and the chat's room client, joined with this device's id
// (and the hosting device's id for a chat hosted elsewhere). Built by the core assembly only
// when the engine has an edge server and a product account; stopped by the shutdown.
//
// Engine-thread object, except the local-update callbacks, which run on the committing thread
// and only queue work for the engine thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/dochost/chat2/edge_requests.h"
#include "engine/dochost/chat2/outbox_writer.h"
#include "engine/dochost/open_chat_doc.h"
#include "sync/chat/room.h"
#include "util/task_tracker.h"

namespace rovedizi::dochost::chat2 {

struct Chat2Settings {
  std::string edge_base;
  std::string device_id;
  TokenSource tokens;
  std::shared_ptr<store::DocsStore> store;
  // The device hosting the chat, when it is known and is another device.
  std::function<std::optional<std::string>(std::string_view chat_id)> host_device;
  sync::chat::ChatRoomTimings timings;
};

class Chat2Rooms : public std::enable_shared_from_this<Chat2Rooms> {
 public:
  Chat2Rooms(boost::asio::any_io_executor executor, Chat2Settings settings);
  ~Chat2Rooms();

  // A synced chat's document opened: installs its outbox writer and starts its room.
  void opened(const OpenChatDocPtr& entry);

  // The chat's room, while it runs.
  std::shared_ptr<sync::chat::ChatRoom> room(std::string_view chat_id) const;
  // Chat ids with a room, in order.
  std::vector<std::string> chats() const;
  // Whether the chat's durable outbox writes have failed and batches wait in memory.
  bool storage_failed(std::string_view chat_id) const;

  // Stops every room and waits for their tasks.
  boost::asio::awaitable<void> stop();

  struct Chat;

 private:
  boost::asio::awaitable<void> join(std::shared_ptr<Chat> chat);
  boost::asio::awaitable<void> hand_over(std::shared_ptr<Chat> chat);

  const boost::asio::any_io_executor executor_;
  const Chat2Settings settings_;
  util::TaskTracker tasks_;
  std::map<std::string, std::shared_ptr<Chat>, std::less<>> chats_;
  bool stopping_ = false;
};

}  // namespace rovedizi::dochost::chat2

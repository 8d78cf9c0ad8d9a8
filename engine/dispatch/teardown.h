// What a deletion leaves behind outside the registry, cleaned up after the Mutate call has
// answered: the Cloud machines of deleted Cloud chats, and the live sessions and stored
// documents of a deleted space's chats. The tasks belong to the core's task tracker, so the
// shutdown ends them; each failure is per chat, logged, and the loop goes on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "engine/dispatch/engine_handles.h"

namespace rovedizi::dispatch {

// Revokes the chat's agent credential, stops its live session and waits until it has settled;
// it cannot fail. deleteChat calls it before the chat's rows go, the space teardown for every
// chat of the space.
boost::asio::awaitable<void> stop_live_session(EngineHandlesPtr core, std::string chat_id);

// Drops the chat's open document from the document host and deletes its stored one, so that no
// later save of the open entry brings the deleted chat back.
boost::asio::awaitable<void> drop_chat_document(EngineHandlesPtr core, std::string chat_id);

// Deletes each chat's Cloud session through the cloud client, in order. Without a signed-in
// client every chat logs "Cloud machine not deleted". An empty list starts nothing.
void start_cloud_teardown(const EngineHandlesPtr& core, std::vector<std::string> chat_ids);

// Stops each chat's live session, then forgets its document, in order.
void start_space_teardown(const EngineHandlesPtr& core, std::vector<std::string> chat_ids);

}  // namespace rovedizi::dispatch

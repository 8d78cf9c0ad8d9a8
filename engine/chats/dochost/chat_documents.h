// Forgetting a deleted chat's document: the chat's stored rows in the documents store (its
// snapshots, chat outbox rows, sync jobs and outbox marker) are deleted. The document host, once
// it keeps chat documents open, also drops the open document here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "store/docs_store.h"

namespace rovedizi::dochost {

// Never fails: a failed delete is logged as "snapshot delete failed" with the chat and error.
boost::asio::awaitable<void> forget_chat_document(std::shared_ptr<store::DocsStore> store,
                                                  std::string chat_id);

}  // namespace rovedizi::dochost

/*
 * Hands the store's delete to the blocking helper and keeps its own copy of the chat id, which the
 * warning after the await still needs.
 */
#include "engine/chats/dochost/chat_documents.h"

#include <spdlog/spdlog.h>

#include "util/blocking.h"

namespace rovedizi::dochost {

boost::asio::awaitable<void> forget_chat_document(std::shared_ptr<store::DocsStore> store,
                                                  std::string chat_id) {
  auto job = [store, chat_id] { return store->delete_doc(chat_id); };
  auto deleted = co_await util::run_blocking(job);
  if (!deleted) {
    spdlog::warn("snapshot delete failed chat={} error={}", chat_id, deleted.error().message());
  }
}

}  // namespace rovedizi::dochost

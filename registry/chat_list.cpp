/*
 * Builds chat lists from plain chats or from the cached listing of the chats table, and reads them
 * back by id or as plain values.
 */
#include "registry/chat_list.h"

#include "registry/typed_rows.h"

namespace rovedizi::registry {

namespace {

std::vector<ChatList::Row> own_rows(std::vector<Chat> rows) {
  std::vector<ChatList::Row> owned;
  owned.reserve(rows.size());
  // Each chat is moved into an allocation of its own, so two lists built this way share no row
  // objects even when their chats are equal.
  for (auto& row : rows) owned.push_back(std::make_shared<const Chat>(std::move(row)));
  return owned;
}

}  // namespace

ChatList::ChatList(std::vector<Chat> rows) : rows_(own_rows(std::move(rows))) {}

// The pointer is borrowed: it stays valid only as long as this list or another holder keeps the
// row.
const Chat* ChatList::find(std::string_view id) const {
  for (const auto& row : rows_) {
    if (row->id == id) return row.get();
  }
  return nullptr;
}

std::vector<Chat> ChatList::to_vector() const {
  return {begin(), end()};
}

ChatList list_chat_rows(const Registry& registry, TypedCache<Chat>& cache) {
  return ChatList(list_typed_shared<Chat>(registry, "chats", decode_chat, &Chat::id, cache));
}

}  // namespace rovedizi::registry

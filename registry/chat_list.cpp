#include "registry/chat_list.h"

#include <algorithm>

#include "registry/typed_rows.h"

namespace rovedizi::registry {

ChatList::ChatList(std::vector<Chat> rows) {
  rows_.reserve(rows.size());
  for (auto& row : rows) rows_.push_back(std::make_shared<const Chat>(std::move(row)));
}

const Chat* ChatList::find(std::string_view id) const {
  for (const auto& row : rows_) {
    if (row->id == id) return row.get();
  }
  return nullptr;
}

std::vector<Chat> ChatList::to_vector() const {
  return {begin(), end()};
}

bool ChatList::operator==(const ChatList& other) const {
  return std::equal(rows_.begin(), rows_.end(), other.rows_.begin(), other.rows_.end(),
                    [](const Row& a, const Row& b) { return a == b || *a == *b; });
}

ChatList list_chat_rows(const Registry& registry, TypedCache<Chat>& cache) {
  return ChatList(list_typed_shared<Chat>(registry, "chats", decode_chat, &Chat::id, cache));
}

}  // namespace rovedizi::registry

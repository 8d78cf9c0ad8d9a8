#pragma once

// A listing of chat rows whose rows are shared, immutable, between listings. The cached
// listing (list_chat_rows) hands out the same row object for a row that did not change since
// the last listing, and the same chunk of rows (shared_rows.h) where no row of the chunk
// changed, so a reader that kept an earlier list learns which rows changed by comparing chunk
// and row addresses instead of whole rows (differences()); two lists that share every chunk are
// equal without reading a row, and a copy costs a pointer per chunk.
//
// Iterating, indexing and comparing see `const Chat&` exactly as a std::vector<Chat> of the same
// rows would. Immutable after construction, so safe to share across threads.

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/iterator/indirect_iterator.hpp>

#include "registry/chats.h"
#include "registry/shared_rows.h"

namespace rovedizi::registry {

class ChatList {
 public:
  using Rows = SharedRows<Chat>;
  using Row = Rows::Row;
  using value_type = Chat;
  using const_iterator = boost::indirect_iterator<Rows::const_iterator>;
  using iterator = const_iterator;

  ChatList() = default;
  // The rows as given; none may be null.
  explicit ChatList(std::vector<Row> rows) : rows_(std::move(rows)) {}
  explicit ChatList(Rows rows) : rows_(std::move(rows)) {}
  // Each row in a row object of its own (lists built from plain rows, as tests do).
  ChatList(std::vector<Chat> rows);  // NOLINT(google-explicit-constructor)

  const_iterator begin() const { return const_iterator(rows_.begin()); }
  const_iterator end() const { return const_iterator(rows_.end()); }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // The row at `index`, found through the chunks (a step per chunk at most).
  const Chat& operator[](std::size_t index) const { return *rows_[index]; }
  const Rows& rows() const { return rows_; }

  // The row of that id, or null. Rows are few per lookup's caller; a linear walk.
  const Chat* find(std::string_view id) const;

  // The rows copied out as plain values.
  std::vector<Chat> to_vector() const;

  // Equal rows in the same order; shared chunks and rows are equal without comparing fields.
  bool operator==(const ChatList& other) const { return rows_ == other.rows_; }

  // Calls `found(was, now)` (each a `const Row*`, null on the side without the row) for every
  // chat that came, went or is another row object in this list than in `before`, both in id
  // order; the rows of chunks both lists share are not read.
  template <class Found>
  void differences(const ChatList& before, Found&& found) const {
    Rows::for_each_difference(before.rows_, rows_, &Chat::id, std::forward<Found>(found));
  }

 private:
  Rows rows_;
};

// The chats table listed with a cache: only rows noted as changed since the cache's last
// listing are decoded, and a decoded row equal to the cached one keeps the cached row object.
// Sorted by id. Under the replica's lock, like the cache itself.
ChatList list_chat_rows(const Registry& registry, TypedCache<Chat>& cache);

}  // namespace rovedizi::registry

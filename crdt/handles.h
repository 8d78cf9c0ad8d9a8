// Handles to the containers of a document. A handle is a cheap copy (document state + container
// id); every call locks the document for its duration, so handles may be used from any thread.
// Handles stay valid after the container is removed from its parent: writes to a detached
// container are kept in history but are not visible from the root.
//
// Positions in a text are Unicode scalar values; positions in lists are element indexes.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/error.h"
#include "crdt/types.h"
#include "crdt/value.h"

namespace rovedizi::crdt {

namespace detail {
struct DocState;
struct ContainerState;
}  // namespace detail

class ContainerHandle {
 public:
  ContainerHandle(std::shared_ptr<detail::DocState> state, ContainerId id)
      : state_(std::move(state)), id_(std::move(id)) {}

  const ContainerId& id() const { return id_; }
  // The container's value with child containers resolved recursively (maps as objects with keys
  // in byte order, lists and movable lists as arrays, texts as strings).
  boost::json::value deep_value() const;
  // True when the container is reachable from a root container.
  bool is_attached() const;

 protected:
  // The container's state; the document's lock must be held.
  detail::ContainerState& container() const;

  std::shared_ptr<detail::DocState> state_;
  ContainerId id_;
  // Where the container was last found in the document's table (read and written under the
  // document's lock).
  mutable std::uint32_t slot_hint_ = ~std::uint32_t{0};
};

class TextHandle;
class ListHandle;
class MovableListHandle;

// Last-writer-wins map: each key holds the write with the greatest (lamport, peer) stamp.
class MapHandle : public ContainerHandle {
 public:
  using ContainerHandle::ContainerHandle;

  // The entry under `key`; none when absent or removed.
  std::optional<Entry> get(std::string_view key) const;
  // The child container of `key` when it holds one of type H's kind.
  template <class H>
  std::optional<H> get_container(std::string_view key) const {
    auto id = child_of_type(key, H::kType);
    if (!id) return std::nullopt;
    return H(state_, *id);
  }
  std::vector<std::string> keys() const;  // byte order
  std::size_t size() const;

  std::expected<void, CrdtError> insert(std::string_view key, Value value);
  // Writes a new, empty child container of type H under `key`.
  template <class H>
  std::expected<H, CrdtError> insert_container(std::string_view key) {
    auto id = insert_child(key, H::kType);
    if (!id) return std::unexpected(id.error());
    return H(state_, *id);
  }
  // Removes `key`; removing an absent key is no error and writes nothing.
  std::expected<void, CrdtError> remove(std::string_view key);

  static constexpr ContainerType kType = ContainerType::map;

 private:
  std::optional<ContainerId> child_of_type(std::string_view key, ContainerType type) const;
  std::expected<ContainerId, CrdtError> insert_child(std::string_view key, ContainerType type);
};

// Sequence of elements (Fugue-style ordering of concurrent inserts).
class ListHandle : public ContainerHandle {
 public:
  using ContainerHandle::ContainerHandle;

  std::size_t size() const;
  std::optional<Entry> get(std::size_t index) const;
  template <class H>
  std::optional<H> get_container(std::size_t index) const {
    auto id = child_of_type(index, H::kType);
    if (!id) return std::nullopt;
    return H(state_, *id);
  }
  std::vector<Entry> entries() const;
  // The deep value of each element, as deep_value() holds them, read one element at a time:
  // other callers of the document wait for one element's read, never for the whole list's. The
  // elements are those the list held when the read began; one changed or removed during the
  // read shows as it was or as it became.
  std::vector<boost::json::value> element_values() const;
  // For each element, the plain value its map holds under `key`: none when the element is no
  // map or the key holds no plain value. One short read, however long the list.
  std::vector<std::optional<Value>> map_values(std::string_view key) const;
  // The index of the last element whose map holds the string `text` under `key`; none when no
  // element does. One short read that copies no value, however long the list.
  std::optional<std::size_t> last_map_with_string(std::string_view key,
                                                  std::string_view text) const;

  // index may equal size() (append); beyond it fails with index_out_of_range.
  std::expected<void, CrdtError> insert(std::size_t index, Value value);
  std::expected<void, CrdtError> push(Value value) { return insert(size(), std::move(value)); }
  template <class H>
  std::expected<H, CrdtError> insert_container(std::size_t index) {
    auto id = insert_child(index, H::kType);
    if (!id) return std::unexpected(id.error());
    return H(state_, *id);
  }
  // Removes `count` elements from `index`; the range must lie inside the list.
  std::expected<void, CrdtError> remove(std::size_t index, std::size_t count = 1);

  static constexpr ContainerType kType = ContainerType::list;

 protected:
  std::optional<ContainerId> child_of_type(std::size_t index, ContainerType type) const;
  std::expected<ContainerId, CrdtError> insert_child(std::size_t index, ContainerType type);
};

// A list whose elements can move. Each element keeps a last-writer-wins position, so concurrent
// moves of one element leave it exactly once, at the position of the winning move; a removal
// wins over concurrent moves.
class MovableListHandle : public ListHandle {
 public:
  MovableListHandle(std::shared_ptr<detail::DocState> state, ContainerId id)
      : ListHandle(std::move(state), std::move(id)) {}

  // Moves the element at `from` so that it ends at index `to` (both < size()).
  std::expected<void, CrdtError> move(std::size_t from, std::size_t to);

  static constexpr ContainerType kType = ContainerType::movable_list;
};

// Plain text as a sequence of Unicode scalars (Fugue-style ordering, run-length stored).
class TextHandle : public ContainerHandle {
 public:
  using ContainerHandle::ContainerHandle;

  std::string to_string() const;
  std::size_t length() const;       // Unicode scalars
  std::size_t length_utf8() const;  // bytes of the UTF-8 form

  // Inserts UTF-8 `text` before scalar position `pos` (pos <= length()). Invalid UTF-8 sequences
  // are stored as U+FFFD.
  std::expected<void, CrdtError> insert(std::size_t pos, std::string_view text);
  std::expected<void, CrdtError> append(std::string_view text);
  // Deletes `count` scalars from `pos`; the range must lie inside the text.
  std::expected<void, CrdtError> remove(std::size_t pos, std::size_t count);
  // Edits the text into `text` with a character-level difference, so that concurrent edits of
  // the unchanged parts survive.
  std::expected<void, CrdtError> update(std::string_view text);

  static constexpr ContainerType kType = ContainerType::text;
};

}  // namespace rovedizi::crdt

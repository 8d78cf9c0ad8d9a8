#pragma once

// A transcript of shared entries kept in shared chunks of kChunk entries (every chunk but the
// last full). A copy shares every chunk, and a list changed from a copy (an entry replaced or
// appended) shares every chunk it did not change: publishing a new transcript value after one
// entry changed, and comparing it with the last value, cost what changed and the number of
// chunks, not the number of entries.
//
// Not synchronised: a list is changed by one owner; the values it publishes are never changed.

#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "chat_doc/message_part.h"

namespace rovedizi::chat_doc {

// An entry shared between published transcript values: an unchanged entry keeps its pointer.
using SharedEntry = std::shared_ptr<const SessionMessageEntry>;

class SharedEntryList {
 public:
  static constexpr std::size_t kChunk = 64;
  using Chunk = std::vector<SharedEntry>;

  SharedEntryList() = default;
  explicit SharedEntryList(std::span<const SharedEntry> entries) {
    for (const auto& e : entries) push_back(e);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const SharedEntry& operator[](std::size_t i) const { return (*chunks_[i / kChunk])[i % kChunk]; }

  void push_back(SharedEntry entry) {
    if (size_ % kChunk == 0) {
      auto chunk = std::make_shared<Chunk>();
      chunk->reserve(kChunk);
      chunks_.push_back(std::move(chunk));
    }
    own(chunks_.size() - 1).push_back(std::move(entry));
    ++size_;
  }
  void set(std::size_t i, SharedEntry entry) { own(i / kChunk)[i % kChunk] = std::move(entry); }
  void clear() {
    chunks_.clear();
    size_ = 0;
  }

  // Chunk c holds the entries from c * kChunk on; two lists holding the same chunk object
  // hold the same entries there.
  std::size_t chunk_count() const { return chunks_.size(); }
  const Chunk* chunk(std::size_t c) const { return chunks_[c].get(); }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SharedEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const SharedEntry*;
    using reference = const SharedEntry&;

    const_iterator() = default;
    const_iterator(const SharedEntryList* list, std::size_t at) : list_(list), at_(at) {}
    reference operator*() const { return (*list_)[at_]; }
    pointer operator->() const { return &(*list_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      auto was = *this;
      ++at_;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }

   private:
    const SharedEntryList* list_ = nullptr;
    std::size_t at_ = 0;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

 private:
  // Chunk c to change: copied first when another list holds it too.
  Chunk& own(std::size_t c) {
    auto& chunk = chunks_[c];
    // A count of one means no published list holds the chunk (none can take it any more);
    // the fence orders this change after the reads of the last one that let it go.
    if (chunk.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
    } else {
      auto copy = std::make_shared<Chunk>();
      copy->reserve(kChunk);
      copy->assign(chunk->begin(), chunk->end());
      chunk = std::move(copy);
    }
    return *chunk;
  }

  // Held by this list and the copies made of it; a shared chunk is never changed.
  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::size_t size_ = 0;
};

}  // namespace rovedizi::chat_doc

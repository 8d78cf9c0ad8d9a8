// A memory resource that counts what the values made with it hold: the bytes allocated and not
// yet freed. A frame's params parsed with one of their own say what they really take (a parsed
// value can be many times its text: `[0,0,...]` is 2 bytes an element as text, 16 parsed), so
// that the memory budget charges that, not the text's size.
//
// Allocations go to the global operator new. Thread-safe: values made with it may be used and
// dropped on any thread.
#pragma once

#include <boost/json/memory_resource.hpp>
#include <boost/json/storage_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <memory>

namespace rovedizi::rpc {

// The bytes a counted storage's values hold now.
using HeldBytes = std::atomic<std::size_t>;

class CountedStorage final : public boost::json::memory_resource {
 public:
  // A shared resource of this kind counting into `held`, which may outlive it.
  static boost::json::storage_ptr make(std::shared_ptr<HeldBytes> held);

  explicit CountedStorage(std::shared_ptr<HeldBytes> held) : held_(std::move(held)) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  const std::shared_ptr<HeldBytes> held_;
};

}  // namespace rovedizi::rpc

#include "rpc/counted_storage.h"

#include <new>

namespace rovedizi::rpc {

boost::json::storage_ptr CountedStorage::make(std::shared_ptr<HeldBytes> held) {
  return boost::json::make_shared_resource<CountedStorage>(std::move(held));
}

// As the library's default resource: operator new's own alignment serves every value, and the
// library does not always free with the alignment it allocated with.
void* CountedStorage::do_allocate(std::size_t bytes, std::size_t) {
  void* p = ::operator new(bytes);
  held_->fetch_add(bytes, std::memory_order_relaxed);
  return p;
}

void CountedStorage::do_deallocate(void* p, std::size_t bytes, std::size_t) {
  held_->fetch_sub(bytes, std::memory_order_relaxed);
  ::operator delete(p);
}

}  // namespace rovedizi::rpc

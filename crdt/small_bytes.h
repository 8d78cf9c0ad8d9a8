// A byte string of 24 bytes that keeps up to 23 bytes in place and longer ones on the heap: a
// map slot's payload in its byte form is mostly a few bytes, where a std::string takes 32.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace rovedizi::crdt::detail {

class SmallBytes {
 public:
  SmallBytes() = default;
  SmallBytes(const SmallBytes& other) { assign(other.view()); }
  SmallBytes(SmallBytes&& other) noexcept { take(other); }
  SmallBytes& operator=(const SmallBytes& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SmallBytes& operator=(SmallBytes&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~SmallBytes() { release(); }

  void assign(std::string_view bytes) {
    release();
    if (bytes.size() <= kInline) {
      std::memcpy(raw_, bytes.data(), bytes.size());
      raw_[kTag] = static_cast<char>(bytes.size());
      return;
    }
    char* data = new char[bytes.size()];
    std::memcpy(data, bytes.data(), bytes.size());
    const std::size_t size = bytes.size();
    std::memcpy(raw_, &data, sizeof data);
    std::memcpy(raw_ + sizeof data, &size, sizeof size);
    raw_[kTag] = static_cast<char>(kHeap);
  }
  void clear() { release(); }
  bool empty() const { return raw_[kTag] == 0; }
  std::string_view view() const {
    if (!on_heap()) return std::string_view(raw_, static_cast<std::uint8_t>(raw_[kTag]));
    return std::string_view(heap_data(), heap_size());
  }

 private:
  static constexpr std::size_t kTag = 23;  // the size held in place, or kHeap
  static constexpr std::size_t kInline = 23;
  static constexpr std::uint8_t kHeap = 0xff;

  bool on_heap() const { return static_cast<std::uint8_t>(raw_[kTag]) == kHeap; }
  char* heap_data() const {
    char* data = nullptr;
    std::memcpy(&data, raw_, sizeof data);
    return data;
  }
  std::size_t heap_size() const {
    std::size_t size = 0;
    std::memcpy(&size, raw_ + sizeof(char*), sizeof size);
    return size;
  }
  void release() {
    if (on_heap()) delete[] heap_data();
    raw_[kTag] = 0;
  }
  void take(SmallBytes& other) {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.raw_[kTag] = 0;
  }

  alignas(8) char raw_[24] = {};
};

}  // namespace rovedizi::crdt::detail

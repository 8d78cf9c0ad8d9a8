#pragma once

// Admission on the Direct Link: the key peers are counted under (an IPv4 address or an IPv6
// /64), the connection slots with their three limits, and the tracker that blocks an address
// after repeated failed handshakes. Thread-safe: each guarded by its own plain mutex, never
// held across a wait and never together.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace rovedizi::link_host {

struct AddressKey {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  auto operator<=>(const AddressKey&) const = default;
};

AddressKey address_key(const boost::asio::ip::address& address);

enum class SlotError { PerAddress, Handshakes, Sessions };
std::string_view slot_error_text(SlotError error);

class ConnectionSlots;

// A connection's place in the slots; released when dropped.
class Slot {
 public:
  Slot() = default;
  Slot(Slot&& other) noexcept;
  Slot& operator=(Slot&& other) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot();
  bool session() const { return session_; }

 private:
  friend class ConnectionSlots;
  void release();
  std::shared_ptr<ConnectionSlots> slots_;
  AddressKey key_;
  bool session_ = false;
};

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  static constexpr std::size_t kPerAddress = 4;
  static constexpr std::size_t kHandshakes = 8;
  static constexpr std::size_t kSessions = 16;

  std::expected<Slot, SlotError> admit(const AddressKey& key);
  // Turns a handshake slot into a session slot; refused past kSessions (the slot is kept).
  std::expected<void, SlotError> promote(Slot& slot);

  std::size_t handshakes() const;
  std::size_t sessions() const;
  std::size_t count(const AddressKey& key) const;

 private:
  friend class Slot;
  void release(const AddressKey& key, bool session);
  mutable std::mutex mutex_;
  std::map<AddressKey, std::size_t> per_address_;
  std::size_t handshakes_ = 0;
  std::size_t sessions_ = 0;
};

class FailureTracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr auto kWindow = std::chrono::seconds(60);
  static constexpr std::size_t kThreshold = 5;
  static constexpr auto kBlock = std::chrono::seconds(900);
  static constexpr std::size_t kSweepAt = 4096;

  explicit FailureTracker(Clock clock = {});
  bool is_blocked(const AddressKey& key);
  // Records one failed handshake; true when it set a block.
  bool record_failure(const AddressKey& key);
  std::size_t size() const;

 private:
  struct Entry {
    std::deque<std::chrono::steady_clock::time_point> failures;
    std::optional<std::chrono::steady_clock::time_point> blocked_until;
  };
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<AddressKey, Entry> entries_;
};

}  // namespace rovedizi::link_host

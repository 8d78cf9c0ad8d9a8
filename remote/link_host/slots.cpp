/*
 * Counts connections per peer key and per stage, and separately keeps recent handshake failures
 * per key. `admit` hands out a move-only Slot that remembers the key and stage it was counted
 * under; `promote` moves that count from handshakes to sessions, and dropping the Slot gives it
 * back. A Slot owns a share of the ConnectionSlots, so the counters live as long as anything still
 * has to be returned to them.
 */
#include "remote/link_host/slots.h"

namespace rovedizi::link_host {

AddressKey address_key(const boost::asio::ip::address& address) {
  AddressKey key;
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), key.bytes.begin());
    return key;
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    const auto b = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
    std::copy(b.begin(), b.end(), key.bytes.begin());
    return key;
  }
  // Keeps an IPv6 prefix apart from an IPv4 address whose bytes happen to match.
  key.v6 = true;
  const auto b = v6.to_bytes();
  std::copy(b.begin(), b.begin() + 8, key.bytes.begin());
  return key;
}

std::string_view slot_error_text(SlotError error) {
  switch (error) {
    case SlotError::PerAddress:
      return "too many connections from this address";
    case SlotError::Handshakes:
      return "too many handshakes in progress";
    case SlotError::Sessions:
      return "too many sessions";
  }
  return {};
}

Slot::Slot(Slot&& other) noexcept
    : slots_(std::move(other.slots_)), key_(other.key_), session_(other.session_) {}

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // Gives back the place held so far, which would otherwise stay counted for good; the self
    // check above keeps `x = std::move(x)` from losing its own place.
    release();
    slots_ = std::move(other.slots_);
    key_ = other.key_;
    session_ = other.session_;
  }
  return *this;
}

Slot::~Slot() {
  release();
}

void Slot::release() {
  // Moving the pointer out leaves it null, so a second release, or the destructor of a moved-from
  // slot, does nothing.
  if (auto slots = std::move(slots_)) slots->release(key_, session_);
}

std::expected<Slot, SlotError> ConnectionSlots::admit(const AddressKey& key) {
  std::lock_guard lock(mutex_);
  auto found = per_address_.find(key);
  if (found != per_address_.end() && found->second >= kPerAddress) {
    return std::unexpected(SlotError::PerAddress);
  }
  if (handshakes_ >= kHandshakes) return std::unexpected(SlotError::Handshakes);
  ++handshakes_;
  ++per_address_[key];
  Slot slot;
  slot.slots_ = shared_from_this();
  slot.key_ = key;
  // The return moves the slot out, so the local's destructor has nothing to release; a release
  // here would lock `mutex_` a second time.
  return slot;
}

// Expects a slot from `admit` that is still a handshake. The address count stays as it is, since
// the connection does.
std::expected<void, SlotError> ConnectionSlots::promote(Slot& slot) {
  std::lock_guard lock(mutex_);
  if (sessions_ >= kSessions) return std::unexpected(SlotError::Sessions);
  --handshakes_;
  ++sessions_;
  slot.session_ = true;
  return {};
}

void ConnectionSlots::release(const AddressKey& key, bool session) {
  std::lock_guard lock(mutex_);
  (session ? sessions_ : handshakes_) -= 1;
  auto found = per_address_.find(key);
  // Dropping the entry at zero keeps the map to addresses with open connections.
  if (found != per_address_.end() && --found->second == 0) per_address_.erase(found);
}

std::size_t ConnectionSlots::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

std::size_t ConnectionSlots::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::size_t ConnectionSlots::count(const AddressKey& key) const {
  std::lock_guard lock(mutex_);
  auto found = per_address_.find(key);
  return found == per_address_.end() ? 0 : found->second;
}

FailureTracker::FailureTracker(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool FailureTracker::is_blocked(const AddressKey& key) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  return found != entries_.end() && found->second.blocked_until &&
         now < *found->second.blocked_until;
}

bool FailureTracker::record_failure(const AddressKey& key) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kSweepAt) {
    // An entry stays while its block runs or its newest failure is under 60 s old.
    std::erase_if(entries_, [&](const auto& item) {
      const Entry& e = item.second;
      const bool blocked = e.blocked_until && now < *e.blocked_until;
      const bool recent = !e.failures.empty() && now - e.failures.back() < kWindow;
      return !blocked && !recent;
    });
  }
  Entry& entry = entries_[key];
  // A failure exactly 60 s old no longer counts.
  while (!entry.failures.empty() && now - entry.failures.front() >= kWindow)
    entry.failures.pop_front();
  entry.failures.push_back(now);
  if (entry.failures.size() >= kThreshold) {
    // After the block, five new failures are needed for the next one.
    entry.failures.clear();
    entry.blocked_until = now + kBlock;
    return true;
  }
  return false;
}

std::size_t FailureTracker::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace rovedizi::link_host

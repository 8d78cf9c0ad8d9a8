#pragma once

// Access scopes a paired device may hold, and a set of them (one bit per scope).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rovedizi::remote_link {

enum class RemoteScope : std::uint8_t { observe, drive, review, workspace, terminal, admin };

inline constexpr std::array<std::string_view, 6> kRemoteScopeWords = {
    "observe", "drive", "review", "workspace", "terminal", "admin"};

std::optional<RemoteScope> remote_scope_from_name(std::string_view word);
std::string_view remote_scope_name(RemoteScope scope);

class RemoteScopeSet {
 public:
  constexpr RemoteScopeSet() = default;
  // Bits 0 to 5 of `bits`, one per scope number.
  static constexpr RemoteScopeSet from_bits(std::uint8_t bits) {
    RemoteScopeSet set;
    set.bits_ = static_cast<std::uint8_t>(bits & 0x3f);
    return set;
  }
  constexpr void insert(RemoteScope scope) { bits_ |= bit(scope); }
  constexpr bool contains(RemoteScope scope) const { return (bits_ & bit(scope)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr std::uint8_t bits() const { return bits_; }
  friend constexpr bool operator==(RemoteScopeSet, RemoteScopeSet) = default;

 private:
  static constexpr std::uint8_t bit(RemoteScope scope) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(scope));
  }
  std::uint8_t bits_ = 0;
};

}  // namespace rovedizi::remote_link

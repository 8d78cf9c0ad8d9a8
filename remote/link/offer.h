#pragma once

// Pairing offers as people see them: the pairing link "rovedizi://pair?v=&d=&n=&k=&s=&a=&e="
// and the 12-symbol typed code, and the PSK both forms key the pairing handshake with. Pure.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "remote/link/crypto.h"
#include "remote/link/frame.h"
#include "remote/link/remote_scope.h"

namespace rovedizi::remote_link {

// 17 bytes: the label's 16 characters and one zero byte.
inline constexpr std::string_view kPairingLabel{"rovedizi-pair-v1\0", 17};
inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

namespace offer {

// Keeps ASCII letters, digits and - . _ ~ : and writes every other byte as %XX.
std::string percent_encode(std::string_view text);

struct LinkFields {
  std::string device_id;
  std::string host_name;
  Key32 host_key{};
  Key32 secret{};
  std::vector<std::string> addresses;
  std::uint64_t expires_at = 0;
};
std::string write_link(const LinkFields& fields);
// Three groups of four symbols, the first symbol carrying the highest five of the 60 bits.
std::string write_code(std::uint64_t code);

inline constexpr std::size_t kMaxLinkBytes = 2048;
inline constexpr std::size_t kMaxLinkAddresses = 8;

// Why a pairing link or typed code did not read: the reason LinkError's Offer case keeps.
struct PairingReadError {
  enum class Kind {
    NotPairLink,
    KeyTwice,    // `key` given twice
    KeyMissing,  // `key` absent
    BadVersion,
    UnsupportedVersion,  // `version` is not 1
    BadPercentEscape,
    NotUtf8,
    BadDeviceId,
    BadHostName,
    BadHostKey,
    BadSecret,
    BadAddress,
    TooManyAddresses,
    BadExpiry,
    CodeSymbol,  // a character outside the code's alphabet
    CodeLength,  // not 12 symbols
  };
  Kind kind = Kind::NotPairLink;
  std::string key;
  std::uint64_t version = 0;
  bool operator==(const PairingReadError&) const = default;
};

// "not a rovedizi://pair link", "`s` given twice", "missing `e`", "unsupported version 2",
// "the code has 12 characters", ...
std::string to_string(const PairingReadError& error);

// Reads a pairing link after trimming white space: TooLarge past kMaxLinkBytes, otherwise the
// Offer case with the reader's PairingReadError as its cause. The host name is cleaned; the
// addresses are the decoded texts in link order.
std::expected<LinkFields, LinkError> read_link(std::string_view text);
// Reads a typed code: letters of either case, spaces and dashes skipped, I and L as 1, O as 0.
// The Offer case with CodeSymbol or CodeLength.
std::expected<std::uint64_t, LinkError> read_code(std::string_view text);

}  // namespace offer

namespace pairing {

// BLAKE2s over the label, the via word, one zero byte and the secret (the 32-byte link secret,
// or the code as 8 big-endian bytes).
Key32 psk_for_link(const Key32& secret);
Key32 psk_for_code(std::uint64_t code);

// observe, drive, review for ios, ipados and android; with workspace for every other word.
RemoteScopeSet default_scopes(std::string_view platform);

}  // namespace pairing
}  // namespace rovedizi::remote_link

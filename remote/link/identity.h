#pragma once

// This engine's long-lived Curve25519 key pair (the remote identity) in `remote/identity.key`
// of the data directory, and the fingerprint people compare. Blocking file calls: run them on
// the blocking pool.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "remote/link/crypto.h"
#include "remote/link/errors.h"

namespace rovedizi::remote_link {

// 24 bytes: the label's 23 characters and one zero byte.
inline constexpr std::string_view kFingerprintLabel{"rovedizi-fingerprint-v1\0", 24};

struct RemoteIdentity {
  Key32 private_key{};  // stored unclamped
  Key32 public_key{};
};

namespace identity {

std::filesystem::path key_path(const std::filesystem::path& data_dir);

// Loads the key file, creating it first when it does not exist. A malformed file is an Io
// error and stays as it is.
std::expected<RemoteIdentity, LinkError> load_or_create(const std::filesystem::path& data_dir);
// Loads an existing key file; nothing is created.
std::expected<RemoteIdentity, LinkError> load_existing(const std::filesystem::path& data_dir);

RemoteIdentity public_key(const Key32& private_key);
// 32 bytes from the system's entropy source; the Noise case "RNG error" on failure.
std::expected<Key32, LinkError> random_bytes();
// Four groups of four lower-case hex digits of the label hash, joined by "-".
std::string fingerprint(const Key32& public_key);
std::string to_hex(std::string_view bytes);

}  // namespace identity
}  // namespace rovedizi::remote_link

/*
 * Keeps the private key as hex text in a file and derives the public key again on each load. Both
 * loaders end in the same parse step, so a new key passes the same checks as an old one. The
 * fingerprint is a shortened, labelled hash of a key, meant for people to compare.
 */
#include "remote/link/identity.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "rpc/ipc_auth.h"
#include "util/hex.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::remote_link::identity {
namespace {

std::expected<RemoteIdentity, LinkError> parse(const std::filesystem::path& path,
                                               std::string_view text) {
  const std::string_view trimmed = util::trim(text);
  // 32 bytes take 64 hex digits; trimming first lets a final newline pass. The error names the
  // path and not the contents, which may be key material.
  auto raw = trimmed.size() == 64 ? util::from_hex(trimmed) : std::nullopt;
  if (!raw || raw->size() != 32) {
    return std::unexpected(LinkError::io(path.string() + " is not a remote identity key"));
  }
  return public_key(*key_from(*raw));
}

}  // namespace

std::filesystem::path key_path(const std::filesystem::path& data_dir) {
  return data_dir / "remote" / "identity.key";
}

std::expected<RemoteIdentity, LinkError> load_existing(const std::filesystem::path& data_dir) {
  const auto path = key_path(data_dir);
  auto text = util::read_file(path);
  if (!text) return std::unexpected(LinkError::io(text.error()));
  return parse(path, *text);
}

std::expected<RemoteIdentity, LinkError> load_or_create(const std::filesystem::path& data_dir) {
  const auto path = key_path(data_dir);
  auto text = util::read_file(path);
  // Only a missing file leads to a new key. Another read error is returned below, so a key that
  // exists but cannot be read is not replaced.
  if (!text && text.error() == std::errc::no_such_file_or_directory) {
    auto fresh = random_bytes();
    if (!fresh) return std::unexpected(fresh.error());
    auto written = rpc::ipc_auth::write_private_file(path, to_hex(as_view(*fresh)));
    if (!written) return std::unexpected(LinkError::io(util::KeptError(written.error())));
    // Reads the key back, so the identity returned is the one the file holds.
    text = util::read_file(path);
  }
  if (!text) return std::unexpected(LinkError::io(text.error()));
  return parse(path, *text);
}

RemoteIdentity public_key(const Key32& private_key) {
  return RemoteIdentity{private_key, x25519_public(private_key)};
}

std::expected<Key32, LinkError> random_bytes() {
  Key32 out{};
  // RAND_bytes returns 1 only on success.
  if (RAND_bytes(out.data(), 32) != 1) return std::unexpected(LinkError::noise("RNG error"));
  return out;
}

std::string fingerprint(const Key32& key) {
  const Key32 digest = noise::hash_parts({kFingerprintLabel, as_view(key)});
  // The first 8 of the 32 digest bytes give 16 digits: 0123456789abcdef becomes
  // 0123-4567-89ab-cdef. Changing the label or the length changes every fingerprint.
  const std::string hex = to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" +
         hex.substr(12, 4);
}

std::string to_hex(std::string_view bytes) {
  return util::to_hex(bytes);
}

}  // namespace rovedizi::remote_link::identity

#pragma once

// The computers this device uses (`remote/paired-hosts.json`): one KnownHost per computer it
// paired with as a client, and the store that loads the list once at start and replaces it
// only by a whole-list write. Blocking file calls: run them on the blocking pool. The list is
// owned by the remote peers' state, which changes it on the engine thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/link/crypto.h"
#include "remote/link/errors.h"
#include "remote/link/remote_scope.h"

namespace rovedizi::remote_client {

using remote_link::Key32;
using remote_link::LinkError;
using remote_link::RemoteScopeSet;

inline constexpr std::size_t kMaxHostAddresses = 8;

struct KnownHost {
  std::string id;
  std::string name;
  Key32 host_key{};
  std::vector<std::string> addrs;  // the most recently working first
  RemoteScopeSet scopes;
  std::uint64_t paired_at = 0;
  std::optional<std::uint64_t> last_connected_at;
  bool revoked = false;
  bool operator==(const KnownHost&) const = default;
};

struct KnownHostStore {
  std::filesystem::path path;
  std::vector<KnownHost> hosts;
  // The load error's display text ("io: ..."); while it is set the list is empty and unchanged.
  std::optional<std::string> load_error;
};

namespace hosts {

std::filesystem::path hosts_path(const std::filesystem::path& data_dir);

std::string format_known_hosts(const std::vector<KnownHost>& hosts);
// A missing file is the empty list; a read error, a parse error ("<path>: <error>") or another
// version ("<path>: unknown version <n>") is the Io case.
std::expected<std::vector<KnownHost>, LinkError> read_known_hosts(
    const std::filesystem::path& path);
// Reads the file at start; an unreadable one logs "remote: paired hosts unreadable" and leaves
// the store empty with its error kept.
KnownHostStore load(const std::filesystem::path& data_dir);

// Writes `hosts` whole to `path` through the owner-only writer; the Io case on failure.
std::expected<void, LinkError> write_known_hosts(const std::filesystem::path& path,
                                                 const std::vector<KnownHost>& hosts);

const KnownHost* find_by_id(const std::vector<KnownHost>& hosts, std::string_view id);

// Puts `address` first (removing it elsewhere), keeps the first 8 and sets lastConnectedAt.
void record_address(KnownHost& host, const std::string& address, std::uint64_t now);

}  // namespace hosts
}  // namespace rovedizi::remote_client

#pragma once

// The devices this computer serves (`remote/paired-devices.json`). Blocking file calls: run
// them on the blocking pool. The list itself is guarded by the host's state lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "remote/link/crypto.h"
#include "remote/link/errors.h"
#include "remote/link/remote_scope.h"

namespace rovedizi::link_host {

using remote_link::Key32;
using remote_link::LinkError;
using remote_link::RemoteScopeSet;

struct PairedDevice {
  std::string id;
  std::string name;
  std::string platform;
  Key32 public_key{};
  RemoteScopeSet scopes;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_seen_at;
  bool revoked = false;

  bool operator==(const PairedDevice&) const = default;
};

namespace store {

std::filesystem::path devices_path(const std::filesystem::path& data_dir);

// Scope names in scope order.
boost::json::array scope_names(RemoteScopeSet scopes);
// The device's eight keys in file order.
boost::json::object device_json(const PairedDevice& device);

std::string format_paired_devices(const std::vector<PairedDevice>& devices);
std::expected<void, LinkError> write_paired_devices(const std::filesystem::path& path,
                                                    const std::vector<PairedDevice>& devices);
// A missing file is the empty list; any other failure is the Io case with the path.
std::expected<std::vector<PairedDevice>, LinkError> read_paired_devices(
    const std::filesystem::path& path);

// Readers of one field shared by the remote JSON stores, with their failure texts.
std::expected<std::string, std::string> text_of(const boost::json::object& o, std::string_view key);
std::expected<std::uint64_t, std::string> number_of(const boost::json::value& v,
                                                    std::string_view key);
// The unpadded base64url text of exactly 32 bytes, else "not a 32-byte base64url key".
std::expected<Key32, std::string> key_of(const boost::json::object& o, std::string_view key);
std::expected<RemoteScopeSet, std::string> scopes_of(const boost::json::object& o,
                                                     std::string_view key);

// Reads a remote JSON store {"version": 1, "<list_key>": [...]} whole: a missing file is the
// empty list; a read error, a parse error ("<path>: <error>") or another version ("<path>:
// unknown version <n>") is the Io case.
std::expected<boost::json::array, LinkError> read_list_file(const std::filesystem::path& path,
                                                            std::string_view list_key);

const PairedDevice* find_by_id(const std::vector<PairedDevice>& devices, std::string_view id);

}  // namespace store
}  // namespace rovedizi::link_host

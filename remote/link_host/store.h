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
#include "util/json_read.h"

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

// Why a record of the remote JSON stores and messages, or one of its fields, can't be read.
struct RemoteRecordError {
  enum class Kind {
    Syntax,          // the JSON reader's error
    NotRecord,       // "expected a <name> object", "expected an object" without a name
    Missing,         // "missing field `<name>`"
    NotText,         // "invalid type for `<name>`, expected a string"
    NotU64,          // "invalid type for `<name>`, expected a u64"
    NotU32,          // "invalid type for `<name>`, expected a u32"
    NotList,         // "invalid type for `<name>`, expected an array"
    NotBoolean,      // "invalid type for `<name>`, expected a boolean"
    NotKey,          // "not a 32-byte base64url key"
    UnknownScope,    // "unknown variant `<word>`, expected one of `observe`, ..."
    NotScopeList,    // "invalid type for `<name>`"
    ScopeNotKnown,   // "unknown scope in `<name>`"
    UnknownVariant,  // "unknown variant `<word>`"
    UnknownVersion,  // "unknown version <number>"
  };
  Kind kind = Kind::Missing;
  std::string name;                 // the field's name; NotRecord: the record's
  std::string word;                 // UnknownScope, UnknownVariant: the word the field held
  std::uint64_t number = 0;         // UnknownVersion
  util::JsonReadError syntax = {};  // Syntax

  static RemoteRecordError of(Kind kind, std::string name) {
    return {kind, std::move(name), {}, 0, {}};
  }
  static RemoteRecordError word_in(Kind kind, std::string name, std::string word) {
    return {kind, std::move(name), std::move(word), 0, {}};
  }
  static RemoteRecordError unknown_version(std::uint64_t number) {
    return {Kind::UnknownVersion, {}, {}, number};
  }
  static RemoteRecordError of_syntax(util::JsonReadError error) {
    return {Kind::Syntax, {}, {}, 0, std::move(error)};
  }
};

std::string to_string(const RemoteRecordError& error);

// Readers of one field shared by the remote JSON stores.
std::expected<std::string, RemoteRecordError> text_of(const boost::json::object& o,
                                                      std::string_view key);
std::expected<std::uint64_t, RemoteRecordError> number_of(const boost::json::value& v,
                                                          std::string_view key);
// The unpadded base64url text of exactly 32 bytes, else NotKey.
std::expected<Key32, RemoteRecordError> key_of(const boost::json::object& o, std::string_view key);
std::expected<RemoteScopeSet, RemoteRecordError> scopes_of(const boost::json::object& o,
                                                           std::string_view key);

// A remote JSON store {"version": 1, "<list_key>": [...]} as read, its version not yet judged.
struct ListFile {
  std::uint64_t version = 1;
  boost::json::array items;
};

// Reads such a store whole: a missing file is the empty list of version 1; a read error, or a
// record error about the file such as a parse error ("<path>: <error>"), is the Io case. The
// caller reads the records, then asks `accept_version`: a file that is damaged is refused as
// damaged, whatever version it names.
std::expected<ListFile, LinkError> read_list_file(const std::filesystem::path& path,
                                                  std::string_view list_key);
// Another version than 1 is the Io case "<path>: unknown version <n>".
std::expected<void, LinkError> accept_version(const std::filesystem::path& path,
                                              const ListFile& file);

const PairedDevice* find_by_id(const std::vector<PairedDevice>& devices, std::string_view id);

}  // namespace store
}  // namespace rovedizi::link_host

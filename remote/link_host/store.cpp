/*
 * Turns the paired-device list into JSON text and back, and supplies the field readers and error
 * texts for such records. A read goes through `read_list_file`, which checks the outer object,
 * then `read_device` for each item, and ends with `accept_version`; the first failure ends it. A
 * write goes through `device_json` and `format_paired_devices` to a private file. Failures travel
 * as RemoteRecordError values inside a LinkError, so a caller can look at the kind and not just
 * the text. Nothing here keeps state between calls.
 */
#include "remote/link_host/store.h"

#include <boost/json.hpp>

#include "rpc/ipc_auth.h"
#include "util/base64.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/read_file.h"

namespace rovedizi::link_host::store {
namespace json = boost::json;
using remote_link::RemoteScope;

// The switch has no default, so each kind needs its own case; a value outside the enum ends at the
// empty string below.
std::string to_string(const RemoteRecordError& error) {
  using Kind = RemoteRecordError::Kind;
  const auto of_type = [&error](std::string_view expected) {
    return "invalid type for `" + error.name + "`, expected " + std::string(expected);
  };
  switch (error.kind) {
    case Kind::Syntax:
      return error.syntax.message;
    case Kind::NotRecord:
      return error.name.empty() ? "expected an object" : "expected a " + error.name + " object";
    case Kind::Missing:
      return "missing field `" + error.name + "`";
    case Kind::NotText:
      return of_type("a string");
    case Kind::NotU64:
      return of_type("a u64");
    case Kind::NotU32:
      return of_type("a u32");
    case Kind::NotList:
      return of_type("an array");
    case Kind::NotBoolean:
      return of_type("a boolean");
    case Kind::NotKey:
      return "not a 32-byte base64url key";
    case Kind::UnknownScope:
      // The scope names are spelled out here, apart from kRemoteScopeWords, so a change to the
      // scopes has to be made in both places.
      return "unknown variant `" + error.word +
             "`, expected one of `observe`, `drive`, `review`, `workspace`, `terminal`, `admin`";
    case Kind::NotScopeList:
      return "invalid type for `" + error.name + "`";
    case Kind::ScopeNotKnown:
      return "unknown scope in `" + error.name + "`";
    case Kind::UnknownVariant:
      return "unknown variant `" + error.word + "`";
    case Kind::UnknownVersion:
      return "unknown version " + std::to_string(error.number);
  }
  return {};
}

// An absent field is Missing, while one that is present but null is NotText.
std::expected<std::string, RemoteRecordError> text_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v)
    return std::unexpected(
        RemoteRecordError::of(RemoteRecordError::Kind::Missing, std::string(key)));
  if (!v->is_string())
    return std::unexpected(
        RemoteRecordError::of(RemoteRecordError::Kind::NotText, std::string(key)));
  return std::string(v->as_string());
}

std::expected<std::uint64_t, RemoteRecordError> number_of(const json::value& v,
                                                          std::string_view key) {
  // Boost.JSON parses an integer that fits as int64 and uses uint64 just above that range, so both
  // are accepted: 10 arrives as int64, 9223372036854775808 as uint64. A negative number, or a
  // double such as 1.0, ends as NotU64.
  if (v.is_uint64()) return v.as_uint64();
  if (v.is_int64() && v.as_int64() >= 0) return static_cast<std::uint64_t>(v.as_int64());
  return std::unexpected(RemoteRecordError::of(RemoteRecordError::Kind::NotU64, std::string(key)));
}

std::expected<Key32, RemoteRecordError> key_of(const json::object& o, std::string_view key) {
  auto text = text_of(o, key);
  // Passed on unchanged, so a missing key field is reported as Missing and not as NotKey.
  if (!text) return std::unexpected(std::move(text.error()));
  auto raw = util::base64url_decode(*text);
  auto key32 = raw ? remote_link::key_from(*raw) : std::nullopt;
  // 32 bytes are 256 bits, which take 43 characters of 6 bits. The length test refuses the padded
  // form of 44 characters whatever the decoder makes of the `=`.
  if (!key32 || text->size() != 43)
    return std::unexpected(
        RemoteRecordError::of(RemoteRecordError::Kind::NotKey, std::string(key)));
  return *key32;
}

std::expected<RemoteScopeSet, RemoteRecordError> scopes_of(const json::object& o,
                                                           std::string_view key) {
  const auto* scopes = o.if_contains(key);
  if (!scopes)
    return std::unexpected(
        RemoteRecordError::of(RemoteRecordError::Kind::Missing, std::string(key)));
  if (!scopes->is_array())
    return std::unexpected(
        RemoteRecordError::of(RemoteRecordError::Kind::NotList, std::string(key)));
  RemoteScopeSet out;
  for (const auto& s : scopes->as_array()) {
    auto scope = s.is_string() ? remote_link::remote_scope_from_name(s.as_string()) : std::nullopt;
    // One unknown scope refuses the whole list instead of being dropped. An item that is not a
    // string is quoted as its JSON text, so 7 gives "unknown variant `7`".
    if (!scope) {
      return std::unexpected(RemoteRecordError::word_in(
          RemoteRecordError::Kind::UnknownScope, std::string(key),
          s.is_string() ? std::string(s.as_string()) : json::serialize(s)));
    }
    out.insert(*scope);
  }
  return out;
}

namespace {

// Fields are checked in a fixed order and the first bad one is reported: {"id": "a"} fails on
// `name`, though other fields are missing too. Keys it doesn't know are ignored.
std::expected<PairedDevice, RemoteRecordError> read_device(const json::value& value) {
  using Kind = RemoteRecordError::Kind;
  if (!value.is_object()) return std::unexpected(RemoteRecordError::of(Kind::NotRecord, "device"));
  const auto& o = value.as_object();
  PairedDevice d;
  auto id = text_of(o, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = text_of(o, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto platform = text_of(o, "platform");
  if (!platform) return std::unexpected(std::move(platform.error()));
  auto key = key_of(o, "publicKey");
  if (!key) return std::unexpected(std::move(key.error()));
  auto scopes = scopes_of(o, "scopes");
  if (!scopes) return std::unexpected(std::move(scopes.error()));
  d.id = *id;
  d.name = *name;
  d.platform = *platform;
  d.public_key = *key;
  d.scopes = *scopes;
  const auto* created = o.if_contains("createdAt");
  if (!created) return std::unexpected(RemoteRecordError::of(Kind::Missing, "createdAt"));
  auto created_at = number_of(*created, "createdAt");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  d.created_at = *created_at;
  // Absent and null both leave the field unset; any other value has to be a valid number.
  if (const auto* seen = o.if_contains("lastSeenAt"); seen && !seen->is_null()) {
    auto last = number_of(*seen, "lastSeenAt");
    if (!last) return std::unexpected(std::move(last.error()));
    d.last_seen_at = *last;
  }
  // Absent means not revoked, but null is refused here, unlike in `lastSeenAt`: a damaged flag
  // must not read as a device that is still allowed.
  if (const auto* revoked = o.if_contains("revoked")) {
    if (!revoked->is_bool())
      return std::unexpected(RemoteRecordError::of(Kind::NotBoolean, "revoked"));
    d.revoked = revoked->as_bool();
  }
  return d;
}

}  // namespace

std::filesystem::path devices_path(const std::filesystem::path& data_dir) {
  return data_dir / "remote" / "paired-devices.json";
}

json::array scope_names(RemoteScopeSet scopes) {
  json::array out;
  // Walks the word table and not the list the scopes came from, so ["drive", "observe"] is written
  // back in table order. This relies on each RemoteScope's value being the index of its word.
  for (std::size_t i = 0; i < remote_link::kRemoteScopeWords.size(); ++i) {
    if (scopes.contains(static_cast<RemoteScope>(i)))
      out.emplace_back(remote_link::kRemoteScopeWords[i]);
  }
  return out;
}

// Boost.JSON objects keep insertion order, so the order of these assignments is the order in the
// file.
json::object device_json(const PairedDevice& d) {
  json::object o;
  o["id"] = d.id;
  o["name"] = d.name;
  o["platform"] = d.platform;
  o["publicKey"] = util::base64url_encode(remote_link::as_view(d.public_key));
  o["scopes"] = scope_names(d.scopes);
  o["createdAt"] = d.created_at;
  // Left out when unset, which `read_device` reads back as unset.
  if (d.last_seen_at) o["lastSeenAt"] = *d.last_seen_at;
  o["revoked"] = d.revoked;
  return o;
}

// An empty list still writes the `devices` key, because `read_list_file` refuses a file without
// it.
std::string format_paired_devices(const std::vector<PairedDevice>& devices) {
  json::array list;
  for (const auto& d : devices) list.push_back(device_json(d));
  json::object root;
  root["version"] = 1;
  root["devices"] = std::move(list);
  return util::json_pretty(root);
}

// Nothing is read or merged first, so the caller has to pass each device that is to stay, revoked
// ones included.
std::expected<void, LinkError> write_paired_devices(const std::filesystem::path& path,
                                                    const std::vector<PairedDevice>& devices) {
  auto written = rpc::ipc_auth::write_private_file(path, format_paired_devices(devices));
  if (!written) return std::unexpected(LinkError::io(util::KeptError(written.error())));
  return {};
}

std::expected<ListFile, LinkError> read_list_file(const std::filesystem::path& path,
                                                  std::string_view list_key) {
  using Kind = RemoteRecordError::Kind;
  auto text = util::read_file(path);
  // Just a missing file counts as an empty list. If a permission or disk error did too, the next
  // write could replace the real devices with a nearly empty list.
  if (!text && text.error() == std::errc::no_such_file_or_directory) return ListFile{};
  if (!text) return std::unexpected(LinkError::io(text.error(), path));
  // Keeps the record error as a typed value next to the path; callers can get it back from the
  // cause.
  const auto refused = [&path](RemoteRecordError error) {
    return std::unexpected(LinkError::io_in(path, util::KeptError(std::move(error))));
  };
  auto parsed = util::json_parse(*text);
  if (!parsed) return refused(RemoteRecordError::of_syntax(std::move(parsed.error())));
  if (!parsed->is_object()) return refused(RemoteRecordError::of(Kind::NotRecord, {}));
  const auto& root = parsed->as_object();
  const auto* version = root.if_contains("version");
  if (!version) return refused(RemoteRecordError::of(Kind::Missing, "version"));
  auto v = number_of(*version, "version");
  // Read as u64, then held to 32 bits: 4294967295 passes here and is left to `accept_version`,
  // 4294967296 is NotU32. A negative or non-number version gets the same error.
  if (!v || *v > 0xffffffffull) return refused(RemoteRecordError::of(Kind::NotU32, "version"));
  const auto* list = root.if_contains(list_key);
  if (!list) return refused(RemoteRecordError::of(Kind::Missing, std::string(list_key)));
  if (!list->is_array())
    return refused(RemoteRecordError::of(Kind::NotList, std::string(list_key)));
  // Copies the array, since `parsed` ends with this function.
  return ListFile{*v, list->as_array()};
}

std::expected<void, LinkError> accept_version(const std::filesystem::path& path,
                                              const ListFile& file) {
  // Zero is refused just like 2.
  if (file.version == 1) return {};
  return std::unexpected(
      LinkError::io_in(path, util::KeptError(RemoteRecordError::unknown_version(file.version))));
}

std::expected<std::vector<PairedDevice>, LinkError> read_paired_devices(
    const std::filesystem::path& path) {
  auto list = read_list_file(path, "devices");
  if (!list) return std::unexpected(list.error());
  std::vector<PairedDevice> out;
  for (const auto& item : list->items) {
    auto d = read_device(item);
    // One bad record refuses the whole file. Skipping it would hide a device from the caller and
    // drop it at the next write of the list.
    if (!d) return std::unexpected(LinkError::io_in(path, util::KeptError(std::move(d.error()))));
    out.push_back(std::move(*d));
  }
  if (auto accepted = accept_version(path, *list); !accepted)
    return std::unexpected(accepted.error());
  return out;
}

// Returns the first match, or null if there is none. The pointer goes into `devices`, so it holds
// until that vector changes or ends. Revoked devices are found as well; the caller has to look at
// `revoked`.
const PairedDevice* find_by_id(const std::vector<PairedDevice>& devices, std::string_view id) {
  for (const auto& d : devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

}  // namespace rovedizi::link_host::store

/*
 * Converts the list of paired devices to and from a versioned JSON file, and offers the field
 * readers that other JSON stores can share. Reading runs from read_list_file, which checks the
 * envelope, through read_device for each entry, down to the field readers. Those return plain
 * texts without a path; read_paired_devices adds the path when it turns one into a LinkError.
 * Writing goes the other way, from device_json through format_paired_devices to one whole-file
 * write. Nothing here keeps state between calls.
 */
#include "remote/host/store.h"

#include <boost/json.hpp>

#include "rpc/ipc_auth.h"
#include "util/base64.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/read_file.h"

namespace rovedizi::link_host::store {
namespace json = boost::json;
using remote_link::RemoteScope;

std::expected<std::string, std::string> text_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!v->is_string())
    return std::unexpected("invalid type for `" + std::string(key) + "`, expected a string");
  return std::string(v->as_string());
}

// Boost.JSON's parser stores an integer as int64 when it fits and as uint64 only above that range,
// so both kinds must be accepted. 1700000000 arrives as int64 and passes the second test; -1 and
// 1.5 fail both.
std::expected<std::uint64_t, std::string> number_of(const json::value& v, std::string_view key) {
  if (v.is_uint64()) return v.as_uint64();
  if (v.is_int64() && v.as_int64() >= 0) return static_cast<std::uint64_t>(v.as_int64());
  return std::unexpected("invalid type for `" + std::string(key) + "`, expected a u64");
}

std::expected<Key32, std::string> key_of(const json::object& o, std::string_view key) {
  auto text = text_of(o, key);
  if (!text) return std::unexpected(text.error());
  auto raw = util::base64url_decode(*text);
  auto key32 = raw ? remote_link::key_from(*raw) : std::nullopt;
  // 32 bytes are 256 bits: 42 characters carry 252 of them and a 43rd carries the last four. The
  // length test also refuses padded text of 44 characters, whatever the decoder makes of the
  // padding.
  if (!key32 || text->size() != 43)
    return std::unexpected(std::string("not a 32-byte base64url key"));
  return *key32;
}

std::expected<RemoteScopeSet, std::string> scopes_of(const json::object& o, std::string_view key) {
  const auto* scopes = o.if_contains(key);
  if (!scopes) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!scopes->is_array())
    return std::unexpected("invalid type for `" + std::string(key) + "`, expected an array");
  RemoteScopeSet out;
  for (const auto& s : scopes->as_array()) {
    // An element that is not a string takes the same error path as an unknown word, and the
    // message then shows its JSON form, such as `5`. One bad element refuses the whole set instead
    // of being skipped, so a device never loads with fewer scopes than its entry names.
    auto scope = s.is_string() ? remote_link::remote_scope_from_name(s.as_string()) : std::nullopt;
    if (!scope) {
      return std::unexpected(
          "unknown variant `" + (s.is_string() ? std::string(s.as_string()) : json::serialize(s)) +
          "`, expected one of `observe`, `drive`, `review`, `workspace`, `terminal`, `admin`");
    }
    out.insert(*scope);
  }
  return out;
}

namespace {

// Fields are checked in a fixed order and the first bad one decides the error text. Keys that are
// not looked up here are ignored, so they are gone after the next write.
std::expected<PairedDevice, std::string> read_device(const json::value& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected a device object"));
  const auto& o = value.as_object();
  PairedDevice d;
  auto id = text_of(o, "id");
  if (!id) return std::unexpected(id.error());
  auto name = text_of(o, "name");
  if (!name) return std::unexpected(name.error());
  auto platform = text_of(o, "platform");
  if (!platform) return std::unexpected(platform.error());
  auto key = key_of(o, "publicKey");
  if (!key) return std::unexpected(key.error());
  auto scopes = scopes_of(o, "scopes");
  if (!scopes) return std::unexpected(scopes.error());
  d.id = *id;
  d.name = *name;
  d.platform = *platform;
  d.public_key = *key;
  d.scopes = *scopes;
  const auto* created = o.if_contains("createdAt");
  if (!created) return std::unexpected(std::string("missing field `createdAt`"));
  auto created_at = number_of(*created, "createdAt");
  if (!created_at) return std::unexpected(created_at.error());
  d.created_at = *created_at;
  // Absent and null both mean that no time is known. Any other value must be a valid number, or
  // the device is refused.
  if (const auto* seen = o.if_contains("lastSeenAt"); seen && !seen->is_null()) {
    auto last = number_of(*seen, "lastSeenAt");
    if (!last) return std::unexpected(last.error());
    d.last_seen_at = *last;
  }
  // An absent key leaves the default of false. Unlike lastSeenAt, a null here is an error, because
  // it is not a boolean.
  if (const auto* revoked = o.if_contains("revoked")) {
    if (!revoked->is_bool())
      return std::unexpected(std::string("invalid type for `revoked`, expected a boolean"));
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
  for (std::size_t i = 0; i < remote_link::kRemoteScopeWords.size(); ++i) {
    // The index serves both as the enum value and as the position in the word table, so the two
    // must keep the same order. Walking the table also makes the output independent of how the set
    // was filled.
    if (scopes.contains(static_cast<RemoteScope>(i)))
      out.emplace_back(remote_link::kRemoteScopeWords[i]);
  }
  return out;
}

// Boost.JSON objects keep insertion order, so the order of these assignments is the order of the
// keys in the file.
json::object device_json(const PairedDevice& d) {
  json::object o;
  o["id"] = d.id;
  o["name"] = d.name;
  o["platform"] = d.platform;
  o["publicKey"] = util::base64url_encode(remote_link::as_view(d.public_key));
  o["scopes"] = scope_names(d.scopes);
  o["createdAt"] = d.created_at;
  // Left out rather than written as null when unset; read_device maps the missing key back to an
  // empty optional.
  if (d.last_seen_at) o["lastSeenAt"] = *d.last_seen_at;
  o["revoked"] = d.revoked;
  return o;
}

std::string format_paired_devices(const std::vector<PairedDevice>& devices) {
  json::array list;
  for (const auto& d : devices) list.push_back(device_json(d));
  json::object root;
  root["version"] = 1;
  root["devices"] = std::move(list);
  return util::json_pretty(root);
}

std::expected<void, LinkError> write_paired_devices(const std::filesystem::path& path,
                                                    const std::vector<PairedDevice>& devices) {
  auto written = rpc::ipc_auth::write_private_file(path, format_paired_devices(devices));
  if (!written) return std::unexpected(LinkError::io(util::KeptError(written.error())));
  return {};
}

std::expected<json::array, LinkError> read_list_file(const std::filesystem::path& path,
                                                     std::string_view list_key) {
  auto text = util::read_file(path);
  // Must come before the general error test: on a device that has never paired there is no file,
  // and that has to read as an empty list, not as a failure.
  if (!text && text.error() == std::errc::no_such_file_or_directory) return json::array{};
  if (!text) return std::unexpected(LinkError::io(text.error(), path));
  auto parsed = util::json_parse(*text);
  if (!parsed) return std::unexpected(LinkError::io_in(path, std::move(parsed.error().message)));
  if (!parsed->is_object()) return std::unexpected(LinkError::io_in(path, "expected an object"));
  const auto& root = parsed->as_object();
  const auto* version = root.if_contains("version");
  if (!version) return std::unexpected(LinkError::io_in(path, "missing field `version`"));
  auto v = number_of(*version, "version");
  // Anything above 4294967295 is reported as a wrong type, while a smaller number other than 1
  // gets the "unknown version" text below.
  if (!v || *v > 0xffffffffull)
    return std::unexpected(LinkError::io_in(path, "invalid type for `version`, expected a u32"));
  if (*v != 1)
    return std::unexpected(LinkError::io_in(path, "unknown version " + std::to_string(*v)));
  const auto* list = root.if_contains(list_key);
  if (!list)
    return std::unexpected(LinkError::io_in(path, "missing field `" + std::string(list_key) + "`"));
  if (!list->is_array()) {
    return std::unexpected(LinkError::io_in(
        path, "invalid type for `" + std::string(list_key) + "`, expected an array"));
  }
  // Copies the array out, since the parsed document it belongs to is destroyed on return.
  return list->as_array();
}

std::expected<std::vector<PairedDevice>, LinkError> read_paired_devices(
    const std::filesystem::path& path) {
  auto list = read_list_file(path, "devices");
  if (!list) return std::unexpected(list.error());
  std::vector<PairedDevice> out;
  for (const auto& item : *list) {
    auto d = read_device(item);
    // One bad entry fails the whole read. The file is only ever written whole, so saving a partial
    // list later would drop the skipped devices for good.
    if (!d) return std::unexpected(LinkError::io_in(path, d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

// The result points into the vector, so it is valid only until the vector is changed or destroyed.
// Revoked devices are found too, and the caller has to check the flag. With duplicate ids the
// first one wins.
const PairedDevice* find_by_id(const std::vector<PairedDevice>& devices, std::string_view id) {
  for (const auto& d : devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

}  // namespace rovedizi::link_host::store

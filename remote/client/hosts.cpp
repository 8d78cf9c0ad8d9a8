/*
 * Keeps the known hosts as a versioned JSON list under the data directory. Loading parses the
 * entries one by one and gives up on the first bad one, so a list is taken whole or not at all.
 * Saving writes out the full list. Changes to a host in memory reach the disk only when the caller
 * writes the list again.
 */
#include "remote/client/hosts.h"

#include <spdlog/spdlog.h>
#include <boost/json.hpp>

#include <algorithm>

#include "remote/link_host/store.h"
#include "rpc/ipc_auth.h"
#include "util/base64.h"
#include "util/json_write.h"

namespace rovedizi::remote_client::hosts {
namespace json = boost::json;
namespace store = link_host::store;

namespace {

// Writes the keys that read_host looks up, so a renamed or added key has to change in both.
json::object host_json(const KnownHost& h) {
  json::object o;
  o["id"] = h.id;
  o["name"] = h.name;
  o["hostKey"] = util::base64url_encode(remote_link::as_view(h.host_key));
  json::array addrs;
  for (const auto& a : h.addrs) addrs.emplace_back(a);
  o["addrs"] = std::move(addrs);
  o["scopes"] = store::scope_names(h.scopes);
  o["pairedAt"] = h.paired_at;
  // Left out when unset rather than written as null; read_host takes either as never recorded.
  if (h.last_connected_at) o["lastConnectedAt"] = *h.last_connected_at;
  o["revoked"] = h.revoked;
  return o;
}

// Checks fields in turn and returns the first error, naming the field. Only lastConnectedAt and
// revoked are tested for presence and skipped when absent, leaving the KnownHost default.
std::expected<KnownHost, store::RemoteRecordError> read_host(const json::value& value) {
  using Kind = store::RemoteRecordError::Kind;
  using store::RemoteRecordError;
  if (!value.is_object()) return std::unexpected(RemoteRecordError::of(Kind::NotRecord, "host"));
  const auto& o = value.as_object();
  KnownHost h;
  auto id = store::text_of(o, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = store::text_of(o, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto key = store::key_of(o, "hostKey");
  if (!key) return std::unexpected(std::move(key.error()));
  const auto* addrs = o.if_contains("addrs");
  if (!addrs) return std::unexpected(RemoteRecordError::of(Kind::Missing, "addrs"));
  if (!addrs->is_array()) return std::unexpected(RemoteRecordError::of(Kind::NotList, "addrs"));
  // An empty array passes and gives a host with no addresses; one entry that is not text rejects
  // the host.
  for (const auto& a : addrs->as_array()) {
    if (!a.is_string()) return std::unexpected(RemoteRecordError::of(Kind::NotText, "addrs"));
    h.addrs.emplace_back(a.as_string());
  }
  auto scopes = store::scopes_of(o, "scopes");
  if (!scopes) return std::unexpected(std::move(scopes.error()));
  const auto* paired = o.if_contains("pairedAt");
  if (!paired) return std::unexpected(RemoteRecordError::of(Kind::Missing, "pairedAt"));
  auto paired_at = store::number_of(*paired, "pairedAt");
  if (!paired_at) return std::unexpected(std::move(paired_at.error()));
  if (const auto* last = o.if_contains("lastConnectedAt"); last && !last->is_null()) {
    auto at = store::number_of(*last, "lastConnectedAt");
    if (!at) return std::unexpected(std::move(at.error()));
    h.last_connected_at = *at;
  }
  // Unlike lastConnectedAt, a null here is an error: the field is either absent or a boolean.
  if (const auto* revoked = o.if_contains("revoked")) {
    if (!revoked->is_bool())
      return std::unexpected(RemoteRecordError::of(Kind::NotBoolean, "revoked"));
    h.revoked = revoked->as_bool();
  }
  h.id = std::move(*id);
  h.name = std::move(*name);
  h.host_key = *key;
  h.scopes = *scopes;
  h.paired_at = *paired_at;
  return h;
}

}  // namespace

std::filesystem::path hosts_path(const std::filesystem::path& data_dir) {
  return data_dir / "remote" / "paired-hosts.json";
}

// An empty list still gives a full document, with version 1 and an empty hosts array.
std::string format_known_hosts(const std::vector<KnownHost>& list) {
  json::array out;
  for (const auto& h : list) out.push_back(host_json(h));
  json::object root;
  root["version"] = 1;
  root["hosts"] = std::move(out);
  return util::json_pretty(root);
}

std::expected<std::vector<KnownHost>, LinkError> read_known_hosts(
    const std::filesystem::path& path) {
  auto list = store::read_list_file(path, "hosts");
  if (!list) return std::unexpected(list.error());
  std::vector<KnownHost> out;
  for (const auto& item : list->items) {
    auto h = read_host(item);
    // With three entries and the second bad, the first is discarded too and the error carries the
    // path.
    if (!h) return std::unexpected(LinkError::io_in(path, util::KeptError(std::move(h.error()))));
    out.push_back(std::move(*h));
  }
  // Checked after the entries, so a bad entry is reported ahead of a version that is not accepted.
  if (auto accepted = store::accept_version(path, *list); !accepted)
    return std::unexpected(accepted.error());
  return out;
}

// Returns a store even when reading fails. An empty list with load_error set means the file could
// not be read, not that nothing is paired.
KnownHostStore load(const std::filesystem::path& data_dir) {
  KnownHostStore store;
  store.path = hosts_path(data_dir);
  auto read = read_known_hosts(store.path);
  if (read) {
    store.hosts = std::move(*read);
  } else {
    store.load_error = read.error().display();
    spdlog::warn("remote: paired hosts unreadable error={}", *store.load_error);
  }
  return store;
}

std::expected<void, LinkError> write_known_hosts(const std::filesystem::path& path,
                                                 const std::vector<KnownHost>& hosts) {
  auto written = rpc::ipc_auth::write_private_file(path, format_known_hosts(hosts));
  if (!written) return std::unexpected(LinkError::io(util::KeptError(written.error())));
  return {};
}

// Gives the first match, or null when there is none. The pointer goes into the caller's vector, so
// it is valid only until that vector is changed or destroyed.
const KnownHost* find_by_id(const std::vector<KnownHost>& list, std::string_view id) {
  for (const auto& h : list) {
    if (h.id == id) return &h;
  }
  return nullptr;
}

void record_address(KnownHost& host, const std::string& address, std::uint64_t now) {
  // Erasing first makes a known address move instead of appearing twice: recording c in a, b, c
  // gives c, a, b. The argument must not refer to an element of this same list, because the erase
  // shifts them.
  std::erase(host.addrs, address);
  host.addrs.insert(host.addrs.begin(), address);
  // The newest address is at the front, so the cut drops those used longest ago.
  if (host.addrs.size() > kMaxHostAddresses) host.addrs.resize(kMaxHostAddresses);
  host.last_connected_at = now;
}

}  // namespace rovedizi::remote_client::hosts

/*
 * Keeps the preview services of this device and those its peers advertise, and publishes them as
 * one sorted snapshot through a watch. A discovery pass rebuilds the local services, while an
 * advertisement replaces those of one peer. Both may hand out new host labels, which are written
 * to the registry so that names last, and both hold save_lock_ while they do, since the coroutine
 * is suspended during the write. The synchronous methods do not take that lock. After a failed
 * write unsaved_ makes the next discovery pass write again.
 */
#include "preview/catalog.h"

#include <algorithm>
#include <unordered_set>

#include <boost/json.hpp>

#include "platform/listening_ports/listening_ports.h"
#include "preview/registry_file.h"
#include "util/ascii.h"
#include "util/blocking.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::preview {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Counts every server looked at, repeated ones included. The list is sorted before the cut, so
// service_order decides which servers are left out.
constexpr std::size_t kMaxServersPerPass = 256;

// These names sort ahead of the other services of the same project in a snapshot.
bool leads(const std::string& name) {
  return name == "Vite" || name == "Next.js" || name == "Astro";
}

// The standard library has no hash for pairs. The shift keeps the two hashes from being combined
// bit for bit in the same positions.
struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::uint16_t>& pair) const {
    return std::hash<std::string>()(pair.first) ^ (std::hash<std::uint16_t>()(pair.second) << 1);
  }
};

}  // namespace

json::value service_json(const PreviewService& service) {
  json::object object;
  object["id"] = service.id;
  object["projectId"] = service.project_id;
  object["projectName"] = service.project_name;
  object["projectCwd"] = service.project_cwd;
  object["deviceId"] = service.device_id;
  object["deviceName"] = service.device_name;
  object["hostname"] = service.hostname;
  object["name"] = service.name;
  object["port"] = service.port;
  object["pid"] = service.pid;
  object["cwd"] = service.cwd;
  object["startedAt"] = service.started_at;
  object["rovediziOwned"] = service.rovedizi_owned;
  return object;
}

// Groups by device and project, then puts the leading frameworks first and shorter hostnames
// before longer ones. "mac.shop.localhost" (18 bytes) thus comes before "mac.shop-api.localhost"
// (22), and names of equal length go alphabetically.
bool snapshot_order(const PreviewService& a, const PreviewService& b) {
  if (a.device_id != b.device_id) return a.device_id < b.device_id;
  if (a.project_cwd != b.project_cwd) return a.project_cwd < b.project_cwd;
  bool la = leads(a.name), lb = leads(b.name);
  if (la != lb) return la;
  if (a.hostname.size() != b.hostname.size()) return a.hostname.size() < b.hostname.size();
  return a.hostname < b.hostname;
}

// The watch starts with an empty snapshot, not a null one, because publish dereferences the
// current value to compare it.
PreviewCatalog::PreviewCatalog(asio::any_io_executor executor, Settings settings)
    : registry_path_(std::move(settings.registry_path)),
      device_id_(std::move(settings.device_id)),
      device_name_(std::move(settings.device_name)),
      save_(std::move(settings.save)),
      names_(std::move(settings.names)),
      save_lock_(executor),
      watch_(util::make_watch(executor, SnapshotPtr(std::make_shared<const PreviewSnapshot>()))) {
  if (!save_) {
    save_ = [](const fs::path& path, std::string text) -> std::expected<void, util::KeptError> {
      auto saved = save_registry_file(path, text);
      if (!saved) return std::unexpected(util::KeptError(saved.error()));
      return {};
    };
  }
}

void PreviewCatalog::publish() {
  // Built anew each time, since readers may still hold the previous snapshot.
  auto next = std::make_shared<PreviewSnapshot>();
  for (const auto& [id, local] : local_) next->services.push_back(local.service);
  for (const auto& [device, services] : peers_)
    next->services.insert(next->services.end(), services.begin(), services.end());
  std::stable_sort(next->services.begin(), next->services.end(), snapshot_order);
  next->error = proxy_error_;
  next->proxy_port = proxy_port_;
  // Compares contents, not pointers, so watchers are not woken when a pass finds the same services
  // again.
  if (*watch_.sender.borrow() == *next) return;
  watch_.sender.send(std::move(next));
}

// Drops the peers' services only. Their labels stay in names_, so a peer that comes back gets the
// same hostnames.
void PreviewCatalog::clear() {
  peers_.clear();
  publish();
}

void PreviewCatalog::remove_device(const std::string& device) {
  peers_.erase(device);
  publish();
}

namespace {

// Capital letters are refused as well, which matters because hostnames are compared byte for byte
// elsewhere in the catalog.
bool valid_host_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
    return false;
  return std::ranges::all_of(
      label, [](char c) { return util::is_ascii_lower(c) || util::is_ascii_digit(c) || c == '-'; });
}

// Exactly three dot-separated labels, the last "localhost".
bool valid_peer_hostname(std::string_view hostname) {
  // "mac.shop.localhost" splits into "mac", "shop" and "localhost". With a fourth label, as in
  // "a.b.c.localhost", the rest after the second dot is "c.localhost" and the name is refused.
  auto first = hostname.find('.');
  if (first == std::string_view::npos) return false;
  auto second = hostname.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  return valid_host_label(hostname.substr(0, first)) &&
         valid_host_label(hostname.substr(first + 1, second - first - 1)) &&
         hostname.substr(second + 1) == "localhost";
}

// All or nothing: one bad service rejects the whole list, so a peer's previous services stay as
// they were.
std::expected<void, PreviewCatalogError> check_advertisement(
    const std::string& device, const std::vector<PreviewService>& services) {
  if (services.size() > 256)
    return std::unexpected(PreviewCatalogError{PreviewCatalogError::Kind::TooMany});
  // The views point into the services, which do not change while the set is alive.
  std::unordered_set<std::string_view> ids;
  for (const auto& service : services) {
    // The insert fails for an id already seen, so a repeated id makes the advertisement invalid.
    // Lengths are in bytes.
    bool ok = service.device_id == device && valid_peer_hostname(service.hostname) &&
              !service.id.empty() && service.id.size() <= 128 && ids.insert(service.id).second &&
              service.project_cwd.size() <= 4096 && service.name.size() <= 128;
    if (!ok)
      return std::unexpected(PreviewCatalogError{PreviewCatalogError::Kind::InvalidAdvertisement});
  }
  return {};
}

}  // namespace

std::string to_string(const PreviewCatalogError& error) {
  switch (error.kind) {
    case PreviewCatalogError::Kind::LocalDevice:
      return "cannot replace the local device catalog";
    case PreviewCatalogError::Kind::TooMany:
      return "too many advertised preview services";
    case PreviewCatalogError::Kind::InvalidAdvertisement:
      return "invalid peer service advertisement";
    case PreviewCatalogError::Kind::Save:
      return error.save ? error.save->display() : std::string();
  }
  return {};
}

// The parameters are taken by value because the coroutine suspends and references to the caller's
// objects could dangle by the time it resumes.
asio::awaitable<std::expected<void, PreviewCatalogError>> PreviewCatalog::apply_advertisement(
    std::string device, std::vector<PreviewService> services) {
  if (device == device_id_)
    co_return std::unexpected(PreviewCatalogError{PreviewCatalogError::Kind::LocalDevice});
  if (auto checked = check_advertisement(device, services); !checked)
    co_return std::unexpected(checked.error());
  auto guard = co_await save_lock_.lock();
  // A peer without services gets no label and causes no write. This must come before the code
  // below, which reads the first service.
  if (services.empty()) {
    peers_[device] = {};
    publish();
    co_return std::expected<void, PreviewCatalogError>{};
  }
  auto label = names_.peer_labels.find(device);
  if (label == names_.peer_labels.end()) {
    // The label the peer uses for itself may already belong to this device or another peer, so it
    // only serves as the starting point for one that is unique here.
    std::unordered_set<std::string> used{names_.device_label};
    for (const auto& [other, taken] : names_.peer_labels) used.insert(taken);
    const auto& first = services.front().hostname;
    label = names_.peer_labels.emplace(device, unique_label(first.substr(0, first.find('.')), used))
                .first;
    // The job owns copies of all it needs, so the write does not touch members that may change
    // while this coroutine is suspended.
    auto job = [save = save_, path = registry_path_, text = write_names(names_)] {
      return save(path, text);
    };
    auto saved = co_await util::run_blocking(job);
    if (!saved) {
      // The new label stays in names_ although the registry lacks it, so the flag forces a write
      // even if the next discovery pass adds no name.
      unsaved_ = true;
      co_return std::unexpected(
          PreviewCatalogError{PreviewCatalogError::Kind::Save, std::move(saved.error())});
    }
  }
  // Only the first label is replaced: with the label "studio", "mac.shop.localhost" becomes
  // "studio.shop.localhost". The dot is certain to be found, since the hostnames were checked
  // above.
  for (auto& service : services)
    service.hostname = label->second + service.hostname.substr(service.hostname.find('.'));
  peers_[device] = std::move(services);
  publish();
  co_return std::expected<void, PreviewCatalogError>{};
}

void PreviewCatalog::set_proxy_status(std::uint16_t port, std::optional<std::string> error) {
  proxy_port_ = port;
  proxy_error_ = std::move(error);
  publish();
}

std::vector<PreviewService> PreviewCatalog::local_services() const {
  std::vector<PreviewService> out;
  for (const auto& [id, local] : local_) out.push_back(local.service);
  return out;  // the map keeps them in id order
}

// The pointer leads into local_, which a successful discovery pass replaces, so it must not be
// kept across a suspension.
const LocalService* PreviewCatalog::find_local(const std::string& id) const {
  auto it = local_.find(id);
  return it == local_.end() ? nullptr : &it->second;
}

// The watch may arrive after the service has moved to another process. Pid and start time must
// both match, because the system can reuse a pid; a late watch is dropped silently.
void PreviewCatalog::keep_process_watch(
    const std::string& id, std::shared_ptr<const platform::listening_ports::ProcessWatch> watch) {
  auto it = local_.find(id);
  if (it == local_.end() || !watch || it->second.pid != watch->pid() ||
      it->second.started_at != watch->started_at())
    return;
  it->second.process = std::move(watch);
}

const LocalService* PreviewCatalog::find_by_host(const std::string& hostname) const {
  for (const auto& [id, local] : local_)
    if (local.service.hostname == hostname) return &local;
  return nullptr;
}

// A local service wins over any peer's. When two peer services share the hostname the answer is
// none, so a request is not sent to an arbitrary one of them.
std::optional<PreviewService> PreviewCatalog::find_service_by_host(
    const std::string& hostname) const {
  if (const LocalService* local = find_by_host(hostname)) return local->service;
  const PreviewService* found = nullptr;
  for (const auto& [device, services] : peers_) {
    for (const auto& service : services) {
      if (service.hostname != hostname) continue;
      if (found) return std::nullopt;
      found = &service;
    }
  }
  if (!found) return std::nullopt;
  return *found;
}

// Gives each discovered server a lasting id and hostname. The result replaces the local services
// as a whole, so a server that has gone disappears, while its entry in names_ stays for its
// return.
asio::awaitable<std::expected<void, PreviewCatalogError>> PreviewCatalog::name_service(
    std::vector<DiscoveredServer> servers) {
  auto guard = co_await save_lock_.lock();
  std::stable_sort(servers.begin(), servers.end(), service_order);

  // Labels of all projects go into one set, because a hostname consists of the device label and
  // the service label only and has no other part to tell two projects apart.
  std::unordered_set<std::string> used;
  for (const auto& [key, project] : names_.projects) {
    used.insert(project.label);
    for (const auto& service : project.services) used.insert(service.label);
  }
  std::map<std::string, LocalService> next;
  std::unordered_set<std::pair<std::string, std::uint16_t>, PairHash> seen;
  bool changed = false;

  std::size_t taken = 0;
  for (const auto& server : servers) {
    if (taken++ == kMaxServersPerPass) break;
    const std::string key = util::utf8_lossy(server.project_root.native());
    // One project may be listed twice with the same port; the first in sorted order is kept.
    if (!seen.emplace(key, server.address.port).second) continue;

    auto [project_it, created] = names_.projects.try_emplace(key);
    ProjectName& project = project_it->second;
    if (created) {
      // The root "/" has an empty last component, so its label is made from "project".
      fs::path name = server.project_root.filename();
      bool usable =
          !name.empty() && name != "." && name != ".." && util::is_valid_utf8(name.native());
      project.label = unique_label(slug(usable ? name.native() : "project"), used);
      used.insert(project.label);
      project.id = util::new_uuid();
      changed = true;
    }

    const std::string print = fingerprint(server.cwd, server.args, server.address.port);
    // Looks for the same process and port in the last pass, so that it can keep its id.
    std::optional<std::string> previous;
    for (const auto& [id, local] : local_) {
      if (local.pid == server.pid && local.started_at == server.started_at &&
          local.address.port == server.address.port) {
        previous = id;
        break;
      }
    }
    // An entry already used in this pass is passed over, so two servers with equal fingerprints
    // get different ids.
    auto qualifies = [&](const ServiceName& entry) {
      return entry.fingerprint == print && !next.contains(entry.id);
    };
    const ServiceName* entry = nullptr;
    // The previous id is preferred to the first match; otherwise two servers with equal
    // fingerprints could swap hostnames when their order changes.
    if (previous) {
      for (const auto& candidate : project.services)
        if (qualifies(candidate) && candidate.id == *previous) {
          entry = &candidate;
          break;
        }
    }
    if (!entry) {
      for (const auto& candidate : project.services)
        if (qualifies(candidate)) {
          entry = &candidate;
          break;
        }
    }
    const std::string shown = display_name(detect_framework(server.args), server.args, server.cwd);
    if (!entry) {
      ServiceName fresh;
      // The first service of a project takes the bare project label, say "shop"; later ones get
      // "shop-" and a slug of their display name, made unique.
      fresh.label = project.services.empty()
                        ? project.label
                        : unique_label(project.label + "-" + slug(shown), used);
      used.insert(fresh.label);
      fresh.id = util::new_uuid();
      fresh.fingerprint = print;
      project.services.push_back(std::move(fresh));
      // Taken after the push, which may move the vector's elements. The pointer is used only
      // within this round of the loop.
      entry = &project.services.back();
      changed = true;
    }

    LocalService local;
    PreviewService& service = local.service;
    service.id = entry->id;
    service.project_id = project.id;
    service.project_name = last_component(server.project_root);
    service.project_cwd = key;
    service.device_id = device_id_;
    service.device_name = device_name_;
    service.hostname = names_.device_label + "." + entry->label + ".localhost";
    service.name = shown;
    service.port = server.address.port;
    service.pid = server.pid;
    service.cwd = util::utf8_lossy(server.cwd.native());
    service.started_at = server.started_at;
    service.rovedizi_owned = server.rovedizi_owned;
    local.cwd = server.cwd;
    local.args = server.args;
    local.address = server.address;
    local.started_at = server.started_at;
    local.pid = server.pid;
    local.rovedizi_owned = server.rovedizi_owned;
    // The entry is built from scratch, so a process watch attached earlier has to be carried over.
    // The port is not compared, so all services of one process share it.
    for (const auto& [id, kept] : local_)
      if (kept.process && kept.pid == server.pid && kept.started_at == server.started_at) {
        local.process = kept.process;
        break;
      }
    next.insert_or_assign(service.id, std::move(local));
  }

  // Written before anything is shown, so a hostname is published only once the registry holds it.
  // On failure the former local services stay in place.
  if (changed || unsaved_) {
    auto job = [save = save_, path = registry_path_, text = write_names(names_)] {
      return save(path, text);
    };
    auto saved = co_await util::run_blocking(job);
    unsaved_ = !saved;
    if (!saved)
      co_return std::unexpected(
          PreviewCatalogError{PreviewCatalogError::Kind::Save, std::move(saved.error())});
  }
  local_ = std::move(next);
  publish();
  co_return std::expected<void, PreviewCatalogError>{};
}

}  // namespace rovedizi::preview

#pragma once

// The preview catalog: this device's development servers with their stable names, the
// status of the local preview proxy, and the sorted snapshot of both that WatchPreviews
// streams and the proxy routes by.
//
// Engine-thread object: every member runs on the executor given to create(), where discovery,
// the proxy listener and the WatchPreviews streams run too, so the state needs no lock. The
// one blocking step, saving previews.json when a pass added names, runs on the blocking pool
// behind an async lock, so two saves never overlap. Snapshots are immutable and shared; a new
// one is published only when it differs from the current one, so passes that change nothing
// wake nobody.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "preview/names.h"
#include "util/async_mutex.h"
#include "util/kept_error.h"
#include "util/watch.h"

namespace rovedizi::platform::listening_ports {
class ProcessWatch;
}

namespace rovedizi::preview {

inline constexpr std::uint16_t kProxyPort = 7331;

// An advertised development server; written with its 13 keys in this order.
struct PreviewService {
  std::string id;
  std::string project_id;
  std::string project_name;
  std::string project_cwd;
  std::string device_id;
  std::string device_name;
  std::string hostname;
  std::string name;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string cwd;
  std::uint64_t started_at = 0;
  bool rovedizi_owned = false;
  bool operator==(const PreviewService&) const = default;
};

boost::json::value service_json(const PreviewService& service);

struct PreviewSnapshot {
  std::vector<PreviewService> services;
  std::optional<std::string> error;
  std::optional<std::string> project_name;
  std::uint16_t proxy_port = kProxyPort;
  bool remote = false;
  bool operator==(const PreviewSnapshot&) const = default;
};
using SnapshotPtr = std::shared_ptr<const PreviewSnapshot>;

// A local service as published, with the identity of the process behind it.
struct LocalService {
  PreviewService service;
  std::filesystem::path cwd;
  std::vector<std::string> args;
  SocketAddress address;
  std::uint64_t started_at = 0;
  std::uint32_t pid = 0;
  bool rovedizi_owned = false;
  // A handle on that process, kept from the first connection to it (see connector.h); carried
  // to the next pass that finds the same pid and start time.
  std::shared_ptr<const platform::listening_ports::ProcessWatch> process;
};

// Why the catalog refused a change: an advertisement it does not take, or the registry save
// that failed, kept as the writer's own error.
struct PreviewCatalogError {
  enum class Kind { LocalDevice, TooMany, InvalidAdvertisement, Save };
  Kind kind = Kind::Save;
  std::optional<util::KeptError> save = {};  // Save
};
// "cannot replace the local device catalog", "too many advertised preview services", "invalid
// peer service advertisement" or the save's own text.
std::string to_string(const PreviewCatalogError& error);

class PreviewCatalog {
 public:
  // Writes previews.json's text; runs on the blocking pool. The error is the writer's own.
  using SaveRegistry = std::function<std::expected<void, util::KeptError>(
      const std::filesystem::path&, std::string)>;

  struct Settings {
    std::filesystem::path registry_path;
    std::string device_id;
    std::string device_name;
    Names names;
    SaveRegistry save;  // empty: save_registry_file
  };
  PreviewCatalog(boost::asio::any_io_executor executor, Settings settings);

  // Replaces the local services with one discovery pass's confirmed servers, naming new ones
  // and saving previews.json when names were added. On a failed save the previous pass's
  // services stay, and the next pass saves again, whether or not it adds names.
  boost::asio::awaitable<std::expected<void, PreviewCatalogError>> name_service(
      std::vector<DiscoveredServer> servers);

  // Stores another device's advertised services under this device's label for it (assigned
  // and saved on the device's first non-empty list); nothing is stored on an error.
  boost::asio::awaitable<std::expected<void, PreviewCatalogError>> apply_advertisement(
      std::string device, std::vector<PreviewService> services);
  // Forgets one other device's services; its label stays.
  void remove_device(const std::string& device);
  // Forgets every other device's services; their labels stay.
  void clear();
  void set_proxy_status(std::uint16_t port, std::optional<std::string> error);

  // This device's services, by id.
  std::vector<PreviewService> local_services() const;
  const LocalService* find_local(const std::string& id) const;
  // Keeps `watch` with local service `id` if that service is still its process.
  void keep_process_watch(const std::string& id,
                          std::shared_ptr<const platform::listening_ports::ProcessWatch> watch);
  // The local service whose host name equals `hostname` (already lower-cased).
  const LocalService* find_by_host(const std::string& hostname) const;
  // The service a preview host name leads to: this device's first, else the one record of the
  // other devices' catalogs with that name (none when two or more have it).
  std::optional<PreviewService> find_service_by_host(const std::string& hostname) const;

  SnapshotPtr snapshot() const { return watch_.sender.borrow(); }
  util::WatchReceiver<SnapshotPtr> subscribe() const { return watch_.sender.subscribe(); }
  // Ends the snapshot channel: streams end after their last item.
  void close() { watch_.sender.close(); }

  const Names& names() const { return names_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& device_name() const { return device_name_; }

 private:
  void publish();

  // Constant after construction.
  const std::filesystem::path registry_path_;
  const std::string device_id_;
  const std::string device_name_;
  SaveRegistry save_;

  Names names_;
  // Names added by a pass whose save failed: the next pass saves even if it adds none.
  bool unsaved_ = false;
  std::optional<std::string> proxy_error_;
  std::uint16_t proxy_port_ = kProxyPort;
  std::map<std::string, LocalService> local_;
  std::map<std::string, std::vector<PreviewService>> peers_;  // by device id
  util::AsyncMutex save_lock_;
  util::Watch<SnapshotPtr> watch_;
};

// The publication order: device, project folder, Vite/Next.js/Astro first, shorter host name,
// host name.
bool snapshot_order(const PreviewService& a, const PreviewService& b);

}  // namespace rovedizi::preview

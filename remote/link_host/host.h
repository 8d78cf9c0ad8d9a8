#pragma once

// The remote host: this computer's identity as a host, its paired devices, the pairing offer
// with at most one pending request, the live sessions of connected devices, the admission
// state and the audit log, and the management operations on them.
//
// Engine-thread object. The state below "guarded by state_lock" changes only while that
// asynchronous lock is held; the device file is written under it on the blocking pool. The
// slots and tracker have plain locks of their own; the audit log is thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/link/frame.h"
#include "remote/link/identity.h"
#include "remote/link/scoped.h"
#include "remote/link_host/audit.h"
#include "remote/link_host/slots.h"
#include "remote/link_host/store.h"
#include "rpc/credential_bounds.h"
#include "rpc/memory_budget.h"
#include "rpc/service.h"
#include "util/async_mutex.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::link_host {

using remote_link::OfferError;
using remote_link::PairVia;
using remote_link::RemoteScope;

struct PendingPairing {
  std::string request_id;
  std::string name;
  std::string platform;
  std::string app_version;
  std::string client_fingerprint;
  Key32 public_key{};
  std::uint64_t expires_at = 0;
  PairVia via = PairVia::qr;
  bool confirm_fingerprint = false;
  RemoteScopeSet suggested;
  bool operator==(const PendingPairing&) const = default;
};

struct PairingOffer {
  std::uint32_t failed_handshakes = 0;
  std::optional<PendingPairing> pending;
  std::uint64_t sequence = 0;
  Key32 secret{};
  std::uint64_t code = 0;
  std::uint64_t expires_at = 0;
  std::uint64_t expiry() const { return pending ? pending->expires_at : expires_at; }
};

struct Decision {
  bool approved = false;
  std::string device_id;  // this computer's
  std::string host_name;
  RemoteScopeSet granted;
};

// A one-time signal: the value once sent; closed when its sender drops it unsent.
template <class T>
using Signal = util::Watch<std::optional<T>>;

struct SessionRecord {
  std::string device_id;
  std::optional<util::WatchSender<std::optional<bool>>> close;  // false revoked, true kicked
  std::shared_ptr<std::atomic<std::uint8_t>> scopes;
};

struct PresenceRow {
  std::string device_id;
  std::string name;
  std::string platform;
  std::optional<std::uint64_t> last_seen_at;
  std::size_t connections = 0;
  bool operator==(const PresenceRow&) const = default;
};

struct DeviceRow {
  PairedDevice device;
  std::string fingerprint;
  std::size_t connections = 0;
};

struct BegunPairing {
  std::string uri;
  std::string code;
  std::uint64_t expires_at = 0;
};

struct HostOptions {
  boost::asio::any_io_executor executor;
  std::filesystem::path data_dir;
  std::string device_id;
  std::string device_name;
  rpc::RpcServicePtr service;                       // the stack that serves paired devices
  remote_link::scoped::NamesProgram names_program;  // calls that need the terminal scope too
  // The engine's memory budget, which the local connections share (rpc/memory_budget.h); each
  // session holds an account on it. None: sessions are bounded only by their queues.
  std::shared_ptr<rpc::MemoryBudget> memory;
};

class RemoteHost : public std::enable_shared_from_this<RemoteHost> {
 public:
  static constexpr std::uint64_t kOfferSeconds = 300;
  static constexpr std::uint64_t kRequestSeconds = 120;
  static constexpr std::uint32_t kOfferFailures = 10;
  static constexpr std::size_t kSessionsPerDevice = 4;

  // Loads the identity (creating it), the device list and the audit log on the blocking pool.
  static boost::asio::awaitable<std::expected<std::shared_ptr<RemoteHost>, LinkError>> open(
      HostOptions options);

  // Management, each under the state lock.
  boost::asio::awaitable<std::expected<BegunPairing, LinkError>> begin_pairing(
      std::vector<std::string> addresses);
  boost::asio::awaitable<void> cancel_pairing();
  boost::asio::awaitable<std::expected<PairedDevice, LinkError>> approve_pairing(
      std::string request_id, RemoteScopeSet granted, bool fingerprint_confirmed);
  boost::asio::awaitable<std::expected<void, LinkError>> reject_pairing(std::string request_id);
  boost::asio::awaitable<void> abandon_pairing(std::string request_id);
  boost::asio::awaitable<std::expected<bool, LinkError>> revoke_device(std::string device_id);
  boost::asio::awaitable<std::expected<std::optional<PairedDevice>, LinkError>> update_device(
      std::string device_id, std::optional<std::string> name, std::optional<RemoteScopeSet> scopes);
  boost::asio::awaitable<std::vector<DeviceRow>> list_paired_devices();
  boost::asio::awaitable<void> close_sessions();

  util::WatchReceiver<std::optional<PendingPairing>> pairing_state() const {
    return pairing_.sender.subscribe();
  }
  util::WatchReceiver<std::vector<PresenceRow>> presence() const {
    return presence_.sender.subscribe();
  }

  // Constant after open.
  const boost::asio::any_io_executor executor;
  const std::filesystem::path data_dir;
  const std::string device_id;
  const std::string device_name;
  const remote_link::RemoteIdentity identity;
  const std::string fingerprint;
  // The identity's private key imported once for every handshake.
  const std::shared_ptr<const remote_link::X25519Key> static_key;
  const rpc::RpcServicePtr service;
  const remote_link::scoped::NamesProgram names_program;
  const std::shared_ptr<rpc::MemoryBudget> memory;
  const std::shared_ptr<AuditLog> audit;
  const std::shared_ptr<ConnectionSlots> slots = std::make_shared<ConnectionSlots>();
  FailureTracker tracker;
  // Connection tasks; ended with the host.
  util::TaskTracker tasks;
  std::atomic<std::uint64_t> session_counter{1};

  // Guarded by state_lock.
  util::AsyncMutex state_lock;
  std::vector<PairedDevice> devices;
  std::optional<PairingOffer> offer;
  std::optional<std::pair<std::string, util::WatchSender<std::optional<Decision>>>> decision;
  std::map<std::uint64_t, SessionRecord> sessions;
  // Each device's open streams, shared by its sessions (rpc/credential_bounds.h); an entry
  // lives while one of its sessions does.
  std::map<std::string, std::weak_ptr<rpc::StreamQuota>, std::less<>> device_streams;
  std::uint64_t generation = 0;
  std::uint64_t offer_counter = 0;

  // Under state_lock: the operations the connection tasks share.
  void expire_offer(std::uint64_t now);
  void publish_pairing_state();
  void publish_presence();
  void drop_decision();
  // Replaces the device list after writing it; the list stays on failure.
  boost::asio::awaitable<std::expected<void, LinkError>> replace_devices(
      std::vector<PairedDevice> next);
  boost::asio::awaitable<std::expected<bool, LinkError>> touch_last_seen(std::string device_id,
                                                                         std::uint64_t now);
  std::size_t live_sessions(std::string_view device_id) const;

  RemoteHost(HostOptions options, remote_link::RemoteIdentity identity,
             std::vector<PairedDevice> devices, std::shared_ptr<AuditLog> audit);

 private:
  util::Watch<std::optional<PendingPairing>> pairing_;
  util::Watch<std::vector<PresenceRow>> presence_;
};

using RemoteHostPtr = std::shared_ptr<RemoteHost>;

// The scope names of a set joined by ", " (audit details).
std::string scope_list(RemoteScopeSet scopes);

}  // namespace rovedizi::link_host

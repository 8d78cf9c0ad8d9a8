/*
 * Keeps the host's paired devices, its single pairing offer and the table of live sessions, and
 * publishes pairing and presence to watchers. Operations that begin, settle or end a pairing, or
 * that revoke, update or list devices, take state_lock and hold it across the disk write, so one
 * change finishes before the next reads the state. The unlocked helpers rely on their caller for
 * that. A pairing runs from begin_pairing through a pending request to approve, reject, cancel or
 * abandon, and the waiting connection learns the result through decision. Sessions are reached
 * through a shared scopes value and a one-time close signal.
 */
#include "remote/link_host/host.h"

#include <spdlog/spdlog.h>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "remote/link/offer.h"
#include "util/blocking.h"
#include "util/uuid.h"

namespace rovedizi::link_host {
namespace asio = boost::asio;

namespace {

// Folds the first eight random bytes into an integer, first byte highest, then drops the low four
// bits. The result is below 2^60: eight 0xFF bytes give 2^60 - 1.
std::expected<std::uint64_t, LinkError> random_code() {
  auto bytes = remote_link::identity::random_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | (*bytes)[static_cast<std::size_t>(i)];
  return v >> 4;
}

// Detail is cut to 128 because it can hold a name sent by the peer. With nullopt the field stays
// unset, which differs from an empty detail.
AuditEntry event_entry(AuditEvent event, AuditOutcome outcome, std::string device_id,
                       std::optional<std::string> detail) {
  AuditEntry e;
  e.at = unix_now();
  e.deviceId = std::move(device_id);
  e.outcome = outcome;
  e.event = event;
  if (detail) e.detail = remote_link::cut_utf8(*detail, 128);
  return e;
}

}  // namespace

// The loop index serves both as the RemoteScope value and as the position in kRemoteScopeWords, so
// the enum and the word table must keep the same order. An empty set gives an empty string.
std::string scope_list(RemoteScopeSet scopes) {
  std::string out;
  for (std::size_t i = 0; i < remote_link::kRemoteScopeWords.size(); ++i) {
    if (!scopes.contains(static_cast<RemoteScope>(i))) continue;
    if (!out.empty()) out += ", ";
    out += remote_link::kRemoteScopeWords[i];
  }
  return out;
}

RemoteHost::RemoteHost(HostOptions options, remote_link::RemoteIdentity id,
                       std::vector<PairedDevice> list, std::shared_ptr<AuditLog> log)
    : executor(options.executor),
      data_dir(std::move(options.data_dir)),
      device_id(std::move(options.device_id)),
      device_name(std::move(options.device_name)),
      identity(id),
      fingerprint(remote_link::identity::fingerprint(id.public_key)),
      static_key(std::make_shared<const remote_link::X25519Key>(id.private_key)),
      service(std::move(options.service)),
      names_program(std::move(options.names_program)),
      memory(std::move(options.memory)),
      audit(std::move(log)),
      tasks(options.executor),
      state_lock(options.executor),
      devices(std::move(list)),
      pairing_(util::make_watch<std::optional<PendingPairing>>(options.executor, std::nullopt)),
      presence_(util::make_watch<std::vector<PresenceRow>>(options.executor, {})) {
  // The presence watch starts with an empty list, so the devices loaded from disk are published
  // here, before anyone can subscribe.
  publish_presence();
}

asio::awaitable<std::expected<RemoteHostPtr, LinkError>> RemoteHost::open(HostOptions options) {
  // Copied out because the blocking job needs the path while options must stay whole until it is
  // moved into the host at the end.
  const std::filesystem::path dir = options.data_dir;
  struct Loaded {
    std::expected<remote_link::RemoteIdentity, LinkError> identity;
    std::expected<std::vector<PairedDevice>, LinkError> devices = std::vector<PairedDevice>{};
    std::shared_ptr<AuditLog> audit;
  };
  // Loads in order and stops at the first failure: without an identity the device list is not
  // read, and without a device list the audit log is not opened. The file work runs off the
  // executor.
  auto loading = util::run_blocking([dir] {
    Loaded out{remote_link::identity::load_or_create(dir), std::vector<PairedDevice>{}, nullptr};
    if (!out.identity) return out;
    out.devices = store::read_paired_devices(store::devices_path(dir));
    if (!out.devices) return out;
    out.audit = AuditLog::open(dir / "remote" / "audit.jsonl");
    return out;
  });
  Loaded loaded = co_await std::move(loading);
  if (!loaded.identity) co_return std::unexpected(loaded.identity.error());
  if (!loaded.devices) co_return std::unexpected(loaded.devices.error());
  co_return std::make_shared<RemoteHost>(std::move(options), *loaded.identity,
                                         std::move(*loaded.devices), std::move(loaded.audit));
}

// An offer is already dead in the second equal to its expiry. Only the offer and its pending
// request go; decision is left alone, so callers that must release a waiter do that themselves.
void RemoteHost::expire_offer(std::uint64_t now) {
  if (offer && now >= offer->expiry()) offer.reset();
}

// Expires the offer first, so a dead request is never published as pending. Watchers are woken
// only when the value differs from the last one sent; an offer nobody has answered yet publishes
// as nullopt.
void RemoteHost::publish_pairing_state() {
  expire_offer(unix_now());
  std::optional<PendingPairing> value;
  if (offer && offer->pending) value = offer->pending;
  if (pairing_.sender.borrow() != value) pairing_.sender.send(std::move(value));
}

std::size_t RemoteHost::live_sessions(std::string_view id) const {
  std::size_t n = 0;
  for (const auto& [_, s] : sessions) n += s.device_id == id ? 1 : 0;
  return n;
}

// Rebuilds the rows from devices and sessions, so it must run after a change to either. Revoked
// devices are left out.
void RemoteHost::publish_presence() {
  std::vector<PresenceRow> rows;
  for (const auto& d : devices) {
    if (d.revoked) continue;
    rows.push_back({d.id, d.name, d.platform, d.last_seen_at, live_sessions(d.id)});
  }
  // Connected devices come first, then those with a last-seen time, newest first; ties keep the
  // stored order. For A (offline, seen 100), B (connected, never seen), C (offline, seen 200) and
  // D (offline, never seen) the result is B, C, A, D.
  std::stable_sort(rows.begin(), rows.end(), [](const PresenceRow& a, const PresenceRow& b) {
    const bool ac = a.connections > 0;
    const bool bc = b.connections > 0;
    if (ac != bc) return ac;
    if (a.last_seen_at.has_value() != b.last_seen_at.has_value()) return a.last_seen_at.has_value();
    if (a.last_seen_at && b.last_seen_at) return *a.last_seen_at > *b.last_seen_at;
    return false;
  });
  if (presence_.sender.borrow() != rows) presence_.sender.send(std::move(rows));
}

// Closes the channel without a Decision, so the waiting connection sees an end and not an approval
// or a rejection. Safe to repeat, since the reset leaves nothing to close.
void RemoteHost::drop_decision() {
  if (decision) {
    decision->second.close();
    decision.reset();
  }
}

// Writes the file first and swaps the list in memory only on success, so a failed write leaves
// devices as it was. The swap replaces the whole vector: iterators into devices do not survive a
// call.
asio::awaitable<std::expected<void, LinkError>> RemoteHost::replace_devices(
    std::vector<PairedDevice> next) {
  const auto path = store::devices_path(data_dir);
  // The job may borrow next by reference because this coroutine's frame stays suspended, and next
  // alive, until the write is done.
  auto writing =
      util::run_blocking([path, &next] { return store::write_paired_devices(path, next); });
  auto written = co_await std::move(writing);
  if (!written) co_return written;
  devices = std::move(next);
  co_return std::expected<void, LinkError>{};
}

// Takes no lock itself. The list is copied before the write and put back after it, so the caller
// must hold state_lock or a change made in between would be lost. False means the device is
// unknown or revoked.
asio::awaitable<std::expected<bool, LinkError>> RemoteHost::touch_last_seen(std::string id,
                                                                            std::uint64_t now) {
  auto copy = devices;
  auto it = std::find_if(copy.begin(), copy.end(),
                         [&](const PairedDevice& d) { return d.id == id && !d.revoked; });
  if (it == copy.end()) co_return false;
  // A session that starts or ends within the second already recorded would rewrite the file
  // byte for byte.
  if (it->last_seen_at == now) co_return true;
  it->last_seen_at = now;
  auto replacing = replace_devices(std::move(copy));
  auto replaced = co_await std::move(replacing);
  if (!replaced) co_return std::unexpected(replaced.error());
  co_return true;
}

asio::awaitable<std::expected<BegunPairing, LinkError>> RemoteHost::begin_pairing(
    std::vector<std::string> addresses) {
  auto locking = state_lock.lock();
  auto guard = co_await std::move(locking);
  const std::uint64_t now = unix_now();
  // Both random values are drawn before any state changes, so a failure here leaves an earlier
  // offer and its pending request in force.
  auto secret = remote_link::identity::random_bytes();
  if (!secret) co_return std::unexpected(secret.error());
  auto code = random_code();
  if (!code) co_return std::unexpected(code.error());
  PairingOffer next;
  next.sequence = ++offer_counter;
  next.secret = *secret;
  next.code = *code;
  next.expires_at = now + kOfferSeconds;
  offer = next;
  remote_link::offer::LinkFields fields{device_id, device_name,          identity.public_key,
                                        *secret,   std::move(addresses), next.expires_at};
  BegunPairing out{remote_link::offer::write_link(fields), remote_link::offer::write_code(*code),
                   next.expires_at};
  // The new offer has replaced the old one along with any request pending on it, so a connection
  // still waiting on that request is let go.
  drop_decision();
  publish_pairing_state();
  co_return out;
}

asio::awaitable<void> RemoteHost::cancel_pairing() {
  auto locking = state_lock.lock();
  auto guard = co_await std::move(locking);
  offer.reset();
  drop_decision();
  publish_pairing_state();
}

asio::awaitable<std::expected<PairedDevice, LinkError>> RemoteHost::approve_pairing(
    std::string request_id, RemoteScopeSet granted, bool fingerprint_confirmed) {
  auto locking = state_lock.lock();
  auto guard = co_await std::move(locking);
  const std::uint64_t now = unix_now();
  expire_offer(now);
  // The id must match the request pending now, so an approval meant for an earlier request cannot
  // admit a device that asked later.
  if (!offer || !offer->pending || offer->pending->request_id != request_id) {
    co_return std::unexpected(LinkError::pairing({OfferError::Kind::UnknownRequest, {}}));
  }
  // Copied because the offer is reset further down while the request's fields are still needed. A
  // missing fingerprint confirmation returns with the offer intact, so the same request can be
  // approved again with it.
  const PendingPairing request = *offer->pending;
  if (request.confirm_fingerprint && !fingerprint_confirmed) {
    co_return std::unexpected(LinkError::pairing({OfferError::Kind::FingerprintNotConfirmed, {}}));
  }
  // Matching is by public key among devices not revoked. A known key keeps its id, creation time
  // and last-seen time and takes the new name, platform and scopes. A key whose record was revoked
  // gets a new record with a new id, and the revoked one stays as it is.
  auto copy = devices;
  auto it = std::find_if(copy.begin(), copy.end(), [&](const PairedDevice& d) {
    return !d.revoked && d.public_key == request.public_key;
  });
  PairedDevice stored;
  if (it != copy.end()) {
    it->name = request.name;
    it->platform = request.platform;
    it->scopes = granted;
    stored = *it;
  } else {
    stored.id = util::new_uuid();
    stored.name = request.name;
    stored.platform = request.platform;
    stored.public_key = request.public_key;
    stored.scopes = granted;
    stored.created_at = now;
    copy.push_back(stored);
  }
  auto replacing = replace_devices(std::move(copy));
  auto replaced = co_await std::move(replacing);
  // On a failed write the offer, the pending request and the waiter all remain, so the approval
  // can be repeated until the offer expires.
  if (!replaced) co_return std::unexpected(replaced.error());
  // A key paired again keeps its record: its open sessions take the new scopes at once, so
  // none keeps the old, possibly wider, set.
  for (auto& [_, s] : sessions) {
    if (s.device_id == stored.id) s.scopes->store(granted.bits(), std::memory_order_release);
  }
  offer.reset();
  spdlog::info("remote: device paired device={} name={} scopes={}", stored.id, stored.name,
               scope_list(granted));
  audit->append(event_entry(AuditEvent::paired, AuditOutcome::ok, stored.id, scope_list(granted)));
  // The device hears of its approval only here, after its record is on disk and in devices.
  if (decision) {
    decision->second.send(Decision{true, device_id, device_name, granted});
    decision.reset();
  }
  publish_pairing_state();
  publish_presence();
  co_return stored;
}

asio::awaitable<std::expected<void, LinkError>> RemoteHost::reject_pairing(std::string request_id) {
  auto locking = state_lock.lock();
  auto guard = co_await std::move(locking);
  expire_offer(unix_now());
  if (!offer || !offer->pending || offer->pending->request_id != request_id) {
    co_return std::unexpected(LinkError::pairing({OfferError::Kind::UnknownRequest, {}}));
  }
  // Taken before the reset destroys the pending request. The audit entry carries this name with an
  // empty device id, as a rejected peer has no record.
  const std::string name = offer->pending->name;
  offer.reset();
  audit->append(event_entry(AuditEvent::pairingRejected, AuditOutcome::denied, "", name));
  if (decision) {
    decision->second.send(Decision{false, {}, {}, {}});
    decision.reset();
  }
  publish_pairing_state();
  co_return std::expected<void, LinkError>{};
}

// Does nothing to a request that was already settled or replaced, since neither id check matches
// then.
asio::awaitable<void> RemoteHost::abandon_pairing(std::string request_id) {
  auto locking = state_lock.lock();
  auto guard = co_await std::move(locking);
  expire_offer(unix_now());
  if (offer && offer->pending && offer->pending->request_id == request_id) {
    audit->append(
        event_entry(AuditEvent::pairingAbandoned, AuditOutcome::ok, "", offer->pending->name));
    offer.reset();
  }
  // Checked apart from the offer: expire_offer may just have removed the offer while decision
  // still belongs to this request.
  if (decision && decision->first == request_id) drop_decision();
  publish_pairing_state();
}

asio::awaitable<std::expected<bool, LinkError>> RemoteHost::revoke_device(std::string id) {
  auto locking = state_lock.lock();
  auto guard = co_await std::move(locking);
  auto it = std::find_if(devices.begin(), devices.end(),
                         [&](const PairedDevice& d) { return d.id == id && !d.revoked; });
  if (it == devices.end()) co_return false;
  // Unlike replace_devices, this marks the device in memory before writing. The revocation
  // therefore takes hold and the sessions are closed even when the write fails; the error is
  // returned only at the end.
  it->revoked = true;
  const auto path = store::devices_path(data_dir);
  // The job reads devices in place, not a copy, so the list must not change until the write
  // returns.
  auto writing =
      util::run_blocking([path, this] { return store::write_paired_devices(path, devices); });
  auto written = co_await std::move(writing);
  for (auto& [_, s] : sessions) {
    if (s.device_id != id) continue;
    // Scopes drop to zero before the close signal, so a session that has not yet acted on the
    // signal already holds no rights. The signal carries false here and true from close_sessions,
    // and it is reset after use so that it is sent once.
    s.scopes->store(0, std::memory_order_release);
    if (s.close) {
      s.close->send(false);
      s.close.reset();
    }
  }
  spdlog::info("remote: device revoked device={}", id);
  audit->append(event_entry(AuditEvent::revoked, AuditOutcome::ok, id, std::nullopt));
  publish_presence();
  if (!written) co_return std::unexpected(written.error());
  co_return true;
}

asio::awaitable<std::expected<std::optional<PairedDevice>, LinkError>> RemoteHost::update_device(
    std::string id, std::optional<std::string> name, std::optional<RemoteScopeSet> scopes) {
  auto locking = state_lock.lock();
  auto guard = co_await std::move(locking);
  // Finds revoked records too, so the revoked test is made separately below. Once that check has
  // passed, later lookups in a copy cannot miss, because the lock keeps the list's ids unchanged.
  auto find = [&](std::vector<PairedDevice>& list) {
    return std::find_if(list.begin(), list.end(),
                        [&](const PairedDevice& d) { return d.id == id; });
  };
  if (auto it = find(devices); it == devices.end() || it->revoked) {
    co_return std::optional<PairedDevice>();
  }
  // Name and scopes are saved by separate writes, name first. If the scopes write fails, the new
  // name is already stored. An unchanged value is still written but leaves no audit entry.
  if (name) {
    auto cleaned = remote_link::sanitize_name(*name, 64);
    if (!cleaned) co_return std::unexpected(LinkError::pairing(OfferError::invalid("name")));
    auto copy = devices;
    auto it = find(copy);
    const bool changed = it->name != *cleaned;
    it->name = *cleaned;
    auto replacing = replace_devices(std::move(copy));
    auto replaced = co_await std::move(replacing);
    if (!replaced) co_return std::unexpected(replaced.error());
    if (changed) audit->append(event_entry(AuditEvent::renamed, AuditOutcome::ok, id, *cleaned));
  }
  if (scopes) {
    auto copy = devices;
    auto it = find(copy);
    const bool changed = it->scopes != *scopes;
    it->scopes = *scopes;
    auto replacing = replace_devices(std::move(copy));
    auto replaced = co_await std::move(replacing);
    if (!replaced) co_return std::unexpected(replaced.error());
    // Open sessions take the new scopes only after the write succeeds, so they do not run with
    // rights the stored record lacks.
    for (auto& [_, s] : sessions) {
      if (s.device_id == id) s.scopes->store(scopes->bits(), std::memory_order_release);
    }
    if (changed) {
      audit->append(
          event_entry(AuditEvent::accessChanged, AuditOutcome::ok, id, scope_list(*scopes)));
    }
  }
  publish_presence();
  // Looked up again because replace_devices may have swapped the vector since the first search.
  co_return std::optional<PairedDevice>(*find(devices));
}

// Revoked devices are listed as well, unlike in the presence rows.
asio::awaitable<std::vector<DeviceRow>> RemoteHost::list_paired_devices() {
  auto locking = state_lock.lock();
  auto guard = co_await std::move(locking);
  std::vector<DeviceRow> rows;
  for (const auto& d : devices) {
    rows.push_back({d, remote_link::identity::fingerprint(d.public_key), live_sessions(d.id)});
  }
  co_return rows;
}

asio::awaitable<void> RemoteHost::close_sessions() {
  auto locking = state_lock.lock();
  auto guard = co_await std::move(locking);
  ++generation;
  // Sessions lose their rights and are told to end, but their entries stay in the map and the
  // device records do not change, so presence is not published here.
  for (auto& [_, s] : sessions) {
    s.scopes->store(0, std::memory_order_release);
    if (s.close) {
      s.close->send(true);
      s.close.reset();
    }
  }
  offer.reset();
  drop_decision();
  publish_pairing_state();
}

}  // namespace rovedizi::link_host

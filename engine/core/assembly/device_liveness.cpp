/*
 * Gathers facts about one device and turns them into a liveness verdict. The gathering function
 * answers early for this device and for a deleted one; otherwise it passes registry and room facts
 * to a classifier that does no I/O and reads no clock, so the same facts and time give the same
 * verdict. The checks run from strongest evidence to weakest, and the first that applies decides.
 */
#include "engine/core/assembly/device_liveness.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include "util/time.h"

namespace rovedizi::engine {

DeviceLiveness classify_liveness(const LivenessFacts& facts, std::int64_t now) {
  constexpr std::int64_t kOnlineMs = 45'000;
  constexpr std::int64_t kUncertainMs = 300'000;
  constexpr std::int64_t kPresenceWarmupMs = 60'000;
  if (facts.own) return DeviceLiveness::Online;
  if (facts.deleted) return DeviceLiveness::Offline;
  if (!facts.room || !facts.room->live) return DeviceLiveness::Uncertain;
  const auto age = [now](std::int64_t at) {
    std::int64_t out = 0;
    // Saturates instead of wrapping: a hugely negative stamp becomes infinitely old, and a
    // far-future one infinitely fresh.
    if (__builtin_sub_overflow(now, at, &out))
      return at < 0 ? std::numeric_limits<std::int64_t>::max()
                    : std::numeric_limits<std::int64_t>::min();
    return out;
  };
  const auto& presence = facts.room->presence;
  const auto& contact = facts.room->contact;
  if (presence || contact) {
    const std::int64_t seen =
        presence && contact ? std::max(*presence, *contact) : (presence ? *presence : *contact);
    // With presence 100'000, contact 130'000 and now 170'000, the age is 40'000: online. At now
    // 175'000 it is exactly 45'000, already uncertain. A stamp ahead of now gives a negative age
    // and counts as online.
    const std::int64_t old = age(seen);
    if (old < kOnlineMs) return DeviceLiveness::Online;
    return old < kUncertainMs ? DeviceLiveness::Uncertain : DeviceLiveness::Offline;
  }
  // Nothing seen yet: right after presence began, silence says nothing.
  const std::int64_t started = facts.room->presence_started_ms;
  // Zero means no start time; without this test its age would be the whole epoch and pass the
  // warm-up.
  if (started == 0 || age(started) < kPresenceWarmupMs) return DeviceLiveness::Uncertain;
  if (!facts.last_seen_at) return DeviceLiveness::Uncertain;
  return age(*facts.last_seen_at) < kUncertainMs ? DeviceLiveness::Uncertain
                                                 : DeviceLiveness::Offline;
}

DeviceLiveness device_liveness(registry_replica::RegistryReplica& host,
                               std::string_view device_id) {
  LivenessFacts facts;
  facts.own = device_id == host.device_id();
  if (facts.own) return DeviceLiveness::Online;
  {
    auto& shared = host.registry();
    std::lock_guard lock(shared.mutex);
    const auto& replica = shared.replica;
    // A missing row alone can also mean a device never heard of, so deletion needs a trace in the
    // table or in a queued write.
    bool known = false;
    if (auto table = replica.tables.find("devices"); table != replica.tables.end()) {
      known = table->second.contains(std::string(device_id));
    }
    for (const auto& batch : replica.pending) {
      for (const auto& op : batch.ops)
        known = known || (op.kind == "devices" && op.id == device_id);
    }
    facts.deleted = known && !registry::get_row(replica, "devices", device_id);
    for (const auto& device : registry::list_devices(replica)) {
      if (device.id != device_id || !device.last_seen_at) continue;
      facts.last_seen_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                               device.last_seen_at->time_since_epoch())
                               .count();
    }
  }
  if (facts.deleted) return DeviceLiveness::Offline;
  const std::int64_t now = util::now_unix_ms();
  facts.room = host.device_presence(device_id);
  return classify_liveness(facts, now);
}

}  // namespace rovedizi::engine

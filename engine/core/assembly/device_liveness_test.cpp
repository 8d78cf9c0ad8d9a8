/*
 * Tests the liveness verdict at two levels. The first test goes through a real registry host and
 * changes the shared replica under its mutex, so `device_liveness` has to gather the facts itself.
 * The second hands ready-made facts and a fixed clock to `classify_liveness`, which puts the age
 * limits within reach to the millisecond.
 */
#include "engine/core/assembly/device_liveness.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "store/testing/temp_store.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::engine {
namespace {

TEST(DeviceLiveness, OwnDeletedAndRoomlessDevicesOverARealHost) {
  store::testing::TempDir dir;
  boost::asio::io_context io;
  auto shared = std::make_shared<registry::SharedRegistry>();
  shared->replica = registry::Registry("me");
  registry_replica::RegistryReplicaConfig config;
  config.device_id = "me";
  auto host = registry_replica::RegistryReplica::create(io.get_executor(), config, shared,
                                                        *store::DocsStore::open(dir.db()));
  EXPECT_EQ(device_liveness(*host, "me"), DeviceLiveness::Online);
  {
    std::lock_guard lock(shared->mutex);
    // The row holds nothing but an id, so the verdict before the deletion rests on the device
    // being listed and on no sign of life.
    registry::write_field(shared->replica, "devices", "gone", registry::OpKind::Upsert,
                          registry::FieldMap{{"id", boost::json::value("gone")}});
  }
  // No registry room: nothing tells whether it is up.
  EXPECT_EQ(device_liveness(*host, "gone"), DeviceLiveness::Uncertain);
  {
    std::lock_guard lock(shared->mutex);
    registry::delete_rows(shared->replica, {{"devices", "gone"}});
  }
  // The deletion is still only a queued write: deleted all the same.
  EXPECT_EQ(device_liveness(*host, "gone"), DeviceLiveness::Offline);
  // A device the registry never held is not treated like a deleted one: absence alone gives
  // Uncertain, a deletion gives Offline.
  EXPECT_EQ(device_liveness(*host, "stranger"), DeviceLiveness::Uncertain);
  // The io context first runs here, so every verdict above was reached without a single handler
  // having run.
  util::testing::run_until_done(io, host->close());
}

TEST(DeviceLiveness, PresenceContactAndLastSeenDecide) {
  constexpr std::int64_t kNow = 1'900'000'000'000;
  using Presence = registry_replica::RegistryReplica::DevicePresence;
  // Presence began an hour ago, well past the first minute in which silence proves nothing, and
  // neither a presence nor a contact has been heard.
  const Presence started{true, std::nullopt, std::nullopt, kNow - 3'600'000};
  struct Case {
    const char* name;
    LivenessFacts facts;
    DeviceLiveness expected;
  };
  // Takes absolute times, while `silent` below takes ages that it subtracts from `kNow`.
  auto seen = [&](std::optional<std::int64_t> presence, std::optional<std::int64_t> contact) {
    Presence p = started;
    p.presence = presence;
    p.contact = contact;
    return LivenessFacts{false, false, p, std::nullopt};
  };
  auto silent = [&](std::int64_t started_ago, std::optional<std::int64_t> last_seen_ago) {
    Presence p = started;
    // An age of `kNow` itself gives a start time of 0, which is how the "presence not begun" case
    // is made.
    p.presence_started_ms = kNow - started_ago;
    std::optional<std::int64_t> last_seen;
    // An age of 0 is still a value and means seen at `kNow`; an empty one leaves the device never
    // seen.
    if (last_seen_ago) last_seen = kNow - *last_seen_ago;
    return LivenessFacts{false, false, p, last_seen};
  };
  Presence down = started;
  down.live = false;
  // One second old, which would be Online over a live link, so the case shows that a link that is
  // down outweighs fresh presence.
  down.presence = kNow - 1'000;
  const Case cases[] = {
      {"own device without anything",
       {true, false, std::nullopt, std::nullopt},
       DeviceLiveness::Online},
      {"deleted whatever the presence",
       {false, true, seen(kNow, kNow).room, std::nullopt},
       DeviceLiveness::Offline},
      {"presence 44,999 ms old", seen(kNow - 44'999, std::nullopt), DeviceLiveness::Online},
      {"presence 45,000 ms old", seen(kNow - 45'000, std::nullopt), DeviceLiveness::Uncertain},
      {"presence 300,000 ms old", seen(kNow - 300'000, std::nullopt), DeviceLiveness::Offline},
      {"presence in the future", seen(kNow + 60'000, std::nullopt), DeviceLiveness::Online},
      {"the later of presence and contact", seen(kNow - 400'000, kNow - 1'000),
       DeviceLiveness::Online},
      {"contact alone", seen(std::nullopt, kNow - 100'000), DeviceLiveness::Uncertain},
      {"a room whose link is down", {false, false, down, std::nullopt}, DeviceLiveness::Uncertain},
      {"no room", {false, false, std::nullopt, kNow}, DeviceLiveness::Uncertain},
      {"presence began 59 s ago", silent(59'000, 600'000), DeviceLiveness::Uncertain},
      {"presence not begun", silent(kNow, 600'000), DeviceLiveness::Uncertain},
      {"61 s of silence, last seen 10 minutes ago", silent(61'000, 600'000),
       DeviceLiveness::Offline},
      {"61 s of silence, never seen", silent(61'000, std::nullopt), DeviceLiveness::Uncertain},
      {"61 s of silence, last seen just now", silent(61'000, 0), DeviceLiveness::Uncertain},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_liveness(c.facts, kNow), c.expected) << c.name;
}

}  // namespace
}  // namespace rovedizi::engine

#include "registry/registry_store.h"

#include <gtest/gtest.h>

#include "registry/exchange.h"
#include "registry/sessions.h"
#include "store/testing/temp_store.h"

namespace rovedizi::registry {
namespace {

RegistryOpenConfig config(std::string name) {
  RegistryOpenConfig c;
  c.device_id = "dev1";
  c.device_name = std::move(name);
  c.engine_version = "0.4.0";
  c.cursor_sdk_version = "1.0";
  c.capabilities = {"a", "b"};
  return c;
}

TEST(RegistryStore, OpenWritesDeviceRowAndSnapshotAndReopens) {
  store::testing::TempDir dir;
  auto store = store::DocsStore::open(dir.db());
  ASSERT_TRUE(store);
  std::optional<TimePoint> created;
  {
    auto opened = open_registry(config("first name"), *store);
    ASSERT_TRUE(opened) << opened.error().message;
    auto devices = list_devices((*opened)->replica);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "first name");
    EXPECT_EQ(devices[0].cursor_sdk_version, "1.0");
    created = devices[0].created_at;
    EXPECT_TRUE(*(*store)->snapshot_exists(kSnapshotDocId));
  }
  auto reopened = open_registry(config("new name"), *store);
  ASSERT_TRUE(reopened) << reopened.error().message;
  auto devices = list_devices((*reopened)->replica);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "first name");  // a given name survives restarts
  EXPECT_EQ(devices[0].created_at, created);
  EXPECT_EQ((*reopened)->replica.device_id, "dev1");
}

TEST(RegistryStore, LocalOnlyOpenQueuesNothing) {
  store::testing::TempDir dir;
  auto store = store::DocsStore::open(dir.db());
  auto c = config("n");
  c.local_only = true;
  auto opened = open_registry(c, *store);
  ASSERT_TRUE(opened);
  EXPECT_TRUE((*opened)->replica.pending.empty());
  EXPECT_TRUE((*opened)->replica.local_writes);
}

TEST(RegistryStore, UnreadableSnapshotFailsTheOpen) {
  store::testing::TempDir dir;
  auto store = store::DocsStore::open(dir.db());
  ASSERT_TRUE((*store)->save_snapshot(
      kSnapshotDocId, store::testing::bytes(R"({"v":3,"deviceId":"d","serverSeq":0,)"
                                            R"("gcFloor":0,"clock":{"last_ms":0,)"
                                            R"("counter":0},"rows":[],"pending":[]})")));
  auto opened = open_registry(config("n"), *store);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message,
            "registry snapshot load failed: schema: unknown registry snapshot version 3");
}

}  // namespace
}  // namespace rovedizi::registry

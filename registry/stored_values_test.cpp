// Values at the limits of what a caller or a peer can hand the registry are written to its write
// log and its snapshot and read back unchanged after a reopen: neither file is set aside for a
// value the registry took.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "registry/registry.h"
#include "registry/registry_store.h"
#include "registry/testing/log_capture.h"
#include "store/testing/temp_store.h"
#include "util/json_depth.h"
#include "util/json_read.h"
#include "util/testing/nested_json.h"

namespace rovedizi::registry {
// A namespace of its own: the module's tests compile in batches.
namespace stored_values {
namespace {

namespace json = boost::json;
using util::testing::nested_json;

RegistryOpenConfig config() {
  RegistryOpenConfig c;
  c.device_id = "dev1";
  c.device_name = "device";
  c.engine_version = "0.4.0";
  c.cursor_sdk_version = "1.0";
  return c;
}

struct Case {
  std::string name;
  json::value value;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  // A chat's config as createChat takes it, model options as deep as a call may give them.
  out.push_back({"config with the deepest model options",
                 json::object{{"harness", "mock"},
                              {"model", nullptr},
                              {"reasoning", nullptr},
                              {"modelOptions", nested_json(util::kMaxKeptJsonDepth)},
                              {"sandbox", "workspace-write"}}});
  // A server's rows frame carries field values nested 127 levels in all, its object included.
  out.push_back({"as deep as a rows frame carries", nested_json(125)});
  out.push_back({"a long text", json::string(std::string(1 << 20, 'a'))});
  json::object long_key;
  long_key[std::string(64 << 10, 'k')] = "v";
  out.push_back({"a long key", std::move(long_key)});
  json::object many;
  for (int i = 0; i < 20000; ++i) many["key" + std::to_string(i)] = i;
  out.push_back({"many keys", std::move(many)});
  // A lone surrogate escape reads as U+FFFD, the text kept is that one.
  auto surrogate = util::json_parse(R"({"lone":"a\ud800b","low":"\udc00","pair":"\ud83d\ude00"})");
  out.push_back({"lone surrogates", std::move(*surrogate)});
  out.push_back({"NUL and controls", json::string(std::string("a\0b\x01\x1f\"\\", 7))});
  out.push_back({"large numbers", json::array{std::numeric_limits<std::int64_t>::max(),
                                              std::numeric_limits<std::int64_t>::min(),
                                              std::numeric_limits<std::uint64_t>::max(),
                                              1.7976931348623157e308, 5e-324, -0.0, 1e300}});
  return out;
}

void write_cases(SharedRegistry& shared, const std::vector<Case>& all) {
  std::lock_guard lock(shared.mutex);
  for (std::size_t i = 0; i < all.size(); ++i) {
    FieldMap set;
    set["id"] = "c" + std::to_string(i);
    set["deviceId"] = "dev1";
    set["title"] = all[i].name;
    set[i == 0 ? "config" : "extra"] = all[i].value;
    write_field(shared.replica, "chats", "c" + std::to_string(i), OpKind::Upsert, std::move(set));
  }
}

void expect_cases(SharedRegistry& shared, const std::vector<Case>& all) {
  std::lock_guard lock(shared.mutex);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    auto row = get_row(shared.replica, "chats", "c" + std::to_string(i));
    ASSERT_TRUE(row);
    const json::value* got = find_field(*row, i == 0 ? "config" : "extra");
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(*got == all[i].value);
  }
}

TEST(RegistryStoredValues, ValuesAtTheLimitsReadBackFromTheLogAndTheSnapshot) {
  const std::vector<Case> all = cases();
  for (const SaveKind kind : {SaveKind::Log, SaveKind::Snapshot}) {
    SCOPED_TRACE(kind == SaveKind::Log ? "write log" : "snapshot");
    store::testing::TempDir dir;
    auto store = store::DocsStore::open(dir.db());
    ASSERT_TRUE(store);
    {
      auto opened = open_registry(config(), *store);
      ASSERT_TRUE(opened) << to_string(opened.error());
      write_cases(*opened->shared, all);
      ASSERT_TRUE(persist_registry(*opened->shared, **store, kind));
    }
    testing::LogCapture log;
    for (int reopen = 0; reopen < 2; ++reopen) {
      auto opened = open_registry(config(), *store);
      ASSERT_TRUE(opened) << to_string(opened.error());
      expect_cases(*opened->shared, all);
      // Saved again whole, it still reads back.
      ASSERT_TRUE(persist_registry(*opened->shared, **store, SaveKind::Snapshot));
    }
    EXPECT_EQ(log.count("set aside"), 0u);
  }
}

}  // namespace
}  // namespace stored_values
}  // namespace rovedizi::registry

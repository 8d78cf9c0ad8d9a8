#pragma once

// Small builders for registry tests: a replica with a wall clock the test controls, and
// operations and rows written in one line.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "registry/registry.h"

namespace rovedizi::registry::testing {

// A replica whose wall clock reads *now; the test moves the clock by assigning to it.
struct TestRegistry {
  explicit TestRegistry(std::string device = "d1", std::int64_t start_ms = 1'000)
      : now(std::make_shared<std::int64_t>(start_ms)), replica(std::move(device)) {
    auto clock = now;
    replica.wall_clock = [clock] { return *clock; };
  }
  std::shared_ptr<std::int64_t> now;
  Registry replica;
};

inline FieldMap fields(std::initializer_list<std::pair<std::string, boost::json::value>> f) {
  return FieldMap(f);
}

inline RowOp op(OpKind kind, std::string table, std::string id, std::string hlc,
                std::optional<FieldMap> set = std::nullopt,
                std::optional<ClockMap> clocks = std::nullopt) {
  RowOp o;
  o.op = kind;
  o.kind = std::move(table);
  o.id = std::move(id);
  o.hlc = std::move(hlc);
  o.set = std::move(set);
  o.clocks = std::move(clocks);
  return o;
}

// Writes the chat row `id` of device "d".
inline void add_chat(Registry& r, std::string id) {
  FieldMap set;
  set["id"] = id;
  set["deviceId"] = "d";
  write_field(r, "chats", id, OpKind::Upsert, std::move(set));
}

// A stamp of device "t" at `ms` with counter 0.
inline std::string stamp(std::int64_t ms, std::uint32_t counter = 0, std::string device = "t") {
  return format_stamp(ms, counter, device);
}

}  // namespace rovedizi::registry::testing

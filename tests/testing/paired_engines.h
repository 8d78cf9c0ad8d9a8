#pragma once

// Two real engines paired over the host's Direct Link, as the application pairs them.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "tests/testing/chat_engine.h"
#include "tests/testing/stream_reader.h"
#include "util/json_write.h"

namespace rovedizi::tests {

// The pairing request `host` shows for approval, once it shows one (null when none came).
inline json::value wait_pending(Engine& host) {
  json::value pending;
  EXPECT_TRUE(eventually(
      [&] {
        auto item = host.first("WatchPairingRequests", "null");
        if (!item || item->at("pending").is_null()) return false;
        pending = item->at("pending");
        return true;
      },
      kLong));
  return pending;
}

// Pairs `device` with `host` over the host's Direct Link on `bind` (every scope granted) and
// waits until the link is up.
inline void pair_with(Engine& device, Engine& host, const std::string& bind = "127.0.0.1") {
  const std::uint16_t port = free_port();
  host.value("SetRemoteAccess",
             R"({"enabled":true,"bind":")" + bind + R"(","port":)" + std::to_string(port) + "}");
  auto offer = host.value("BeginPairing", "null");
  ASSERT_TRUE(offer.is_object()) << util::json_compact(offer);
  auto adding = std::make_unique<StreamReader>(
      device, "AddRemoteHost", R"({"link":)" + util::json_compact(offer.at("uri")) + "}");
  const json::value pending = wait_pending(host);
  ASSERT_TRUE(pending.is_object());
  host.value("ApprovePairing",
             R"({"requestId":)" + util::json_compact(pending.at("requestId")) +
                 R"(,"scopes":["observe","drive","review","workspace","admin"]})");
  ASSERT_TRUE(adding->wait([](const json::value& v) {
    return v.is_object() && v.as_object().contains("event") && v.at("event") == "paired";
  }));
  adding.reset();
  const std::string host_id = host.process().device_id();
  ASSERT_TRUE(eventually(
      [&] {
        auto list = device.value("ListRemoteHosts", "null");
        if (!list.is_object()) return false;
        for (const auto& row : list.at("hosts").as_array())
          if (row.at("id") == json::value(host_id) && row.at("state") == "connected") return true;
        return false;
      },
      std::chrono::seconds(60)));
}

}  // namespace rovedizi::tests

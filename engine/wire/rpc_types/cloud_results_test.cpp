/*
 * Compares the written JSON of the cloud, vault and GitHub results with exact strings. The cases
 * concentrate on what is easy to change by accident: omitted optional keys, enum words, and
 * numbers that JSON cannot represent.
 */
#include "engine/wire/rpc_types/cloud_results.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types {
namespace {

using testing::written;

TEST(CloudResultsWrite, StatusAndSessions) {
  CloudStatus status;
  status.state = CloudState::sleeping;
  status.awakeSessions = 1;
  status.maxAwakeSessions = 3;
  EXPECT_EQ(written(status),
            R"({"state":"sleeping","awakeSessions":1,"maxAwakeSessions":3,"available":false})");
  // NaN has no JSON form. Because credits is now set, its key appears with null, unlike in the
  // first expectation, where the key is absent.
  status.credits = std::nan("");
  status.lastActiveAt = 1700000000000;
  EXPECT_EQ(written(status),
            R"({"state":"sleeping","lastActiveAt":1700000000000,"awakeSessions":1,)"
            R"("maxAwakeSessions":3,"available":false,"credits":null})");
  status.credits = 12.5;
  EXPECT_NE(written(status).find(R"("credits":12.5)"), std::string::npos);

  // The session list is empty but still written as [].
  EXPECT_EQ(written(CloudSessions{{}, true}), R"({"sessions":[],"available":true})");
  CloudSession session;
  session.chatId = "c";
  session.deviceId = "d";
  session.spaceId = "s";
  session.repo = "o/r";
  session.state = CloudState::error;
  session.failedAction = "wake";
  session.createdAt = 5;
  EXPECT_EQ(written(session),
            R"({"chatId":"c","deviceId":"d","spaceId":"s","repo":"o/r","state":"error",)"
            R"("failedAction":"wake","createdAt":5})");
}

TEST(CloudResultsWrite, UsageVaultAndGithub) {
  // Filled by position: from, to, days, then credits 2.5, balance -1 and available. Whole doubles
  // keep a decimal part, as 1.0 and -1.0 show, and the infinite day is written as null.
  CloudUsage usage{"2026-01-01", "2026-01-02", {{"2026-01-01", 1.0}, {"2026-01-02", INFINITY}},
                   2.5,          -1,           true};
  EXPECT_EQ(
      written(usage),
      R"({"from":"2026-01-01","to":"2026-01-02","days":[{"day":"2026-01-01","credits":1.0},)"
      R"({"day":"2026-01-02","credits":null}],"credits":2.5,"balance":-1.0,"available":true})");

  VaultStatus vault;
  VaultConnection connection;
  // The enumerator has an underscore but its wire word a hyphen, openai-key, so the word cannot be
  // derived from the C++ name.
  connection.provider = VaultProvider::openai_key;
  connection.status = ConnectionStatus::needsReconnect;
  connection.updatedAt = 9;
  connection.accounts = 2;
  vault.connections.push_back(connection);
  VaultDevice device;
  device.deviceId = "d";
  device.kind = "desktop";
  device.enrolledAt = 3;
  vault.devices.push_back(device);
  vault.available = true;
  // The unset account, revokedAt, parentId and githubInstallUrl leave no keys, while the empty
  // authorizedDevices list stays as [].
  EXPECT_EQ(written(vault),
            R"({"connections":[{"provider":"openai-key","status":"needsReconnect",)"
            R"("authorizedDevices":[],"updatedAt":9,"accounts":2,"hasActive":false}],)"
            R"("devices":[{"deviceId":"d","kind":"desktop","enrolledAt":3}],"available":true})");

  EXPECT_EQ(
      written(GithubDeviceFlow{"f", "ABCD-1234", "https://github.com/login/device", 5, 900}),
      R"({"flowId":"f","userCode":"ABCD-1234","verificationUri":"https://github.com/login/device",)"
      R"("intervalSecs":5,"expiresAt":900})");
  // The empty last initializer is the error, so only the state and the account are written.
  EXPECT_EQ(written(GithubConnectProgress{GithubConnectState::connected, std::string("me"), {}}),
            R"({"state":"connected","account":"me"})");
}

}  // namespace
}  // namespace rovedizi::rpc_types

/*
 * Pins down how remote-access, cloud and vault parameters are read from JSON text, including the
 * exact error messages. Each test feeds text to read_ok for accepted input or read_message for the
 * resulting message, where "ok" stands for success. Together they fix the differences between a
 * missing field, a null field and null params, and between object and array form.
 */
#include "engine/wire/rpc_types/remote_params.h"

#include <gtest/gtest.h>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types {
namespace {

using remote_link::RemoteScope;
using testing::read_message;
using testing::read_ok;
using testing::ReadCase;

TEST(RemoteParamsRead, SetRemoteAccess) {
  auto plain = read_ok<SetRemoteAccessParams>(R"({"enabled":true})");
  EXPECT_TRUE(plain.enabled);
  EXPECT_FALSE(plain.bind);
  EXPECT_FALSE(plain.port);
  // confirmAll is dereferenced because Defaulted always yields a value here, whereas bind and port
  // are tested for presence.
  EXPECT_FALSE(*plain.confirmAll);
  auto ip = read_ok<SetRemoteAccessParams>(R"({"enabled":true,"bind":"192.168.1.5"})");
  ASSERT_TRUE(ip.bind);
  EXPECT_EQ(ip.bind->mode.kind(), remote_link::BindMode::Kind::Address);
  // The array cases show which fields may be left off the end: enabled, bind and port must have a
  // place, even if null, while confirmAll may be absent. So two elements fail and three pass,
  // though the message counts all 4 fields. Port 70000 fails because u16 ends at 65535, and 5.0 is
  // refused as floating point despite its whole value.
  const ReadCase cases[] = {
      {"{}", "missing field `enabled`"},
      {R"({"enabled":true,"bind":"wifi"})",
       "bind must be lan, tailnet, all or an IP address, not \"wifi\""},
      {R"({"enabled":true,"bind":3})", "invalid type: integer `3`, expected a string"},
      {R"({"enabled":true,"port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"enabled":true,"port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"enabled":true,"port":5.0})", "invalid type: floating point `5.0`, expected u16"},
      {R"({"enabled":true,"port":null})", "ok"},
      {"[true]", "invalid length 1, expected struct P with 4 elements"},
      {"[true,null]", "invalid length 2, expected struct P with 4 elements"},
      {"[true,null,null]", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_message<SetRemoteAccessParams>(c.params), c.message) << c.params;
  }
}

TEST(RemoteParamsRead, Scopes) {
  // The repeated "drive" is accepted and collapses in the set.
  auto approved =
      read_ok<ApprovePairingParams>(R"({"requestId":"r","scopes":["drive","observe","drive"]})");
  EXPECT_TRUE(approved.scopes.scopes.contains(RemoteScope::drive));
  EXPECT_TRUE(approved.scopes.scopes.contains(RemoteScope::observe));
  EXPECT_FALSE(approved.scopes.scopes.contains(RemoteScope::admin));
  EXPECT_FALSE(*approved.fingerprintConfirmed);
  // A plain AccessScopes field has no null state, unlike the MaybeNull one in
  // UpdatePairedDeviceParams below.
  EXPECT_EQ(read_message<ApprovePairingParams>(R"({"requestId":"r","scopes":null})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(read_message<ApprovePairingParams>(R"({"requestId":"r","scopes":["root"]})"),
            "unknown variant `root`, expected one of `observe`, `drive`, `review`, `workspace`, "
            "`terminal`, `admin`");
  // Null leaves scopes unset, while [] gives a set that is present and empty. Code using the
  // record must keep these two apart.
  EXPECT_FALSE(read_ok<UpdatePairedDeviceParams>(R"({"deviceId":"d","scopes":null})").scopes);
  auto empty = read_ok<UpdatePairedDeviceParams>(R"({"deviceId":"d","scopes":[]})");
  ASSERT_TRUE(empty.scopes);
  EXPECT_TRUE(empty.scopes->scopes.empty());
}

TEST(RemoteParamsRead, CloudNullParamsAndNames) {
  EXPECT_TRUE(read_ok<DevicesParams>("null").authorizedDevices->empty());
  // Null is first turned into the empty object, so the complaint is about the missing field and
  // not about null.
  EXPECT_EQ(read_message<CloudChatParams>("null"), "missing field `chatId`");
  // Defaulted covers an absent field only; an explicit null is still an error.
  EXPECT_EQ(read_message<DevicesParams>(R"({"authorizedDevices":null})"),
            "invalid type: null, expected a sequence");
  for (auto params : {"{}", "[]", "null"}) {
    auto usage = read_ok<UsageParams>(params);
    EXPECT_FALSE(usage.from);
    EXPECT_FALSE(usage.to);
  }
  EXPECT_EQ(read_message<PutKeyParams>(R"({"provider":"openai","key":"k"})"),
            "unknown variant `openai`, expected one of `codex`, `claude`, `github`, "
            "`anthropic-key`, `openai-key`");
  EXPECT_EQ(read_ok<ProviderParams>(R"({"provider":"anthropic-key"})").provider,
            VaultProvider::anthropic_key);
  EXPECT_EQ(read_message<DeviceId>("[]"),
            "invalid length 0, expected struct DeviceId with 1 element");
  // DeviceId does not set null_reads_as_empty, so null itself is the wrong type.
  EXPECT_EQ(read_message<DeviceId>("null"), "invalid type: null, expected struct DeviceId");
  EXPECT_EQ(read_message<IntegrationKeyParams>("[]"),
            "invalid length 0, expected struct P with 2 elements");
  // The message uses record_name, "DeviceParams", not the C++ type name.
  EXPECT_EQ(read_message<VaultDeviceParams>("5"),
            "invalid type: integer `5`, expected struct DeviceParams");
  EXPECT_FALSE(read_ok<RemoteAuditParams>("{}").deviceId);
  EXPECT_FALSE(*read_ok<IntegrationPollParams>("[]").cancel);
  EXPECT_EQ(read_ok<AccountParams>(R"(["codex","a"])").harness, proto::HarnessKind::Codex);
  EXPECT_FALSE(read_params<ListParams>(testing::json(R"({"forceUsage":"x"})")));
}

}  // namespace
}  // namespace rovedizi::rpc_types

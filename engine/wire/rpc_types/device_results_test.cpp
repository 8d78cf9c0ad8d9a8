/*
 * Compares the JSON text written for remote access, simulator and computer use results with
 * literal strings, which fixes key order as well as values. Each larger record is first written
 * with most fields at their defaults, showing which unset fields become null and which disappear,
 * and then again with optional parts filled in. The AddRemoteHost params are read here too, in
 * object and array form.
 */
#include "engine/wire/rpc_types/device_results.h"

#include <gtest/gtest.h>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types {
namespace {

using testing::read_ok;
using testing::written;

TEST(DeviceResultsWrite, RemoteAccess) {
  RemoteAccessStatus status;
  status.bind = "fe80::1";
  status.port = 7443;
  // The unset fingerprint is still written, as null, while the unset error leaves no key at all.
  EXPECT_EQ(written(status),
            R"({"enabled":false,"bind":"fe80::1","port":7443,"listening":false,"addresses":[],)"
            R"("fingerprint":null,"tailnet":false,"advertised":false})");
  status.fingerprint = "ab:cd";
  status.error = "address in use";
  // The closing brace in the searched text shows that error, once set, comes last.
  EXPECT_NE(
      written(status).find(
          R"("fingerprint":"ab:cd","tailnet":false,"advertised":false,"error":"address in use"})"),
      std::string::npos);
  // The expiry is 1000 plus the 300 second lifetime, so 1300.
  EXPECT_EQ(
      written(PairingOffer{"rovedizi://pair", "123-456", 1000 + PairingOffer::kLifetimeSeconds}),
      R"({"uri":"rovedizi://pair","code":"123-456","expiresAt":1300})");
  // The unknown key is skipped together with its nested object.
  auto add = read_ok<AddRemoteHostParams>(R"({"code":"123","extra":{"x":1}})");
  EXPECT_EQ(add.code, "123");
  EXPECT_FALSE(add.link);
  EXPECT_FALSE(add.address);
  // A null element holds the place of link, so code and address keep their positions.
  auto positional = read_ok<AddRemoteHostParams>(R"([null,"123","10.0.0.5"])");
  EXPECT_FALSE(positional.link);
  EXPECT_EQ(positional.code, "123");
  EXPECT_EQ(positional.address, "10.0.0.5");
}

TEST(DeviceResultsWrite, Simulators) {
  SimulatorsState state;
  state.hubVersion = "1.2";
  state.platforms.push_back({SimulatorPlatform::ios, true, {}});
  state.platforms.push_back({SimulatorPlatform::android, false, std::string("no sdk")});
  // The empty reason of the first platform is omitted, as are detail, warning, endpoint and
  // agentOpened, so the text ends at busy.
  EXPECT_EQ(written(state),
            R"({"settings":{"enabled":false,"agentAccess":false,"onboardingCompleted":false},)"
            R"("platforms":[{"platform":"ios","available":true},)"
            R"({"platform":"android","available":false,"reason":"no sdk"}],"hub":"stopped",)"
            R"("hubInstalled":false,"hubVersion":"1.2","simulators":[],"listed":false,"busy":[]})");
  state.endpoint = HubEndpoint{"http://127.0.0.1:9", "t"};
  state.agentOpened = SimulatorOpened{"d", SimulatorPlatform::android, {}, 4};
  auto text = written(state);
  // Omission works at every depth: caller is unset inside agentOpened, so platform is followed
  // directly by seq.
  EXPECT_NE(text.find(R"("busy":[],"endpoint":{"origin":"http://127.0.0.1:9","token":"t"},)"
                      R"("agentOpened":{"deviceId":"d","platform":"android","seq":4}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(written(RefreshSimulatorsResult{}), R"({"simulators":[]})");
  EXPECT_EQ(
      written(HubDevice{"u", "iPhone", SimulatorPlatform::ios, "18.0", true, false}),
      R"({"id":"u","name":"iPhone","platform":"ios","version":"18.0","booted":true,"physical":false})");
}

TEST(DeviceResultsWrite, ComputerUse) {
  ComputerUseState state;
  // In this record the unset owner, lastAction, lastNote, frame and app are written as null, so
  // their keys are present even in a default state.
  EXPECT_EQ(written(state),
            R"({"supported":false,"enabled":false,"owner":null,"busy":false,"lastAction":null,)"
            R"("lastNote":null,"frame":null,"app":null,"personalData":false,)"
            R"("clipboardSecrets":false,"permissions":[]})");
  state.frame = CaptureFrame{3, CaptureKind::zoom, 10, 20, Bytes{"ab"}};
  state.permissions.push_back({PermissionKind::accessibility, true});
  auto text = written(state);
  // Bytes are written as Base64 text: the two bytes of "ab" become "YWI=", with one padding sign.
  EXPECT_NE(text.find(R"("frame":{"id":3,"kind":"zoom","width":10,"height":20,"png":"YWI="})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("permissions":[{"kind":"accessibility","granted":true}])"),
            std::string::npos);
}

}  // namespace
}  // namespace rovedizi::rpc_types

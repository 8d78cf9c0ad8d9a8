#include "engine/devices/remote_host/remote_host.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "rpc/rpc_error.h"
#include "util/testing/log_capture.h"
#include "util/testing/run_until_done.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::remote_host {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class RemoteHostCalls : public ::testing::Test {
 protected:
  // The text of the refusal `method` is answered with; every one here is a handler's message.
  std::string refusal(const RemoteHostStatePtr& state, std::string method,
                      std::string_view params) {
    auto reply = util::testing::run_until_complete(
        io_, handle_rpc(state, std::move(method), json::parse(params)));
    if (!reply.is_error()) return "not refused";
    const auto& error = std::get<rpc::RpcClientError>(reply.outcome);
    EXPECT_EQ(error.kind(), rpc::RpcClientError::Kind::Message);
    return error.display();
  }

  boost::asio::io_context io_;
  util::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(RemoteHostCalls, RefusalsReachTheCallerWithTheirTexts) {
  // No service for other devices is installed, so no host can be made.
  auto state = load_settings(io_.get_executor(), dir_, "device-1");
  struct Case {
    std::string method;
    std::string_view params;
    std::string text;
  };
  const Case cases[] = {
      {"BeginPairing", "{}", "turn on remote access before pairing a device"},
      {"ListPairedDevices", "{}", "remote access isn't available in this engine"},
      {"RevokePairedDevice", R"({"deviceId":"d"})", "remote access isn't available in this engine"},
      {"SetRemoteAccess", R"({"enabled":false,"port":0})", "port must not be 0"},
      {"SetRemoteAccess", R"({"enabled":false,"bind":"all"})",
       "binding every interface needs confirmAll: true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(state, c.method, c.params), c.text) << c.method << " " << c.params;
  }
  // Nothing refused was saved.
  EXPECT_FALSE(fs::exists(settings_path(dir_)));
}

TEST_F(RemoteHostCalls, SettingsThatCannotBeSavedAreAnIoRefusalAndChangeNothing) {
  const fs::path file = dir_ / "a-file";
  std::ofstream(file) << "not a folder";
  auto state = load_settings(io_.get_executor(), file, "device-1");
  const RemoteSettings before = state->settings;
  const std::string text = refusal(state, "SetRemoteAccess", R"({"enabled":false,"port":4000})");
  EXPECT_TRUE(text.starts_with("io: ")) << text;
  EXPECT_EQ(state->settings, before);
}

// A settings file that does not read is logged with why and leaves the defaults in place.
TEST_F(RemoteHostCalls, UnreadableSettingsAreLoggedWithTheirReasonAndIgnored) {
  struct Case {
    std::string file;
    std::string reason;
  };
  const Case cases[] = {
      {"[1]", "expected an object"},
      {R"({"enabled":"yes"})", "invalid type for `enabled`, expected a boolean"},
      {R"({"bind":7})", "invalid type for `bind`, expected a string"},
      {R"({"bind":"moon"})", R"(bind must be lan, tailnet, all or an IP address, not "moon")"},
      {R"({"port":70000})", "invalid value for `port`, expected a u16"},
      {R"({"port":-1})", "invalid value for `port`, expected a u16"},
      {R"({"enabled":true,"port":1,"enabled":true})", "duplicate field `enabled`"},
      {R"({"bind":"lan","bind":"all"})", "duplicate field `bind`"},
  };
  const RemoteSettings defaults = load_settings(io_.get_executor(), dir_, "device-1")->settings;
  fs::create_directories(settings_path(dir_).parent_path());
  for (const auto& c : cases) {
    std::ofstream(settings_path(dir_), std::ios::trunc) << c.file;
    const util::testing::LogCapture logs;
    auto state = load_settings(io_.get_executor(), dir_, "device-1");
    EXPECT_EQ(state->settings, defaults) << c.file;
    EXPECT_EQ(logs.count("remote: ignoring unreadable settings path=" +
                         settings_path(dir_).string() + " error=" + c.reason + "\n"),
              1u)
        << c.file << "\n"
        << logs.text();
  }
  // Keys it does not read may repeat.
  {
    std::ofstream(settings_path(dir_), std::ios::trunc)
        << R"({"note":1,"note":{"a":1,"a":2},"enabled":true,"port":2})";
    const util::testing::LogCapture logs;
    auto state = load_settings(io_.get_executor(), dir_, "device-1");
    EXPECT_TRUE(state->settings.enabled);
    EXPECT_EQ(state->settings.port, 2);
    EXPECT_EQ(logs.count("remote: ignoring unreadable settings"), 0u) << logs.text();
  }
  // A file that is not UTF-8 text does not read, so it is not reported.
  {
    std::ofstream(settings_path(dir_), std::ios::trunc) << "{\"enabled\":true,\"n\":\"\xff\"}";
    const util::testing::LogCapture logs;
    auto state = load_settings(io_.get_executor(), dir_, "device-1");
    EXPECT_EQ(state->settings, defaults);
    EXPECT_EQ(logs.count("remote: ignoring unreadable settings"), 0u) << logs.text();
  }
  // A text that is not JSON names the reader's fault.
  std::ofstream(settings_path(dir_), std::ios::trunc) << "{";
  const util::testing::LogCapture logs;
  load_settings(io_.get_executor(), dir_, "device-1");
  EXPECT_EQ(logs.count("remote: ignoring unreadable settings"), 1u) << logs.text();
}

// The first candidate with text after trimming names the computer, trimmed; a blank one is
// passed over.
TEST(DeviceName, TheFirstCandidateWithTextWinsTrimmed) {
  struct Case {
    std::optional<std::string> device_name;
    std::optional<std::string> hostname;
    std::string expected;
  };
  const Case cases[] = {
      {" Studio Mac\t", " box ", "Studio Mac"},
      {"   ", " box\n", "box"},
      {"", "box", "box"},
      {std::nullopt, "box", "box"},
  };
  for (const auto& c : cases) {
    const util::EnvLookup env = [&c](const std::string& name) -> std::optional<std::string> {
      if (name == "ROVEDIZI_DEVICE_NAME") return c.device_name;
      if (name == "HOSTNAME") return c.hostname;
      return std::nullopt;
    };
    EXPECT_EQ(device_name(env, "3f2a91c0-0000-4000-8000-000000000000"), c.expected)
        << c.device_name.value_or("(unset)");
  }
}

}  // namespace
}  // namespace rovedizi::remote_host

// Simulators on a real engine process: the settings and the agent gate, the install failure
// without npm, and a device hub (a small node program honouring the hub's launch contract and
// calls) installed into the managed adapters folder: its start, the device list, the device
// actions, its restart after a crash and its stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "app/testing/child.h"
#include "tests/testing/engine_process.h"
#include "util/base64.h"
#include "util/json_read.h"

namespace rovedizi {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using app::testing::TempDir;

constexpr std::string_view kHubVersion = "0.19.0-canary-20261023-1357114";
constexpr std::string_view kHubOff =
    "The device hub is off. Turn it on in the Simulators side pane (Set up simulators).";
constexpr std::string_view kAgentAccessOff =
    "Agent access to simulators is off. Ask the user to allow it in the Simulators side pane (Set "
    "up simulators \u2192 Agent access).";
constexpr std::string_view kNoNpm =
    "The device hub installs with npm, which was not found. Install Node.js (it includes npm), "
    "then try again.";
constexpr std::string_view kXcode =
    "Xcode was not found. Install Xcode from the App Store, open it once, and choose it in Xcode "
    "\u2192 Settings \u2192 Locations \u2192 Command Line Tools.";

// One connection driven from the test's thread: each call runs the io_context until it ends.
class Client {
 public:
  Client(std::uint16_t port, const std::string& token) : tracker_(io_.get_executor()) {
    auto connected = wait(rpc::client::connect("127.0.0.1", port, token, tracker_));
    if (connected) client_ = *connected;
  }
  ~Client() {
    client_.reset();
    streams_.clear();
    wait(tracker_.wait_for(std::chrono::seconds(5)));
  }
  bool connected() const { return client_ != nullptr; }

  // The reply as compact JSON or "error: <text>".
  std::string call(const std::string& method, json::value params = json::object()) {
    auto reply = wait(client_->call_remote(method, std::move(params)));
    return tests::reply_text(reply);
  }
  json::value value(const std::string& method, json::value params = json::object()) {
    auto reply = wait(client_->call_remote(method, std::move(params)));
    return reply ? *reply : json::value(nullptr);
  }
  std::size_t watch(const std::string& method) {
    auto started = wait(start(client_, method));
    if (!started) return SIZE_MAX;
    streams_.push_back(std::move(started));
    return streams_.size() - 1;
  }
  std::optional<json::value> next(std::size_t stream) {
    return wait(streams_[stream]->next(), std::chrono::seconds(60));
  }

 private:
  static asio::awaitable<std::unique_ptr<rpc::client::ClientStream>> start(
      std::shared_ptr<rpc::client::RpcClient> client, std::string method) {
    auto starting = client->start_call(std::move(method), json::object());
    auto started = co_await std::move(starting);
    if (!started) co_return nullptr;
    co_return std::make_unique<rpc::client::ClientStream>(std::move(*started));
  }

  template <class T>
  T wait(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
    return future.get();
  }

  asio::io_context io_;
  util::TaskTracker tracker_;
  std::shared_ptr<rpc::client::RpcClient> client_;
  std::vector<std::unique_ptr<rpc::client::ClientStream>> streams_;
};

json::object obj(std::initializer_list<std::pair<json::string_view, json::value_ref>> entries) {
  return json::object(entries);
}

void write_script(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// A fake Android SDK: adb, avdmanager, and an emulator that lists one virtual device after a
// log line and offers the emulated cameras.
fs::path fake_sdk(const fs::path& root) {
  write_script(root / "platform-tools" / "adb", "#!/bin/sh\nexit 0\n");
  write_script(root / "cmdline-tools" / "latest" / "bin" / "avdmanager", "#!/bin/sh\nexit 0\n");
  write_script(
      root / "emulator" / "emulator",
      "#!/bin/sh\n"
      "case \"$1\" in\n"
      "  -list-avds) echo 'INFO    | Storing crashdata in: /tmp/x'; echo Pixel_8_API_35 ;;\n"
      "  -help-camera-*) echo 'Use -camera-front emulated or webcam0' ;;\n"
      "esac\n");
  return root;
}

// The fake hub as the managed install of the pinned package, with the install marker.
void install_fake_hub(const fs::path& adapters) {
  const auto install = adapters / "expo-device-hub" / std::string(kHubVersion);
  const auto package = install / "node_modules" / "expo-device-hub";
  fs::create_directories(package / "bin");
  fs::copy_file(fs::path(ROVEDIZI_SOURCE_DIR) / "tests" / "fakes" / "fake_device_hub.js",
                package / "bin" / "hub.js");
  std::ofstream(package / "package.json")
      << R"({"name":"expo-device-hub","version":")" << kHubVersion
      << R"(","bin":{"expo-device-hub":"bin/hub.js"}})";
  std::ofstream(install / ".rovedizi-install-ok") << kHubVersion;
}

std::string error_of(const std::string& text) {
  return text.starts_with("error: ") ? text.substr(7) : "(no error) " + text;
}

std::string str(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* found = o ? o->if_contains(key) : nullptr;
  return found && found->is_string() ? std::string(found->get_string()) : std::string();
}

TEST(Simulators, SettingsGateAndTheInstallFailureWithoutNpm) {
  TempDir dir;
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "empty-sdk");
  fs::create_directories(dir.path() / "bin");
  const auto sdk = (dir.path() / "empty-sdk").string();
  tests::RunningEngine engine(dir, {{"HOME", (dir.path() / "home").string()},
                                    {"PATH", (dir.path() / "bin").string()},
                                    {"ANDROID_HOME", sdk},
                                    {"ROVEDIZI_ADAPTERS_DIR", (dir.path() / "adapters").string()}});
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  Client client(engine.port(), engine.token());
  ASSERT_TRUE(client.connected());

  const auto status = client.value("SimulatorsStatus");
  EXPECT_EQ(util::json_compact(status.at("settings")),
            R"({"enabled":false,"agentAccess":false,"onboardingCompleted":false})");
  EXPECT_EQ(str(status, "hub"), "stopped");
  EXPECT_EQ(status.at("hubInstalled"), false);
  EXPECT_EQ(str(status, "hubVersion"), kHubVersion);
  const auto& platforms = status.at("platforms").as_array();
  ASSERT_EQ(platforms.size(), 2u);
  EXPECT_EQ(str(platforms[0], "platform"), "ios");
  EXPECT_EQ(platforms[0].at("available"), false);
  EXPECT_EQ(str(platforms[0], "reason"), kXcode);
  EXPECT_EQ(str(platforms[1], "platform"), "android");
  EXPECT_EQ(str(platforms[1], "reason"), "Android SDK Platform-Tools are missing from " + sdk +
                                             ". Install them in Android Studio's SDK Manager.");

  const auto watch = client.watch("WatchSimulators");
  auto first = client.next(watch);
  ASSERT_TRUE(first);
  EXPECT_EQ(str(*first, "hub"), "stopped");

  // Agent access cannot be on while the hub is off.
  auto kept = client.value("ConfigureSimulators", obj({{"agentAccess", true}}));
  EXPECT_EQ(kept.at("settings").at("agentAccess"), false);
  const json::object device = obj({{"platform", "ios"}, {"id", "iPhone 16"}, {"agent", true}});
  EXPECT_EQ(error_of(client.call("OpenSimulator", device)), kHubOff);
  EXPECT_EQ(error_of(client.call("SimulatorScreenshot", device)), kHubOff);
  EXPECT_EQ(error_of(client.call("RefreshSimulators")), kHubOff);
  EXPECT_EQ(error_of(client.call("OpenSimulator", obj({{"id", "x"}}))).find("platform") !=
                std::string::npos,
            true);

  auto both = client.value("ConfigureSimulators", obj({{"enabled", true}, {"agentAccess", true}}));
  EXPECT_EQ(both.at("settings").at("enabled"), true);
  EXPECT_EQ(both.at("settings").at("agentAccess"), true);
  const auto saved =
      util::json_parse(app::testing::read_file(engine.data_dir() / "simulators.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(util::json_compact(*saved),
            R"({"enabled":true,"agentAccess":true,"onboardingCompleted":false})");
  struct stat info {};
  ASSERT_EQ(::stat((engine.data_dir() / "simulators.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The background refresh tries to start the hub, which needs npm to install.
  bool failed = false;
  for (int i = 0; i < 20 && !failed; ++i) {
    auto item = client.next(watch);
    if (!item) break;
    failed = str(*item, "hub") == "failed" && str(*item, "detail") == kNoNpm;
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(error_of(client.call("RefreshSimulators")), kNoNpm);

  client.call("ConfigureSimulators", obj({{"agentAccess", false}}));
  EXPECT_EQ(error_of(client.call("OpenSimulator", device)), kAgentAccessOff);
  EXPECT_EQ(error_of(client.call("RefreshSimulators", obj({{"agent", true}}))), kAgentAccessOff);

  auto off = client.value("ConfigureSimulators", obj({{"enabled", false}}));
  EXPECT_EQ(str(off, "hub"), "stopped");
  EXPECT_EQ(off.at("settings").at("agentAccess"), false);
  EXPECT_FALSE(off.as_object().contains("detail"));
}

bool process_alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

std::optional<pid_t> hub_pid(const fs::path& data_dir) {
  auto parsed = util::json_parse(app::testing::read_file(data_dir / "simulators" / "hub.json"));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return static_cast<pid_t>(parsed->at("pid").to_number<std::int64_t>());
}

TEST(Simulators, TheDeviceHubStartsListsActsRestartsAndStops) {
  TempDir dir;
  fs::create_directories(dir.path() / "home");
  const auto adapters = dir.path() / "adapters";
  install_fake_hub(adapters);
  const auto sdk = fake_sdk(dir.path() / "sdk");
  tests::RunningEngine engine(dir, {{"HOME", (dir.path() / "home").string()},
                                    {"ANDROID_HOME", sdk.string()},
                                    {"ROVEDIZI_ADAPTERS_DIR", adapters.string()},
                                    {"SPDLOG_LEVEL", "debug"}});
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  Client client(engine.port(), engine.token());
  ASSERT_TRUE(client.connected());

  const auto status = client.value("SimulatorsStatus");
  EXPECT_EQ(status.at("hubInstalled"), true);
  EXPECT_EQ(status.at("platforms").as_array()[1].at("available"), true);
  const auto watch = client.watch("WatchSimulators");
  ASSERT_TRUE(client.next(watch));
  client.call("ConfigureSimulators", obj({{"enabled", true}, {"agentAccess", true}}));

  auto devices = client.value("RefreshSimulators");
  ASSERT_TRUE(devices.is_object()) << client.call("SimulatorsStatus");
  std::vector<std::string> names;
  for (const auto& d : devices.at("simulators").as_array()) names.push_back(str(d, "name"));
  EXPECT_EQ(names, (std::vector<std::string>{"iPad Air", "iPhone 16", "Pixel", "Pixel_8_API_35"}));
  const auto offline = devices.at("simulators").as_array()[3];
  EXPECT_EQ(util::json_compact(offline),
            R"({"id":"Pixel_8_API_35","name":"Pixel_8_API_35","platform":"android",)"
            R"("version":"Android","booted":false,"physical":false})");

  auto ready = client.value("SimulatorsStatus");
  EXPECT_EQ(str(ready, "hub"), "ready");
  const std::string origin = str(ready.at("endpoint"), "origin");
  const std::string token = str(ready.at("endpoint"), "token");
  EXPECT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  EXPECT_EQ(token.size(), 32u);
  EXPECT_FALSE(ready.as_object().contains("warning"));  // the CoreSimulator noise is dropped
  // The token never reaches the engine's log, even at debug level.
  EXPECT_EQ(engine.child().err().find(token), std::string::npos);
  EXPECT_NE(engine.child().err().find("device hub started"), std::string::npos);

  // By name in another letter case, from an agent.
  auto opened = client.value(
      "OpenSimulator",
      obj({{"platform", "ios"}, {"id", "IPHONE 16"}, {"agent", true}, {"caller", "chat-1"}}));
  EXPECT_EQ(str(opened, "id"), "UDID-IPHONE-16");
  EXPECT_EQ(opened.at("booted"), true);
  auto after_open = client.value("SimulatorsStatus");
  EXPECT_EQ(util::json_compact(after_open.at("agentOpened")),
            R"({"deviceId":"UDID-IPHONE-16","platform":"ios","caller":"chat-1","seq":1})");
  // An Android virtual device that was off answers with the serial of its emulator.
  auto avd = client.value(
      "OpenSimulator", obj({{"platform", "android"}, {"id", "Pixel_8_API_35"}, {"agent", true}}));
  EXPECT_EQ(str(avd, "id"), "emulator-5554");
  EXPECT_EQ(client.value("SimulatorsStatus").at("agentOpened").at("seq"), 2);

  auto shot = client.value("SimulatorScreenshot", obj({{"platform", "ios"}, {"id", "iPad Air"}}));
  EXPECT_EQ(str(shot.at("image"), "mimeType"), "image/png");
  auto png = util::base64_decode(str(shot.at("image"), "data"));
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with("\x89PNG"));
  EXPECT_EQ(client.call("ShutdownSimulator", obj({{"platform", "ios"}, {"id", "iPad Air"}})), "{}");
  EXPECT_EQ(
      error_of(client.call("SimulatorScreenshot", obj({{"platform", "ios"}, {"id", "iPad Air"}}))),
      "iPad Air is not running. Open it first.");
  EXPECT_EQ(error_of(client.call("OpenSimulator", obj({{"platform", "android"}, {"id", "Nexus"}}))),
            "No Android simulator named or identified by Nexus. List simulators to see what "
            "exists.");

  // A crashed hub is started again.
  const auto pid = hub_pid(engine.data_dir());
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  bool restarting = false;
  bool back = false;
  for (int i = 0; i < 40 && !back; ++i) {
    auto item = client.next(watch);
    if (!item) break;
    if (str(*item, "hub") == "starting" &&
        str(*item, "detail") == "The device hub stopped; restarting it\u2026")
      restarting = true;
    back = restarting && str(*item, "hub") == "ready";
  }
  EXPECT_TRUE(restarting);
  EXPECT_TRUE(back);
  std::optional<pid_t> second;
  EXPECT_TRUE(app::testing::eventually(
      [&] {
        second = hub_pid(engine.data_dir());
        return second && *second != *pid;
      },
      std::chrono::seconds(30)));

  // Turning the hub off stops its process and removes the state file.
  auto off = client.value("ConfigureSimulators", obj({{"enabled", false}}));
  EXPECT_EQ(str(off, "hub"), "stopped");
  EXPECT_TRUE(off.at("simulators").as_array().empty());
  ASSERT_TRUE(second);
  EXPECT_TRUE(
      app::testing::eventually([&] { return !process_alive(*second); }, std::chrono::seconds(30)));
  EXPECT_TRUE(app::testing::eventually(
      [&] { return !fs::exists(engine.data_dir() / "simulators" / "hub.json"); },
      std::chrono::seconds(30)));
  EXPECT_EQ(engine.child().err().find(token), std::string::npos);
}

}  // namespace
}  // namespace rovedizi

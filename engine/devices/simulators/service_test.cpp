// The simulators service on the engine's runtime with a real device hub process: the fake hub
// of tests/fakes installed as the pinned package, a fake Android SDK of small scripts.
#include "engine/devices/simulators/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "util/http/http_client.h"
#include "util/json_read.h"
#include "util/read_file.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::simulators {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

using Folder = util::testing::TempDir;

void script(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

class HubServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    const auto package =
        adapters() / "expo-device-hub" / kHubPackage.version / "node_modules" / "expo-device-hub";
    fs::create_directories(package / "bin");
    fs::copy_file(fs::path(ROVEDIZI_SOURCE_DIR) / "tests" / "fakes" / "fake_device_hub.js",
                  package / "bin" / "hub.js");
    std::ofstream(package / "package.json")
        << R"({"name":"expo-device-hub","bin":{"expo-device-hub":"bin/hub.js"}})";
    std::ofstream(adapters() / "expo-device-hub" / kHubPackage.version / ".rovedizi-install-ok")
        << kHubPackage.version;
    const auto sdk = dir_.path() / "sdk";
    script(sdk / "platform-tools" / "adb", "#!/bin/sh\n");
    script(sdk / "cmdline-tools" / "latest" / "bin" / "avdmanager", "#!/bin/sh\n");
    script(sdk / "emulator" / "emulator",
           "#!/bin/sh\ncase \"$1\" in -list-avds) echo 'INFO | x'; echo Pixel_8_API_35 ;; esac\n");
    vars_ = {{"ROVEDIZI_ADAPTERS_DIR", adapters().string()},
             {"ANDROID_HOME", sdk.string()},
             {"HOME", dir_.path().string()},
             {"PATH", ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"}};
    ServiceOptions options;
    options.executor = io_.get_executor();
    options.data_dir = dir_.path() / "data";
    options.env = [vars = vars_](const std::string& name) -> std::optional<std::string> {
      auto found = vars.find(name);
      if (found == vars.end()) return std::nullopt;
      return found->second;
    };
    service_ = run(SimulatorsService::init_service(std::move(options)));
  }
  void TearDown() override {
    if (service_) run(service_->shutdown());
    service_.reset();
  }

  fs::path adapters() const { return dir_.path() / "adapters"; }
  fs::path hub_file() const { return dir_.path() / "data" / "simulators" / "hub.json"; }

  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
    return future.get();
  }
  // Runs the engine side until `condition` holds or the limit passes.
  template <class F>
  bool until(F condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::optional<pid_t> hub_pid() const {
    auto text = util::read_file(hub_file());
    if (!text) return std::nullopt;
    auto parsed = util::json_parse(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return static_cast<pid_t>(parsed->at("pid").to_number<std::int64_t>());
  }

  Folder dir_;
  std::map<std::string, std::string> vars_;
  asio::io_context io_;
  SimulatorsServicePtr service_;
};

TEST_F(HubServiceTest, StartsListsActsRestartsAndStops) {
  // Every line at debug level, kept to look for the token afterwards.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("simulators-test", sink);
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  EXPECT_TRUE(service_->status_snapshot().hubInstalled);
  rpc_types::SettingsPatch on;
  on.enabled = true;
  on.agentAccess = true;
  auto configured = run(service_->configure(on));
  ASSERT_TRUE(configured);
  auto listed = run(service_->refresh());
  ASSERT_TRUE(listed) << to_string(listed.error()) << " "
                      << service_->status_snapshot().detail.value_or("");
  std::vector<std::string> names;
  for (const auto& d : *listed) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"iPad Air", "iPhone 16", "Pixel", "Pixel_8_API_35"}));
  auto state = service_->status_snapshot();
  EXPECT_EQ(state.hub, rpc_types::HubState::ready);
  ASSERT_TRUE(state.endpoint);
  EXPECT_TRUE(state.endpoint->origin.starts_with("http://127.0.0.1:"));
  EXPECT_FALSE(state.warning);  // the CoreSimulator noise is dropped

  auto opened = run(service_->open_device({SimulatorPlatform::ios, "IPHONE 16", true, "chat-1"}));
  ASSERT_TRUE(opened) << to_string(opened.error());
  EXPECT_EQ(opened->id, "UDID-IPHONE-16");
  ASSERT_TRUE(service_->status_snapshot().agentOpened);
  EXPECT_EQ(service_->status_snapshot().agentOpened->seq, 1u);
  auto avd = run(service_->open_device({SimulatorPlatform::android, "Pixel_8_API_35", true, {}}));
  ASSERT_TRUE(avd) << to_string(avd.error());
  EXPECT_EQ(avd->id, "emulator-5554");
  EXPECT_EQ(service_->status_snapshot().agentOpened->seq, 2u);
  EXPECT_TRUE(service_->status_snapshot().busy.empty());

  auto shot = run(service_->screenshot({SimulatorPlatform::ios, "iPad Air", false, {}}));
  ASSERT_TRUE(shot) << to_string(shot.error());
  EXPECT_TRUE(shot->png.starts_with("\x89PNG"));
  // An image that breaks off after the hub answered is a read failure, not a silent hub.
  auto cut = run(service_->screenshot({SimulatorPlatform::android, "Pixel", false, {}}));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(to_string(cut.error()).starts_with("Could not read the screenshot: "))
      << to_string(cut.error());
  // An action's reply that breaks off after its head reads as an empty reply.
  auto broken = run(service_->shutdown_device({SimulatorPlatform::android, "Pixel", false, {}}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(to_string(broken.error()), "The device hub answered 200 OK: ");
  // A device list that breaks off after its head does not read; the last list stays.
  const auto endpoint = *service_->status_snapshot().endpoint;
  util::http::Request arm;
  arm.method = "POST";
  arm.url = endpoint.origin + "/test/break-next-list";
  arm.headers.emplace_back("Authorization", "Bearer " + endpoint.token);
  arm.body = std::string();
  arm.no_proxy = true;
  auto armed = run(util::http::send(util::http::make_driver(io_.get_executor()), std::move(arm)));
  ASSERT_TRUE(armed && armed->status == 200);
  auto ids = [](const std::vector<HubDevice>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.id + (d.booted ? "+" : "-"));
    return out;
  };
  const auto kept = ids(service_->status_snapshot().simulators);
  auto unread = run(service_->list_devices());
  ASSERT_FALSE(unread);
  EXPECT_TRUE(to_string(unread.error()).starts_with("Unexpected device list: "))
      << to_string(unread.error());
  EXPECT_EQ(ids(service_->status_snapshot().simulators), kept);
  EXPECT_TRUE(run(service_->shutdown_device({SimulatorPlatform::ios, "iPad Air", false, {}})));
  auto refused = run(service_->screenshot({SimulatorPlatform::ios, "iPad Air", false, {}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "iPad Air is not running. Open it first.");

  // A crashed hub comes back under a new process, announced with the restart detail first.
  const auto first = hub_pid();
  ASSERT_TRUE(first);
  // Every published state, as a watcher of the app would see it.
  auto seen = std::make_shared<std::vector<SimulatorsState>>();
  auto record = [](util::WatchReceiver<SimulatorsState> watch,
                   std::shared_ptr<std::vector<SimulatorsState>> into) -> asio::awaitable<void> {
    while (co_await watch.changed()) into->push_back(watch.borrow());
  };
  asio::co_spawn(io_, record(service_->subscribe(), seen), asio::detached);
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  EXPECT_TRUE(until([&] {
    auto now = hub_pid();
    return !seen->empty() && seen->back().hub == rpc_types::HubState::ready && now &&
           *now != *first;
  }));
  bool restarting = false;
  for (const auto& s : *seen) {
    if (s.hub == rpc_types::HubState::starting &&
        s.detail.value_or("") == "The device hub stopped; restarting it\u2026")
      restarting = true;
  }
  EXPECT_TRUE(restarting);
  const auto second = hub_pid();
  ASSERT_TRUE(second);

  // Off: the process stops and the state file goes.
  rpc_types::SettingsPatch off;
  off.enabled = false;
  auto stopped = run(service_->configure(off));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->hub, rpc_types::HubState::stopped);
  EXPECT_FALSE(stopped->endpoint);
  EXPECT_FALSE(stopped->settings.agentAccess);
  EXPECT_TRUE(until([&] { return !fs::exists(hub_file()) && ::kill(*second, 0) != 0; }));

  spdlog::set_default_logger(previous);
  const auto lines = sink->last_formatted();
  bool hub_lines = false;
  for (const auto& line : lines) {
    if (line.find("simulators: hub: Device hub starting") != std::string::npos) hub_lines = true;
    EXPECT_EQ(line.find("token="), std::string::npos) << line;
    EXPECT_EQ(line.find(state.endpoint->token), std::string::npos) << line;
  }
  EXPECT_TRUE(hub_lines);  // the hub's other output lines are logged
}

// The device actions' answers other than the plain ones: what a booted device skips, a refused
// iOS shutdown of a simulator that is down anyway, and answers that are not the hub's own,
// cut to their bounds.
TEST_F(HubServiceTest, DeviceActionsTellTheHubsOtherAnswers) {
  rpc_types::SettingsPatch on;
  on.enabled = true;
  ASSERT_TRUE(run(service_->configure(on)));
  auto listed = run(service_->refresh());
  ASSERT_TRUE(listed) << to_string(listed.error());
  const auto endpoint = *service_->status_snapshot().endpoint;
  auto hub = [&](std::string method, std::string path, std::string body) {
    util::http::Request request;
    request.method = std::move(method);
    request.url = endpoint.origin + path;
    request.headers.emplace_back("Authorization", "Bearer " + endpoint.token);
    if (request.method == "POST") request.body = std::move(body);
    request.no_proxy = true;
    auto answer =
        run(util::http::send(util::http::make_driver(io_.get_executor()), std::move(request)));
    EXPECT_TRUE(answer && answer->status == 200) << path;
    return answer ? answer->body : std::string();
  };
  // The next action is answered with `status` and `body`; with `apply` it still takes effect.
  auto answer_next = [&](int status, const std::string& body, bool apply) {
    json::object given;
    given["status"] = status;
    given["body"] = body;
    given["apply"] = apply;
    hub("POST", "/test/next-answer", json::serialize(given));
  };
  auto actions = [&] { return util::json_parse(hub("GET", "/test/actions", {}))->as_array(); };

  // A booted simulator gets only its stream started; a booted emulator nothing at all.
  ASSERT_TRUE(run(service_->open_device({SimulatorPlatform::ios, "iPad Air", false, {}})));
  auto sent = actions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "/vendor/serve-sim/grid/api/start");
  ASSERT_TRUE(run(service_->open_device({SimulatorPlatform::android, "Pixel", false, {}})));
  EXPECT_EQ(actions().size(), 1u);

  // A refused iOS shutdown fails while the simulator still runs, and counts as done once the
  // next listing shows it down.
  answer_next(200, R"({"ok":false,"error":" still stopping "})", false);
  auto kept = run(service_->shutdown_device({SimulatorPlatform::ios, "iPad Air", false, {}}));
  ASSERT_FALSE(kept);
  EXPECT_EQ(to_string(kept.error()), "iPad Air did not shut down: still stopping");
  answer_next(200, R"({"ok":false,"error":"still stopping"})", true);
  EXPECT_TRUE(run(service_->shutdown_device({SimulatorPlatform::ios, "iPad Air", false, {}})));
  EXPECT_TRUE(service_->status_snapshot().busy.empty());

  // Whatever its status, an answer that is not the hub's record names the status with its
  // reason and shows the body trimmed and cut before byte 500.
  const std::string page = "<html>" + std::string(1000, 'x') + "</html>";
  for (const std::string& body : {"\n " + page + " \n", std::string(R"({"error":"no ok"})")}) {
    answer_next(502, body, false);
    auto refused = run(service_->open_device({SimulatorPlatform::ios, "iPhone 16", false, {}}));
    ASSERT_FALSE(refused);
    const std::string text = to_string(refused.error());
    const std::string head = "The device hub answered 502 Bad Gateway: ";
    ASSERT_TRUE(text.starts_with(head)) << text;
    const std::string shown = text.substr(head.size());
    if (body.size() > 500) {
      EXPECT_TRUE(shown.starts_with("<html>xxx")) << shown;
      EXPECT_TRUE(shown.ends_with("\u2026")) << shown;
      EXPECT_LT(shown.size() - std::string("\u2026").size(), 500u);
    } else {
      EXPECT_EQ(shown, body);
    }
    EXPECT_TRUE(service_->status_snapshot().busy.empty());
  }

  // A refused screenshot names the device, the status and the body cut before byte 300.
  answer_next(500, "  " + std::string(1000, 'y'), false);
  auto shot = run(service_->screenshot({SimulatorPlatform::android, "Pixel", false, {}}));
  ASSERT_FALSE(shot);
  const std::string text = to_string(shot.error());
  const std::string head = "Could not take a screenshot of Pixel (500 Internal Server Error): ";
  ASSERT_TRUE(text.starts_with(head + "yyy")) << text;
  EXPECT_TRUE(text.ends_with("\u2026")) << text;
  EXPECT_LT(text.size() - head.size() - std::string("\u2026").size(), 300u);
}

TEST_F(HubServiceTest, AHubThatExitsBeforeItsTokenFailsTheStart) {
  // The installed entry becomes a script that prints no token.
  const auto entry = adapters() / "expo-device-hub" / kHubPackage.version / "node_modules" /
                     "expo-device-hub" / "bin" / "hub.js";
  std::ofstream(entry, std::ios::trunc) << "console.log('no token here');\n";
  rpc_types::SettingsPatch on;
  on.enabled = true;
  ASSERT_TRUE(run(service_->configure(on)));
  auto listed = run(service_->list_devices());
  ASSERT_FALSE(listed);
  EXPECT_EQ(to_string(listed.error()), "the device hub exited before it was ready");
  const auto* start = std::get_if<HubStartError>(&listed.error().value);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->which, HubStartError::Case::ExitedEarly);
  // The refresh that turning the hub on started may still be trying; it fails the same way.
  EXPECT_TRUE(until([&] {
    const auto state = service_->status_snapshot();
    return state.hub == rpc_types::HubState::failed &&
           state.detail.value_or("") == "the device hub exited before it was ready" &&
           !state.endpoint;
  }));
}

TEST_F(HubServiceTest, SettingsThatCannotBeSavedAreRefusedAndNotApplied) {
  // A folder where the settings file goes: the file can be neither written nor replaced.
  fs::create_directories(dir_.path() / "data" / "simulators.json");
  rpc_types::SettingsPatch on;
  on.enabled = true;
  auto configured = run(service_->configure(on));
  ASSERT_FALSE(configured);
  EXPECT_TRUE(std::holds_alternative<SimulatorError::SettingsUnsaved>(configured.error().value));
  EXPECT_TRUE(to_string(configured.error()).starts_with("could not save device settings: "))
      << to_string(configured.error());
  EXPECT_FALSE(service_->status_snapshot().settings.enabled);
}

}  // namespace
}  // namespace rovedizi::simulators

#include "app/notification_wiring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/testing/child.h"
#include "platform/notify/notifications.h"

namespace rovedizi::app {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(BundleIdentifier, FoundAfterItsKey) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"<dict><key>CFBundleIdentifier</key><string>com.example.app</string></dict>",
       "com.example.app"},
      {"<key>CFBundleIdentifier</key>\n  <string>  com.example.app\n </string>", "com.example.app"},
      {"<key>CFBundleName</key><string>Example</string>"
       "<key>CFBundleIdentifier</key><string>com.example.second</string>",
       "com.example.second"},
      {std::string("<key>CFBundleIdentifier</key><string>com.ex\0ample</string>", 58),
       "com.example"},
      {"<key>CFBundleIdentifier</key><string>   </string>", std::nullopt},
      {"<key>CFBundleIdentifier</key><integer>1</integer>", std::nullopt},
      {"<key>CFBundleIdentifier</key><string>unterminated", std::nullopt},
      {"<key>CFBundleName</key><string>Example</string>", std::nullopt},
  };
  for (const auto& [plist, identifier] : cases) {
    EXPECT_EQ(extract_bundle_identifier(plist), identifier) << plist;
  }
}

TEST(BundleIdentifier, ReadFromTheBundlesInfoPlist) {
  TempDir dir;
  EXPECT_EQ(read_bundle_identifier(dir.path()), std::nullopt);
  std::filesystem::create_directories(dir / "Contents");
  std::ofstream(dir / "Contents/Info.plist")
      << "<plist><dict><key>CFBundleIdentifier</key><string>com.rovedizi.app</string></dict>";
  EXPECT_EQ(read_bundle_identifier(dir.path()), "com.rovedizi.app");
  // A binary property list is not text.
  std::ofstream(dir / "Contents/Info.plist", std::ios::binary) << "bplist00\xd1\x01\x02\xff";
  EXPECT_EQ(read_bundle_identifier(dir.path()), std::nullopt);
}

TEST(BundleIdentifier, FirstValueStoredWins) {
  notify::set_bundle_identifier("com.first");
  notify::set_bundle_identifier("com.second");
  EXPECT_EQ(notify::bundle_identifier(), "com.first");
}

TEST(BannerClick, RunsTheOpenProgramWithTheLink) {
  TempDir dir;
  const auto script = dir / "open";
  const auto record = dir / "args";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << "'\n";
  ::chmod(script.c_str(), 0755);

  open_app_for_banner("chat-1", script.string());
  EXPECT_EQ(read_file(record), "rovedizi://notification/chat-1\n");

  // A program that cannot be started only logs a warning.
  open_app_for_banner("chat-3", (dir / "missing").string());
}

TEST(BannerClick, OpenProgramInheritsNoDescriptorBeyondItsStandardStreams) {
  TempDir dir;
  const auto script = dir / "open";
  const auto record = dir / "fds";
  // The script's shell keeps the script open; the shell it becomes lists its own descriptors
  // through `ls`, whose descriptor on the folder it reads is therefore not among them.
  std::ofstream(script) << "#!/bin/sh\nexec /bin/sh -c 'ls /proc/$$/fd; true' > '"
                        << record.string() << "'\n";
  ::chmod(script.c_str(), 0755);
  // Opened without close-on-exec on purpose.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);

  open_app_for_banner("chat-1", script.string());
  ::close(leaky);
  EXPECT_EQ(read_file(record), "0\n1\n2\n");
}

TEST(BannerClick, HandlerRunsOnlyWithAChatId) {
  std::vector<std::string> clicked;
  notify::set_click_handler([&](std::string_view chat) { clicked.emplace_back(chat); });
  notify::on_activate(std::nullopt);
  notify::on_activate(std::string("chat-9"));
  EXPECT_EQ(clicked, std::vector<std::string>{"chat-9"});
  notify::set_click_handler(nullptr);
  notify::on_activate(std::string("chat-10"));
  EXPECT_EQ(clicked.size(), 1u);
}

}  // namespace
}  // namespace rovedizi::app

namespace rovedizi::app {
namespace {

// This test binary never reaches a session bus: every banner goes through notify-send, here a
// recording script first on PATH.
TEST(BannerFallback, WithoutANotificationServiceNotifySendShowsTheBanner) {
  TempDir dir;
  const auto record = dir / "notify-send.args";
  const auto script = dir / "notify-send";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string()
                        << ".tmp' && mv '" << record.string() << ".tmp' '" << record.string()
                        << "'\n";
  ::chmod(script.c_str(), 0755);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  const std::string path = dir.path().string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(notify::center_available());
  notify::post(notify::NotificationRequest{"Say \"hi\"", "line one\nline two", "chat-1"});
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(record); },
                                  std::chrono::seconds(60)));
  EXPECT_EQ(read_file(record), "--\nSay \"hi\"\nline one\nline two\n");
}

}  // namespace
}  // namespace rovedizi::app

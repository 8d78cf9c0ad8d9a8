/*
 * Posts banners to a fake session bus shared by the tests and reads back what its notification
 * service received. The click handler, the main queue and the environment belong to the whole
 * process, so a test that sets one puts it back before it ends, and counts are compared with one
 * taken beforehand because the bus keeps earlier banners. The notify-send fallback needs a process
 * without a bus, so it runs in a death test's child that reports through its exit code.
 */
#include "platform/notify/notifications.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/fakes/session_bus.h"
#include "util/testing/eventually.h"
#include "util/testing/log_capture.h"

namespace rovedizi::notify {
namespace {

// One bus for the whole binary: the process connects to its session bus once.
tests::SessionBus& bus() {
  // Started by the first test that asks for it. The death test's child never calls this, so no
  // fake service runs there.
  static tests::SessionBus shared;
  return shared;
}

bool eventually(const std::function<bool()>& condition) {
  return util::testing::eventually(condition, std::chrono::seconds(60));
}

TEST(Notifications, PostReachesTheNotificationServiceAndAClickComesBack) {
  auto& service = bus();
  ASSERT_TRUE(center_available());
  std::mutex mutex;
  std::vector<std::string> clicked;
  // The handler refers to this test's locals, so it must not stay installed past the end of the
  // test. The lock is needed because the test polls the vector while a click may be arriving.
  set_click_handler([&](std::string_view chat) {
    std::lock_guard lock(mutex);
    clicked.emplace_back(chat);
  });
  const auto before = service.banners().size();
  // The explicit length of 6 keeps the bytes after the NUL in the string. The banner then shows
  // "Title": the NUL is dropped and the text is not cut to "Ti".
  post(NotificationRequest{std::string("Ti\0tle", 6), "Run finished", "chat-7"});
  ASSERT_EQ(service.banners().size(), before + 1);
  const auto banner = service.banners().back();
  // No test here stores a bundle identifier, so the default one is expected.
  EXPECT_EQ(banner.at("app"), std::string(kDefaultBundleIdentifier).c_str());
  EXPECT_EQ(banner.at("summary"), "Title");
  EXPECT_EQ(banner.at("body"), "Run finished");
  EXPECT_EQ(banner.at("hints").at("x-rovedizi-chat"), "chat-7");
  EXPECT_EQ(banner.at("actions").as_array().at(0), "default");

  // Only the banner's id goes into the click, so a chat id coming back shows that the id was
  // matched to its banner.
  service.click(static_cast<std::uint64_t>(banner.at("id").as_int64()));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !clicked.empty();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(clicked, std::vector<std::string>{"chat-7"});
  set_click_handler(nullptr);
}

TEST(Notifications, BannerWithoutAChatIdCannotBeClickedThrough) {
  auto& service = bus();
  post(NotificationRequest{"Connection unavailable", "Your device is offline", std::nullopt});
  // A chat id holding a NUL counts as no chat id at all, unlike a title, which is repaired: the
  // banner still appears but has no action and no hint.
  post(NotificationRequest{"t", "b", std::string("bad\0id", 6)});
  auto banners = service.banners();
  ASSERT_GE(banners.size(), 2u);
  for (const auto& banner : {banners[banners.size() - 2], banners.back()}) {
    EXPECT_TRUE(banner.at("actions").as_array().empty());
    EXPECT_FALSE(banner.at("hints").as_object().contains("x-rovedizi-chat"));
  }
}

TEST(Notifications, TextThatIsNotUtf8IsRepairedNotFatal) {
  auto& service = bus();
  // A lone 0xE9 opens a three-byte UTF-8 sequence that never follows, so it becomes U+FFFD, the
  // bytes EF BF BD.
  post(NotificationRequest{"caf\xe9", "ok", std::nullopt});
  EXPECT_EQ(service.banners().back().at("summary"), "caf\xef\xbf\xbd");
}

TEST(Notifications, DisabledByTheEnvironmentEvenWhenEmpty) {
  auto& service = bus();
  const auto before = service.banners().size();
  ::setenv("ROVEDIZI_DISABLE_NOTIFICATIONS", "", 1);
  post_from_any_thread("t", "b", std::nullopt);
  ::unsetenv("ROVEDIZI_DISABLE_NOTIFICATIONS");
  // Without a main queue a post would have finished before the call returned, so an unchanged
  // count here proves that nothing was shown.
  EXPECT_EQ(service.banners().size(), before);
  // Without a main queue the post runs on the calling thread.
  post_from_any_thread("t", "b", std::nullopt);
  EXPECT_EQ(service.banners().size(), before + 1);
}

TEST(Notifications, PostsFromOtherThreadsHopToTheMainQueue) {
  auto& service = bus();
  std::mutex mutex;
  std::vector<std::function<void()>> queued;
  // The second function answers that no caller is on the main thread, so the post has to go
  // through the queue, which here only stores the task until the test runs it.
  set_main_queue(
      [&](std::function<void()> task) {
        std::lock_guard lock(mutex);
        queued.push_back(std::move(task));
      },
      [] { return false; });
  const auto before = service.banners().size();
  std::thread([] { post_from_any_thread("from a worker", "b", std::nullopt); }).join();
  EXPECT_EQ(service.banners().size(), before);
  // Joining the worker orders its push before this read, so no lock is taken.
  ASSERT_EQ(queued.size(), 1u);
  queued.front()();
  EXPECT_EQ(service.banners().back().at("summary"), "from a worker");
  set_main_queue(nullptr, nullptr);
}

// Runs in a process of its own (the death test's child): no session bus at all, and a
// notify-send on PATH that records what it is given. Exits 0 when all held.
[[noreturn]] void post_twice_without_a_service() {
  // mkdtemp writes the final name over the X's, so the string must be writable. Exit code 2 tells
  // a failed setup from a failed check, which exits with 1.
  std::string dir = (std::filesystem::temp_directory_path() / "rovedizi-notify-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::_Exit(2);
  const std::string posted = dir + "/posted";
  const std::string program = dir + "/" + kFallbackProgram;
  // Appends one line per run, so neither of the two posts overwrites the other's record.
  std::ofstream(program) << "#!/bin/sh\necho \"$1|$2|$3\" >> " << posted << "\n";
  ::chmod(program.c_str(), 0700);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
  ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
  int failures = 0;
  auto check = [&](bool held, const std::string& what) {
    if (held) return;
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    ++failures;
  };
  {
    util::testing::LogCapture log;
    check(!center_available(), "no notification service");
    post(NotificationRequest{"First", "one", "chat-1"});
    // A title that reads as an option is still only the title.
    post(NotificationRequest{"-u critical", "two", std::nullopt});
    // A text holding a NUL cannot be passed to the program whole: that banner is not shown.
    post(NotificationRequest{"Cut", std::string("thr\0ee", 6), std::nullopt});
    auto lines = [&] {
      std::ifstream in(posted);
      std::vector<std::string> out;
      for (std::string line; std::getline(in, line);) out.push_back(line);
      std::sort(out.begin(), out.end());  // the two posts run side by side
      return out;
    };
    // The banner with a NUL leaves no line in the file, so its log message is the only sign that
    // it was dealt with.
    check(eventually([&] { return log.count("[debug] notify: notify-send unavailable") == 1; }),
          "the banner with a NUL not started:\n" + log.text());
    check(eventually([&] { return lines().size() >= 2; }), "both banners reached notify-send");
    // Bytewise '-' sorts before 'F', so the second post is listed first. The leading "--" ends the
    // options, which keeps "-u critical" a title.
    check(lines() == std::vector<std::string>{"--|-u critical|two", "--|First|one"},
          "what notify-send got");
    const std::string said =
        "[info] notify: no notification center for this process; posting through notify-send\n";
    check(log.count(said) == 1, "said once at info:\n" + log.text());
    check(log.count("[warning]") == 0, "no warning:\n" + log.text());
  }
  std::filesystem::remove_all(dir);
  // Leaves without running destructors or exit handlers, so the directory is removed explicitly
  // first.
  std::_Exit(failures == 0 ? 0 : 1);
}

TEST(NotificationsDeathTest, WithoutAServiceBannersGoThroughNotifySendSaidOnceAtInfo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not yet on any bus
  EXPECT_EXIT(post_twice_without_a_service(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rovedizi::notify

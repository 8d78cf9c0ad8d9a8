#include "platform/fs_events/fs_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "util/testing/temp_dir.h"

namespace rovedizi::fs_events {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Collects what a watcher reports and waits for a report that matches.
class Collector {
 public:
  Handler handler() {
    return [this](const Report& report) {
      std::lock_guard lock(mutex_);
      reports_.push_back(report);
      changed_.notify_all();
    };
  }

  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& report : reports_) {
        if (auto* event = std::get_if<Event>(&report); event && pred(*event)) return true;
      }
      return false;
    });
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return reports_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

auto has_path(const fs::path& path) {
  return [path](const Event& event) {
    for (const auto& p : event.paths)
      if (p == path) return true;
    return false;
  };
}

class FsEventsTest : public ::testing::Test {
 protected:
  util::testing::TempDir tmp_;
  fs::path root_ = fs::canonical(tmp_.path());
};

TEST_F(FsEventsTest, RecursiveWatchSeesWritesInNewFoldersAndWhatTheyAlreadyHeld) {
  fs::create_directories(root_ / "a");
  Collector seen;
  auto watcher = Watcher::create(seen.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->add(root_, true));

  write(root_ / "a" / "one.txt", "1");
  EXPECT_TRUE(seen.wait_for([&](const Event& e) {
    return e.kind == EventKind::Create && has_path(root_ / "a" / "one.txt")(e);
  }));

  // A folder made with content before its watch can exist: the content is reported as created.
  fs::create_directories(root_ / "b" / "c");
  write(root_ / "b" / "c" / "deep.txt", "x");
  EXPECT_TRUE(seen.wait_for(has_path(root_ / "b" / "c" / "deep.txt")));
  // A write inside the new folder after it was adopted.
  write(root_ / "b" / "c" / "later.txt", "y");
  EXPECT_TRUE(seen.wait_for(has_path(root_ / "b" / "c" / "later.txt")));
}

TEST_F(FsEventsTest, SingleFolderWatchIgnoresDeeperFolders) {
  fs::create_directories(root_ / "sub");
  Collector seen;
  auto watcher = Watcher::create(seen.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->add(root_, false));
  write(root_ / "sub" / "hidden.txt", "x");
  write(root_ / "top.txt", "x");
  EXPECT_TRUE(seen.wait_for(has_path(root_ / "top.txt")));
  EXPECT_FALSE(seen.wait_for(has_path(root_ / "sub" / "hidden.txt"), 200ms));
}

TEST_F(FsEventsTest, RenamesPairInsideAndSplitAtTheEdge) {
  fs::create_directories(root_ / "in");
  fs::create_directories(root_ / "out");
  write(root_ / "in" / "a.txt", "a");
  write(root_ / "out" / "b.txt", "b");
  Collector seen;
  auto watcher = Watcher::create(seen.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->add(root_ / "in", true));

  fs::rename(root_ / "in" / "a.txt", root_ / "in" / "c.txt");
  EXPECT_TRUE(seen.wait_for([&](const Event& e) {
    return e.rename == RenameMode::Both && e.paths.size() == 2 &&
           e.paths[0] == root_ / "in" / "a.txt" && e.paths[1] == root_ / "in" / "c.txt";
  }));
  fs::rename(root_ / "in" / "c.txt", root_ / "out" / "c.txt");
  EXPECT_TRUE(seen.wait_for([&](const Event& e) {
    return e.rename == RenameMode::From && has_path(root_ / "in" / "c.txt")(e);
  }));
  fs::rename(root_ / "out" / "b.txt", root_ / "in" / "b.txt");
  EXPECT_TRUE(seen.wait_for([&](const Event& e) {
    return e.rename == RenameMode::To && has_path(root_ / "in" / "b.txt")(e);
  }));
}

TEST_F(FsEventsTest, MovedFolderKeepsItsWatchUnderItsNewName) {
  fs::create_directories(root_ / "old" / "inner");
  Collector seen;
  auto watcher = Watcher::create(seen.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->add(root_, true));
  fs::rename(root_ / "old", root_ / "new");
  ASSERT_TRUE(seen.wait_for([](const Event& e) { return e.rename == RenameMode::Both; }));
  write(root_ / "new" / "inner" / "f.txt", "x");
  EXPECT_TRUE(seen.wait_for(has_path(root_ / "new" / "inner" / "f.txt")));
}

TEST_F(FsEventsTest, ReadsWakeNobodyAndDroppedWatchersHearNothing) {
  write(root_ / "f.txt", "x");
  Collector seen;
  auto before = active_watch_count();
  {
    auto watcher = Watcher::create(seen.handler());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE((*watcher)->add(root_, true));
    EXPECT_EQ(active_watch_count(), before + 1);
    std::ifstream in(root_ / "f.txt");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "x");
    EXPECT_FALSE(seen.wait_for([](const Event&) { return true; }, 200ms));
  }
  EXPECT_EQ(active_watch_count(), before);
  write(root_ / "g.txt", "x");
  EXPECT_FALSE(seen.wait_for([](const Event&) { return true; }, 200ms));
}

TEST_F(FsEventsTest, MissingPathAndUnknownWatchAreErrors) {
  Collector seen;
  auto watcher = Watcher::create(seen.handler());
  ASSERT_TRUE(watcher);
  auto missing = (*watcher)->add(root_ / "nope", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "No path was found. about [\"" + (root_ / "nope").string() + "\"]");
  auto unknown = (*watcher)->remove(root_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, WatchError::Kind::WatchNotFound);
}

}  // namespace
}  // namespace rovedizi::fs_events

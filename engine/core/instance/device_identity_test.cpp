#include "engine/core/instance/device_identity.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app/testing/child.h"
#include "store/docs_store.h"

namespace rovedizi::instance {
namespace {

using app::testing::read_file;
using app::testing::TempDir;
namespace fs = std::filesystem;

bool is_new_uuid(const std::string& id) {
  static const std::regex kUuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, kUuid);
}

std::vector<std::string> leftover_temp_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".device-id.tmp-")) {
      names.push_back(entry.path().filename());
    }
  }
  return names;
}

TEST(DeviceIdentity, FirstCallCreatesTheIdAndLaterCallsReturnIt) {
  TempDir dir;
  const auto data = dir / "nested/data";
  auto first = load_device_identity(data);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(is_new_uuid(*first)) << *first;
  EXPECT_EQ(read_file(data / "device-id"), *first);
  EXPECT_TRUE(fs::exists(data / "device-id.lock"));
  EXPECT_TRUE(leftover_temp_files(data).empty());
  EXPECT_EQ(load_device_identity(data).value(), *first);
}

TEST(DeviceIdentity, ReadsWhatTheFileHolds) {
  struct Case {
    std::string content;
    std::optional<std::string> kept;  // nothing: replaced by a new id
  };
  const std::vector<Case> cases = {
      {"3f0c2a4e-0000-4000-8000-000000000001\n", "3f0c2a4e-0000-4000-8000-000000000001"},
      {"  some-device \t\n", "some-device"},
      {"not a uuid at all", "not a uuid at all"},
      // Bytes that are no text: each ill-formed part reads as U+FFFD.
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {" 3f0c2a4e-0000-4000-8000-00000000\x80\xc3\n",
       "3f0c2a4e-0000-4000-8000-00000000\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("a\0b\xc0", 4), std::string("a\0b\xef\xbf\xbd", 6)},
      {"", std::nullopt},
      {"   \n", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::ofstream(dir / "device-id", std::ios::binary) << c.content;
    auto id = load_device_identity(dir.path());
    ASSERT_TRUE(id.has_value()) << c.content;
    if (c.kept) {
      EXPECT_EQ(*id, *c.kept);
      EXPECT_EQ(read_file(dir / "device-id"), c.content);  // never rewritten
    } else {
      EXPECT_TRUE(is_new_uuid(*id)) << *id;
      EXPECT_EQ(read_file(dir / "device-id"), *id);
    }
    EXPECT_TRUE(leftover_temp_files(dir.path()).empty());
  }
}

// A documents store whose registry snapshot records `device` (or holds `snapshot` as given).
fs::path store_recording(const fs::path& dir, const std::string& snapshot) {
  const auto file = dir / "docs.sqlite3";
  auto store = store::DocsStore::open(file);
  EXPECT_TRUE(store.has_value());
  if (store) {
    EXPECT_TRUE((*store)->save_snapshot_synced("registry1", store::bytes_of(snapshot)));
  }
  return file;
}

std::string snapshot_of(const std::string& device) {
  return R"({"v":1,"resyncEpoch":1,"deviceId":")" + device +
         R"(","serverSeq":0,"gcFloor":0,"clock":{"wallMs":1,"counter":0},"rows":[],)"
         R"("pending":[]})";
}

std::vector<fs::path> set_aside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("device-id.damaged-"))
      out.push_back(entry.path());
  }
  return out;
}

TEST(DeviceIdentity, TheRegistrysRecordedIdMendsAFileThatLostIt) {
  const std::string recorded = "3f0c2a4e-0000-4000-8000-000000000001";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
  };
  const std::vector<Case> cases = {
      {"zero bytes", std::string(36, '\0')},
      {"cut short", recorded.substr(0, 18)},
      {"no text", std::string("\xff\xfe\xc3\x28\x80\xc0\xf5\xff")},
      {"another id", std::string("0b7e6a1c-5d2f-4e8a-9c3b-1f2e3d4c5b6a")},
      {"blank", std::string(" \n")},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto docs = store_recording(dir.path(), snapshot_of(recorded));
    if (c.content) std::ofstream(dir / "device-id", std::ios::binary) << *c.content;
    auto id = load_device_identity(dir.path(), docs);
    ASSERT_TRUE(id.has_value()) << engine::to_string(id.error());
    EXPECT_EQ(*id, recorded);
    EXPECT_EQ(read_file(dir / "device-id"), recorded);
    const auto aside = set_aside(dir.path());
    ASSERT_EQ(aside.size(), c.content ? 1u : 0u);
    if (c.content) {
      EXPECT_TRUE(read_file(aside[0]) == *c.content);
    }
    // Mended once: the next call reads the file as it is.
    EXPECT_EQ(load_device_identity(dir.path(), docs).value_or("error"), recorded);
    EXPECT_EQ(set_aside(dir.path()).size(), aside.size());
  }
}

TEST(DeviceIdentity, AFileThatHoldsTheRecordedIdOrARegistryThatTellsNothingIsLeftAlone) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> snapshot;  // none: no store file
    std::string id;
  };
  const std::vector<Case> cases = {
      {"the recorded id", "dev-1\n", snapshot_of("dev-1"), "dev-1"},
      {"no text read as the recorded id", "dev-\xff", snapshot_of("dev-\xef\xbf\xbd"),
       "dev-\xef\xbf\xbd"},
      {"no store", "dev-1", std::nullopt, "dev-1"},
      {"damaged snapshot", "dev-1", std::string("{\"v\":1,\"deviceId\":"), "dev-1"},
      {"blank recorded id", "dev-1", snapshot_of("  "), "dev-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<fs::path> docs;
    if (c.snapshot) {
      docs = store_recording(dir.path(), *c.snapshot);
    } else {
      docs = dir / "docs.sqlite3";
    }
    std::ofstream(dir / "device-id", std::ios::binary) << c.content;
    auto id = load_device_identity(dir.path(), docs);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, c.id);
    EXPECT_EQ(read_file(dir / "device-id"), c.content);
    EXPECT_TRUE(set_aside(dir.path()).empty());
    EXPECT_EQ(fs::exists(dir / "docs.sqlite3"), c.snapshot.has_value());
  }
}

TEST(DeviceIdentity, TheRecordedIdIsReadWithoutChangingTheStore) {
  TempDir dir;
  const auto docs = store_recording(dir.path(), snapshot_of("dev-7"));
  const auto before = read_file(docs);
  EXPECT_EQ(recorded_device_id(docs), std::optional<std::string>("dev-7"));
  EXPECT_TRUE(read_file(docs) == before);
  EXPECT_EQ(recorded_device_id(dir / "none.sqlite3"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "none.sqlite3"));
}

TEST(DeviceIdentity, AFolderThatIsAFileIsAnIoError) {
  TempDir dir;
  std::ofstream(dir / "a-file") << "x";
  auto below_file = load_device_identity(dir / "a-file");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_TRUE(std::holds_alternative<engine::EngineError::Io>(below_file.error().value));
}

TEST(DeviceIdentity, ConcurrentCreatorsInSeveralProcessesAgreeOnOneId) {
  TempDir dir;
  const auto data = dir / "data";
  constexpr int kProcesses = 8;
  int start[2];
  int results[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char go;
      (void)::read(start[0], &go, 1);  // all start together once the pipe closes
      auto id = load_device_identity(data);
      const std::string line = (id ? *id : "error: " + engine::to_string(id.error())) + "\n";
      (void)::write(results[1], line.data(), line.size());
      ::_exit(id ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  ::close(results[1]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string all;
  char buffer[512];
  for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) > 0;) all.append(buffer, n);
  ::close(results[0]);

  std::set<std::string> ids;
  std::istringstream lines(all);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) ids.insert(line);
  EXPECT_EQ(count, kProcesses);
  ASSERT_EQ(ids.size(), 1u) << all;
  EXPECT_TRUE(is_new_uuid(*ids.begin()));
  EXPECT_EQ(read_file(data / "device-id"), *ids.begin());
  EXPECT_TRUE(leftover_temp_files(data).empty());
}

TEST(DeviceIdentity, WriterThatSkipsTheLockStillWinsWhenItLinksFirst) {
  // Processes that publish their own id by hard link without taking the lock race the callers;
  // whichever id reaches the file first, every caller returns exactly that one.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    int start[2];
    int results[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        char go;
        (void)::read(start[0], &go, 1);
        if (i % 2 == 0) {
          const auto temp = dir / ("rogue-" + std::to_string(i));
          std::ofstream(temp) << "rogue-" << i;
          (void)::link(temp.c_str(), (dir / "device-id").c_str());
          ::_exit(0);
        }
        auto id = load_device_identity(dir.path());
        const std::string line = (id ? *id : "error") + "\n";
        (void)::write(results[1], line.data(), line.size());
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    ::close(results[1]);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    std::string all;
    char buffer[512];
    for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) > 0;) all.append(buffer, n);
    ::close(results[0]);
    const auto on_disk = read_file(dir / "device-id");
    std::istringstream lines(all);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) EXPECT_EQ(line, on_disk);
    EXPECT_EQ(count, 4);
    EXPECT_TRUE(leftover_temp_files(dir.path()).empty());
  }
}

TEST(DeviceIdentity, ConcurrentCallersInOneProcessAgree) {
  TempDir dir;
  std::vector<std::thread> threads;
  std::vector<std::string> ids(6);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] { ids[i] = load_device_identity(dir.path()).value_or("error"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_TRUE(is_new_uuid(ids[0]));
}

}  // namespace
}  // namespace rovedizi::instance

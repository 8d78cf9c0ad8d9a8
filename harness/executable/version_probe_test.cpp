#include "harness/executable/version_probe.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "harness/testing/temp_dir.h"
#include "util/testing/eventually.h"

namespace rovedizi::harness::executable {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(ProbeVersion, ScriptsThatAnswerSlowlyOddlyOrNever) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* body;
    const char* version;
  } cases[] = {
      {"slow", "#!/bin/sh\nsleep 1\necho \"slow-tool v2.3.4\"\n", "2.3.4"},
      {"stderr-only", "#!/bin/sh\necho 'tool (9.8.7)' >&2\n", "9.8.7"},
      {"fails", "#!/bin/sh\necho 1.2.3\nexit 1\n", nullptr},
      {"no-version", "#!/bin/sh\necho 'version 1.2'\n", nullptr},
      // Exits at once but leaves a child holding the output pipe; the group kill ends it.
      {"lingers", "#!/bin/sh\necho 4.4.4\nsleep 30 &\n", "4.4.4"},
  };
  for (const auto& c : cases) {
    auto path = dir.script(c.name, c.body);
    auto start = std::chrono::steady_clock::now();
    auto v = probe_version(path);
    // Far under the 30 s of a lingering child: its pipe does not hold the probe.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.name;
    if (c.version == nullptr) {
      EXPECT_FALSE(v) << c.name;
    } else {
      ASSERT_TRUE(v) << c.name;
      EXPECT_EQ(v->to_string(), c.version);
    }
  }
  EXPECT_FALSE(probe_version(dir.path() / "missing"));
}

TEST(ProbeVersion, NeverExitingProgramIsKilledWithItsGroup) {
  TempDir dir;
  auto marker = dir.path() / "child-pid";
  auto path = dir.script("hangs", "#!/bin/sh\nsleep 60 &\necho $! > " + marker.string() +
                                      "\necho 1.0.0\nwhile :; do sleep 1; done\n");
  auto start = std::chrono::steady_clock::now();
  // The limit leaves the script time to write its marker on a loaded machine.
  auto outcome = run_version_probe(path, 3s);
  EXPECT_FALSE(outcome.version);
  ASSERT_TRUE(outcome.expiry);
  EXPECT_EQ(*outcome.expiry, std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the 60 s of its child
  pid_t child = 0;
  std::ifstream(marker) >> child;
  ASSERT_GT(child, 0);
  // Killed with the group: gone, or a zombie whose parent has not reaped it yet.
  std::string text;
  EXPECT_TRUE(util::testing::eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    return text.empty() || text.find(") Z") != std::string::npos;
  })) << text;
}

TEST(ProbeVersion, CacheFollowsTheFileAndInvalidation) {
  TempDir dir;
  auto counter = dir.path() / "runs";
  std::string body = "#!/bin/sh\necho x >> " + counter.string() + "\necho 5.0.0\n";
  auto real = dir.script("agent-real", body);
  std::filesystem::create_symlink(real, dir.path() / "agentlink.sh");
  std::filesystem::create_symlink(real, dir.path() / "other");
  auto runs = [&] {
    std::ifstream in(counter);
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  };
  ASSERT_TRUE(probe_version(dir.path() / "agentlink.sh"));
  ASSERT_TRUE(probe_version(dir.path() / "other"));  // another link to the same file: a hit
  EXPECT_EQ(runs(), 1);
  invalidate_versions({"agentlink"});  // the stem of the first link's name
  ASSERT_TRUE(probe_version(dir.path() / "other"));
  EXPECT_EQ(runs(), 2);
  // A replaced program (new size) is probed again.
  dir.script("agent-real", body + "echo more > /dev/null\n");
  ASSERT_TRUE(probe_version(real));
  EXPECT_EQ(runs(), 3);
  EXPECT_EQ(describe_version(dir.path() / "missing"),
            (dir.path() / "missing").string() + " (version unknown)");
}

}  // namespace
}  // namespace rovedizi::harness::executable

#include "harness/install/prewarm_marker.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::install {
namespace {

constexpr std::int64_t kHourMs = 3'600'000;
const NpmPackageSpec kSpec{"@xai-official/grok", "1.0.4"};

TEST(PrewarmMarker, AFailureIsNotRetriedForADay) {
  harness::testing::TempDir dir;
  const auto adapters = dir.path() / "adapters";
  const std::int64_t failed = 1'700'000'000'000;
  EXPECT_FALSE(recent_prewarm_failure(adapters, kSpec, failed));  // no marker: due

  remember_prewarm_failure(adapters, kSpec, failed);
  struct stat st {};
  ASSERT_EQ(::stat((adapters / kPrewarmFailedFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(adapters.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  struct Case {
    NpmPackageSpec spec;
    std::int64_t now;
    bool skipped;
  };
  const Case cases[] = {
      {kSpec, failed, true},
      {kSpec, failed + 23 * kHourMs, true},
      {kSpec, failed + 24 * kHourMs, false},  // a day later it is tried again
      {kSpec, failed - 1, false},             // a marker from the future does not hold
      {{"@xai-official/grok", "1.0.5"}, failed + 1, false},  // a new version is tried at once
      {{"other", "1.0.4"}, failed + 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recent_prewarm_failure(adapters, c.spec, c.now).has_value(), c.skipped)
        << c.spec.name << "@" << c.spec.version << " at +" << (c.now - failed);
  }

  forget_prewarm_failure(adapters);
  EXPECT_FALSE(recent_prewarm_failure(adapters, kSpec, failed));
  // A damaged marker is no reason to skip.
  std::ofstream(adapters / kPrewarmFailedFile) << "{not json";
  EXPECT_FALSE(recent_prewarm_failure(adapters, kSpec, failed));
}

}  // namespace
}  // namespace rovedizi::harness::install

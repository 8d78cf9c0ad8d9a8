#include "engine/core/boot/app_running.h"

#include <gtest/gtest.h>

#include <fstream>

#include "store/testing/temp_store.h"

namespace rovedizi::engine {
namespace {

namespace fs = std::filesystem;

TEST(AppBundlePath, TheNamedBundleOnlyWhenItIsAFolder) {
  store::testing::TempDir dir;
  const fs::path bundle = dir.path() / "Rovedizi.app";
  fs::create_directories(bundle / "Contents");
  std::ofstream(dir.path() / "file.app") << "not a bundle";
  struct Case {
    std::optional<std::string> app;
    std::optional<fs::path> found;
  };
  for (const Case& c : {Case{bundle.string(), bundle}, Case{std::nullopt, std::nullopt},
                        Case{std::string(), std::nullopt},
                        Case{(dir.path() / "Missing.app").string(), std::nullopt},
                        Case{(dir.path() / "file.app").string(), std::nullopt}}) {
    EXPECT_EQ(app_bundle_path(c.app), c.found) << c.app.value_or("unset");
  }
}

}  // namespace
}  // namespace rovedizi::engine

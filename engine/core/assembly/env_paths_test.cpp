#include "engine/core/assembly/env_paths.h"

#include <gtest/gtest.h>

#include <map>

namespace rovedizi::engine {
namespace {

TEST(EnvPaths, XdgDataHome) {
  auto env = [](std::map<std::string, std::string> vars) -> util::EnvLookup {
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  EXPECT_EQ(xdg_data_home(env({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}})), "/h/.local/share");
  EXPECT_EQ(xdg_data_home(env({{"XDG_DATA_HOME", "/x"}})), "/x");
  EXPECT_EQ(env_path(env({{"A", ""}}), "A"), std::nullopt);
}

}  // namespace
}  // namespace rovedizi::engine

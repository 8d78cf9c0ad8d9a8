#include "util/env.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace rovedizi::util {
namespace {

EnvLookup table(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// An empty value counts as unset; a value is taken as it is, spaces and non-UTF-8 bytes kept.
TEST(EnvLookup, NonEmptyValuesAndTheHomeFolder) {
  const struct {
    std::map<std::string, std::string> vars;
    std::optional<std::string> home_var;
    std::string home;
  } cases[] = {
      {{}, std::nullopt, "/"},
      {{{"HOME", ""}}, std::nullopt, "/"},
      {{{"HOME", ""}, {"USERPROFILE", "/u"}}, std::nullopt, "/u"},
      {{{"HOME", "/h"}, {"USERPROFILE", "/u"}}, "/h", "/h"},
      {{{"HOME", " /h "}}, " /h ", " /h "},
      {{{"HOME", "/h\xff"}}, "/h\xff", "/h\xff"},
  };
  for (const auto& c : cases) {
    const auto env = table(c.vars);
    EXPECT_EQ(env_nonempty(env, "HOME"), c.home_var) << c.home;
    EXPECT_EQ(home_folder(env), c.home) << c.home;
  }
  EXPECT_EQ(env_nonempty(EnvLookup(), "HOME"), std::nullopt);
  EXPECT_EQ(home_folder(EnvLookup()), "/");
}

}  // namespace
}  // namespace rovedizi::util

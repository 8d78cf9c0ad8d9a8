// The script's output protocol, and the repository name of a project as a stand-in gh on the
// PATH prints it.
#include "engine/automations/host/preflight.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "util/json_write.h"

namespace rovedizi::automations {
namespace {

namespace fs = std::filesystem;
using Kind = preflight::Verdict::Kind;

struct OutputCase {
  const char* name;
  const char* output;
  std::uint32_t max_items;
  Kind kind;
  const char* text;   // the reason or the error
  const char* items;  // the items as compact JSON
};

TEST(PreflightOutput, ReadsRunOrItems) {
  const OutputCase cases[] = {
      {"run true", R"({"run":true})", 5, Kind::Run, "", "[]"},
      {"run false without reason", R"({"run":false})", 5, Kind::Skip, "the script said not to run",
       "[]"},
      {"run false with an empty reason", R"({"run":false,"reason":""})", 5, Kind::Skip, "", "[]"},
      {"run as a string", R"({"run":"yes"})", 5, Kind::Error, "OUTPUT_FILE needs run or items",
       "[]"},
      {"not an object", "[1]", 5, Kind::Error, "OUTPUT_FILE needs run or items", "[]"},
      {"items before run", R"({"run":true,"items":[]})", 5, Kind::Skip, "the script found no items",
       "[]"},
      {"items not a list", R"({"items":{}})", 5, Kind::Error, "items must be a list", "[]"},
      {"a number id", R"({"items":[{"id":7}]})", 5, Kind::Items, "",
       R"([{"id":"7","version":"","vars":{}}])"},
      {"a blank id", R"({"items":[{"id":"  "}]})", 5, Kind::Error, "every item needs an id", "[]"},
      {"only the first items", R"({"items":[{"id":1},{"id":2},{"id":3},{"id":4},{"id":5}]})", 2,
       Kind::Items, "", R"([{"id":"1","version":"","vars":{}},{"id":"2","version":"","vars":{}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = preflight::read_output(c.output, c.max_items);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.text, c.text);
    EXPECT_EQ(util::json_compact(verdict.items), c.items);
  }
}

TEST(ProjectRepository, KeepsOnlyAnOwnerAndAName) {
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  char pattern[] = "/tmp/aut-gh-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  {
    std::ofstream gh(bin / "gh");
    gh << "#!/bin/sh\nprintf '%s' \"$(cat \"" << (root / "answer").string() << "\")\"\n";
  }
  fs::permissions(bin / "gh", fs::perms::owner_all);
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  struct Case {
    const char* answer;
    std::optional<std::string> repo;
  };
  const Case cases[] = {
      {"octo/repo\n", "octo/repo"}, {"  octo/repo  ", "octo/repo"},
      {"octo", std::nullopt},       {"octo/repo/x", std::nullopt},
      {"/repo", std::nullopt},      {"octo/", std::nullopt},
      {"", std::nullopt},
  };
  const ProjectInfo project{"p", "project", root.string(), std::nullopt};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::ofstream(root / "answer") << c.answer;
    EXPECT_EQ(triggers::repo_of_project(project), c.repo);
  }
  // The space row's repository is taken without asking gh.
  std::ofstream(root / "answer") << "other/repo";
  EXPECT_EQ(triggers::repo_of_project(ProjectInfo{"p", "project", root.string(), "octo/repo"}),
            "octo/repo");
  ::setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(root);
}

}  // namespace
}  // namespace rovedizi::automations

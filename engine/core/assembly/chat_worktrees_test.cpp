// The chat row a run command prepares before it starts: made when missing, given the run's
// settings when it has none, left alone otherwise.

#include "engine/core/assembly/chat_worktrees.h"

#include <gtest/gtest.h>

#include "registry/chat_rows.h"
#include "registry/chats.h"

namespace rovedizi::engine {
namespace {

class RunRowTest : public ::testing::Test {
 protected:
  RunRowTest() {
    rows.shared = std::make_shared<registry::SharedRegistry>();
    rows.shared->replica.device_id = "d1";
    rows.shared->replica.wall_clock = [] { return std::int64_t{1'700'000'000'000}; };
    rows.notify_changed = [this] { ++announced; };
  }
  std::optional<registry::Chat> chat(std::string_view id) {
    return registry::get_chat(rows.shared->replica, id);
  }
  static dochost::RunConfig run(std::string cwd) {
    dochost::RunConfig r;
    r.prompt = "go";
    r.cwd = std::move(cwd);
    r.harness = proto::HarnessKind::Codex;
    r.model = "gpt-x";
    r.sandbox = proto::SandboxMode::ReadOnly;
    return r;
  }

  registry::RegistryHandle rows;
  int announced = 0;
};

TEST_F(RunRowTest, AFirstRunMakesTheRowWithItsFolderAndSettings) {
  auto prepare = make_run_row_preparer(rows);
  auto row = prepare("c1", run("/work/project"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->cwd, std::optional<std::string>("/work/project"));
  auto stored = chat("c1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->device_id, "d1");
  EXPECT_EQ(stored->cwd, std::optional<std::string>("/work/project"));
  ASSERT_TRUE(stored->config);
  EXPECT_EQ(stored->config->harness, proto::HarnessKind::Codex);
  EXPECT_EQ(stored->config->model, std::optional<std::string>("gpt-x"));
  EXPECT_EQ(stored->config->sandbox, proto::SandboxMode::ReadOnly);
  EXPECT_GE(announced, 2);
}

TEST_F(RunRowTest, ARowWithSettingsKeepsThemAndAHomeRunGetsAScratchFolder) {
  auto prepare = make_run_row_preparer(rows);
  auto first = prepare("c1", run("~/"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->cwd);
  EXPECT_TRUE(first->cwd->starts_with("~/.rovedizi/scratch/"));
  EXPECT_FALSE(first->has_space);
  auto later = run("~/");
  later.harness = proto::HarnessKind::ClaudeCode;
  later.model = "other";
  auto again = prepare("c1", later);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cwd, first->cwd);
  auto stored = chat("c1");
  ASSERT_TRUE(stored && stored->config);
  EXPECT_EQ(stored->config->harness, proto::HarnessKind::Codex);
  EXPECT_EQ(stored->config->model, std::optional<std::string>("gpt-x"));
}

}  // namespace
}  // namespace rovedizi::engine

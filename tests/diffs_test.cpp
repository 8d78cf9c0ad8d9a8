// Turn snapshots seen from outside a real engine process running the mock agent: a turn's
// "turn" diff shows what changed in the checkout while the turn ran, and an engine killed in the
// middle of a snapshot leaves the repository untouched and its half-made store is swept by the
// next engine.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/testing/child.h"
#include "engine/checkouts/diffs/testing/diff_fixture.h"
#include "tests/testing/chat_engine.h"
#include "util/json_write.h"

namespace rovedizi {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using app::testing::eventually;
using app::testing::TempDir;
using diff_sync::testing::write_file;
using tests::create_chat_in;
using tests::Engine;

using Env = std::map<std::string, std::optional<std::string>>;
using tests::kLong;

Env mock_env(Env extra = {}) {
  extra["ROVEDIZI_ADAPTER_PREWARM"] = "0";
  return extra;
}

// Every file under `root` (the .git folder included) with its bytes, by path.
std::map<std::string, std::string> tree_bytes(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    out[fs::relative(e.path(), root).string()] = diff_sync::testing::read_bytes(e.path());
  }
  return out;
}

// The folders of `turn-snapshots`, by name.
std::vector<std::string> store_folders(const fs::path& data_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir / "turn-snapshots", ec))
    out.push_back(e.path().filename().string());
  return out;
}

class TurnSnapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    repos::testing::isolate_git_env();
    repo_ = fs::canonical(dir_.path()) / "repo";
    diff_sync::testing::seed_repo(repo_);
  }
  std::string diff_params(const std::string& extra) {
    return R"({"cwd":)" + util::json_compact(json::value(repo_.string())) + extra + "}";
  }
  TempDir dir_;
  fs::path repo_;
};

TEST_F(TurnSnapshots, MockTurnsTurnDiffShowsWhatChangedDuringIt) {
  write_file(repo_ / "old.txt", "changed before the turn\n");
  Engine engine(dir_, mock_env({{"ROVEDIZI_MOCK_DELAY_MS", "400"}}));
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  create_chat_in(engine, "chat-1", repo_);
  engine.queue("chat-1", "hello");
  const std::string turn = R"(,"mode":"turn","chatId":"chat-1")";
  // The turn's snapshot is recorded while the mock still streams its reply.
  json::value diff;
  ASSERT_TRUE(eventually(
      [&] {
        diff = engine.value("GetCheckoutDiff", diff_params(turn));
        return diff.is_object();
      },
      kLong))
      << util::json_compact(diff);
  EXPECT_EQ(util::json_compact(diff.at("files")), "[]");
  ASSERT_EQ(engine.session_status("chat-1"), "working");

  // What the agent does while its turn runs.
  write_file(repo_ / "a.txt", "one\ntwo\nthree\n");
  write_file(repo_ / "made by the turn.txt", "new\n");
  ASSERT_TRUE(eventually([&] { return engine.session_status("chat-1") == "idle"; }, kLong));

  diff = engine.value("GetCheckoutDiff", diff_params(turn));
  ASSERT_TRUE(diff.is_object()) << util::json_compact(diff);
  std::map<std::string, std::string> statuses;
  for (const auto& f : diff.at("files").as_array())
    statuses[std::string(f.at("path").as_string())] = std::string(f.at("status").as_string());
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"a.txt", "modified"},
                                                          {"made by the turn.txt", "added"}}));
  auto texts =
      engine.value("GetCheckoutFileDiffText",
                   util::json_compact(json::object{{"checkoutId", diff.at("checkoutId")},
                                                   {"cwd", repo_.string()},
                                                   {"path", "a.txt"},
                                                   {"mode", "turn"},
                                                   {"chatId", "chat-1"},
                                                   {"diffChecksum", diff.at("checksum")}}));
  ASSERT_TRUE(texts.is_object()) << util::json_compact(texts);
  EXPECT_EQ(texts.at("oldText"), "one\ntwo\n");
  EXPECT_EQ(texts.at("newText"), "one\ntwo\nthree\n");
  // The working-tree diff still holds the change made before the turn.
  auto worktree = engine.value("GetCheckoutDiff", diff_params(""));
  EXPECT_NE(util::json_compact(worktree).find(R"("path":"old.txt")"), std::string::npos);
}

TEST_F(TurnSnapshots, KilledMidSnapshotLeavesTheRepositoryAndIsSwept) {
  write_file(repo_ / "a.txt", "edited\n");
  write_file(repo_ / "untracked.txt", "left alone\n");
  const auto before = tree_bytes(repo_);
  std::string dead;
  {
    Engine engine(dir_, mock_env({{"ROVEDIZI_TEST_KILL_AT", "during-turn-snapshot"}}));
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    create_chat_in(engine, "chat-1", repo_);
    (void)engine.call("QueueMessage", R"({"chatId":"chat-1","text":"hello"})");
    ASSERT_TRUE(eventually([&] { return !engine.process().child().running(); }, kLong));
    ASSERT_TRUE(engine.logged("test kill point reached point=during-turn-snapshot"))
        << engine.process().child().err();
    // The dead process's store is there, half made: objects written, no tree recorded.
    auto folders = store_folders(engine.process().data_dir());
    ASSERT_EQ(folders.size(), 1u);
    dead = folders[0];
    EXPECT_TRUE(dead.starts_with(std::to_string(engine.process().child().pid()) + "-")) << dead;
  }
  EXPECT_EQ(tree_bytes(repo_), before) << "the snapshot wrote into the repository";

  Engine engine(dir_, mock_env());
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  const fs::path data = engine.process().data_dir();
  ASSERT_TRUE(eventually(
      [&] {
        auto folders = store_folders(data);
        return std::find(folders.begin(), folders.end(), dead) == folders.end();
      },
      kLong));
  for (const auto& name : store_folders(data))
    EXPECT_TRUE(name.starts_with(std::to_string(engine.process().child().pid()) + "-")) << name;
  // The restarted engine answers for the checkout, and its own work leaves the repository too.
  auto diff = engine.value("GetCheckoutDiff", diff_params(""));
  ASSERT_TRUE(diff.is_object()) << util::json_compact(diff);
  EXPECT_NE(util::json_compact(diff).find(R"("path":"a.txt")"), std::string::npos);
  ASSERT_TRUE(engine.stop());
  EXPECT_EQ(tree_bytes(repo_), before);
}

}  // namespace
}  // namespace rovedizi

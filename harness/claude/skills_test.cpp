// The per-folder command cache and the skill filter.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness/claude/skills.h"
#include "harness/testing/run_async.h"
#include "util/watch.h"

namespace rovedizi::harness::claude {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using harness::testing::run_async;

// A probe that counts its runs and, while `held` is true, waits until the test lets it finish.
struct GatedProbe {
  explicit GatedProbe(asio::any_io_executor ex) : held(util::make_watch<bool>(ex, false)) {}
  CommandProbe probe() {
    return [this](fs::path dir) -> asio::awaitable<CommandList> {
      ++runs;
      folders.push_back(dir);
      auto gate = held.receiver;
      while (gate.borrow()) co_await gate.changed();
      if (fail) co_return std::unexpected(HarnessError::protocol("probe failed"));
      co_return std::vector<SlashCommand>{{"run-" + std::to_string(runs), "", std::nullopt}};
    };
  }
  util::Watch<bool> held;
  int runs = 0;
  bool fail = false;
  std::vector<fs::path> folders;
};

// Starts a call of the cache for `folder` that stores its answer in `out`.
void start_call(asio::any_io_executor ex, FolderCommandCache& cache, CommandProbe probe,
                fs::path folder, CommandList& out) {
  asio::co_spawn(
      ex,
      [](FolderCommandCache& c, CommandProbe p, fs::path f,
         CommandList& o) -> asio::awaitable<void> {
        o = co_await c.commands(std::move(f), std::move(p));
      }(cache, std::move(probe), std::move(folder), out),
      asio::detached);
}

asio::awaitable<void> yield_a_while() {
  for (int i = 0; i < 20; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(FolderCommandCache, CallersQueuedBehindAProbeShareItAndLaterCallersProbeAgain) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    FolderCommandCache cache(ex);
    GatedProbe gated(ex);
    gated.held.sender.send(true);
    std::vector<CommandList> got(2);
    for (int i = 0; i < 2; ++i) start_call(ex, cache, gated.probe(), "/work/a", got[i]);
    co_await yield_a_while();
    EXPECT_EQ(gated.runs, 1);  // the second caller waits for the lock
    gated.held.sender.send(false);
    co_await yield_a_while();
    EXPECT_EQ(gated.runs, 1);
    EXPECT_TRUE(got[0] && got[1]);
    if (!got[0] || !got[1]) co_return;
    EXPECT_EQ(got[0]->at(0).name, "run-1");
    EXPECT_EQ(got[1]->at(0).name, "run-1");

    // A call that begins after the fill completed probes again; the same folder written with
    // a doubled separator is the same folder.
    auto again = co_await cache.commands("/work//a", gated.probe());
    EXPECT_EQ(gated.runs, 2);
    EXPECT_TRUE(again);
    if (!again) co_return;
    EXPECT_EQ(again->at(0).name, "run-2");
  });
}

TEST(FolderCommandCache, AnotherFolderOrAFailureIsNotReused) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    FolderCommandCache cache(ex);
    GatedProbe gated(ex);
    gated.held.sender.send(true);
    CommandList first, other;
    start_call(ex, cache, gated.probe(), "/work/a", first);
    start_call(ex, cache, gated.probe(), "/work/b", other);
    co_await yield_a_while();
    EXPECT_EQ(gated.runs, 1);  // probes for any folder are serialized
    gated.held.sender.send(false);
    co_await yield_a_while();
    EXPECT_EQ(gated.runs, 2);
    EXPECT_EQ(gated.folders, (std::vector<fs::path>{"/work/a", "/work/b"}));

    gated.fail = true;
    auto failed = co_await cache.commands("/work/c", gated.probe());
    EXPECT_FALSE(failed);
    if (failed) co_return;
    EXPECT_EQ(failed.error().to_string(), "harness protocol error: probe failed");
    gated.fail = false;
    auto next = co_await cache.commands("/work/c", gated.probe());
    EXPECT_TRUE(next);
    EXPECT_EQ(gated.runs, 4);
  });
}

TEST(RunnableSkills, KeepsAgentsSkillsAndListedCommandNamesOnly) {
  struct Case {
    std::string name;
    std::string path;
    bool kept;
    std::optional<std::string> command;
  };
  const std::vector<Case> cases = {
      // Inside .agents/skills, directly or deeper: kept whatever the name, command untouched.
      {"any name at all", "/p/.agents/skills/x/SKILL.md", true, std::nullopt},
      {"deep", "/p/.agents/skills/group/deep/SKILL.md", true, std::nullopt},
      // Elsewhere: kept only when the program lists a command of exactly the name.
      {"review-pr", "/p/.claude/skills/review-pr/SKILL.md", true, "review-pr"},
      {"ns:tool_1.x", "/p/.claude/skills/t/SKILL.md", true, "ns:tool_1.x"},
      {"Review-PR", "/p/.claude/skills/r/SKILL.md", false, std::nullopt},
      {"unlisted", "/p/.claude/skills/unlisted/SKILL.md", false, std::nullopt},
      // A listed name that is no valid command name is dropped.
      {"two words", "/p/.claude/skills/w/SKILL.md", false, std::nullopt},
      // ".agents" without "skills" under it does not count.
      {"near-miss", "/p/.agents/skill/near-miss/SKILL.md", false, std::nullopt},
  };
  std::vector<SlashCommand> commands = {{"review-pr", "", std::nullopt},
                                        {"ns:tool_1.x", "", std::nullopt},
                                        {"two words", "", std::nullopt}};
  std::vector<SkillInfo> scanned;
  for (const auto& c : cases) {
    SkillInfo s{c.name, c.path, "", true, std::nullopt};
    if (c.name == "review-pr") s.command = proto::SkillCommand{"old", proto::HarnessKind::Codex};
    scanned.push_back(s);
  }
  auto kept = runnable_skills(scanned, commands);
  std::size_t next = 0;
  for (const auto& c : cases) {
    if (!c.kept) continue;
    ASSERT_LT(next, kept.size()) << c.name;
    EXPECT_EQ(kept[next].name, c.name);
    std::optional<std::string> command;
    if (kept[next].command) {
      command = kept[next].command->name;
      EXPECT_EQ(kept[next].command->harness, proto::HarnessKind::ClaudeCode);
    }
    EXPECT_EQ(command, c.command) << c.name;
    ++next;
  }
  EXPECT_EQ(next, kept.size());
}

}  // namespace
}  // namespace rovedizi::harness::claude

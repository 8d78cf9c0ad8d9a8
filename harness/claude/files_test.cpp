// The transcript reader, the login-refresh lock and the model catalog source, on real files.

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "harness/claude/catalog_source.h"
#include "harness/claude/discovery.h"
#include "harness/claude/login_lock.h"
#include "harness/claude/transcript.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "util/json_read.h"

namespace rovedizi::harness::claude {
namespace {

namespace fs = std::filesystem;
using harness::testing::TempDir;

// The returned lookup owns the map, so it stays usable after the argument is gone. A name that is
// not in the map reads as nullopt, like an unset variable, rather than as empty text. Tests can
// thus point CLAUDE_CONFIG_DIR at their own folder without touching the process environment.
util::EnvLookup env_with(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The slash and the dot make the first two ids odd, while `abc` is well formed and simply has no
// file. All three give Unavailable, so a caller sees one status for both cases.
TEST(ClaudeTranscript, RefusesOddIdsAndMissingFiles) {
  TempDir dir;
  EXPECT_EQ(read_transcript(dir.path(), "a/b").second, TranscriptStatus::Unavailable);
  EXPECT_EQ(read_transcript(dir.path(), "a.b").second, TranscriptStatus::Unavailable);
  EXPECT_EQ(read_transcript(dir.path(), "abc").second, TranscriptStatus::Unavailable);
}

// The transcript sits in the second of two project folders, so the reader has to look beyond the
// first. In s1, `t1` counts as an open subagent and stays open although its tool_result follows.
// `t2` is left out because its record is a sidechain, and `agent-x` because its result names a
// tool use that was never opened.
TEST(ClaudeTranscript, StatusAndSubagentLinks) {
  TempDir dir;
  dir.file("projects/one/other.jsonl", "{}\n");
  dir.file("projects/two/s1.jsonl",
           R"({"type":"summary","summary":"x"}
{"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Task","input":{}}]}}
{"type":"assistant","isSidechain":true,"message":{"content":[{"type":"tool_use","id":"t2","name":"Agent","input":{}}]}}
{"type":"user","toolUseResult":{"agentId":"agent-9"},"message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]}}
{"type":"user","toolUseResult":{"agentId":"agent-x"},"message":{"content":[{"type":"tool_result","tool_use_id":"nope"}]}}
)");
  auto [state, status] = read_transcript(dir.path(), "s1");
  EXPECT_EQ(status, TranscriptStatus::Conversation);
  EXPECT_EQ(state.open_subagents, (std::set<std::string>{"t1"}));
  EXPECT_EQ(state.tasks, (std::map<std::string, std::string>{{"agent-9", "t1"}}));
  // Records that are only summary or system make a readable transcript with no conversation in it,
  // which is Empty and not Unavailable.
  dir.file("projects/two/s2.jsonl", R"({"type":"summary"}
{"type":"system","subtype":"x"}
)");
  EXPECT_EQ(read_transcript(dir.path(), "s2").second, TranscriptStatus::Empty);
  // The cut-off line might have been a user record, so the reader cannot call this transcript
  // Empty. In s4 the same broken line is followed by a whole user record, which is enough for
  // Conversation.
  dir.file("projects/two/s3.jsonl", "{\"type\":\"user\",\"mess\n{\"type\":\"summary\"}\n");
  EXPECT_EQ(read_transcript(dir.path(), "s3").second, TranscriptStatus::Unavailable);
  dir.file("projects/two/s4.jsonl", "{\"type\":\"user\",\"mess\n{\"type\":\"user\"}\n");
  EXPECT_EQ(read_transcript(dir.path(), "s4").second, TranscriptStatus::Conversation);
  // A folder named like the transcript is opened and cannot be read.
  fs::create_directories(dir.path() / "projects/two/s5.jsonl");
  EXPECT_EQ(read_transcript(dir.path(), "s5").second, TranscriptStatus::Unavailable);
}

// Sets both times of the file, access in `times[0]` and modification in `times[1]`, to the given
// number of seconds before now. It works on folders too, which is what the locks in these tests
// are.
void age_file(const fs::path& path, int seconds_ago) {
  struct timeval times[2];
  ::gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= seconds_ago;
  times[1] = times[0];
  ::utimes(path.c_str(), times);
}

TEST(ClaudeLoginLock, FreshLockHoldsAndStaleDoesNot) {
  TempDir dir;
  fs::path config = dir.path() / "cfg";
  fs::create_directories(config);
  EXPECT_FALSE(refresh_in_flight(config));
  fs::create_directories(config / ".oauth_refresh.lock");
  EXPECT_TRUE(refresh_in_flight(config));
  // At 21 seconds old the lock no longer counts, although its folder is still there.
  age_file(config / ".oauth_refresh.lock", 21);
  EXPECT_FALSE(refresh_in_flight(config));
  // `+=` appends to the path's text without a separator, so the second lock is the sibling
  // `cfg.lock` and not a file inside `cfg`. The first lock is still present but stale, so the
  // refresh reported next comes from this one alone.
  fs::path second = config;
  second += ".lock";
  fs::create_directories(second);
  EXPECT_TRUE(refresh_in_flight(config));
  // Through a link the second lock names the link's target.
  fs::create_directory_symlink(config, dir.path() / "link");
  auto paths = refresh_lock_paths(dir.path() / "link");
  EXPECT_EQ(paths[1], fs::canonical(config).string() + ".lock");
}

// Nobody removes the lock during the first wait, so it runs to its 400 ms limit and returns false.
// The second wait has a limit of zero and still returns true, so a free lock is noticed even when
// there is no time to wait.
TEST(ClaudeLoginLock, WaitEndsWhenTheLockGoesOrAtTheLimit) {
  TempDir dir;
  fs::path config = dir.path() / "cfg";
  fs::create_directories(config / ".oauth_refresh.lock");
  bool held = harness::testing::run_async([&](auto) -> boost::asio::awaitable<bool> {
    co_return co_await wait_for_login_refresh(config, std::chrono::milliseconds(400));
  });
  EXPECT_FALSE(held);
  fs::remove(config / ".oauth_refresh.lock");
  bool free = harness::testing::run_async([&](auto) -> boost::asio::awaitable<bool> {
    co_return co_await wait_for_login_refresh(config, std::chrono::milliseconds(0));
  });
  EXPECT_TRUE(free);
}

TEST(ClaudeCatalog, BuiltinListAndSettingsAdditions) {
  TempDir dir;
  auto env = env_with({{"CLAUDE_CONFIG_DIR", dir.path().string()}});
  auto plain = builtin_models(env);
  ASSERT_EQ(plain.size(), 7u);
  EXPECT_EQ(plain[0].id, "claude-fable-5-1");
  EXPECT_EQ(plain[6].id, "claude-haiku-4-5");
  EXPECT_TRUE(plain[6].reasoning_levels.empty());
  EXPECT_EQ(plain[4].reasoning_levels.size(), 6u);
  EXPECT_EQ(plain[2].options.size(), 2u);
  // The padded `claude-opus-4-8` adds no entry, and `my-model`, named by two settings, adds just
  // one: 7 + 1 = 8. The added model has its id as label, no description and seven reasoning
  // levels.
  dir.file(
      "settings.json",
      R"({"model":" claude-opus-4-8 ","env":{"ANTHROPIC_MODEL":"my-model","ANTHROPIC_SMALL_FAST_MODEL":"my-model"}})");
  auto more = builtin_models(env);
  ASSERT_EQ(more.size(), 8u);
  EXPECT_EQ(more[7].id, "my-model");
  EXPECT_EQ(more[7].label, "my-model");
  EXPECT_FALSE(more[7].description);
  EXPECT_EQ(more[7].reasoning_levels.size(), 7u);
}

TEST(ClaudeCatalog, MergeOfTheInitializeAnswer) {
  TempDir dir;
  auto env = env_with({{"CLAUDE_CONFIG_DIR", dir.path().string()}});
  // Wraps a models array in the shape of an initialize answer. The parse result is dereferenced
  // unchecked, so `models` must be valid JSON.
  auto merge = [&](const char* models) {
    auto answer = *util::json_parse(std::string(R"({"response":{"models":)") + models + "}}");
    return catalog_from_initialize(answer, env);
  };
  // A bare alias is not a model id of its own. With nothing else in the answer the catalog counts
  // as empty, which is an error and not an empty list.
  auto alias = merge(R"([{"value":"opus"}])");
  ASSERT_FALSE(alias);
  EXPECT_EQ(alias.error().to_string(),
            "harness protocol error: Claude returned an empty model catalog");
  EXPECT_FALSE(merge(R"([{"value":"sonnet[1m]"}])"));
  EXPECT_FALSE(merge("[]"));
  // The default entry is followed to its resolved model and loses the dated suffix. What remains
  // is a built-in id, so the list keeps its 7 entries and that model moves to the front.
  auto dated = merge(R"([{"value":"default","resolvedModel":"claude-sonnet-5-20260101"}])");
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->size(), 7u);
  EXPECT_EQ(dated->front().id, "claude-sonnet-5");
  // The `[1m]` form is an entry of its own beside the plain id, and comes first here because the
  // default resolves to it.
  auto wide = merge(
      R"([{"value":"claude-opus-4-8[1m]"},{"value":"default","resolvedModel":"claude-opus-4-8[1m]"}])");
  ASSERT_TRUE(wide);
  EXPECT_EQ((*wide)[0].id, "claude-opus-4-8[1m]");
  EXPECT_EQ((*wide)[1].id, "claude-opus-4-8");
  // A blank display name falls back to the id and a blank description is dropped. Of the five
  // reported levels, the second `high` and `minimal` go, the other three keep their order, and
  // Ultracode and Ultrathink are appended.
  auto levels = merge(
      R"([{"value":"new-x","displayName":"","description":"  ","supportedEffortLevels":["high","low","high","minimal","xhigh"]}])");
  ASSERT_TRUE(levels);
  const auto& added = levels->back();
  EXPECT_EQ(added.label, "new-x");
  EXPECT_FALSE(added.description);
  EXPECT_EQ(added.reasoning_levels,
            (std::vector<ReasoningEffort>{ReasoningEffort::High, ReasoningEffort::Low,
                                          ReasoningEffort::Xhigh, ReasoningEffort::Ultracode,
                                          ReasoningEffort::Ultrathink}));
}

TEST(ClaudeDiscovery, ProbeAnswerLines) {
  EXPECT_FALSE(probe_answer("not json"));
  // An answer to another request is no answer at all: the outer optional stays empty, and a reader
  // can go on to the next line.
  EXPECT_FALSE(probe_answer(R"({"type":"control_response","response":{"request_id":"other"}})"));
  // Here the outer optional is set and the expected inside it holds the failure. Without an
  // `error` member a fixed text is used, whereas an empty one, as in the next case, is kept as it
  // is.
  auto error = probe_answer(
      R"({"type":"control_response","response":{"subtype":"error","request_id":"rovedizi-command-probe"}})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error().to_string(),
            "harness protocol error: initialize control request failed");
  auto empty_error = probe_answer(
      R"({"type":"control_response","response":{"subtype":"error","request_id":"rovedizi-command-probe","error":""}})");
  EXPECT_EQ(empty_error->error().to_string(), "harness protocol error: ");
  auto ok = probe_answer(
      R"({"type":"control_response","response":{"subtype":"success","request_id":"rovedizi-command-probe","response":{"commands":[{"name":"compact","description":"d"},{"bad":1}]}}})");
  ASSERT_TRUE(ok && ok->has_value());
  // The first dereference opens the optional, the second the expected. `{"bad":1}` has no name and
  // is skipped, so one of the two commands remains.
  auto commands = commands_from_answer(**ok);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].name, "compact");
  EXPECT_TRUE(commands_from_answer(*util::json_parse(R"({"response":{"commands":3}})")).empty());
}

// A probe that never answers fails with its time-out, followed by the program's stderr tail
// with its credentials masked; the program is ended afterwards.
TEST(ClaudeDiscovery, AnUnansweredProbeTimesOutWithItsStderrRedacted) {
  TempDir dir;
  // The script writes one line to stderr, closes it and then reads stdin without ever answering,
  // so it ends by itself once its stdin is closed.
  auto program = dir.script("claude",
                            "#!/bin/sh\n"
                            "echo 'request failed: Authorization: Bearer sk-probe-secret' >&2\n"
                            "exec 2>&-\n"
                            "cat >/dev/null\n");
  ::setenv("CLAUDE_CONFIG_DIR", (dir.path() / "config").c_str(), 1);
  harness::testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    // Declared before the probe, which keeps a reference to it.
    util::TaskTracker tasks(ex);
    DiscoveryProbe probe(
        ex, [program]() -> std::expected<fs::path, HarnessError> { return program; }, tasks);
    auto answer = co_await probe.run(std::nullopt, std::chrono::seconds(2));
    EXPECT_FALSE(answer.has_value());
    if (!answer) {
      EXPECT_EQ(answer.error().to_string(),
                "harness protocol error: Claude initialize timed out after 2s: request failed: "
                "Authorization: Bearer [REDACTED]");
    }
    // Ending the program is left to a task of this tracker, so it is awaited before the tracker
    // and the temporary folder go away.
    co_await tasks.wait();
  });
  ::unsetenv("CLAUDE_CONFIG_DIR");
}

}  // namespace
}  // namespace rovedizi::harness::claude

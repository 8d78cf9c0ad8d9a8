/*
 * Exercises the catalog code at three levels: the JSON records, the refresh logic with its
 * sharing, retries and back-off, and the store working on a temporary directory. A Script supplies
 * the discovery answers and counts the calls; step_of plays it as a discovery step for the refresh
 * tests, and ScriptedHarness plays it as a whole refresh for the store tests, which therefore
 * bypass the retry logic. Asynchronous bodies run as coroutines under run_async and use EXPECT
 * with explicit checks, since the ASSERT macros contain a plain return that a coroutine does not
 * allow. wait_idle lets a store test look at the files once the background refresh is done.
 */
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "harness/model_catalog/catalog_records.h"
#include "harness/model_catalog/catalog_refresh.h"
#include "harness/model_catalog/catalog_store.h"
#include "harness/testing/fake_harness.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "util/json_write.h"
#include "util/read_file.h"

namespace rovedizi::harness::model_catalog {
namespace {

namespace json = boost::json;
using R = ReasoningEffort;

// The label is derived from the id, so model("a") is labelled "Label a"; the expected JSON texts
// further down rely on that form.
Model model(std::string id) {
  return Model{id, "Label " + id, std::nullopt, {}, {}};
}

// ---- records ----

TEST(CatalogRecords, ModelJsonLeavesOutAnAbsentDescription) {
  Model m{"m1", "M1", std::nullopt, {R::Low, R::High}, {}};
  // The default choice is named by its id, "off", and not by its label or position.
  m.options.push_back(option_json({"fast", "Fast", {{"on", "On"}, {"off", "Off"}}, "off"}));
  // Comparing the whole text also pins the key order and the camelCase names, and shows that an
  // absent description leaves no key behind, not even a null.
  EXPECT_EQ(util::json_compact(model_json(m)),
            R"({"id":"m1","label":"M1","reasoningLevels":["low","high"],"options":[{"id":"fast",)"
            R"("label":"Fast","choices":[{"id":"on","label":"On"},{"id":"off","label":"Off"}],)"
            R"("defaultChoice":"off"}]})");
  EXPECT_EQ(read_model(model_json(m)), m);
  // Reading is more lenient than writing: a null description counts as absent, and missing
  // reasoningLevels and options become empty lists.
  auto bare = read_model(json::parse(R"({"id":"a","label":"A","description":null})"));
  EXPECT_EQ(bare, (Model{"a", "A", std::nullopt, {}, {}}));
}

TEST(CatalogRecords, StrictReadingOfCachedModels) {
  // Each text has a single fault, so the expected reason can come from that fault alone.
  struct Case {
    const char* text;
    const char* reason;
  };
  for (const auto& c : {
           Case{R"({"label":"A"})", "missing field `id`"},
           Case{R"({"id":"a"})", "missing field `label`"},
           Case{R"({"id":"a","label":"A","reasoningLevels":["x-high"]})",
                "unknown reasoning level `x-high`"},
           Case{R"({"id":"a","label":"A","options":[{"id":"o","label":"O","choices":[]}]})",
                "missing field `defaultChoice`"},
           Case{R"({"id":"a","label":3})", "invalid type for `label`: expected a string"},
           Case{R"({"id":"a","label":"A","description":7})",
                "invalid type for `description`: expected a string"},
       }) {
    EXPECT_FALSE(read_model(json::parse(c.text))) << c.text;
    // read_model says just that the text was refused, while read_model_checked also names the
    // reason; both must refuse the same texts.
    auto checked = read_model_checked(json::parse(c.text));
    // The word "read" is used when a text was wrongly accepted, which makes the comparison fail
    // without touching an error that does not exist.
    EXPECT_EQ(checked ? std::string("read") : to_string(checked.error()), c.reason) << c.text;
  }
}

TEST(CatalogRecords, SavedFileRoundTripsInItsCompactForm) {
  // The missing binary version is written as an explicit null, unlike a missing description in a
  // model, which is left out.
  Saved saved{1, 1700000000, std::nullopt, {model("a")}};
  auto text = write_saved(saved);
  EXPECT_EQ(text, R"({"schema_version":1,"fetched_at":1700000000,"binary_version":null,"catalog":[)"
                  R"({"id":"a","label":"Label a","reasoningLevels":[],"options":[]}]})");
  auto back = read_saved_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->catalog, saved.catalog);
  // This text has neither fetched_at nor binary_version, and it is refused instead of being filled
  // up with defaults.
  EXPECT_FALSE(read_saved_text(R"({"schema_version":1,"catalog":[]})"));
  // The only model here has an option without defaultChoice. The reader gives back nothing at all,
  // not a catalog with that option or model left out.
  EXPECT_FALSE(read_saved_text(
      R"({"schema_version":1,"fetched_at":1,"catalog":[{"id":"a","label":"A","options":[{"id":"o","label":"O","choices":[]}]}]})"));
}

TEST(CatalogRecords, DiscoveredModelsOptionsAndDefaults) {
  // The default variant names ctx twice, first with an empty value and then with 1m. The expected
  // default is 200k, the first choice, so neither the later entry nor the 1m of the non-default
  // variant is taken.
  auto m = parse_discovered_model(json::parse(R"({
    "id":"gpt","displayName":"GPT","description":"",
    "variants":[{"isDefault":false,"params":[{"id":"ctx","value":"1m"}]},
                {"isDefault":true,"params":[{"id":"ctx","value":""},{"id":"ctx","value":"1m"}]}],
    "parameters":[
      {"id":"ctx","displayName":"Context","values":[{"value":"200k"},{"value":"1m","displayName":"1M"}]},
      {"id":"none","values":[{"displayName":"no value"}]},
      {"id":"bad","values":"x"}]})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->label, "GPT");
  // An empty description is treated as none.
  EXPECT_FALSE(m->description);
  // One parameter out of three survives: "none" has no entry with a value, and the values of "bad"
  // are a string instead of a list.
  ASSERT_EQ(m->options.size(), 1u);
  // A choice without a displayName uses its value as label, as 200k does, while 1m is shown as 1M.
  EXPECT_EQ(util::json_compact(m->options[0]),
            R"({"id":"ctx","label":"Context","choices":[{"id":"200k","label":"200k"},)"
            R"({"id":"1m","label":"1M"}],"defaultChoice":"200k"})");
  // A discovered model is dropped when its id is the word default, is empty or is not a string.
  for (const char* dropped : {R"({"id":"default"})", R"({"id":""})", R"({"id":3})"}) {
    EXPECT_FALSE(parse_discovered_model(json::parse(dropped))) << dropped;
  }
}

TEST(CatalogRecords, CommandsAndReasoningWords) {
  // The name is trimmed, a hint made of blanks becomes none, and the missing description becomes
  // an empty string.
  auto c = parse_command(json::parse(R"({"name":" /review ","argumentHint":"  "})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "/review");
  EXPECT_EQ(c->description, "");
  EXPECT_FALSE(c->input_hint);
  // A name that is empty after trimming gives no command.
  EXPECT_FALSE(parse_command(json::parse(R"({"name":"   "})")));
  // The two parsers differ on purpose in what they accept: parse_level_word takes both spellings
  // of this level, while parse_reasoning_effort below refuses "x-high" and takes "xhigh".
  EXPECT_EQ(parse_level_word("x-high"), R::Xhigh);
  EXPECT_EQ(parse_level_word("xhigh"), R::Xhigh);
  EXPECT_EQ(parse_level_word("ultra"), std::nullopt);
  EXPECT_EQ(parse_reasoning_effort(json::parse(R"("xhigh")")), R::Xhigh);
  EXPECT_EQ(parse_reasoning_effort(json::parse(R"("x-high")")), std::nullopt);
  // An effort may also arrive wrapped in an object under reasoningEffort.
  EXPECT_EQ(parse_reasoning_effort(json::parse(R"({"reasoningEffort":"low"})")), R::Low);
}

TEST(CatalogRecords, ProviderModelsAndReasoningGroups) {
  Provider p{"anthropic", "Anthropic", {}};
  // The levels hold a duplicate and an unknown word. high, low, high, wild comes out as Low, High:
  // each known level once, in rising order and not in the order given.
  p.models["b"] = {std::string("Bee"), {"high", "low", "high", "wild"}};
  p.models["a"] = {std::nullopt, {}};
  auto models = provider_models(p);
  ASSERT_EQ(models.size(), 2u);
  // The id joins provider and model with a slash. Model a is expected first although b was added
  // before it.
  EXPECT_EQ(models[0].id, "anthropic/a");
  // Without a name of its own the model is labelled with its bare id, not with the prefixed one.
  EXPECT_EQ(models[0].label, "a");
  EXPECT_EQ(models[1].reasoning_levels, (std::vector<R>{R::Low, R::High}));
  EXPECT_EQ(models[1].description, "Anthropic");
  auto folded =
      fold_reasoning_group(models, {"g", "G", {{R::High, "anthropic/b"}, {R::Low, "anthropic/a"}}});
  ASSERT_TRUE(folded);
  // The folded model keeps the order in which the group lists its levels, here High before Low, in
  // contrast to the rising order above.
  EXPECT_EQ(folded->reasoning_levels, (std::vector<R>{R::High, R::Low}));
  // A group without members cannot be folded into a model.
  EXPECT_FALSE(fold_reasoning_group(models, {"missing", "M", {}}));
}

TEST(CatalogRecords, AgentsSkillsFolders) {
  EXPECT_TRUE(is_agents_skills_dir("/home/u/.agents/skills/x/y/SKILL.md"));
  // The skills folder itself counts, not just the paths below it.
  EXPECT_TRUE(is_agents_skills_dir("/home/u/.agents/skills"));
  // Folder names have to match in full: "skill" is not "skills", and in the next check "agents"
  // without its dot is not ".agents".
  EXPECT_FALSE(is_agents_skills_dir("/home/u/.agents/skill/x"));
  EXPECT_FALSE(is_agents_skills_dir("/home/u/agents/skills/x"));
}

// ---- refresh ----

struct Script {
  // Counts the discoveries that were started, including one that is abandoned before it answers.
  int calls = 0;
  // Needs at least one entry, because step_of subtracts one from the size and an empty list would
  // wrap round to a huge number.
  std::vector<HarnessResult<std::vector<Model>>> answers;  // the last one repeats
  std::chrono::milliseconds delay{0};
};

// The returned step shares the script with the test, so a test can change the delay or the answers
// between two calls. The deadline passed to the step is ignored.
DiscoveryStep step_of(std::shared_ptr<Script> script) {
  return [script](Clock::time_point) -> boost::asio::awaitable<HarnessResult<std::vector<Model>>> {
    // With two answers, calls 0, 1 and 2 pick entries 0, 1 and 1.
    auto index = std::min<std::size_t>(script->calls, script->answers.size() - 1);
    // Counted before the delay, so that an attempt cut off by the time limit still shows up in the
    // count.
    ++script->calls;
    if (script->delay.count() > 0) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, script->delay);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return script->answers[index];
  };
}

ContextFn context_of(std::shared_ptr<std::string> fingerprint) {
  // The fingerprint is read afresh on each call, so a test moves the context by assigning to the
  // shared string. Path and version stay fixed.
  return [fingerprint]() -> HarnessResult<std::optional<ModelDiscoveryContext>> {
    return ModelDiscoveryContext{"/bin/agent", std::string("1.0"), *fingerprint};
  };
}

std::unexpected<HarnessError> discovery_error(DiscoveryFailureKind kind, std::string message) {
  return std::unexpected(HarnessError::model_discovery(kind, std::move(message)));
}

// A context whose `failing`-th reading fails with an I/O error.
ContextFn failing_context(int failing) {
  // The count is held by pointer so that copies of the returned lambda add to the same number.
  auto readings = std::make_shared<int>(0);
  return [readings, failing]() -> HarnessResult<std::optional<ModelDiscoveryContext>> {
    if (++*readings == failing)
      return std::unexpected(HarnessError::io(std::make_error_code(std::errc::io_error)));
    return ModelDiscoveryContext{"/bin/agent", std::string("1.0"), "f1"};
  };
}

// A discovery context that cannot be computed is the refresh's answer, whichever of its three
// readings fails: before the lock, under it, or after the discovery (whose outcome is dropped).
TEST(CatalogRefresh, AFailingContextIsReturnedUnchanged) {
  testing::run_async([](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    const std::string io_error =
        HarnessError::io(std::make_error_code(std::errc::io_error)).to_string();
    for (int failing = 1; failing <= 3; ++failing) {
      CatalogState state(ex);
      auto script = std::make_shared<Script>();
      script->answers = {std::vector<Model>{model("a")}};
      // The step would succeed, so an error can come from the context readings alone.
      auto refreshed = co_await refresh(state, failing_context(failing), false, true,
                                        std::chrono::seconds(5), step_of(script));
      EXPECT_FALSE(refreshed) << failing;
      if (!refreshed) {
        EXPECT_EQ(refreshed.error().to_string(), io_error) << failing;
      }
      // The first two readings come before the discovery, so it runs only in the round where the
      // third one fails.
      EXPECT_EQ(script->calls, failing == 3 ? 1 : 0) << failing;
      // Even in round 3, where the discovery delivered a model, nothing may be remembered for a
      // context that could not be confirmed.
      EXPECT_FALSE(state.models.has_value()) << failing;
      EXPECT_FALSE(state.refreshed_at.has_value()) << failing;
    }
  });
}

TEST(CatalogRefresh, ConcurrentCallersShareOneDiscovery) {
  testing::run_async([](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    CatalogState state(ex);
    auto script = std::make_shared<Script>();
    script->answers = {std::vector<Model>{model("a")}};
    // Keeps the first discovery in flight long enough for the other caller to arrive while it
    // runs.
    script->delay = std::chrono::milliseconds(30);
    auto fp = std::make_shared<std::string>("f1");
    util::TaskTracker tasks(ex);
    auto second_source = std::make_shared<std::string>();
    // A lambda without captures whose arguments are copied into the coroutine, except the state,
    // which is a reference and must outlive the task.
    auto second = [](CatalogState& s, ContextFn c, DiscoveryStep st,
                     std::shared_ptr<std::string> out) -> boost::asio::awaitable<void> {
      auto r = co_await refresh(s, c, false, true, std::chrono::seconds(5), st);
      if (r) *out = r->source;
    };
    tasks.spawn(second(state, context_of(fp), step_of(script), second_source), "second");
    auto first = co_await refresh(state, context_of(fp), false, true, std::chrono::seconds(5),
                                  step_of(script));
    // The spawned caller has to finish before its source is read, and before the state it refers
    // to goes away.
    co_await tasks.wait();
    EXPECT_TRUE(first.has_value());
    // Two callers, one discovery: the one that waited takes the catalog the other has just
    // fetched.
    EXPECT_EQ(script->calls, 1);
    // Whichever caller ran the discovery saw "live"; the other "cache".
    EXPECT_TRUE((first && first->source == "live" && *second_source == "cache") ||
                (first && first->source == "cache" && *second_source == "live"));
    // Within the back-off a plain call is served from memory, a forced one asks again.
    auto cached = co_await refresh(state, context_of(fp), false, true, std::chrono::seconds(5),
                                   step_of(script));
    EXPECT_TRUE(cached && cached->source == "cache");
    auto forced = co_await refresh(state, context_of(fp), true, true, std::chrono::seconds(5),
                                   step_of(script));
    EXPECT_TRUE(forced && forced->source == "live");
    EXPECT_EQ(script->calls, 2);
    // A new fingerprint throws the remembered catalog away.
    *fp = "f2";
    auto fresh = co_await refresh(state, context_of(fp), false, true, std::chrono::seconds(5),
                                  step_of(script));
    EXPECT_TRUE(fresh && fresh->source == "live");
    // The call was not forced and falls within the back-off, yet it asks again, since the
    // remembered catalog belongs to f1.
    EXPECT_EQ(script->calls, 3);
  });
}

// An attempt that outlasts the time limit is abandoned at the limit, not awaited to its end.
TEST(CatalogRefresh, AnAttemptPastTheLimitIsAbandonedAsATimeOut) {
  testing::run_async([](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    CatalogState state(ex);
    auto script = std::make_shared<Script>();
    script->answers = {std::vector<Model>{model("a")}};
    // Far beyond the 200 ms limit below, so a refresh that awaited the attempt to its end would
    // hang the test.
    script->delay = std::chrono::hours(1);
    auto fp = std::make_shared<std::string>("f1");
    auto r = co_await refresh(state, context_of(fp), false, true, std::chrono::milliseconds(200),
                              step_of(script));
    // The abandoned attempt is not followed by another one.
    EXPECT_EQ(script->calls, 1);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().to_string(),
                "model discovery timeout: Harness model discovery timed out");
    }
  });
}

TEST(CatalogRefresh, RetriesAndBackOffByFailure) {
  // The answer is repeated for each attempt, the count covers the first call of refresh, and the
  // text is the complete error.
  struct Case {
    HarnessResult<std::vector<Model>> answer;
    int attempts;
    std::string text;
  };
  // An empty list is a failure although the discovery itself succeeded, and it is tried three
  // times. The three errors after it are given up after one attempt.
  std::vector<Case> cases = {
      {std::vector<Model>{}, 3, "model discovery failed: Harness returned an empty model catalog"},
      {discovery_error(DiscoveryFailureKind::Failed, "HTTP 401"), 1,
       "model discovery failed: HTTP 401"},
      {discovery_error(DiscoveryFailureKind::Failed, "Rate Limit hit"), 1,
       "model discovery failed: Rate Limit hit"},
      {discovery_error(DiscoveryFailureKind::MissingExecutable, "gone"), 1,
       "model discovery missing_executable: gone"},
  };
  for (const auto& c : cases) {
    testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
      // A new state per case keeps the back-off of one failure from answering the next.
      CatalogState state(ex);
      auto script = std::make_shared<Script>();
      script->answers = {c.answer};
      auto fp = std::make_shared<std::string>("f");
      auto r = co_await refresh(state, context_of(fp), false, true, std::chrono::seconds(5),
                                step_of(script));
      EXPECT_EQ(script->calls, c.attempts) << c.text;
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().to_string(), c.text);
      }
      // Within the back-off the failure is answered without asking again.
      auto again = co_await refresh(state, context_of(fp), false, true, std::chrono::seconds(5),
                                    step_of(script));
      // An unchanged count shows that the second error was remembered and not produced by a new
      // discovery.
      EXPECT_EQ(script->calls, c.attempts);
      EXPECT_FALSE(again.has_value());
    });
  }
}

TEST(CatalogRefresh, TerminalFailureDropsTheCatalogOthersKeepIt) {
  // Both failures carry the same message, so the different outcomes come from the kind alone.
  for (auto kind : {DiscoveryFailureKind::MissingExecutable, DiscoveryFailureKind::Timeout}) {
    testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
      CatalogState state(ex);
      auto script = std::make_shared<Script>();
      // The first discovery fills the state, and the second and any repeat of it fail, because the
      // last answer repeats.
      script->answers = {std::vector<Model>{model("a")}, discovery_error(kind, "401 no")};
      auto fp = std::make_shared<std::string>("f");
      co_await refresh(state, context_of(fp), false, true, std::chrono::seconds(5),
                       step_of(script));
      // Forced, as a plain call within the back-off would be served from memory and never meet the
      // failure.
      auto r = co_await refresh(state, context_of(fp), true, true, std::chrono::seconds(5),
                                step_of(script));
      if (kind == DiscoveryFailureKind::MissingExecutable) {
        EXPECT_FALSE(r.has_value());
      } else {
        // A time-out says nothing against the catalog already held, so the old list is returned,
        // marked as cache.
        EXPECT_TRUE(r && r->source == "cache" && r->models.size() == 1);
      }
    });
  }
}

TEST(CatalogRefresh, ContextChangeDuringDiscoveryFailsAndClears) {
  testing::run_async([](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    CatalogState state(ex);
    auto fp = std::make_shared<std::string>("f");
    auto calls = std::make_shared<int>(0);
    // The step moves the key itself while it runs, from f to changed-1 on its first run, so the
    // reading taken after the discovery no longer matches the one before it.
    DiscoveryStep step =
        [fp,
         calls](Clock::time_point) -> boost::asio::awaitable<HarnessResult<std::vector<Model>>> {
      ++*calls;
      *fp = "changed-" + std::to_string(*calls);
      co_return std::vector<Model>{model("a")};
    };
    auto r = co_await refresh(state, context_of(fp), false, true, std::chrono::seconds(5), step);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().to_string(),
                "harness protocol error: Harness credentials changed during model discovery; "
                "retry");
    }
    // The model that was found is dropped too, as it is unclear which of the two contexts it
    // belongs to.
    EXPECT_FALSE(state.models.has_value());
  });
}

// ---- store ----

class ScriptedHarness : public testing::FakeHarness {
 public:
  using FakeHarness::FakeHarness;
  // Held by pointer because refresh_catalog is const and still has to count its calls.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::vector<Model> builtin;
  // The source put on a successful answer; the store saves a catalog only when this is live or
  // cache.
  std::string source = "live";
  boost::asio::awaitable<HarnessResult<ModelCatalog>> refresh_catalog(bool) const override {
    // The step is kept in a local variable because its coroutine reads the script through the
    // closure, which has to live until the await below is over.
    auto step = step_of(script);
    auto r = co_await step(Clock::now());
    if (!r) co_return std::unexpected(r.error());
    co_return ModelCatalog{*r, source};
  }
  std::vector<Model> builtin_models() const override { return builtin; }
};

TEST(CatalogStore, FirstCallWaitsAndStoresThenASlowRefreshIsAnsweredFromTheFile) {
  testing::TempDir dir;
  testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    // The wait is 20 ms, well under the 300 ms delay set later, so the slow refresh reliably
    // loses.
    CatalogStore store(ex, dir.path(), std::chrono::milliseconds(20));
    auto harness = std::make_shared<ScriptedHarness>(ex);
    harness->family = HarnessKind::Codex;
    harness->catalog_context = ModelDiscoveryContext{"/bin/codex", std::string("2.0"), "fp"};
    harness->script->answers = {std::vector<Model>{model("a")}};
    // With no file yet there is no time limit, and the call returns after persist has finished,
    // file included.
    auto first = co_await store.discover(harness, nullptr, false);
    EXPECT_TRUE(first && first->source == "live");
    co_await store.discover(harness, nullptr, false);
    auto path = store.catalog_path(HarnessKind::Codex, "fp");
    EXPECT_EQ(path, dir.path() / "model-catalogs" / "codex" / "fp.json");
    EXPECT_TRUE(read_saved(path, *harness->catalog_context).has_value());
    // A refresh slower than the wait: the file answers.
    harness->script->delay = std::chrono::milliseconds(300);
    harness->script->answers = {std::vector<Model>{model("b")}};
    auto second = co_await store.discover(harness, nullptr, false);
    // The script already answers with b, so seeing a proves that the list came from the file.
    EXPECT_TRUE(second && second->source == "cache" && second->models[0].id == "a");
    // The slow refresh goes on after the call has answered; the file may be checked for b only
    // when it is done.
    co_await store.wait_idle();
    auto rewritten = read_saved(path, *harness->catalog_context);
    EXPECT_TRUE(rewritten && (*rewritten)[0].id == "b");
    // Each store went through a temporary of its own that the rename took away.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"fp.json"});
  });
}

TEST(CatalogStore, SignedOutFallbacksByFamily) {
  struct Case {
    HarnessKind kind;
    DiscoveryFailureKind code;
    std::vector<Model> builtin;
    std::string expected;  // the source, or the error text
  };
  // The same auth_required gives Claude Code its built-in list and Codex an error, although Codex
  // has a built-in list as well. A plain failure falls back to the built-in list, and to the retry
  // error when that is empty.
  std::vector<Case> cases = {
      {HarnessKind::ClaudeCode, DiscoveryFailureKind::AuthRequired, {model("opus")}, "static"},
      {HarnessKind::Codex,
       DiscoveryFailureKind::AuthRequired,
       {model("x")},
       "model discovery auth_required: sign in"},
      {HarnessKind::Codex, DiscoveryFailureKind::Failed, {model("x")}, "static"},
      {HarnessKind::Codex,
       DiscoveryFailureKind::Failed,
       {},
       "harness protocol error: model catalog unavailable; retry"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
      CatalogStore store(ex, dir.path());
      auto harness = std::make_shared<ScriptedHarness>(ex);
      harness->family = c.kind;
      harness->catalog_context = ModelDiscoveryContext{"/bin/a", std::nullopt, "fp"};
      harness->builtin = c.builtin;
      auto path = store.catalog_path(c.kind, "fp");
      std::filesystem::create_directories(path.parent_path());
      // A stale file from another version is ignored.
      std::ofstream(path) << write_saved(Saved{1, 1, std::string("old"), {model("stale")}});
      harness->script->answers = {discovery_error(c.code, "sign in")};
      auto r = co_await store.discover(harness, nullptr, false);
      co_await store.wait_idle();
      if (r) {
        EXPECT_EQ(r->source, c.expected);
      } else {
        EXPECT_EQ(r.error().to_string(), c.expected);
      }
      // persist removes the file after a terminal failure, for Claude Code too although its answer
      // is a list. A plain failure leaves even the stale file where it is.
      bool retired = c.code == DiscoveryFailureKind::AuthRequired;
      EXPECT_EQ(std::filesystem::exists(path), !retired);
    });
  }
}

// A refresh that ends without an answer (here it throws) answers from the built-in list, or
// "unavailable", instead of leaving the caller waiting for ever.
class ThrowingHarness : public ScriptedHarness {
 public:
  using ScriptedHarness::ScriptedHarness;
  boost::asio::awaitable<HarnessResult<ModelCatalog>> refresh_catalog(bool) const override {
    throw std::runtime_error("discovery broke");
    // Never reached, but it makes the function a coroutine, so the exception is raised when the
    // result is awaited and not by the call itself.
    co_return ModelCatalog{};
  }
};

TEST(CatalogStore, ARefreshThatEndsWithoutAnAnswerFallsBack) {
  for (const bool has_builtin : {true, false}) {
    testing::TempDir dir;
    testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
      CatalogStore store(ex, dir.path());
      auto harness = std::make_shared<ThrowingHarness>(ex);
      harness->family = HarnessKind::Codex;
      harness->catalog_context = ModelDiscoveryContext{"/bin/a", std::nullopt, "fp"};
      if (has_builtin) harness->builtin = {model("x")};
      // The exception ends persist before it publishes a result. Its end marker still wakes this
      // call, which then finds no result and no cached file.
      auto r = co_await store.discover(harness, nullptr, false);
      co_await store.wait_idle();
      const std::string outcome = r ? r->source : r.error().to_string();
      EXPECT_EQ(outcome, has_builtin ? "static"
                                     : "harness protocol error: model catalog unavailable; retry");
    });
  }
}

// An agent that writes its own configuration during its discovery (as Pi writes its auth.json
// on its first run) moves the key under it: one more discovery under the new key answers and
// stores under that key; a key that moves again fails and stores nothing.
class SelfConfiguringHarness : public ScriptedHarness {
 public:
  using ScriptedHarness::ScriptedHarness;
  int moving = 0;  // how many discoveries move the key
  // A pointer again, since the const refresh_catalog bumps the number that discovery_context
  // reads.
  std::shared_ptr<int> moved = std::make_shared<int>(0);
  boost::asio::awaitable<HarnessResult<ModelCatalog>> refresh_catalog(bool force) const override {
    // Compared before the base class counts the call: with moving at 1, the first discovery sees 0
    // and moves the key, and the second sees 1 and leaves it.
    if (script->calls < moving) ++*moved;
    co_return co_await ScriptedHarness::refresh_catalog(force);
  }
  HarnessResult<std::optional<ModelDiscoveryContext>> discovery_context() const override {
    auto context = catalog_context;
    // The suffix goes on a copy, so the key runs fp-0, fp-1, fp-2 and does not pile up suffixes.
    if (context) context->fingerprint += "-" + std::to_string(*moved);
    return context;
  }
};

TEST(CatalogStore, AKeyMovedByTheDiscoveryItselfIsDiscoveredOnceMore) {
  struct Case {
    int moving;
    int discoveries;
    std::string expected;  // the source, or the error text
    std::vector<std::string> stored;
  };
  // With one move, the attempt under fp-0 ends at fp-1 and is dropped, and the second one holds
  // and is stored as fp-1. With two moves, the second attempt starts at fp-1 and ends at fp-2, and
  // discover gives up without a third.
  std::vector<Case> cases = {
      {0, 1, "live", {"fp-0"}},
      {1, 2, "live", {"fp-1"}},
      {2, 2, "harness protocol error: model discovery context changed; retry", {}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
      CatalogStore store(ex, dir.path());
      auto harness = std::make_shared<SelfConfiguringHarness>(ex);
      harness->family = HarnessKind::Pi;
      harness->catalog_context = ModelDiscoveryContext{"/bin/pi", std::string("0.85.1"), "fp"};
      harness->moving = c.moving;
      harness->script->answers = {std::vector<Model>{model("a")}};
      auto r = co_await store.discover(harness, nullptr, false);
      co_await store.wait_idle();
      if (r) {
        EXPECT_EQ(r->source, c.expected) << c.moving;
      } else {
        EXPECT_EQ(r.error().to_string(), c.expected) << c.moving;
      }
      EXPECT_EQ(harness->script->calls, c.discoveries) << c.moving;
      std::vector<std::string> stored;
      auto folder = dir.path() / "model-catalogs" / "pi";
      std::error_code ec;
      // In the last case nothing was stored and the folder does not exist; the error-code form
      // then yields an empty range where the other form would throw.
      for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        stored.push_back(entry.path().stem().string());
      EXPECT_EQ(stored, c.stored) << c.moving;
    });
  }
}

TEST(CatalogStore, AHarnessWithoutContextNeverCreatesAFile) {
  testing::TempDir dir;
  testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    CatalogStore store(ex, dir.path());
    auto harness = std::make_shared<ScriptedHarness>(ex);
    harness->script->answers = {std::vector<Model>{model("mock-1")}};
    // No context is set on this harness, so discover passes on what the harness returns and
    // neither reads nor writes a file.
    auto r = co_await store.discover(harness, nullptr, false);
    EXPECT_TRUE(r && r->source == "live");
    if (r) {
      EXPECT_EQ(util::json_compact(models_json(*r)),
                R"([{"id":"mock-1","label":"Label mock-1","reasoningLevels":[],"options":[]}])");
    }
    // Not even the parent folder appears, because it is created as part of storing a catalog.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "model-catalogs"));
  });
}

// A key that cannot be taken (the program is gone) answers its discovery failure at once: no
// discovery runs and no file is read or written.
TEST(CatalogStore, AKeyThatCannotBeTakenAnswersItsDiscoveryFailure) {
  testing::TempDir dir;
  testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    CatalogStore store(ex, dir.path());
    auto harness = std::make_shared<ScriptedHarness>(ex);
    harness->family = HarnessKind::Codex;
    harness->context_error = HarnessError::binary_not_found("codex");
    // A built-in list and a working discovery are both at hand, which shows that neither is used
    // to cover up the missing program.
    harness->builtin = {model("x")};
    harness->script->answers = {std::vector<Model>{model("live")}};
    auto r = co_await store.discover(harness, nullptr, false);
    // The missing binary is reported as the discovery failure missing_executable, with the
    // original error text kept behind it.
    EXPECT_EQ(r ? r->source : r.error().to_string(),
              "model discovery missing_executable: harness binary not found: codex");
    EXPECT_EQ(harness->script->calls, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "model-catalogs"));
  });
}

}  // namespace
}  // namespace rovedizi::harness::model_catalog

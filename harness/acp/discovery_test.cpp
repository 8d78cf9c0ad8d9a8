// Discovery without a chat: Devin's model listing and Fusion entry, the agents' command lists
// (shared by overlapping callers, computed once for no folder), skills marked by the agent's
// commands, and Grok started from its managed npm adapter. The agent is the scripted one
// (testdata/scripted_agent.py), which also plays `devin models list --format json`.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "harness/acp/devin_models.h"
#include "harness/acp/testing/support.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::acp {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using harness::testing::hold;
using harness::testing::run_async;
using testing::all_of;
using testing::all_text;
using testing::LiveRun;
using R = ReasoningEffort;

using testing::kAgent;

std::string variant(std::string uid, std::string label, std::string cost = "") {
  json::object v{{"model_uid", uid}, {"label", label}};
  if (!cost.empty()) v["cost_summary"] = cost;
  return json::serialize(v);
}

std::string family(std::string label, std::vector<std::string> variants) {
  std::string joined;
  for (const auto& v : variants) joined += (joined.empty() ? "" : ",") + v;
  return R"({"family_label":")" + label + R"(","variants":[)" + joined + "]}";
}

std::string listing(std::vector<std::string> families) {
  std::string joined;
  for (const auto& f : families) joined += (joined.empty() ? "" : ",") + f;
  return R"({"families":[)" + joined + "]}";
}

const Model* find(const devin_models::DevinCatalog& catalog, std::string_view id) {
  for (const auto& m : catalog.models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

std::vector<std::string> option_ids(const Model& m) {
  std::vector<std::string> out;
  for (const auto& o : m.options) out.emplace_back(o.as_object().at("id").as_string());
  return out;
}

TEST(DevinModels, LabelGrammar) {
  struct Case {
    std::string label, base;
    std::optional<R> level;
    bool fast;
  };
  std::vector<Case> cases{
      {"Opus 4.7 High Thinking", "Opus 4.7", R::High, false},
      {"Sonnet No Thinking Fast", "Sonnet", R::Minimal, true},
      {"XHigh Medium", "Medium", R::Xhigh, false},  // a second level word stays
      {"GPT X-High", "GPT", R::Xhigh, false},
      {"Plain", "Plain", std::nullopt, false},
      {"high low", "high low", std::nullopt, false},  // words match exactly
  };
  for (const auto& c : cases) {
    auto parsed = devin_models::parse_variant_label(c.label);
    EXPECT_EQ(parsed.base, c.base) << c.label;
    EXPECT_EQ(parsed.level, c.level) << c.label;
    EXPECT_EQ(parsed.fast, c.fast) << c.label;
  }
  EXPECT_EQ(devin_models::slug("Opus 4.7 High"), "opus-4-7-high");
  EXPECT_EQ(devin_models::slug("  (A+b) "), "a-b");
}

TEST(DevinModels, FamiliesFoldIntoModelsWithLevelsAndSpeed) {
  auto text = listing({
      family("Claude Opus 4.7", {variant("op-low", "Claude Opus 4.7 Low", "$$"),
                                 variant("op-high", "Claude Opus 4.7 High Thinking"),
                                 variant("op-high-fast", "Claude Opus 4.7 High Fast"),
                                 variant("op-low", "Claude Opus 4.7 Max")}),
      family("Mixed", {variant("pair", "Opus 4.7 (Opus 4.7 High + Sonnet 4.6)"),
                       variant("plain-a", "Plain"), variant("plain-b", "Plain")}),
      family("", {variant("adaptive", "Adaptive")}),
  });
  auto catalog = devin_models::build_catalog(text);
  ASSERT_TRUE(catalog) << devin_models::to_string(catalog.error());
  const auto* opus = find(*catalog, "op-low");
  ASSERT_NE(opus, nullptr);
  EXPECT_EQ(opus->label, "Claude Opus 4.7");
  EXPECT_EQ(opus->description, "$$");
  EXPECT_EQ(opus->reasoning_levels, (std::vector<R>{R::Low, R::High}));  // the repeated id is gone
  EXPECT_EQ(option_ids(*opus), std::vector<std::string>{"speed"});
  EXPECT_EQ(opus->options.at(0).as_object().at("label"), "Speed");
  // Not starting with "(" after the family label: a model of its own with its full label.
  const auto* pair = find(*catalog, "pair");
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->label, "Opus 4.7 (Opus 4.7 High + Sonnet 4.6)");
  EXPECT_TRUE(pair->reasoning_levels.empty());
  // Labels without a level or Fast never merge.
  EXPECT_NE(find(*catalog, "plain-a"), nullptr);
  EXPECT_NE(find(*catalog, "plain-b"), nullptr);
  EXPECT_EQ(find(*catalog, "fusion"), nullptr);

  auto selection = devin_models::select(*catalog, "op-high-fast", {});
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->candidates, (std::vector<std::string>{"op-low", "op-high", "op-high-fast"}));
  EXPECT_TRUE(selection->fast);
  EXPECT_EQ(selection->level, R::High);
  EXPECT_FALSE(devin_models::select(*catalog, "nobody", {}));
}

TEST(DevinModels, FusionEntryFollowsAdaptive) {
  auto text = listing({
      family("", {variant("swe", "SWE"), variant("adaptive", "Adaptive")}),
      family("Fusion", {variant("f1", "Fusion (Opus 4.7 High + Sonnet 4.6 Fast)", "pair cost"),
                        variant("f2", "Fusion (Opus 4.7 Low + Haiku Thinking)"),
                        variant("f3", "Fusion (GPT 5 + Sonnet 4.6)")}),
  });
  auto catalog = devin_models::build_catalog(text);
  ASSERT_TRUE(catalog) << devin_models::to_string(catalog.error());
  ASSERT_EQ(catalog->models.size(), 3u);
  EXPECT_EQ(catalog->models[0].id, "swe");
  EXPECT_EQ(catalog->models[1].id, "adaptive");
  const auto& fusion = catalog->models[2];
  EXPECT_EQ(fusion.id, "fusion");
  EXPECT_EQ(fusion.label, "Fusion");
  EXPECT_EQ(fusion.description, "pair cost");
  EXPECT_EQ(fusion.reasoning_levels, (std::vector<R>{R::Low, R::High}));
  EXPECT_EQ(option_ids(fusion), (std::vector<std::string>{"lead", "sidekick", "speed"}));
  EXPECT_EQ(json::serialize(fusion.options[0]),
            R"({"id":"lead","label":"Lead","choices":[{"id":"opus-4-7","label":"Opus 4.7"},)"
            R"({"id":"gpt-5","label":"GPT 5"}],"defaultChoice":"opus-4-7"})");
  EXPECT_EQ(json::serialize(fusion.options[1].as_object().at("choices")),
            R"([{"id":"sonnet-4-6","label":"Sonnet 4.6"},{"id":"haiku","label":"Haiku"}])");
  EXPECT_EQ(fusion.options[2].as_object().at("label"), "Fast Mode");

  // The defaults pick the first pair; named options pick theirs; an unknown pair picks none.
  auto first = devin_models::select(*catalog, "fusion", {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->candidates, std::vector<std::string>{"f1"});
  EXPECT_FALSE(first->fast);
  json::object options{{"lead", "gpt-5"}, {"sidekick", "sonnet-4-6"}};
  EXPECT_EQ(devin_models::select(*catalog, "fusion", options)->candidates,
            std::vector<std::string>{"f3"});
  options["sidekick"] = "haiku";
  EXPECT_FALSE(devin_models::select(*catalog, "fusion", options));
}

TEST(DevinModels, RefusedCatalogs) {
  using Why = devin_models::CatalogError::Case;
  struct Case {
    std::string output, error;
    Why which;
  };
  std::vector<Case> cases{
      {"{}", "harness protocol error: invalid Devin model catalog: missing field `families`",
       Why::NoFamilies},
      {"not json", "harness protocol error: invalid Devin model catalog: ", Why::NotJson},
      {R"({"families":[]})", "harness protocol error: Devin returned an empty model catalog",
       Why::Empty},
      {listing({family("F", {variant("a", "A"), variant("  ", "B")})}),
       "harness protocol error: invalid empty Devin model id or label", Why::EmptyIdOrLabel},
      {R"({"families":[{"variants":[{"model_uid":"a"}]}]})",
       "harness protocol error: invalid Devin model catalog: missing field `label`",
       Why::MissingField},
      {R"({"families":[{"variants":[{"model_uid":"a","label":7}]}]})",
       "harness protocol error: invalid Devin model catalog: field `label` in a variant is not a "
       "string",
       Why::FieldNotString},
  };
  for (const auto& c : cases) {
    auto built = devin_models::build_catalog(c.output);
    ASSERT_FALSE(built) << c.output;
    const auto refused = devin_models::refusal(built.error());
    const auto shown = refused.to_string();
    EXPECT_TRUE(shown.starts_with(c.error)) << shown;
    EXPECT_EQ(built.error().which, c.which) << shown;
    // The protocol error keeps the catalog's own error as its cause.
    const auto* protocol = refused.as<HarnessError::Protocol>();
    ASSERT_NE(protocol, nullptr) << shown;
    const auto* kept = std::get_if<util::KeptError>(&protocol->cause);
    ASSERT_NE(kept, nullptr) << shown;
    const auto* catalog_error = kept->get_if<devin_models::CatalogError>();
    ASSERT_NE(catalog_error, nullptr) << shown;
    EXPECT_EQ(catalog_error->which, c.which) << shown;
  }
  // Output that is no JSON keeps the parser's own error.
  auto garbled = devin_models::build_catalog("not json");
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().json.failed());
  EXPECT_EQ(to_string(garbled.error()),
            "invalid Devin model catalog: " + garbled.error().json.message());
}

class AcpDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    log_ = dir_.path() / "agent.log";
    models_ = dir_.path() / "models.json";
    // Discovery sessions carry no environment of their own: the agent reads the process's.
    ::setenv("SCRIPTED_LOG", log_.string().c_str(), 1);
    ::setenv("SCRIPTED_MODELS", models_.string().c_str(), 1);
  }
  void TearDown() override {
    for (const auto* name : {"SCRIPTED_LOG", "SCRIPTED_MODELS", "SCRIPTED_MODELS_EXIT",
                             "SCRIPTED_MODELS_SLEEP", "SCRIPTED_INIT_COMMANDS",
                             "SCRIPTED_NO_COMMANDS", "SCRIPTED_NEW_ASKS", "SCRIPTED_NEW_HANGS"})
      ::unsetenv(name);
  }

  AcpSettings settings() const {
    AcpSettings s;
    s.executable = kAgent;
    s.durations.stop_grace = std::chrono::milliseconds(300);
    s.durations.kill_grace = std::chrono::milliseconds(300);
    s.discovery_limit = std::chrono::seconds(30);
    return s;
  }

  // Runs `body` with an adapter of `spec`.
  void with_adapter(AcpAgentSpec spec, AcpSettings s,
                    std::function<asio::awaitable<void>(const AcpHarness&)> body) {
    run_async([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      return hold([&, executor]() -> asio::awaitable<void> {
        AcpHarness adapter(executor, spec, s);
        co_await body(adapter);
        co_await adapter.settle(std::chrono::seconds(10));
      });
    });
  }

  // The logged messages whose "method" (or, for the listing, "argv") is present and equal.
  std::size_t count(std::string_view method) const {
    std::size_t n = 0;
    for (const auto& line : testing::log_lines(log_)) {
      auto v = json::parse(line).as_object();
      if (const auto* m = v.if_contains("method"); m && m->as_string() == method) ++n;
      if (method == "models list" && v.contains("argv")) ++n;
    }
    return n;
  }

  void write_models(const std::string& text) { std::ofstream(models_) << text; }

  // The session/set_config_option calls the agent received, as "id=value".
  std::vector<std::string> options_set() const {
    std::vector<std::string> set;
    for (const auto& line : testing::log_lines(log_)) {
      auto v = json::parse(line).as_object();
      if (!v.contains("method") || v.at("method") != "session/set_config_option") continue;
      const auto& params = v.at("params").as_object();
      set.push_back(std::string(params.at("configId").as_string()) + "=" +
                    json::serialize(params.at("value")));
    }
    for (auto& entry : set) std::erase(entry, '"');
    return set;
  }

  harness::testing::TempDir dir_;
  fs::path log_, models_;
};

TEST_F(AcpDiscovery, DevinModelsComeFromItsListing) {
  write_models(listing({family("", {variant("adaptive", "Adaptive")}),
                        family("Fusion", {variant("f1", "Fusion (Opus 4.7 + Sonnet 4.6)")})}));
  with_adapter(devin_spec(), settings(), [&](const AcpHarness& adapter) -> asio::awaitable<void> {
    auto models = co_await adapter.discover_models();
    EXPECT_TRUE(models) << models.error().to_string();
    if (models) {
      EXPECT_EQ(models->size(), 2u);
      EXPECT_EQ(models->at(1).id, "fusion");
    }
    // The discovery refreshed the adapter's catalog: a listing of models answers from it.
    auto catalog = co_await adapter.refresh_catalog(false);
    EXPECT_TRUE(catalog && catalog->models.size() == 2u);
    // The run start's Fusion check reads the stored catalog: no second listing.
    RunConfig c;
    c.cwd = dir_.path().string();
    c.model = "fusion";
    c.model_options = json::object{{"lead", "nobody"}};
    auto executor = co_await asio::this_coro::executor;
    harness::testing::LiveRun live(executor, {});
    auto handle = co_await adapter.start_run(c, live.context());
    EXPECT_FALSE(handle);
    if (!handle) {
      EXPECT_EQ(handle.error().to_string(),
                "harness protocol error: Devin Fusion does not offer lead nobody with sidekick "
                "default; pick another sidekick");
    }
  });
  EXPECT_EQ(count("models list"), 1u);
}

// Devin's session lists its own model ids: the picked catalog entry becomes the first of its
// ids the session offers.
TEST_F(AcpDiscovery, DevinRunSelectsAnAdvertisedIdOfItsEntry) {
  write_models(listing({family("Claude Opus 4.7", {variant("op-low", "Claude Opus 4.7 Low"),
                                                   variant("op-high", "Claude Opus 4.7 High")})}));
  RunConfig c;
  c.prompt = "hi";
  c.cwd = dir_.path().string();
  c.model = "op-low";
  c.environment = {{"SCRIPTED_MODEL_SELECT", "other,op-high"}};
  auto outcome = testing::run_session(devin_spec(), settings(), c, 1);
  ASSERT_FALSE(outcome.error) << outcome.error->to_string();
  std::vector<std::string> set;
  for (const auto& line : testing::log_lines(log_)) {
    auto v = json::parse(line).as_object();
    if (v.contains("method") && v.at("method") == "session/set_config_option" &&
        v.at("params").at("configId") == "model")
      set.emplace_back(v.at("params").at("value").as_string());
  }
  EXPECT_EQ(set, std::vector<std::string>{"op-high"});
  EXPECT_EQ(count("models list"), 1u);
}

// Devin may announce a picked model only after its session is up: the run waits for the
// announcement of its own session, and gives up after the wait or when Devin exits meanwhile.
TEST_F(AcpDiscovery, DevinWaitsForALaterAnnouncementOfThePickedModel) {
  write_models(listing({family("Claude Opus 4.7", {variant("op-high", "Claude Opus 4.7 High")})}));
  struct Case {
    std::string later;
    std::vector<std::string> set;
    std::optional<std::string> error;
  };
  std::vector<Case> cases{
      {"other,op-high", {"model=op-high"}, std::nullopt},
      {"", {}, "Devin did not advertise requested model op-high after refreshing"},
      {"exit", {}, "Devin exited while refreshing models"},
  };
  for (const auto& c : cases) {
    fs::remove(log_);
    RunConfig config;
    config.prompt = "hi";
    config.cwd = dir_.path().string();
    config.model = "op-high";
    config.environment = {{"SCRIPTED_MODEL_SELECT", "other"}};
    if (!c.later.empty()) config.environment["SCRIPTED_MODEL_LATER"] = c.later;
    auto s = settings();
    // The real wait is 10 s; the announcement comes 0.3 s after the session.
    s.durations.devin_model_wait = std::chrono::milliseconds(c.later.empty() ? 800 : 5000);
    auto outcome = testing::run_session(devin_spec(), s, config, 1);
    ASSERT_FALSE(outcome.error) << outcome.error->to_string();
    EXPECT_EQ(options_set(), c.set) << c.later;
    auto done = all_of<event::Done>(outcome.events);
    ASSERT_EQ(done.size(), 1u) << c.later;
    if (!c.error) {
      EXPECT_EQ(done[0].status, DoneStatus::Completed);
      EXPECT_EQ(all_text(outcome.events), "hello world");
    } else {
      EXPECT_EQ(done[0].status, DoneStatus::Errored);
      EXPECT_NE(done[0].error.value_or("").find(*c.error), std::string::npos)
          << done[0].error.value_or("");
      EXPECT_EQ(count("session/prompt"), 0u);
    }
  }
}

// A model change during a Devin run picks the ids behind the new entry as the run's start does:
// the Fusion entry with its lead and sidekick becomes the pair's own id.
TEST_F(AcpDiscovery, DevinModelChangeDuringARunLooksUpItsFusionPair) {
  write_models(listing({family("", {variant("adaptive", "Adaptive")}),
                        family("Fusion", {variant("f-os", "Fusion (Opus 4.7 High + Sonnet 4.6)"),
                                          variant("f-oh", "Fusion (Opus 4.7 + Haiku 4.5)")})}));
  RunConfig c;
  c.prompt = "hi";
  c.cwd = dir_.path().string();
  c.model = "adaptive";
  c.environment = {{"SCRIPTED_MODEL_SELECT", "adaptive,f-os,f-oh"}};
  RunConfig fusion = c;
  fusion.model = "fusion";
  fusion.model_options = json::object{{"lead", "opus-4-7"}, {"sidekick", "haiku-4-5"}};
  bool sent = false;
  auto outcome = testing::run_session(devin_spec(), settings(), c, 2, {},
                                      [&](const AgentEvent& e, LiveRun& live) {
                                        if (std::holds_alternative<event::Done>(e.value) && !sent) {
                                          sent = true;
                                          live.commands->send("again", fusion);
                                        }
                                      });
  ASSERT_FALSE(outcome.error) << outcome.error->to_string();
  auto done = all_of<event::Done>(outcome.events);
  ASSERT_EQ(done.size(), 2u) << harness::testing::dump(outcome.events);
  EXPECT_EQ(done[1].status, DoneStatus::Completed) << done[1].error.value_or("");
  EXPECT_EQ(options_set(), std::vector<std::string>{"model=f-oh"});
  EXPECT_EQ(count("session/prompt"), 2u);
  // The start's lookup stored the catalog; the change reads it.
  EXPECT_EQ(count("models list"), 1u);
}

// Devin offers a model's levels only once the model is set: the model goes first, and the
// level is chosen from what the agent answered.
TEST_F(AcpDiscovery, DevinSetsTheModelBeforeTheOptionsItThenOffers) {
  write_models(listing({family("Claude Opus 4.7", {variant("op-high", "Claude Opus 4.7 High")})}));
  RunConfig c;
  c.prompt = "hi";
  c.cwd = dir_.path().string();
  c.model = "op-high";
  c.reasoning = R::High;
  c.environment = {{"SCRIPTED_MODEL_SELECT", "other,op-high"},
                   {"SCRIPTED_LEVELS_AFTER_MODEL", "1"}};
  auto outcome = testing::run_session(devin_spec(), settings(), c, 1);
  ASSERT_FALSE(outcome.error) << outcome.error->to_string();
  EXPECT_EQ(options_set(), (std::vector<std::string>{"model=op-high", "effort=high"}));
  EXPECT_EQ(all_of<event::Done>(outcome.events).at(0).status, DoneStatus::Completed);
}

TEST_F(AcpDiscovery, DevinListingFailuresAreTheAnswer) {
  struct Case {
    const char* exit;
    const char* sleep;
    std::string models;
    std::string error;
  };
  std::vector<Case> cases{
      {"2", nullptr, "",
       "model discovery failed: harness protocol error: Devin models list failed (exit code 2): "
       "listing broke"},
      {nullptr, "20", "",
       "model discovery timeout: harness protocol error: Devin model discovery timed out"},
      {nullptr, nullptr, "[]",
       "model discovery failed: harness protocol error: invalid Devin model catalog: "},
  };
  for (const auto& c : cases) {
    if (c.exit) ::setenv("SCRIPTED_MODELS_EXIT", c.exit, 1);
    if (c.sleep) ::setenv("SCRIPTED_MODELS_SLEEP", c.sleep, 1);
    write_models(c.models);
    auto s = settings();
    s.discovery_limit = std::chrono::seconds(c.sleep ? 1 : 30);
    with_adapter(devin_spec(), s, [&](const AcpHarness& adapter) -> asio::awaitable<void> {
      auto models = co_await adapter.discover_models();
      // Devin has no built-in fall-back.
      EXPECT_FALSE(models);
      if (!models) {
        EXPECT_TRUE(models.error().to_string().starts_with(c.error)) << models.error().to_string();
      }
    });
    ::unsetenv("SCRIPTED_MODELS_EXIT");
    ::unsetenv("SCRIPTED_MODELS_SLEEP");
  }
}

TEST_F(AcpDiscovery, CommandsAreSharedAndComputedOnceWithoutAFolder) {
  with_adapter(hermes_spec(), settings(), [&](const AcpHarness& adapter) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto a = adapter.discover_commands(dir_.path());
    auto b = adapter.discover_commands(dir_.path());
    auto both = co_await (std::move(a) && std::move(b));
    auto& [first, second] = both;
    EXPECT_TRUE(first && second);
    if (first && second) {
      EXPECT_EQ(first->size(), 1u);
      if (!first->empty()) {
        EXPECT_EQ(first->at(0).name, "review");
        EXPECT_EQ(first->at(0).input_hint, "file");
      }
      EXPECT_EQ(*first, *second);
    }
    EXPECT_EQ(count("initialize"), 1u);
    // A call after both finished starts the agent again.
    auto third = co_await adapter.discover_commands(dir_.path());
    EXPECT_TRUE(third);
    EXPECT_EQ(count("initialize"), 2u);
    // The list for no folder is discovered once and kept.
    auto builtin = co_await adapter.builtin_commands();
    auto again = co_await adapter.builtin_commands();
    EXPECT_TRUE(builtin && again);
    EXPECT_EQ(count("initialize"), 3u);
    // Without a folder the session names HOME.
    if (const char* home = std::getenv("HOME")) {
      auto news = testing::log_lines(log_);
      std::string last_cwd;
      for (const auto& line : news) {
        auto v = json::parse(line).as_object();
        if (v.contains("method") && v.at("method") == "session/new")
          last_cwd = std::string(v.at("params").at("cwd").as_string());
      }
      EXPECT_EQ(last_cwd, home);
    }
  });
}

TEST_F(AcpDiscovery, InitializeCommandsStandWhenNoUpdateComes) {
  ::setenv("SCRIPTED_INIT_COMMANDS", "1", 1);
  ::setenv("SCRIPTED_NO_COMMANDS", "1", 1);
  ::setenv("SCRIPTED_NEW_ASKS", "1", 1);
  with_adapter(hermes_spec(), settings(), [&](const AcpHarness& adapter) -> asio::awaitable<void> {
    auto commands = co_await adapter.discover_commands(dir_.path());
    EXPECT_TRUE(commands) << commands.error().to_string();
    if (commands) {
      EXPECT_EQ(commands->size(), 1u);
      if (!commands->empty()) {
        EXPECT_EQ(commands->at(0).name, "init-cmd");
      }
    }
  });
  // The agent's request during discovery was refused, not left open or approved.
  bool refused = false;
  for (const auto& line : testing::log_lines(log_)) {
    auto v = json::parse(line).as_object();
    if (v.contains("id") && v.at("id") == 999 && v.contains("error")) {
      EXPECT_EQ(v.at("error").at("code"), -32601);
      EXPECT_EQ(v.at("error").at("message"), "unsupported during discovery");
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
}

// The wait for a command announcement after the session is made ends at the discovery's
// limit when that comes first: the discovery ran out of time.
// A discovery that runs out fails as timed out: with no command announcement after session/new,
// and with no session/new answer at all (the initialize reply's commands are then not taken as
// the list, which would stand for the whole run).
TEST_F(AcpDiscovery, TheWaitForCommandsEndsAtTheDiscoveryLimit) {
  struct Case {
    const char* name;
    std::vector<const char*> vars;
  };
  const Case cases[] = {
      {"no command announcement", {"SCRIPTED_NO_COMMANDS"}},
      {"no session/new answer", {"SCRIPTED_NEW_HANGS", "SCRIPTED_INIT_COMMANDS"}},
  };
  auto s = settings();
  s.discovery_limit = std::chrono::milliseconds(1500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto* var : c.vars) ::setenv(var, "1", 1);
    with_adapter(grok_spec(), s, [&](const AcpHarness& adapter) -> asio::awaitable<void> {
      auto commands = co_await adapter.discover_commands(dir_.path());
      EXPECT_FALSE(commands);
      if (!commands) {
        EXPECT_EQ(commands.error().to_string(),
                  "harness protocol error: command discovery timed out");
      }
      auto builtin = co_await adapter.builtin_commands();
      EXPECT_FALSE(builtin);
    });
    for (const auto* var : c.vars) ::unsetenv(var);
  }
}

TEST_F(AcpDiscovery, MissingAgentStartsNothing) {
  auto s = settings();
  s.executable = dir_.path() / "gone";
  with_adapter(hermes_spec(), s, [&](const AcpHarness& adapter) -> asio::awaitable<void> {
    auto commands = co_await adapter.discover_commands(dir_.path());
    EXPECT_FALSE(commands);
    if (!commands) {
      EXPECT_EQ(commands.error().to_string(),
                "harness binary not found: " + (dir_.path() / "gone").string() + " does not exist");
    }
    auto models = co_await adapter.discover_models();
    EXPECT_FALSE(models);
    // Nothing to key a catalog to: the launch's own error.
    auto context = adapter.discovery_context();
    EXPECT_FALSE(context);
    if (!context) {
      EXPECT_EQ(context.error().to_string(),
                "harness binary not found: " + (dir_.path() / "gone").string() + " does not exist");
    }
  });
}

TEST(AcpSkills, AgentCommandsMarkScannedSkills) {
  std::vector<SkillInfo> scanned(2);
  scanned[0].name = "review";
  scanned[1].name = "local";
  std::vector<SlashCommand> commands{{"review", "R", std::nullopt}, {"other", "", std::nullopt}};
  auto marked = mark_agent_skills(scanned, commands, HarnessKind::Hermes);
  ASSERT_EQ(marked.size(), 2u);
  ASSERT_TRUE(marked[0].command);
  EXPECT_EQ(marked[0].command->name, "review");
  EXPECT_EQ(marked[0].command->harness, HarnessKind::Hermes);
  EXPECT_FALSE(marked[1].command);
}

// Grok without its own program runs from its managed npm adapter: a chat installs it first and
// runs it under node; discovery starts the install in the background and fails until it is done.
TEST_F(AcpDiscovery, GrokRunsFromItsManagedAdapter) {
  auto entry = dir_.path() / "managed" / "grok.js";
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "const { spawnSync } = require('child_process');\n"
                          "const r = spawnSync('python3', ['"
                       << kAgent
                       << "', ...process.argv.slice(2)], { stdio: 'inherit' });\n"
                          "process.exit(r.status === null ? 1 : r.status);\n";
  auto installed = std::make_shared<bool>(false);
  auto installs = std::make_shared<int>(0);
  AcpSettings s = settings();
  s.executable.reset();
  s.npm.installed_entry = [installed,
                           entry](const NpmAdapterCommand& c) -> std::optional<fs::path> {
    EXPECT_EQ(c.package, "@xai-official/grok");
    EXPECT_EQ(c.version, "1.0.4");
    if (*installed) return entry;
    return std::nullopt;
  };
  s.npm.install = [installed, installs, entry](
                      NpmAdapterCommand,
                      std::string label) -> asio::awaitable<HarnessResult<fs::path>> {
    EXPECT_EQ(label, "Grok");
    ++*installs;
    *installed = true;
    co_return entry;
  };
  auto spec = grok_spec();
  // The test machine has no grok; npm must be there for the managed adapter to be chosen.
  auto resolved = resolve_agent_command(spec, std::nullopt, util::process_env());
  if (!resolved || !std::holds_alternative<NpmAdapterCommand>(*resolved))
    GTEST_SKIP() << "needs npm on the PATH and no grok program";
  with_adapter(spec, s, [&](const AcpHarness& adapter) -> asio::awaitable<void> {
    // The cached catalog is keyed by the package until it is installed, then by its entry.
    auto unknown = adapter.discovery_context();
    EXPECT_TRUE(unknown && *unknown && (*unknown)->binary_path == "@xai-official/grok@1.0.4");
    auto commands = co_await adapter.discover_commands(dir_.path());
    EXPECT_FALSE(commands);
    if (!commands) {
      EXPECT_EQ(commands.error().to_string(),
                "harness protocol error: Grok adapter is installing in the background");
    }
    // The background install has run by the time the adapter settles; then discovery launches
    // the adapter under node with Grok's own arguments.
    co_await adapter.settle(std::chrono::seconds(10));
    EXPECT_EQ(*installs, 1);
    auto known = adapter.discovery_context();
    EXPECT_TRUE(known && *known && (*known)->binary_path == entry.string());
    auto again = co_await adapter.discover_commands(dir_.path());
    EXPECT_TRUE(again) << again.error().to_string();
  });
  EXPECT_EQ(count("initialize"), 1u);
  EXPECT_FALSE(is_agent_installed(spec, std::nullopt, util::process_env()));

  // A chat on a fresh adapter with nothing installed installs inline and runs.
  *installed = false;
  *installs = 0;
  RunConfig c;
  c.prompt = "hi";
  c.cwd = dir_.path().string();
  c.environment = {{"SCRIPTED_LOG", log_.string()}};
  auto outcome = testing::run_session(spec, s, c, 1);
  ASSERT_FALSE(outcome.error) << outcome.error->to_string();
  EXPECT_EQ(*installs, 1);
  EXPECT_EQ(testing::all_text(outcome.events), "hello world");
}

}  // namespace
}  // namespace rovedizi::harness::acp

namespace rovedizi::harness::acp {
namespace {

std::map<std::string, std::string> env_file(const fs::path& file) {
  std::map<std::string, std::string> vars;
  for (const auto& line : testing::log_lines(file)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

// Antigravity's skill folders under its home join the commands it announces (its own command
// keeps a clashing name), also when the agent cannot be started; the child runs with that home,
// a browser that opens nothing and the harness beside its program.
TEST_F(AcpDiscovery, AntigravitySkillFoldersJoinItsCommands) {
  const auto home = dir_.path() / "gemini";
  std::ofstream(dir_.path() / "localharness_external") << "";
  for (auto [folder, text] : std::vector<std::pair<std::string, std::string>>{
           {"config/skills/review", "---\nname: review\ndescription: the skill's\n---\n"},
           {"config/skills/ship", "---\nname: ship\ndescription: Ships it. Then more.\n---\n"},
           {"antigravity-cli/skills/tidy", "---\nname: tidy\n---\n"}}) {
    fs::create_directories(home / folder);
    std::ofstream(home / folder / "SKILL.md") << text;
  }
  const auto child_env = dir_.path() / "child.env";
  const auto program = dir_.path() / "agy_acp_server";
  std::ofstream(program) << "#!/bin/sh\nenv > '" << child_env.string() << "'\nexec '" << kAgent
                         << "' \"$@\"\n";
  fs::permissions(program, fs::perms::owner_all);
  util::EnvLookup env = [home](const std::string& name) -> std::optional<std::string> {
    if (name == "GEMINI_HOME") return home.string();
    return util::process_env()(name);
  };
  auto names = [](const std::vector<SlashCommand>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.name + "|" + c.description);
    return out;
  };
  const std::vector<std::string> skill_names{"review|the skill's", "ship|Ships it.", "tidy|"};
  for (bool present : {true, false}) {
    auto s = settings();
    s.executable = present ? program : dir_.path() / "gone";
    run_async([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      return hold([&, executor]() -> asio::awaitable<void> {
        AcpHarness adapter(executor, antigravity_spec(), s, env);
        auto commands = co_await adapter.discover_commands(dir_.path());
        auto builtin = co_await adapter.builtin_commands();
        for (const auto* listed : {&commands, &builtin}) {
          EXPECT_TRUE(*listed) << listed->error().to_string();
          if (!*listed) continue;
          if (present) {
            auto got = names(**listed);
            EXPECT_EQ(got.size(), 3u);
            if (got.size() != 3u) continue;
            EXPECT_EQ(got[0].substr(0, 7), "review|");
            EXPECT_NE(got[0], "review|the skill's");  // the agent's own command stays
            EXPECT_EQ((*listed)->at(0).input_hint, "file");
            EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
                      std::vector<std::string>(skill_names.begin() + 1, skill_names.end()));
          } else {
            EXPECT_EQ(names(**listed), skill_names);
          }
        }
        co_await adapter.settle(std::chrono::seconds(10));
      });
    });
  }
  auto vars = env_file(child_env);
  EXPECT_EQ(vars["GEMINI_HOME"], home.string());
  EXPECT_EQ(vars["BROWSER"].substr(vars["BROWSER"].size() - 3), " %s");
  EXPECT_EQ(vars["ANTIGRAVITY_HARNESS_PATH"], (dir_.path() / "localharness_external").string());
  EXPECT_EQ(vars["PYTHONUNBUFFERED"], "1");
}

// Antigravity's per-level model choices reach the catalog as one model with those levels.
TEST_F(AcpDiscovery, AntigravityCatalogFoldsItsLevelVariants) {
  ::setenv("SCRIPTED_MODEL_SELECT",
           "gemini-x-high=Gemini X (High),plain=Plain,gemini-x-low=Gemini X (Low)", 1);
  with_adapter(antigravity_spec(), settings(),
               [&](const AcpHarness& adapter) -> asio::awaitable<void> {
                 auto models = co_await adapter.discover_models();
                 EXPECT_TRUE(models) << models.error().to_string();
                 if (models) {
                   EXPECT_EQ(models->size(), 2u);
                   EXPECT_EQ(models->at(0).id, "gemini-x");
                   EXPECT_EQ(models->at(0).label, "Gemini X");
                   EXPECT_EQ(models->at(0).reasoning_levels, (std::vector<R>{R::Low, R::High}));
                   EXPECT_EQ(models->back().id, "plain");
                 }
               });
  ::unsetenv("SCRIPTED_MODEL_SELECT");
}

// Antigravity printing its sign-in link, on either stream, ends discovery at once with the
// sign-in text; the same line from another agent is only output.
TEST_F(AcpDiscovery, AntigravitySignInLinkEndsDiscovery) {
  util::EnvLookup env = [this](const std::string& name) -> std::optional<std::string> {
    if (name == "GEMINI_HOME") return (dir_.path() / "no-home").string();
    return util::process_env()(name);
  };
  struct Case {
    const char* stream;
    bool antigravity;
    std::string error;
  };
  const Case cases[] = {
      {"stdout", true,
       "harness protocol error: Antigravity isn't signed in. Open Settings \u2192 Providers "
       "\u2192 Antigravity and connect an account."},
      {"stderr", true,
       "harness protocol error: Antigravity isn't signed in. Open Settings \u2192 Providers "
       "\u2192 Antigravity and connect an account."},
      {"stderr", false, "harness protocol error: command discovery timed out"},
  };
  for (const auto& c : cases) {
    ::setenv("SCRIPTED_SIGN_IN_LINK", c.stream, 1);
    auto s = settings();
    // Only the agent that does not count the link has to run out of time.
    if (!c.antigravity) s.discovery_limit = std::chrono::milliseconds(1500);
    run_async([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      return hold([&, executor]() -> asio::awaitable<void> {
        AcpHarness adapter(executor, c.antigravity ? antigravity_spec() : grok_spec(), s, env);
        auto commands = co_await adapter.discover_commands(dir_.path());
        EXPECT_FALSE(commands) << c.stream;
        if (!commands) {
          EXPECT_EQ(commands.error().to_string(), c.error) << c.stream;
        }
        co_await adapter.settle(std::chrono::seconds(10));
      });
    });
  }
  ::unsetenv("SCRIPTED_SIGN_IN_LINK");
}

// The catalog refresh is the shared one: a second call within the back-off is answered from
// memory, without a second discovery session.
TEST_F(AcpDiscovery, CatalogRefreshRemembersTheLiveCatalog) {
  ::setenv("SCRIPTED_MODEL_SELECT", "grok-a=Grok A,grok-b=Grok B", 1);
  with_adapter(grok_spec(), settings(), [&](const AcpHarness& adapter) -> asio::awaitable<void> {
    auto first = co_await adapter.refresh_catalog(false);
    EXPECT_TRUE(first) << first.error().to_string();
    if (first) {
      EXPECT_EQ(first->source, "live");
      EXPECT_EQ(first->models.size(), 2u);
    }
    auto second = co_await adapter.refresh_catalog(false);
    EXPECT_TRUE(second && second->source == "cache");
  });
  EXPECT_EQ(count("session/new"), 1u);
  // The discovery session names the user's home folder.
  if (const char* home = std::getenv("HOME")) {
    for (const auto& line : testing::log_lines(log_)) {
      auto v = json::parse(line).as_object();
      if (v.contains("method") && v.at("method") == "session/new") {
        EXPECT_EQ(v.at("params").at("cwd").as_string(), home);
      }
    }
  }
  ::unsetenv("SCRIPTED_MODEL_SELECT");
}

// A discovery session that the agent never answers ends at the discovery limit with the agent's
// name, the limit and its last stderr lines.
TEST_F(AcpDiscovery, AnUnansweredModelDiscoveryNamesTheAgentAndItsStderr) {
  // An agent of the shell, which prints its line at once: a Python one can take longer than the
  // limit to start on a loaded machine, and the limit would then come before its line.
  const fs::path agent = dir_.path() / "silent-agent";
  {
    std::ofstream out(agent);
    out << "#!/bin/sh\necho 'Open the following link to authenticate the ACP server: "
           "https://accounts.example/o/oauth2/auth?client=agy' >&2\nexec sleep 600\n";
  }
  fs::permissions(agent, fs::perms::owner_all);
  auto s = settings();
  s.executable = agent;
  s.discovery_limit = std::chrono::milliseconds(5000);
  with_adapter(grok_spec(), s, [&](const AcpHarness& adapter) -> asio::awaitable<void> {
    auto session = co_await adapter.discovery_session(std::nullopt, false);
    EXPECT_FALSE(session);
    if (!session) {
      EXPECT_EQ(session.error().to_string(),
                "harness protocol error: Grok model discovery did not complete within 5s; "
                "stderr: Open the following link to authenticate the ACP server: "
                "https://accounts.example/o/oauth2/auth?client=agy");
    }
  });
}

// Returns once the agent has logged a message with `method`.
asio::awaitable<void> until_logged(fs::path log, std::string method) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    for (const auto& line : testing::log_lines(log)) {
      const auto logged = json::parse(line);
      const auto* m = logged.as_object().if_contains("method");
      if (m && m->as_string() == method) co_return;
    }
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// A discovery session its caller stops while the agent has not answered (the catalog's own
// limit stops a late attempt so) waits for its reader and ends its agent before it returns:
// nothing it started reads its memory or runs on afterwards.
TEST_F(AcpDiscovery, ADiscoveryItsCallerStopsEndsItsAgentBeforeItReturns) {
  ::setenv("SCRIPTED_SIGN_IN_LINK", "stderr", 1);
  const fs::path pid_file = dir_.path() / "agent.pid";
  const fs::path wrapper = dir_.path() / "agent-wrapper";
  {
    std::ofstream out(wrapper);
    out << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec '" << kAgent << "' \"$@\"\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  auto s = settings();
  s.executable = wrapper;
  with_adapter(grok_spec(), s, [&](const AcpHarness& adapter) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto session = adapter.discovery_session(std::nullopt, false);
    auto asked = until_logged(log_, "initialize");
    auto raced = co_await (std::move(session) || std::move(asked));
    EXPECT_EQ(raced.index(), 1u);
    pid_t agent = 0;
    std::ifstream(pid_file) >> agent;
    EXPECT_GT(agent, 0);
    // Reaped, not only signalled.
    if (agent > 0) {
      EXPECT_NE(::kill(agent, 0), 0);
    }
  });
  ::unsetenv("SCRIPTED_SIGN_IN_LINK");
}

// A home that cannot be resolved stops the launch with its reason and starts nothing.
TEST_F(AcpDiscovery, AntigravityWithoutAHomeIsNotLaunched) {
  util::EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "GEMINI_HOME") return std::string();
    return util::process_env()(name);
  };
  run_async([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    return hold([&, executor]() -> asio::awaitable<void> {
      AcpHarness adapter(executor, antigravity_spec(), settings(), env);
      auto commands = co_await adapter.discover_commands(dir_.path());
      EXPECT_FALSE(commands);
      if (!commands) {
        EXPECT_EQ(commands.error().to_string(),
                  "harness protocol error: GEMINI_HOME is empty; unset it or set an absolute path "
                  "before signing in");
      }
      EXPECT_FALSE(adapter.discovery_context());
      co_await adapter.settle(std::chrono::seconds(10));
    });
  });
  EXPECT_EQ(count("initialize"), 0u);
}

}  // namespace
}  // namespace rovedizi::harness::acp

/*
 * Exercises the registry, its request handlers, the preferences format and the per-family records.
 * Most registry tests build a list of families, often from a seed descriptor with a fixed probe or
 * factory, and drive the coroutines through run_async. Tests of saving use a temporary folder and
 * read the file back, comparing it with the live preferences. The last test is a set of tables
 * that pins each family's record, so a changed trait has to be changed there too.
 */
#include "harness/families/harness_registry.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "harness/families/registry_handlers.h"
#include "harness/families/seed_families.h"
#include "harness/families/title_runs.h"
#include "harness/mock/mock_harness.h"
#include "harness/testing/fake_harness.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "util/json_write.h"
#include "util/read_file.h"

namespace rovedizi::harness {
namespace {

// A descriptor whose probe records where it ran and whether the registry was usable then.
struct ProbeLog {
  // Atomic because probes write these on a pool thread while the test body reads and resets them.
  std::atomic<int> calls = 0;
  std::atomic<bool> ran_on_caller_thread = false;
  std::atomic<bool> registry_locked = false;
  std::atomic<bool> answer = true;
  // This and the registry pointer are plain fields: the test sets them once the registry exists
  // and before the first question, so no probe runs while they change.
  std::thread::id caller;
  HarnessRegistry* registry = nullptr;
};

HarnessDescriptor probed(HarnessKind kind, std::shared_ptr<ProbeLog> log) {
  // The first seed descriptor supplies a complete record and factory; only the fields set below
  // matter to the test.
  auto d = seed_descriptors()[0];
  d.traits.kind = kind;
  d.traits.display_name = "Probed";
  d.installed_probe = [log] {
    ++log->calls;
    if (std::this_thread::get_id() == log->caller) log->ran_on_caller_thread = true;
    // Another thread takes the registry's lock while the probe runs.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Taking the lock on the probe's own thread would hang if the registry held it, so a helper
    // thread tries. It captures both shared pointers by value because it may outlive this call
    // when detached.
    std::thread other([log, done] {
      log->registry->prefs();
      *done = true;
    });
    // The deadline turns a held lock into a recorded failure instead of a test that never ends.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!*done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (*done) {
      other.join();
    } else {
      log->registry_locked = true;
      other.detach();  // it gets the lock once the probe returns
    }
    // The answer is read at the end of each probe, so the test can flip it between questions.
    return log->answer.load();
  };
  return d;
}

// A program installed or removed outside the engine is seen at the next question; one listing
// probes each family once.
TEST(HarnessRegistry, InstallProbesRunOnThePoolOutsideTheLockAndAreAskedEachTime) {
  auto log = std::make_shared<ProbeLog>();
  std::vector<RegistryFamily> families;
  // No adapter is given, so each install question goes to the descriptor's probe.
  families.push_back({HarnessKind::Codex, nullptr, probed(HarnessKind::Codex, log)});
  HarnessRegistry registry(std::move(families), RegistryOptions{});
  log->registry = &registry;
  log->caller = std::this_thread::get_id();
  testing::run_async([&](boost::asio::any_io_executor) -> boost::asio::awaitable<void> {
    auto first = co_await registry.list_infos();
    EXPECT_EQ(first.size(), 1u);
    // With no preferences file nothing is disabled, so a positive install answer alone makes the
    // family enabled.
    EXPECT_TRUE(first[0].installed && first[0].enabled);
    // One call, although the record carries both installed and enabled: the second is worked out
    // from the first.
    EXPECT_EQ(log->calls, 1);
    log->answer = false;
    auto removed = co_await registry.list_infos();
    EXPECT_FALSE(removed[0].installed || removed[0].enabled);
    auto none = co_await registry.enabled_kinds();
    EXPECT_TRUE(none.empty());
    // One probe for each of the two listings and one for enabled_kinds make three; a cached answer
    // would leave the count lower.
    EXPECT_EQ(log->calls, 3);
    log->answer = true;
    auto back = co_await registry.enabled_kinds();
    EXPECT_EQ(back, (std::vector<HarnessKind>{HarnessKind::Codex}));
  });
  // Checked after the coroutine has finished, so the flags cover all the probes above.
  EXPECT_FALSE(log->ran_on_caller_thread);
  EXPECT_FALSE(log->registry_locked);
}

TEST(HarnessRegistry, ListsEveryFamilyFromTheOneListMockFirst) {
  testing::run_async([](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    RegistryOptions options;
    // Only Claude Code can be installed here, which lets the checks below tell a true canInstall
    // from the mock's false one.
    options.can_install = [](HarnessKind k) { return k == HarnessKind::ClaudeCode; };
    HarnessRegistry registry(engine_families(ex), options);
    auto list = co_await list_harnesses_result(registry);
    const auto& infos = list.as_array();
    EXPECT_EQ(infos.size(), 10u);
    std::vector<std::string> ids;
    for (const auto& info : infos) ids.emplace_back(info.at("id").as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"mock", "claude-code", "codex", "cursor", "devin",
                                             "grok", "hermes", "pi", "opencode", "antigravity"}));
    // The whole text is compared, so key names and key order are pinned too. The mock is installed
    // yet not enabled, as listed_as_enabled excludes it whatever its install answer.
    EXPECT_EQ(
        util::json_compact(infos[0]),
        R"({"id":"mock","name":"Mock","supportsSteering":true,"steeringMode":"step-boundary",)"
        R"("reasoningLevels":["medium"],"installed":true,"canInstall":false,"enabled":false})");
    EXPECT_EQ(infos[1].at("name").as_string(), "Claude Code");
    EXPECT_TRUE(infos[1].at("canInstall").as_bool());
    // Grok takes a steer by cancelling its prompt; Hermes only at the turn's end.
    EXPECT_EQ(infos[5].at("steeringMode").as_string(), "step-boundary");
    EXPECT_EQ(infos[6].at("steeringMode").as_string(), "turn-boundary");
    EXPECT_EQ(util::json_compact(infos[5].at("reasoningLevels")), R"(["low","medium","high"])");
    // Index 4 is Devin. The check relies on its program being absent from the machine that runs
    // the tests.
    EXPECT_FALSE(infos[4].at("installed").as_bool());
    // Cursor is registered on the default platform, so this error comes from its factory, not from
    // a missing slot. It also relies on the program being absent.
    auto cursor = registry.harness_entry(HarnessKind::Cursor);
    EXPECT_FALSE(cursor.has_value());
    if (!cursor) {
      EXPECT_EQ(cursor.error().to_string(), "harness binary not found: Cursor");
    }
    auto mock = registry.harness_entry(HarnessKind::Mock);
    EXPECT_TRUE(mock.has_value() && (*mock)->kind() == HarnessKind::Mock);
    // The mock was built just above and counts as installed, and still must not appear here.
    auto enabled = co_await registry.enabled_kinds();
    EXPECT_TRUE(std::find(enabled.begin(), enabled.end(), HarnessKind::Mock) == enabled.end());
  });
}

TEST(HarnessRegistry, CloudDevicesKeepMockClaudeAndCodex) {
  testing::run_async([](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    RegistryOptions options;
    options.platform = "cloud";
    HarnessRegistry registry(engine_families(ex), options);
    // The platform rule cuts the ten families to three and keeps their relative order.
    EXPECT_EQ(
        registry.registration_order(),
        (std::vector<HarnessKind>{HarnessKind::Mock, HarnessKind::ClaudeCode, HarnessKind::Codex}));
    // The text is the same as on other platforms, but here it comes from harness_entry finding no
    // slot, before any factory could run.
    auto cursor = registry.harness_entry(HarnessKind::Cursor);
    EXPECT_FALSE(cursor.has_value());
    if (!cursor) {
      EXPECT_EQ(cursor.error().to_string(), "harness binary not found: Cursor");
    }
    // An unregistered kind has no record in the registry, so its wire word is answered in place of
    // a display name.
    EXPECT_EQ(registry.display_name(HarnessKind::Grok), "grok");
    // With no slot the answer is false at once, without a probe.
    EXPECT_FALSE(co_await registry.is_installed(HarnessKind::Grok));
  });
}

TEST(HarnessRegistry, AFailingFactoryLeavesTheSlotUnbuiltAndASuccessfulOneSticks) {
  boost::asio::io_context io;
  int builds = 0;
  bool fail = true;
  auto d = seed_descriptors()[0];
  // Capturing by reference works because harness_entry calls the factory on the calling thread
  // before it returns, while these locals are alive.
  d.factory = [&]() -> HarnessResult<std::shared_ptr<const Harness>> {
    ++builds;
    if (fail) return std::unexpected(HarnessError::protocol("boom"));
    // A mock adapter stands under the Claude Code kind, so its name shows below whether the
    // adapter or the descriptor is answering.
    return std::shared_ptr<const Harness>(
        std::make_shared<mock::MockHarness>(io.get_executor(), std::vector<AgentEvent>{}));
  };
  std::vector<RegistryFamily> families;
  families.push_back({HarnessKind::ClaudeCode, nullptr, d});
  HarnessRegistry registry(std::move(families), RegistryOptions());
  // The first build fails and brings the count to one. The slot must keep its descriptor so that
  // the next call can try again.
  EXPECT_FALSE(registry.harness_entry(HarnessKind::ClaudeCode).has_value());
  fail = false;
  auto first = registry.harness_entry(HarnessKind::ClaudeCode);
  auto second = registry.harness_entry(HarnessKind::ClaudeCode);
  ASSERT_TRUE(first && second);
  // Equal pointers show that the second success is the stored adapter, not a new one that merely
  // behaves the same.
  EXPECT_EQ(first->get(), second->get());
  // One failed build and one successful one; the third call finds the adapter in the slot and does
  // not reach the factory.
  EXPECT_EQ(builds, 2);
  // The descriptor's name gives way to the adapter's own once it is built.
  EXPECT_EQ(registry.display_name(HarnessKind::ClaudeCode), "Mock");
}

TEST(HarnessRegistry, AKindGivenTwiceKeepsItsFirstPlaceWithTheLaterAdapter) {
  // Each entry differs only in kind and name, so the name shows which entry a slot ended up with.
  auto named = [](HarnessKind kind, const char* name) {
    auto d = seed_descriptors()[0];
    d.traits.kind = kind;
    d.traits.display_name = name;
    return RegistryFamily{kind, nullptr, d};
  };
  // Claude Code comes first and third. Its place is set by the first entry and its slot by the
  // third, so the order has two kinds and the name is "Second".
  HarnessRegistry registry({named(HarnessKind::ClaudeCode, "First"), named(HarnessKind::Codex, "C"),
                            named(HarnessKind::ClaudeCode, "Second")},
                           RegistryOptions());
  EXPECT_EQ(registry.registration_order(),
            (std::vector<HarnessKind>{HarnessKind::ClaudeCode, HarnessKind::Codex}));
  EXPECT_EQ(registry.display_name(HarnessKind::ClaudeCode), "Second");
}

TEST(HarnessPrefs, WrittenFormAndTolerantReading) {
  // The values are, in order, the disabled kinds, the title harness and the title model.
  HarnessPrefs prefs{{HarnessKind::Cursor}, HarnessKind::ClaudeCode, std::nullopt};
  // The file is indented by two spaces, and an unset model is written as null, not left out.
  EXPECT_EQ(write_prefs(prefs),
            "{\n  \"disabled\": [\n    \"cursor\"\n  ],\n  \"titles\": {\n    \"harness\": "
            "\"claude-code\",\n    \"model\": null\n  }\n}");
  EXPECT_EQ(read_prefs(write_prefs(prefs))->prefs, prefs);
  // The same settings may come as arrays read by position: the disabled kinds, then the title
  // harness and model.
  auto array_form = read_prefs(R"([["pi"],["codex","m"]])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->prefs,
            (HarnessPrefs{{HarnessKind::Pi}, HarnessKind::Codex, std::string("m")}));
  EXPECT_FALSE(read_prefs("not json"));
  // A repeated key that the reader does use makes the whole text unreadable, both at the top level
  // and inside "titles".
  EXPECT_FALSE(read_prefs(R"({"disabled":[],"disabled":[]})"));
  EXPECT_FALSE(read_prefs(R"({"titles":{"model":"a","model":"b"}})"));
  // Keys the file does not read are skipped, repeated or not.
  auto skipped =
      read_prefs(R"({"x":1,"disabled":["pi"],"x":{"k":1,"k":2},"titles":{"y":0,"y":0}})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->prefs, (HarnessPrefs{{HarnessKind::Pi}, std::nullopt, std::nullopt}));
  // Absent keys take their defaults, so an empty object is valid and different from text that
  // cannot be read.
  EXPECT_EQ(read_prefs("{}")->prefs, HarnessPrefs());
}

TEST(HarnessPrefs, AnOlderEnabledListIsRewrittenAsDisabled) {
  testing::TempDir dir;
  // The older form names what is on, so the reader has to turn it round against the list of
  // registered kinds.
  auto path = dir.file("harness-prefs.json", R"({"enabled":["codex"]})");
  testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    RegistryOptions options;
    options.prefs_path = path;
    HarnessRegistry registry(engine_families(ex), options);
    // Ten families less Codex, which was enabled, and the mock, which is not put on the list,
    // leave these eight in registration order.
    EXPECT_EQ(
        registry.prefs().disabled,
        (std::vector<HarnessKind>{HarnessKind::ClaudeCode, HarnessKind::Cursor, HarnessKind::Devin,
                                  HarnessKind::Grok, HarnessKind::Hermes, HarnessKind::Pi,
                                  HarnessKind::Opencode, HarnessKind::Antigravity}));
    // No setting has been changed yet, so it was the constructor's load that rewrote the file
    // without the old key.
    auto saved = read_prefs(util::read_file(path).value_or(""));
    EXPECT_TRUE(saved && !saved->enabled.has_value());
    // Saves go through the "json.tmp" sibling; one a killed save left is replaced.
    std::ofstream(dir.path() / "harness-prefs.json.tmp") << "half a file";
    // Cursor is already disabled, so the list stays the same, but the save still runs and that is
    // what this step needs.
    auto saving = registry.set_enabled(HarnessKind::Cursor, false);
    EXPECT_TRUE(co_await std::move(saving));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    // The leftover temporary file must be gone as well: it was taken over by the new save, which
    // ended under the final name.
    EXPECT_EQ(names, std::vector<std::string>{"harness-prefs.json"});
    // Still eight and not nine, as disabling a kind twice does not list it twice.
    EXPECT_EQ(read_prefs(util::read_file(path).value_or(""))->prefs.disabled.size(), 8u);
    // Pi's program is not on this machine: enabling it is refused and nothing is saved.
    auto refused = co_await set_harness_enabled_result(registry, HarnessKind::Pi, true);
    EXPECT_EQ(refused ? "" : to_string(refused.error()), "Pi CLI is not installed on this device");
    // The refusal must come before change_prefs, or the file would now hold seven kinds.
    EXPECT_EQ(read_prefs(util::read_file(path).value_or(""))->prefs.disabled.size(), 8u);
  });
}

// Families with fixed install answers: codex and pi installed, cursor not.
HarnessDescriptor installed_as(HarnessKind kind, bool installed) {
  auto d = seed_descriptors()[0];
  d.traits.kind = kind;
  // The answer is fixed when the descriptor is made, so the result does not depend on what this
  // machine has installed.
  d.installed_probe = [installed] { return installed; };
  return d;
}

TEST(HarnessRegistry, SetHarnessEnabledRefusalsChangeNothing) {
  testing::TempDir dir;
  const auto path = dir.path() / "harness-prefs.json";
  testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    std::vector<RegistryFamily> families = engine_families(ex);
    // Relies on engine_families listing the mock first.
    families.erase(families.begin() + 1, families.end());  // the mock alone
    families.push_back({HarnessKind::Codex, nullptr, installed_as(HarnessKind::Codex, true)});
    families.push_back({HarnessKind::Pi, nullptr, installed_as(HarnessKind::Pi, true)});
    families.push_back({HarnessKind::Cursor, nullptr, installed_as(HarnessKind::Cursor, false)});
    RegistryOptions options;
    options.prefs_path = path;
    // No file exists at the path yet, so the registry starts with nothing disabled.
    HarnessRegistry registry(std::move(families), options);

    struct Case {
      HarnessKind kind;
      bool enabled;
      std::string refusal;  // empty: accepted
      // Compared with the live list after every case, refused ones included.
      std::vector<HarnessKind> disabled_after;
    };
    // The cases share one registry and must run in this order. Once Pi is off, Codex is the only
    // enabled family left, since Cursor is not installed and the mock does not count, so switching
    // Codex off is refused. The last case turns Pi back on and empties the list.
    const Case cases[] = {
        {HarnessKind::Grok, true, "unknown harness Grok", {}},
        {HarnessKind::Mock, true, "Mock cannot be enabled from Settings", {}},
        {HarnessKind::Cursor, true, "Cursor CLI is not installed on this device", {}},
        {HarnessKind::Pi, false, "", {HarnessKind::Pi}},
        // Disabling what is not listed changes nothing.
        {HarnessKind::Cursor, false, "", {HarnessKind::Pi}},
        {HarnessKind::Codex, false, "cannot disable the last enabled harness", {HarnessKind::Pi}},
        {HarnessKind::Pi, true, "", {}},
    };
    for (const auto& c : cases) {
      auto answer = co_await set_harness_enabled_result(registry, c.kind, c.enabled);
      // Names the case in a failure message, for example "pi off".
      SCOPED_TRACE(std::string(c.kind.wire_name()) + (c.enabled ? " on" : " off"));
      if (c.refusal.empty()) {
        EXPECT_TRUE(answer.has_value());
        if (answer) {
          // An accepted change answers with the full listing: the mock, Codex, Pi and Cursor.
          EXPECT_EQ(answer->as_array().size(), 4u);
        }
      } else {
        EXPECT_EQ(answer ? "" : to_string(answer.error()), c.refusal);
      }
      EXPECT_EQ(registry.prefs().disabled, c.disabled_after);
    }
    // The file must match the last accepted change, not just the registry's memory.
    EXPECT_EQ(read_prefs(util::read_file(path).value_or(""))->prefs.disabled,
              std::vector<HarnessKind>{});
  });
}

TEST(HarnessRegistry, TitleSettingsNeedAnEnabledTitleFamily) {
  testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    std::vector<RegistryFamily> families = engine_families(ex);
    families.erase(families.begin() + 1, families.end());
    families.push_back({HarnessKind::Codex, nullptr, installed_as(HarnessKind::Codex, true)});
    families.push_back({HarnessKind::Pi, nullptr, installed_as(HarnessKind::Pi, true)});
    HarnessRegistry registry(std::move(families), RegistryOptions());
    using Opt = std::optional<std::string>;
    struct Case {
      std::optional<HarnessKind> harness;
      Opt model;
      std::string answer;  // the stored settings, or the refusal
    };
    // Pi is installed and enabled here, so its refusal is about title support: its record says
    // TitleRun::None. A model without a harness is refused even when it is blank, while with Codex
    // a blank model is stored as null. A model that is not blank keeps its outer spaces, as " m "
    // shows.
    const Case cases[] = {
        {std::nullopt, Opt("m"), "Choose a title harness before choosing a model"},
        {std::nullopt, Opt("  "), "Choose a title harness before choosing a model"},
        {HarnessKind::Pi, std::nullopt, "Choose an enabled harness that supports title generation"},
        {HarnessKind::Mock, std::nullopt,
         "Choose an enabled harness that supports title generation"},
        {HarnessKind::Codex, Opt("  "), R"({"harness":"codex","model":null})"},
        // Unicode white space (a no-break space) is blank too.
        {HarnessKind::Codex, Opt("\u00a0\t"), R"({"harness":"codex","model":null})"},
        {HarnessKind::Codex, Opt(" m "), R"({"harness":"codex","model":" m "})"},
        {std::nullopt, std::nullopt, R"({"harness":null,"model":null})"},
    };
    for (const auto& c : cases) {
      auto answer = co_await set_title_settings_result(registry, c.harness, c.model);
      // An accepted case answers with the settings as stored and a refused one with its message,
      // so one column serves both.
      EXPECT_EQ(answer ? util::json_compact(*answer) : to_string(answer.error()), c.answer);
    }
  });
}

// A preferences file that cannot be replaced (a folder holds its name) refuses both settings
// calls with the write's error, and the live preferences stay as they were.
TEST(HarnessRegistry, AnUnwritablePreferencesFileRefusesTheChange) {
  testing::TempDir dir;
  const auto path = dir.path() / "harness-prefs.json";
  // The folder is given a child so that it is not empty; a file cannot be renamed over it, and the
  // save has to fail.
  std::filesystem::create_directories(path / "occupied");
  testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    std::vector<RegistryFamily> families = engine_families(ex);
    families.erase(families.begin() + 1, families.end());
    families.push_back({HarnessKind::Codex, nullptr, installed_as(HarnessKind::Codex, true)});
    families.push_back({HarnessKind::Pi, nullptr, installed_as(HarnessKind::Pi, true)});
    RegistryOptions options;
    options.prefs_path = path;
    HarnessRegistry registry(std::move(families), options);
    // Taken after construction, so it already includes whatever the load made of the folder at
    // that path.
    const HarnessPrefs before = registry.prefs();

    auto disabling = co_await set_harness_enabled_result(registry, HarnessKind::Pi, false);
    std::string refusal = disabling ? std::string() : to_string(disabling.error());
    // Only the prefix is compared, because the rest is the write error's own text and may differ
    // between systems.
    EXPECT_TRUE(refusal.starts_with("io: ")) << refusal;
    std::optional<std::string> model("m");
    auto titling = co_await set_title_settings_result(registry, HarnessKind::Codex, model);
    refusal = titling ? std::string() : to_string(titling.error());
    EXPECT_TRUE(refusal.starts_with("io: ")) << refusal;
    // Both changes were applied to copies that were dropped when the save failed, so the live
    // preferences equal the earlier ones.
    EXPECT_EQ(registry.prefs(), before);
    auto enabled = co_await registry.enabled_kinds();
    // Pi is still enabled, which shows the refused change did not reach the list that
    // enabled_kinds reads.
    EXPECT_EQ(enabled, (std::vector<HarnessKind>{HarnessKind::Codex, HarnessKind::Pi}));
  });
}

TEST(HarnessRegistry, ListModelsAndCommandsForTheMockAndAMissingFamily) {
  testing::TempDir dir;
  testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    HarnessRegistry registry(engine_families(ex), RegistryOptions());
    // The store is given the temporary folder, so it is separate from any real catalog on the
    // machine.
    model_catalog::CatalogStore store(ex, dir.path());
    auto models = co_await list_models_result(registry, store, HarnessKind::Mock, false);
    EXPECT_TRUE(models.has_value());
    if (models) {
      EXPECT_EQ(util::json_compact(*models),
                R"([{"id":"mock-1","label":"Mock 1","reasoningLevels":["medium"],"options":[]},)"
                R"({"id":"mock-fable-5","label":"Fable 5","reasoningLevels":["low","medium",)"
                R"("high","xhigh"],"options":[]}])");
    }
    auto commands = co_await list_commands_result(registry, HarnessKind::Mock, dir.path());
    // A family without commands answers with an empty list, which is a success and not an error.
    EXPECT_TRUE(commands && commands->as_array().empty());
    // Grok is registered here, so the error comes from its factory when the program is absent, and
    // the handler passes it on unchanged.
    auto missing = co_await list_models_result(registry, store, HarnessKind::Grok, false);
    EXPECT_FALSE(missing.has_value());
    if (!missing) {
      EXPECT_EQ(missing.error().to_string(), "harness binary not found: Grok");
    }
  });
}

// Discovery uses the agent program, so it waits while an update of the family is marked and
// holds the family's run lock until it has answered.
TEST(HarnessRegistry, DiscoveryWaitsForAnUpdateOfItsFamilyAndHoldsTheRunLock) {
  testing::TempDir dir;
  // The test owns the context so that it can stop between steps, which run_async would not allow.
  boost::asio::io_context io;
  HarnessRegistry registry(engine_families(io.get_executor()), RegistryOptions());
  model_catalog::CatalogStore store(io.get_executor(), dir.path());
  auto& gate = *registry.run_gate();
  // The update is marked before either request starts, so both must meet it.
  gate.begin_update(HarnessKind::Mock);
  int answered = 0;
  // The lambdas capture nothing and take everything as parameters: a coroutine keeps its
  // parameters in its own frame, while captures would stay in the lambda object. The references
  // point to locals that outlive io.run().
  auto commands = [](HarnessRegistry& r, std::filesystem::path cwd,
                     int& count) -> boost::asio::awaitable<void> {
    auto listing = list_commands_result(r, HarnessKind::Mock, std::move(cwd));
    auto answer = co_await std::move(listing);
    EXPECT_TRUE(answer.has_value());
    ++count;
  };
  auto models = [](HarnessRegistry& r, model_catalog::CatalogStore& s,
                   int& count) -> boost::asio::awaitable<void> {
    auto listing = list_models_result(r, s, HarnessKind::Mock, false);
    auto answer = co_await std::move(listing);
    EXPECT_TRUE(answer.has_value());
    ++count;
  };
  boost::asio::co_spawn(io, commands(registry, dir.path(), answered), boost::asio::detached);
  boost::asio::co_spawn(io, models(registry, store, answered), boost::asio::detached);
  // Runs what is ready without blocking, which takes both requests as far as the update mark.
  io.poll();
  EXPECT_EQ(answered, 0);
  // A waiting request must not hold the run lock already, or the update and the request could wait
  // for each other.
  EXPECT_EQ(gate.shared_holders(HarnessKind::Mock), 0u);
  gate.end_update(HarnessKind::Mock);
  // The two suspended coroutines still count as work, so the context was not stopped by the poll
  // and this call carries them to their end.
  io.run();
  EXPECT_EQ(answered, 2);
  // The locks are given back after the answers, so a later update of the family is not held up.
  EXPECT_EQ(gate.shared_holders(HarnessKind::Mock), 0u);
}

// A family whose discovery task itself fails answers the failure as a protocol error named
// after the discovery; the family stays usable.
TEST(HarnessRegistry, AFailingDiscoveryTaskIsAnsweredAsItsFailure) {
  struct Throwing : testing::FakeHarness {
    using FakeHarness::FakeHarness;
    boost::asio::awaitable<HarnessResult<std::vector<SlashCommand>>> discover_commands(
        std::filesystem::path) const override {
      throw std::runtime_error("adapter broke");
      // Never reached, but it makes the function a coroutine, so the exception comes out when the
      // result is awaited and not at the call.
      co_return std::vector<SlashCommand>{};
    }
    boost::asio::awaitable<HarnessResult<std::optional<std::vector<SkillInfo>>>> discover_skills(
        std::filesystem::path) const override {
      throw std::runtime_error("scan broke");
      co_return std::nullopt;
    }
  };
  testing::TempDir dir;
  testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    auto fake = std::make_shared<Throwing>(ex);
    // The fake must report the kind it is registered under.
    fake->family = HarnessKind::Codex;
    std::vector<RegistryFamily> families;
    // An adapter that is already built needs no descriptor: harness_entry returns it without
    // looking for a factory.
    families.push_back({HarnessKind::Codex, fake, std::nullopt});
    HarnessRegistry registry(std::move(families), RegistryOptions());
    auto commands = co_await list_commands_result(registry, HarnessKind::Codex, dir.path());
    // The text has three parts: the protocol error's prefix, the name of the discovery that failed
    // and the exception's own message.
    EXPECT_EQ(commands ? std::string("answered") : commands.error().to_string(),
              "harness protocol error: command discovery task failed: adapter broke");
    auto skills = co_await list_skills_result(registry, HarnessKind::Codex, dir.path());
    EXPECT_EQ(skills ? std::string("answered") : skills.error().to_string(),
              "harness protocol error: skill discovery task failed: scan broke");
    // Neither exception may leave the run lock held, or the next update of Codex would wait
    // without end.
    EXPECT_EQ(registry.run_gate()->shared_holders(HarnessKind::Codex), 0u);
  });
}

// Every family's record, as the layers above read it: where it runs, how a new chat takes it,
// its title runs, its account texts and its usage provider.
TEST(FamilyRecords, EveryFamilyAnswersItsPlainFacts) {
  struct Row {
    HarnessKind kind;
    bool cloud;
    // An empty text in this table means the family has no such entry; for the rank, nullopt plays
    // that part.
    std::string_view vault_sign_in;
    std::string_view vault_key;
    bool voice;
    bool preferred;
    bool named_only;
    bool by_override;
    TitleRun title;
    std::string_view program;
    std::optional<std::uint8_t> rank;
    std::string_view usage_provider;
  };
  using K = HarnessKind;
  using T = TitleRun;
  // The ranks follow an order of their own, apart from the rows: Grok is 3 and Devin 4, Opencode
  // is 5 and Pi 6. Antigravity and the mock have none.
  const Row rows[] = {
      {K::ClaudeCode, true, "claude", "anthropic-key", false, true, false, true, T::Writes,
       "claude", 0, "Anthropic"},
      {K::Codex, true, "codex", "openai-key", true, false, false, true, T::Writes, "codex", 1,
       "OpenAI"},
      {K::Cursor, false, "", "", false, false, false, true, T::None, "Cursor", 2, "Cursor"},
      {K::Devin, false, "", "", false, false, false, true, T::None, "devin", 4, "Devin"},
      {K::Grok, false, "", "", false, false, false, true, T::None, "grok", 3, "xAI"},
      {K::Hermes, false, "", "", false, false, false, true, T::None, "hermes", 7, ""},
      {K::Pi, false, "", "", false, false, false, true, T::None, "pi", 6, ""},
      {K::Opencode, false, "", "", false, false, false, false, T::None, "opencode", 5, ""},
      {K::Antigravity, false, "", "", false, false, false, true, T::None, "Antigravity",
       std::nullopt, ""},
      {K::Mock, false, "", "", false, false, true, true, T::KeepsFallback, "mock", std::nullopt,
       ""},
  };
  // A family added to HarnessKind without a row here fails at this point.
  ASSERT_EQ(std::size(rows), HarnessKind::kCount);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.kind.wire_name()));
    const auto& traits = traits_of(row.kind);
    // Shows that looking up a kind gives that kind's own record and not a neighbour's.
    EXPECT_EQ(traits.kind, row.kind);
    EXPECT_EQ(traits.runs_on_cloud, row.cloud);
    EXPECT_EQ(traits.vault_sign_in, row.vault_sign_in);
    EXPECT_EQ(traits.vault_key, row.vault_key);
    EXPECT_EQ(traits.runs_voice, row.voice);
    EXPECT_EQ(traits.preferred, row.preferred);
    EXPECT_EQ(traits.named_only, row.named_only);
    EXPECT_EQ(traits.named_by_harness_override, row.by_override);
    EXPECT_EQ(traits.title_run, row.title);
    // The free function must agree with the field in the record.
    EXPECT_EQ(title_run(row.kind), row.title);
    EXPECT_EQ(traits.program_name, row.program);
    EXPECT_EQ(traits.account_list_rank, row.rank);
    EXPECT_EQ(traits.usage_provider, row.usage_provider);
  }
  // Codex is the one row above with voice set, and voice_family has to find that same family.
  EXPECT_EQ(voice_family(), std::optional<HarnessKind>(HarnessKind::Codex));
  // What an install looks for afterwards.
  struct Installed {
    HarnessKind kind;
    std::vector<std::string_view> programs;
    std::string_view name;
    std::string_view hint;
  };
  // Cursor may be installed under either of two program names, and the first of them is the one
  // shown. The mock has no program, so its list and hint are empty.
  const Installed installed[] = {
      {K::ClaudeCode, {"claude"}, "claude", "~/.local/bin"},
      {K::Codex, {"codex"}, "codex", "~/.local/bin or the npm global bin"},
      {K::Cursor, {"cursor-agent", "agent"}, "cursor-agent", "~/.local/bin or ~/.cursor/bin"},
      {K::Devin, {"devin"}, "devin", "~/.local/bin"},
      {K::Grok, {"grok"}, "grok", "~/.grok/bin or the npm global bin"},
      {K::Hermes, {"hermes"}, "hermes", "~/.local/bin or ~/.hermes/bin"},
      {K::Pi, {"pi"}, "pi", "the npm global bin"},
      {K::Opencode, {"opencode"}, "opencode", "~/.opencode/bin or the npm global bin"},
      {K::Antigravity, {"agy_acp_server"}, "agy_acp_server", "~/.rovedizi/adapters"},
      {K::Mock, {}, "mock", ""},
  };
  for (const auto& row : installed) {
    SCOPED_TRACE(std::string(row.kind.wire_name()));
    const auto& traits = traits_of(row.kind);
    EXPECT_EQ(traits.installed_programs, row.programs);
    EXPECT_EQ(traits.installed_name, row.name);
    EXPECT_EQ(traits.install_hint, row.hint);
  }
  // Where the account layer finds each family's live login, and how its usage is asked for.
  struct Logins {
    HarnessKind kind;
    LiveLogin live;
    UsageProbe probe;
    ExpiredSession expired;
    bool live_refreshes;
  };
  using L = LiveLogin;
  using U = UsageProbe;
  using E = ExpiredSession;
  // Devin is the only family whose live login does not refresh, and Hermes the only one whose
  // expired session refreshes on use.
  const Logins logins[] = {
      {K::ClaudeCode, L::ClaudeConfig, U::Claude, E::SignInAgain, true},
      {K::Codex, L::CodexAuth, U::Codex, E::SwitchToRefresh, true},
      {K::Cursor, L::CursorAuth, U::Cursor, E::SignInAgain, true},
      {K::Devin, L::DevinCredentials, U::Devin, E::SignInAgain, false},
      {K::Grok, L::GrokHome, U::Grok, E::SignInAgain, true},
      {K::Hermes, L::HermesPool, U::Pool, E::RefreshesOnUse, true},
      {K::Pi, L::PiAuth, U::Provider, E::SwitchToRefresh, true},
      {K::Opencode, L::OpencodeAuth, U::Provider, E::SwitchToRefresh, true},
      {K::Antigravity, L::AntigravitySettings, U::None, E::SignInAgain, true},
      {K::Mock, L::None, U::None, E::SignInAgain, true},
  };
  ASSERT_EQ(std::size(logins), HarnessKind::kCount);
  for (const auto& row : logins) {
    SCOPED_TRACE(std::string(row.kind.wire_name()));
    const auto& traits = traits_of(row.kind);
    EXPECT_EQ(traits.live_login, row.live);
    EXPECT_EQ(traits.usage.probe, row.probe);
    EXPECT_EQ(traits.usage.expired, row.expired);
    EXPECT_EQ(traits.usage.live_refreshes, row.live_refreshes);
  }
  // Which update rules the agent update service keeps for each family's program.
  using R = UpdateRules;
  // Each real family has rules of its own and the mock has none, so two families sharing a rule by
  // mistake would show here.
  const std::pair<HarnessKind, UpdateRules> updates[] = {
      {K::ClaudeCode, R::ClaudeCode},
      {K::Codex, R::Codex},
      {K::Cursor, R::Cursor},
      {K::Devin, R::Devin},
      {K::Grok, R::Grok},
      {K::Hermes, R::Hermes},
      {K::Pi, R::Pi},
      {K::Opencode, R::Opencode},
      {K::Antigravity, R::Antigravity},
      {K::Mock, R::None},
  };
  ASSERT_EQ(std::size(updates), HarnessKind::kCount);
  for (const auto& [kind, rules] : updates)
    EXPECT_EQ(traits_of(kind).updates, rules) << kind.wire_name();
  // How a prompt reaches the agent: expanded unless the record says otherwise.
  for (auto kind : HarnessKind::all()) {
    SCOPED_TRACE(std::string(kind.wire_name()));
    const auto& traits = traits_of(kind);
    // Opencode gets the prompt as written and Cursor gets it with earlier messages; the other
    // eight get it expanded.
    EXPECT_EQ(traits.prompt_text, kind == HarnessKind::Opencode ? PromptText::AsWritten
                                  : kind == HarnessKind::Cursor ? PromptText::WithEarlierMessages
                                                                : PromptText::Expanded);
    // Command text is chosen apart from prompt text: Opencode's commands are expanded although its
    // prompts are not, and only Codex has its invocations rewritten.
    EXPECT_EQ(traits.command_text, kind == HarnessKind::Codex ? CommandText::InvocationsRewritten
                                                              : CommandText::Expanded);
  }
}

}  // namespace
}  // namespace rovedizi::harness

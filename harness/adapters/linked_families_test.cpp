/*
 * Checks that the facts listed for a family agree with its adapter. The first test calls each
 * factory directly and compares the adapter with its descriptor; the second goes through a
 * registry and compares the list, before and after building, with one written-out table. A new
 * family or a changed trait therefore has to be entered in that table as well.
 */
#include "harness/adapters/linked_families.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>

#include "harness/families/registry_handlers.h"
#include "harness/families/seed_families.h"
#include "harness/testing/run_async.h"
#include "util/json_write.h"

namespace rovedizi::harness {
namespace {

// Reports each variable as unset, so the settings of the machine running the tests can't change
// the result.
util::EnvLookup empty_env() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

// Every listed family gets its own adapter, and what the list says of the family before the
// adapter is built is what the built adapter says.
TEST(LinkedFamilies, EveryFamilyBuildsItsOwnAdapterAndReportsWhatTheAdapterReports) {
  // The context is never run: building an adapter needs an executor but must not wait for any work
  // on it.
  boost::asio::io_context io;
  auto families = linked_families(io.get_executor(), empty_env(), AdapterInstalls{});
  // The extra family is the mock, which comes first and has no row. Family i therefore belongs to
  // row i - 1, and the loop relies on these sizes to stay within the rows.
  ASSERT_EQ(families.size(), family_rows().size() + 1);
  EXPECT_EQ(families.front().kind, HarnessKind::Mock);
  for (std::size_t i = 1; i < families.size(); ++i) {
    const auto& family = families[i];
    const auto& row = family_rows()[i - 1];
    const std::string name = row.traits.display_name;
    ASSERT_TRUE(family.descriptor) << name;
    const auto& d = *family.descriptor;
    EXPECT_EQ(d.traits.kind, row.traits.kind);
    auto built = d.factory();
    ASSERT_TRUE(built) << name << ": " << built.error().to_string();
    const Harness& adapter = **built;
    EXPECT_EQ(adapter.kind(), row.traits.kind) << name;
    EXPECT_EQ(adapter.display_name(), d.traits.display_name) << name;
    EXPECT_EQ(adapter.supports_steering(), d.traits.supports_steering) << name;
    EXPECT_EQ(adapter.steers_at_turn_boundary(), d.traits.steers_at_turn_boundary) << name;
    EXPECT_EQ(adapter.reasoning_levels(), d.traits.reasoning_levels) << name;
  }
}

// Each family as ListHarnesses shows it: the same before any adapter is built and after every
// one is. OpenCode's server, Grok and Devin take a steer at the next step of a running turn.
TEST(LinkedFamilies, ListHarnessesShowsEachFamilysOwnFactsBeforeAndAfterItsAdapterIsBuilt) {
  // `levels` holds compact JSON text, so one string comparison covers both the values and their
  // order.
  struct Listed {
    std::string id;
    std::string name;
    std::string mode;
    std::string levels;
  };
  // Rows are compared by position, so their order is part of what is tested.
  const std::vector<Listed> expected = {
      {"mock", "Mock", "step-boundary", R"(["medium"])"},
      {"claude-code", "Claude Code", "step-boundary", R"(["low","medium","high","xhigh","max"])"},
      {"codex", "Codex", "step-boundary",
       R"(["minimal","low","medium","high","xhigh","max","ultra"])"},
      {"cursor", "Cursor", "step-boundary", "[]"},
      {"devin", "Devin", "step-boundary", "[]"},
      {"grok", "Grok", "step-boundary", R"(["low","medium","high"])"},
      {"hermes", "Hermes", "turn-boundary", "[]"},
      {"pi", "Pi", "step-boundary", "[]"},
      {"opencode", "OpenCode", "step-boundary", R"(["low","medium","high","xhigh","max"])"},
      {"antigravity", "Antigravity", "turn-boundary", "[]"},
  };
  testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    RegistryOptions options;
    HarnessRegistry registry(linked_families(ex, empty_env(), AdapterInstalls{}), options);
    // The checks sit in a plain lambda because `ASSERT_EQ` leaves with a `return`, which a
    // coroutine may not contain. A wrong size ends just this check, before the entries are
    // indexed.
    auto check = [&](const boost::json::value& list, std::string_view when) {
      const auto& infos = list.as_array();
      ASSERT_EQ(infos.size(), expected.size()) << when;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& info = infos[i].as_object();
        const auto& want = expected[i];
        EXPECT_EQ(info.at("id").as_string(), want.id) << when;
        EXPECT_EQ(info.at("name").as_string(), want.name) << when;
        EXPECT_TRUE(info.at("supportsSteering").as_bool()) << want.id << " " << when;
        EXPECT_EQ(info.at("steeringMode").as_string(), want.mode) << want.id << " " << when;
        EXPECT_EQ(util::json_compact(info.at("reasoningLevels")), want.levels)
            << want.id << " " << when;
      }
    };
    // This has to run before the loop below, since `harness_entry` builds the adapters.
    auto unbuilt = co_await list_harnesses_result(registry);
    check(unbuilt, "before the adapters are built");
    for (auto kind : registry.registration_order()) {
      auto built = registry.harness_entry(kind);
      EXPECT_TRUE(built) << kind.wire_name();
    }
    // Shows that the adapters really were built and kept; without it the second listing could pass
    // by seeing the same unbuilt state again.
    EXPECT_EQ(registry.built_entries().size(), expected.size());
    auto listed = co_await list_harnesses_result(registry);
    check(listed, "after the adapters are built");
  });
}

}  // namespace
}  // namespace rovedizi::harness

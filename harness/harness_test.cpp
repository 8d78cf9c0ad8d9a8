#include "harness/harness.h"

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "harness/testing/run_async.h"

namespace rovedizi::harness {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// A family that relies on every default it can.
class MinimalHarness : public Harness {
 public:
  HarnessKind kind() const override { return HarnessKind::Mock; }
  std::string_view display_name() const override { return "Mock"; }
  bool supports_steering() const override { return true; }
  bool steers_at_turn_boundary() const override { return false; }
  std::vector<ReasoningEffort> reasoning_levels() const override {
    return {ReasoningEffort::Medium};
  }
  bool is_installed() const override { return true; }
  std::optional<std::filesystem::path> executable_path() const override { return std::nullopt; }
  bool reports_turn_end() const override { return false; }
  bool reports_continuation_end() const override { return false; }
  bool parks_between_turns() const override { return false; }
  bool can_apply_live(const RunConfig&, const RunConfig&) const override { return false; }
  asio::awaitable<HarnessResult<std::vector<Model>>> discover_models() const override {
    co_return std::vector<Model>{Model{"m1", "Model one", std::nullopt, {}, {}}};
  }
  std::optional<ModelDiscoveryContext> discovery_context() const override { return std::nullopt; }
  asio::awaitable<HarnessResult<RunHandle>> start_run(RunConfig, RunContext) const override {
    co_return std::unexpected(HarnessError::protocol("not here"));
  }
};

TEST(HarnessDefaults, UnsupportedOperationsFailAndInformationalOnesAnswerEmpty) {
  MinimalHarness h;
  std::vector<std::string> texts;
  testing::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto title = co_await h.generate_title(RunConfig(), RunContext());
    texts.push_back(title ? "ok" : title.error().to_string());
    auto idle = co_await h.start_idle_runtime(RunConfig(), RunContext());
    texts.push_back(idle ? "ok" : idle.error().to_string());
    auto builtin = co_await h.builtin_commands();
    texts.push_back(builtin && builtin->empty() ? "empty" : "?");
    auto commands = co_await h.discover_commands("/anywhere");
    texts.push_back(commands && commands->empty() ? "empty" : "?");
    auto skills = co_await h.discover_skills("/anywhere");
    texts.push_back(skills && !*skills ? "none" : "?");
    auto catalog = co_await h.refresh_catalog(true);
    texts.push_back(catalog ? catalog->source + " " + catalog->models.at(0).id : "?");
  });
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "harness protocol error: title generation is not supported by this harness",
                       "harness protocol error: idle runtime unsupported", "empty", "empty", "none",
                       "live m1"}));
  EXPECT_TRUE(h.builtin_models().empty());
}

TEST(HarnessDefaults, DefaultRunConfigComparison) {
  MinimalHarness h;
  RunConfig base;
  base.cwd = "/w";
  base.model = "m";
  base.reasoning = ReasoningEffort::High;
  base.model_options = json::parse(R"({"fastMode":true,"serviceTier":"","n":1})").as_object();

  RunConfig same = base;
  same.prompt = "other";
  same.environment = {{"A", "1"}};
  same.mcp_server = McpServerEntry{"s", "c", {}, {}};
  same.sandbox = SandboxMode::DangerFullAccess;
  same.bypass_permissions = true;
  same.model_options = json::parse(R"({"n":"1","fastMode":"true","thinking":null})").as_object();
  EXPECT_TRUE(h.same_run_config(base, same));

  auto differs = [&](auto change) {
    RunConfig other = base;
    change(other);
    return !h.same_run_config(base, other);
  };
  EXPECT_TRUE(differs([](RunConfig& c) { c.cwd = "/x"; }));
  EXPECT_TRUE(differs([](RunConfig& c) { c.model = ""; }));
  EXPECT_TRUE(differs([](RunConfig& c) { c.model.reset(); }));
  EXPECT_TRUE(differs([](RunConfig& c) { c.reasoning.reset(); }));
  EXPECT_TRUE(differs([](RunConfig& c) { c.model_options["fastMode"] = false; }));
  EXPECT_TRUE(differs([](RunConfig& c) { c.model_options["new"] = json::array{}; }));
}

}  // namespace
}  // namespace rovedizi::harness

/*
 * Supplies the answers of an adapter that does not override an optional `Harness` operation:
 * nothing to list, an immediate return, or a protocol error where a run would have to start.
 * `refresh_catalog` and `discover_commands` go through the virtual `discover_models` and
 * `builtin_commands`, so an override of either of those also changes them. The skill scan is a
 * free function that runs the folder scan through `run_blocking` and turns its exceptions into
 * error results.
 */
#include "harness/harness.h"

#include <exception>

#include "harness/family_harness.h"
#include "harness/skill_scan.h"
#include "util/blocking.h"

namespace rovedizi::harness {

namespace asio = boost::asio;

bool Harness::same_run_config(const RunConfig& a, const RunConfig& b) const {
  return default_same_run_config(a, b);
}

boost::asio::awaitable<void> Harness::settle(std::chrono::milliseconds) const {
  co_return;
}

AgentNotice Harness::read_notice(std::string_view error_text) const {
  // The qualifier picks the free function; unqualified, the name would find this member first and
  // call itself without end.
  return harness::read_notice(error_text);
}

std::vector<Model> Harness::builtin_models() const {
  return {};
}

asio::awaitable<HarnessResult<ModelCatalog>> Harness::refresh_catalog(bool) const {
  auto models = co_await discover_models();
  if (!models) co_return std::unexpected(std::move(models.error()));
  co_return ModelCatalog{std::move(*models), "live"};
}

asio::awaitable<HarnessResult<std::vector<SlashCommand>>> Harness::builtin_commands() const {
  co_return std::vector<SlashCommand>{};
}

asio::awaitable<HarnessResult<std::vector<SlashCommand>>> Harness::discover_commands(
    std::filesystem::path) const {
  co_return co_await builtin_commands();
}

asio::awaitable<HarnessResult<std::optional<std::vector<SkillInfo>>>> Harness::discover_skills(
    std::filesystem::path) const {
  co_return std::nullopt;
}

asio::awaitable<HarnessResult<std::optional<std::vector<SkillInfo>>>> discover_family_skills(
    const FamilyTraits& family, std::filesystem::path cwd) {
  const FamilyTraits* own = &family;
  std::optional<std::string> failure;
  std::optional<std::vector<SkillInfo>> skills;
  try {
    // A named job: GCC 12 destroys a capturing temporary inside a co_await expression twice.
    auto job = [&cwd, own] { return scan_skill_folders(cwd, *own); };
    // `job` reads `cwd` by reference, which holds because the coroutine's frame keeps both through
    // the await. `family` is only pointed to, so the caller's record must outlive it.
    skills = co_await util::run_blocking(job);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return std::unexpected(HarnessError::protocol(*failure));
  co_return skills;
}

asio::awaitable<HarnessResult<RunHandle>> Harness::generate_title(RunConfig config,
                                                                  RunContext context) const {
  {
    // Moved into locals of this block, the arguments' contents are released before the error is
    // returned, not when the coroutine's frame goes.
    [[maybe_unused]] auto drop_config = std::move(config);
    [[maybe_unused]] auto drop_context = std::move(context);
  }
  co_return std::unexpected(
      HarnessError::protocol("title generation is not supported by this harness"));
}

asio::awaitable<HarnessResult<RunHandle>> Harness::start_idle_runtime(RunConfig config,
                                                                      RunContext context) const {
  {
    [[maybe_unused]] auto drop_config = std::move(config);
    [[maybe_unused]] auto drop_context = std::move(context);
  }
  co_return std::unexpected(HarnessError::protocol("idle runtime unsupported"));
}

}  // namespace rovedizi::harness

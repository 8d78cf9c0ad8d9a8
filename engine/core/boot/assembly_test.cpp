#include "engine/core/boot/assembly.h"
#include "engine/core/assembly/assemble.h"
#include "engine/core/assembly/shutdown.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>

#include "engine/checkouts/diffs/service.h"
#include "store/testing/temp_store.h"
#include "util/env.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::engine {
namespace {

namespace asio = boost::asio;

struct Assembly {
  store::testing::TempDir dir;
  asio::io_context io;
  util::Watch<AssemblyOutcome> outcome =
      util::make_watch<AssemblyOutcome>(io.get_executor(), AssemblyPending{});
  std::shared_ptr<CoreSlot> slot = std::make_shared<CoreSlot>();
  std::shared_ptr<CoreServiceSlot> service = std::make_shared<CoreServiceSlot>();

  AssemblyInputs inputs(std::optional<registry_replica::WorkspaceProfile> profile,
                        std::optional<auth::RunnerConfig> runner = std::nullopt) {
    auth::AuthConfig config;
    auto auth = std::make_shared<auth::AuthState>(io.get_executor(), config, std::nullopt,
                                                  std::move(runner));
    return AssemblyInputs{std::move(profile),
                          auth,
                          EngineInfo{},
                          instance::EngineLock(),
                          OutcomePublisher(outcome.sender),
                          slot,
                          service,
                          dir.path(),
                          nullptr,
                          std::chrono::milliseconds(20)};
  }
  // A profile of its own in the test's folder.
  registry_replica::WorkspaceProfile profile_of(const std::string& user) const {
    registry_replica::WorkspaceProfile profile;
    profile.root = dir.path();
    profile.profile_folder = dir.path() / "orgs" / "o" / user;
    profile.uploads_folder = profile.profile_folder / "uploads";
    return profile;
  }
  // The assembled core keeps running tasks, so the context is driven until the outcome.
  void run_until_settled() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::holds_alternative<AssemblyPending>(outcome.sender.borrow()) &&
           std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(std::chrono::milliseconds(100));
    }
  }
  std::string failure() {
    const auto* failed = std::get_if<AssemblyFailed>(&outcome.sender.borrow());
    return failed ? to_string(*failed) : "not failed";
  }
  // The failure's case, and whether it keeps the lower part's error.
  std::optional<std::pair<AssemblyFailed::Case, bool>> failed_case() {
    const auto* failed = std::get_if<AssemblyFailed>(&outcome.sender.borrow());
    if (!failed) return std::nullopt;
    return std::pair{failed->what, failed->cause.has_value()};
  }
};

// The wait for the sign-in state had no deadline, so a held EngineReady could wait for ever.
TEST(Assembly, ASignInStateThatNeverSettlesEndsInAFailure) {
  Assembly a;
  util::testing::run_until_done(a.io, assemble_when_ready(a.inputs(std::nullopt)));
  EXPECT_EQ(a.failure(), "authentication state was not settled in time for workspace onboarding");
  EXPECT_EQ(a.failed_case(), std::pair(AssemblyFailed::Case::AuthUnsettled, false));
  EXPECT_FALSE(a.slot->core);
}

TEST(Assembly, ASettledSignInWithoutAnOrganizationFails) {
  // A session without an organization, and none at all (signed out meanwhile).
  for (const bool session : {true, false}) {
    Assembly a;
    auto inputs = a.inputs(std::nullopt);
    if (session) {
      inputs.auth->session =
          auth::StoredSession{"rt", auth::AuthUser{"u", "e@x", std::nullopt}, std::nullopt};
    }
    inputs.auth->publish(session ? auth::SignInState::SignedIn : auth::SignInState::SignedOut);
    util::testing::run_until_done(a.io, assemble_when_ready(std::move(inputs)));
    EXPECT_EQ(a.failure(), session ? "workspace onboarding completed without an organization"
                                   : "captured synced session no longer exposes its user identity");
    EXPECT_EQ(a.failed_case(), session ? std::pair(AssemblyFailed::Case::NoOrganization, false)
                                       : std::pair(AssemblyFailed::Case::Onboarding, true));
    EXPECT_FALSE(a.slot->core);
  }
}

// Onboarding failed every engine whose boot had no profile yet, even when the settled session
// named its organization.
TEST(Assembly, OnboardingTakesTheOrganizationTheSettledSessionNames) {
  Assembly a;
  auto inputs = a.inputs(std::nullopt);
  inputs.onboarding.data_dir = a.dir.path();
  // Signed in at start without an organization; the sign-in settles with one.
  inputs.auth->session =
      auth::StoredSession{"rt", auth::AuthUser{"u", "e@x", std::nullopt}, std::nullopt};
  inputs.auth->session->org_id = "org/1";
  inputs.auth->publish(auth::SignInState::SignedIn);
  asio::co_spawn(a.io, assemble_when_ready(std::move(inputs)), asio::detached);
  a.run_until_settled();
  ASSERT_TRUE(std::holds_alternative<AssemblyReady>(a.outcome.sender.borrow())) << a.failure();
  ASSERT_TRUE(a.slot->core);
  EXPECT_EQ(a.slot->core->profile.org_id, "org/1");
  EXPECT_EQ(a.slot->core->profile.user_id, "u");
  EXPECT_EQ(a.slot->core->profile.profile_folder, a.dir.path() / "orgs" / "org_1" / "u");
  auto stopping = shutdown_core(a.slot->core);
  util::testing::run_until_done(a.io, std::move(stopping));
}

TEST(Assembly, AStoreThatCannotOpenFailsWithItsText) {
  Assembly a;
  registry_replica::WorkspaceProfile profile;
  profile.root = a.dir.path();
  // The profile folder is a file: the documents store cannot be made there.
  profile.profile_folder = a.dir.path() / "blocked";
  std::ofstream(profile.profile_folder) << "x";
  profile.uploads_folder = a.dir.path() / "uploads";
  util::testing::run_until_done(a.io, assemble_when_ready(a.inputs(profile)));
  EXPECT_TRUE(a.failure().starts_with("store: io: ")) << a.failure();
  EXPECT_EQ(a.failed_case(), std::pair(AssemblyFailed::Case::Assembly, true));
}

TEST(Assembly, ReadyOnlyOnceTheServiceIsInItsSlot) {
  Assembly a;
  registry_replica::WorkspaceProfile profile;
  profile.root = a.dir.path();
  profile.profile_folder = a.dir.path() / "profiles" / "local";
  profile.uploads_folder = profile.profile_folder / "uploads";
  asio::co_spawn(a.io, assemble_when_ready(a.inputs(profile)), asio::detached);
  a.run_until_settled();
  EXPECT_TRUE(std::holds_alternative<AssemblyReady>(a.outcome.sender.borrow()));
  ASSERT_TRUE(a.slot->core);
  EXPECT_NE(a.service->get(), nullptr);
  auto stopping = shutdown_core(a.slot->core);
  util::testing::run_until_done(a.io, std::move(stopping));
}

// A restarted Cloud runner took up the chats it hosts only when a nudge named them.
TEST(Assembly, ACloudRunnerSchedulesTheReconcileOfItsHostedChats) {
  for (const bool runner : {true, false}) {
    Assembly a;
    const auto profile = a.profile_of("u");
    auto inputs =
        runner
            ? a.inputs(profile, auth::RunnerConfig{"o", "u", "cloud-1", "http://127.0.0.1:9", ""})
            : a.inputs(profile);
    inputs.edge_url = "http://127.0.0.1:9";
    asio::co_spawn(a.io, assemble_when_ready(std::move(inputs)), asio::detached);
    a.run_until_settled();
    ASSERT_TRUE(std::holds_alternative<AssemblyReady>(a.outcome.sender.borrow())) << a.failure();
    ASSERT_TRUE(a.slot->core);
    // The registry never syncs here, so the rooms leave the job where the assembly put it.
    auto job = a.slot->core->docs->job_version("*", "reconcile");
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(job->has_value(), runner);
    auto stopping = shutdown_core(a.slot->core);
    util::testing::run_until_done(a.io, std::move(stopping));
  }
}

// The checkout diffs of a signed-in engine reached the edge only when ROVEDIZI_EDGE_URL was set,
// never through the built-in edge every other client of the engine uses.
TEST(Assembly, DiffSidecarsGoToTheEdgeTheEngineUses) {
  ASSERT_FALSE(util::process_env()("ROVEDIZI_EDGE_URL"));
  Assembly a;
  auto inputs = a.inputs(a.profile_of("u"));
  inputs.edge_url = "http://127.0.0.1:9";
  asio::co_spawn(a.io, assemble_when_ready(std::move(inputs)), asio::detached);
  a.run_until_settled();
  ASSERT_TRUE(std::holds_alternative<AssemblyReady>(a.outcome.sender.borrow())) << a.failure();
  ASSERT_TRUE(a.slot->core && a.slot->core->diff_sync);
  const auto& edge = a.slot->core->diff_sync->config().edge;
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->base_url, "http://127.0.0.1:9");
  auto stopping = shutdown_core(a.slot->core);
  util::testing::run_until_done(a.io, std::move(stopping));
}

}  // namespace
}  // namespace rovedizi::engine

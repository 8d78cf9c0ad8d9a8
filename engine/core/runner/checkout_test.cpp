// The session checkout against real git: a bare repository stands in for GitHub behind
// url.<base>.insteadOf in a private global configuration.
#include "engine/core/runner/checkout.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/checkouts/repos/testing/git_fixture.h"

namespace rovedizi::runner {
namespace {

namespace fs = std::filesystem;
using repos::testing::git;
using repos::testing::run;

// Gives each test a bare `acme/app.git` made from a one-commit source with two extra branches, and
// runs the checkout to its end on the fixture's io_context.
class CheckoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repos::testing::isolate_git_env();
    const fs::path source = tmp_.path() / "source";
    repos::testing::init_repo(source);
    repos::testing::commit(source, "first", "README.md");
    git(source, {"branch", "develop"});
    git(source, {"branch", "rovedizi/cloud-ab/sub"});
    fs::create_directories(tmp_.path() / "remote");
    git(tmp_.path(), {"clone", "-q", "--bare", source.string(),
                      (tmp_.path() / "remote" / "acme" / "app.git").string()});
    const fs::path config = tmp_.path() / "gitconfig";
    std::ofstream(config) << "[url \"" << (tmp_.path() / "remote").string() << "/\"]\n"
                          << "\tinsteadOf = https://github.com/\n";
    ::setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
  }
  // The variable belongs to the whole process and would otherwise still name this test's file in
  // the next one.
  void TearDown() override { ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1); }

  // Leaves `github_step` empty, so the credentials step is skipped unless a test sets it. With a
  // first delay of 1 ms the pauses of a failing clone are 1, 2 and 4 ms.
  CheckoutSettings settings(std::string repository, fs::path path) {
    CheckoutSettings s;
    s.spec.chat_id = "0f3a9c1e-77b2-4d5e-9a10-123456789abc";
    s.spec.repository = std::move(repository);
    s.spec.checkout_path = std::move(path);
    s.display_name = "acme/app";
    s.steps = std::make_shared<cloud_setup::CloudSetup>(io_.get_executor());
    s.first_retry_delay = std::chrono::milliseconds(1);
    return s;
  }
  std::expected<void, CheckoutError> checked(CheckoutSettings s) {
    return util::testing::run_until_done(io_, session_checkout(std::move(s)));
  }
  // The outcome as its text, which is what the failed step shows.
  std::expected<void, std::string> check_out(CheckoutSettings s) {
    auto outcome = checked(std::move(s));
    if (!outcome) return std::unexpected(to_string(outcome.error()));
    return {};
  }

  repos::testing::TempDir tmp_;
  boost::asio::io_context io_;
};

// Dashes do not count towards the twelve: "0f3a9c1e" gives eight characters and "77b2" the other
// four. A shorter id gives what it has, and an empty one leaves the bare prefix.
TEST(SessionBranch, TakesTwelveLettersAndDigits) {
  EXPECT_EQ(session_branch("0f3a9c1e-77b2-4d5e-9a10-1234"), "rovedizi/cloud-0f3a9c1e77b2");
  EXPECT_EQ(session_branch("a-b"), "rovedizi/cloud-ab");
  EXPECT_EQ(session_branch(""), "rovedizi/cloud-");
}

// 12,340 ms is shown with one decimal as 12.3s; 125,000 ms is 2 × 60 s + 5 s, shown as 2m 5s.
TEST(ElapsedText, SecondsBelowAMinuteThenMinutes) {
  EXPECT_EQ(cloud_setup::elapsed_text(std::chrono::milliseconds(12'340)), "12.3s");
  EXPECT_EQ(cloud_setup::elapsed_text(std::chrono::milliseconds(125'000)), "2m 5s");
}

TEST_F(CheckoutTest, FreshMachineClonesTheBaseBranchAndMakesTheSessionBranch) {
  // Neither `work` nor `deep` exists yet, so the parent folders have to be made as well.
  auto s = settings("https://github.com/acme/app.git", tmp_.path() / "work" / "deep" / "app");
  s.spec.base_branch = "develop";
  bool asked_github = false;
  s.github_step = [&asked_github]() -> boost::asio::awaitable<std::optional<std::string>> {
    asked_github = true;
    co_return std::nullopt;
  };
  auto steps = s.steps;
  ASSERT_TRUE(check_out(s));
  EXPECT_TRUE(asked_github);
  const fs::path path = tmp_.path() / "work" / "deep" / "app";
  EXPECT_EQ(git(path, {"branch", "--show-current"}), "rovedizi/cloud-0f3a9c1e77b2");
  // A local `develop` exists because the clone was told to check that branch out. The equal commit
  // ids show that the session branch started from it.
  EXPECT_EQ(git(path, {"rev-parse", "develop"}), git(path, {"rev-parse", "HEAD"}));
  const auto snap = steps->snapshot();
  EXPECT_TRUE(snap.ended);
  ASSERT_EQ(snap.steps.size(), 3u);
  EXPECT_EQ(snap.steps[0].kind, "start");
  EXPECT_EQ(snap.steps[0].label, "Started a machine");
  EXPECT_FALSE(snap.steps[0].running);
  EXPECT_EQ(snap.steps[1].kind, "clone");
  EXPECT_EQ(snap.steps[1].label, "Cloned acme/app");
  EXPECT_EQ(snap.steps[1].command,
            "git clone --branch develop https://github.com/acme/app.git " + path.string());
  ASSERT_TRUE(snap.steps[1].note);
  // The time varies from run to run, so the fixed start of the note is what can be compared.
  EXPECT_TRUE(snap.steps[1].note->starts_with("in ")) << *snap.steps[1].note;
  EXPECT_EQ(snap.steps[2].label, "Checked out rovedizi/cloud-0f3a9c1e77b2");
  EXPECT_EQ(snap.steps[2].command, "git checkout -B rovedizi/cloud-0f3a9c1e77b2");
  EXPECT_TRUE(snap.steps[2].ok);
}

TEST_F(CheckoutTest, WokenMachineKeepsItsCheckoutAndRunsNoGit) {
  const fs::path path = tmp_.path() / "existing";
  // An empty `.git` folder is not a repository, and the remote named below does not exist, so a
  // git command on either would fail. The single "wake" step shows that the early return was
  // taken.
  fs::create_directories(path / ".git");
  auto s = settings("https://github.com/acme/missing.git", path);
  auto steps = s.steps;
  ASSERT_TRUE(check_out(s));
  const auto snap = steps->snapshot();
  EXPECT_TRUE(snap.ended);
  ASSERT_EQ(snap.steps.size(), 1u);
  EXPECT_EQ(snap.steps[0].kind, "wake");
  EXPECT_EQ(snap.steps[0].label, "Woke the machine");
  EXPECT_TRUE(snap.steps[0].ok);
  EXPECT_FALSE(snap.steps[0].running);
}

TEST_F(CheckoutTest, NothingToCheckOutStillEndsTheSetup) {
  auto s = settings("https://github.com/acme/app.git", tmp_.path() / "x");
  // Without a repository the checkout returns before it records a step, so the ended mark can come
  // from the guard alone.
  s.spec.repository.reset();
  auto steps = s.steps;
  ASSERT_TRUE(check_out(s));
  EXPECT_TRUE(steps->snapshot().ended);
  EXPECT_TRUE(steps->snapshot().steps.empty());
}

// Four failed attempts: a folder that was there before keeps itself and its own files, the
// attempts' leftovers are gone, and the message carries the GitHub reason.
TEST_F(CheckoutTest, FailedCloneRemovesOnlyWhatTheAttemptsMade) {
  struct Case {
    bool folder_before;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.folder_before);
    // Different names keep the two cases apart, since they share one temporary directory.
    const fs::path path = tmp_.path() / (c.folder_before ? "kept" : "made");
    if (c.folder_before) fs::create_directories(path);
    auto s = settings("https://github.com/acme/missing.git", path);
    s.github_step = []() -> boost::asio::awaitable<std::optional<std::string>> {
      co_return std::string("not_connected");
    };
    auto steps = s.steps;
    auto outcome = check_out(s);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("couldn't clone https://github.com/acme/missing.git: "))
        << outcome.error();
    // Git's own words for the mapped path that is not there, which shows that its standard error
    // reaches the message.
    EXPECT_NE(outcome.error().find("does not appear to be a git repository"), std::string::npos);
    EXPECT_TRUE(outcome.error().ends_with(" (no GitHub access: not_connected)"));
    EXPECT_EQ(fs::exists(path), c.folder_before);
    if (c.folder_before) {
      // The folder was empty before the attempts, so anything in it now would be a leftover of
      // theirs.
      EXPECT_TRUE(fs::is_empty(path));
    }
    const auto snap = steps->snapshot();
    EXPECT_TRUE(snap.ended);
    // The "start" and "clone" steps; the branch step is not begun after a failed clone.
    ASSERT_EQ(snap.steps.size(), 2u);
    EXPECT_EQ(snap.steps[1].label, "Couldn't clone acme/app");
    EXPECT_EQ(snap.steps[1].note, outcome.error());
    EXPECT_FALSE(snap.steps[1].ok);
    EXPECT_FALSE(snap.steps[1].running);
  }
}

// The failure's case and what it keeps, decided without reading its text.
TEST_F(CheckoutTest, FailureIsACaseWithWhatItKeeps) {
  // A plain file where the parent folder should be makes creating that folder fail, before git is
  // run.
  std::ofstream(tmp_.path() / "plain-file") << "x";
  struct Case {
    const char* name;
    fs::path path;
    CheckoutError::Case what;
  };
  const Case cases[] = {
      {"parent is a file", tmp_.path() / "plain-file" / "app", CheckoutError::Case::ParentNotMade},
      {"no such repository", tmp_.path() / "gone", CheckoutError::Case::CloneFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = checked(settings("https://github.com/acme/missing.git", c.path));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().what, c.what);
    if (c.what == CheckoutError::Case::ParentNotMade) {
      // The error code comes from the file system, and the text is its message alone, with no
      // mention of the repository.
      EXPECT_TRUE(outcome.error().error);
      EXPECT_EQ(to_string(outcome.error()), outcome.error().error.message());
    } else {
      // Git did start and then reported failure, so there is no error code and the reason is in
      // `git_said`.
      EXPECT_FALSE(outcome.error().error);
      EXPECT_EQ(outcome.error().repository, "https://github.com/acme/missing.git");
      EXPECT_NE(outcome.error().git_said.find("does not appear to be a git repository"),
                std::string::npos);
      // The settings have no GitHub step, so there is no reason to add.
      EXPECT_FALSE(outcome.error().no_github);
    }
  }
}

TEST_F(CheckoutTest, UnmakeableBranchStillLeavesACheckout) {
  auto s = settings("https://github.com/acme/app.git", tmp_.path() / "app");
  // The cloned branch holds the session branch's name as a folder: git cannot make it.
  s.spec.chat_id = "a-b";
  s.spec.base_branch = "rovedizi/cloud-ab/sub";
  auto steps = s.steps;
  // Still a success for the caller: the failed switch shows up in the third step and nowhere in
  // the outcome.
  ASSERT_TRUE(check_out(s));
  // The working tree stays on the branch that was cloned.
  EXPECT_EQ(git(tmp_.path() / "app", {"branch", "--show-current"}), "rovedizi/cloud-ab/sub");
  const auto snap = steps->snapshot();
  ASSERT_EQ(snap.steps.size(), 3u);
  EXPECT_EQ(snap.steps[2].label, "Couldn't check out rovedizi/cloud-ab");
  EXPECT_FALSE(snap.steps[2].ok);
  // The note carries the reason the switch failed, so the user sees more than the label.
  EXPECT_TRUE(snap.steps[2].note && !snap.steps[2].note->empty());
  EXPECT_TRUE(snap.ended);
}

}  // namespace
}  // namespace rovedizi::runner

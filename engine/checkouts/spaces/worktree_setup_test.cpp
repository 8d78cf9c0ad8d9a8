// Worktree setup records: which project action starts for a new worktree and the refusals that
// become a record's setup error.

#include "engine/checkouts/spaces/worktree_setup.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "engine/checkouts/repos/testing/git_fixture.h"
#include "registry/chats.h"

namespace rovedizi::spaces {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using repos::testing::run;
using repos::testing::TempDir;

// Serves both as the fake's answer and as the expected value, so the equality checks show that the
// run object reaches the record unaltered.
boost::json::object started_run() {
  return {{"actionId", "setup"}, {"terminal", "t1"}};
}

// The terminals and project actions services are not part of this module; this stands in for
// them and notes every call.
class FakeProjects : public ProjectSetupServices {
 public:
  boost::asio::awaitable<std::expected<std::vector<ProjectAction>, engine::EngineError>>
  actions_for_project(std::string space_id, std::string project_path) override {
    // Noted before answering, so a lookup that fails still leaves an entry in `listed`.
    listed.emplace_back(space_id, project_path);
    // Answers with whatever `actions` holds at this moment; tests replace it with another list or
    // an error after the fixture is built.
    co_return actions;
  }
  boost::asio::awaitable<std::expected<StartedTerminal, engine::EngineError>> open_action_terminal(
      ProjectAction action, std::string project_root, std::string worktree_path,
      std::uint16_t columns, std::uint16_t rows) override {
    // `opened` counts attempts, not successes: the entry is added before `open_error` is looked
    // at.
    opened.push_back({action.id, project_root, worktree_path, columns, rows});
    if (!open_error.empty()) co_return std::unexpected(engine::EngineError::busy(open_error));
    co_return StartedTerminal{"t1", started_run()};
  }
  std::expected<void, engine::EngineError> tag_terminal(std::string terminal_id,
                                                        std::string chat_id) override {
    tagged.emplace_back(terminal_id, chat_id);
    if (!tag_error.empty()) return std::unexpected(engine::EngineError::not_found(tag_error));
    return {};
  }

  struct Opened {
    std::string action;
    std::string root;
    std::string worktree;
    std::uint16_t columns;
    std::uint16_t rows;
  };
  std::expected<std::vector<ProjectAction>, engine::EngineError> actions;
  // Empty means the call succeeds; any text turns it into a busy error carrying that text.
  std::string open_error;
  std::string tag_error;
  std::vector<std::pair<std::string, std::string>> listed;
  std::vector<Opened> opened;
  std::vector<std::pair<std::string, std::string>> tagged;
};

// A project space "s1" of this device ("d1") at `repo`, with a worktree folder `tree`.
struct ProjectFixture {
  ProjectFixture() {
    // Both folders have to exist on disk, because the project path is resolved against the file
    // system: the first test expects its canonical form, and a removed folder is a failure of its
    // own.
    fs::create_directories(repo);
    fs::create_directories(tree);
    // Has to come before add_space, which writes through this pointer.
    handle.shared = std::make_shared<registry::SharedRegistry>();
    handle.shared->replica.device_id = "d1";
    add_space("s1", "d1", repo.string());
    // "build" lacks the flag and both "setup" and "later" have it, so starting "setup" proves two
    // things at once: unflagged actions are passed over, and the first flagged one wins.
    projects->actions = std::vector<ProjectAction>{
        {"build", "Build", "make", project_actions::ProjectActionIcon::build, false},
        {"setup", "Setup", "npm ci", project_actions::ProjectActionIcon::play, true},
        {"later", "Later", "true", project_actions::ProjectActionIcon::play, true},
    };
    context.actions = *project_actions::ProjectActionsService::open_store(data);
    // Tests add rows through `handle` after this assignment and expect the check to see them, so
    // both must refer to the same registry.
    context.registry = handle;
    context.device_id = "d1";
    // Shared with the fixture, so a test can change the fake's answers or read its notes after the
    // context is built.
    context.projects = projects;
  }
  void add_space(std::string id, std::string device, std::string path) {
    registry::Space space;
    space.id = std::move(id);
    space.device_id = std::move(device);
    space.path = std::move(path);
    registry::upsert_space(handle.shared->replica, space);
  }
  // Runs the check for command "k1" of chat "c1" and takes its record.
  std::optional<project_actions::SetupOutcome> check(chat_doc::WorktreeSpec spec,
                                                     std::optional<std::string> created) {
    // The two calls take the ids in opposite order: command then chat here, chat then command in
    // take_setup.
    run(check_project_worktree(context, "k1", "c1", std::move(spec), std::move(created)));
    return context.actions->take_setup("c1", "k1");
  }
  // Pass std::nullopt for a worktree that belongs to no space; leaving the argument out gives the
  // fixture's own project "s1".
  chat_doc::WorktreeSpec spec(std::optional<std::string> space = "s1") const {
    return {repo.string(), "main", std::move(space)};
  }

  // Members are initialized in the order they are declared, so the two TempDirs must stay above
  // the paths built from them.
  TempDir tmp;
  TempDir data_dir;
  fs::path data = data_dir.path();
  fs::path repo = tmp.path() / "proj";
  fs::path tree = tmp.path() / "worktrees" / "proj" / "swift-otter";
  registry::RegistryHandle handle;
  std::shared_ptr<FakeProjects> projects = std::make_shared<FakeProjects>();
  WorktreeSetupContext context;
};

TEST(WorktreeSetupTest, NewWorktreeOfAProjectStartsItsFirstWorktreeAction) {
  ProjectFixture t;
  auto record = t.check(t.spec(), t.tree.string());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->chat_id, "c1");
  EXPECT_EQ(record->setup_action, started_run());
  EXPECT_FALSE(record->setup_error);
  ASSERT_EQ(t.projects->listed.size(), 1u);
  // The lookup gets the path as the space row stores it, while the terminal's root below is the
  // canonical one. The two differ when the temporary folder is itself reached through a link.
  EXPECT_EQ(t.projects->listed[0], (std::pair<std::string, std::string>{"s1", t.repo.string()}));
  ASSERT_EQ(t.projects->opened.size(), 1u);
  EXPECT_EQ(t.projects->opened[0].action, "setup");
  EXPECT_EQ(t.projects->opened[0].root, fs::canonical(t.repo).string());
  EXPECT_EQ(t.projects->opened[0].worktree, t.tree.string());
  EXPECT_EQ(t.projects->opened[0].columns, 120);
  EXPECT_EQ(t.projects->opened[0].rows, 32);
  // The tag joins the id returned by the open call with the chat of the command, so it can only
  // follow a successful open.
  EXPECT_EQ(t.projects->tagged, (std::vector<std::pair<std::string, std::string>>{{"t1", "c1"}}));
}

TEST(WorktreeSetupTest, ProjectReachedThroughALinkIsTheSameRepository) {
  ProjectFixture t;
  // The space row keeps the direct path and the spec names the link, so comparing the two as text
  // would end in PathMismatch.
  fs::create_directory_symlink(t.repo, t.tmp.path() / "link");
  auto linked = t.spec();
  linked.repo_path = (t.tmp.path() / "link").string();
  EXPECT_EQ(t.check(linked, t.tree.string())->setup_action, started_run());
}

TEST(WorktreeSetupTest, AnUntaggableTerminalStillCountsAsTheSetupRun) {
  ProjectFixture t;
  // Tagging fails after the terminal is already running, so the record keeps the run and the tag's
  // error does not show up in it.
  t.projects->tag_error = "Terminal not found";
  auto record = t.check(t.spec(), t.tree.string());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->setup_action, started_run());
  EXPECT_FALSE(record->setup_error);
}

TEST(WorktreeSetupTest, FailuresBecomeTheRecordsOutcome) {
  using What = SetupError::Case;
  struct Case {
    const char* name;
    // Gets the fixture and the spec by reference, so a row can break either side before the check
    // runs.
    std::function<void(ProjectFixture&, chat_doc::WorktreeSpec&)> arrange;
    std::string outcome;
    What what;
  };
  const Case cases[] = {
      {"registry closing", [](auto& t, auto&) { t.context.registry.reset(); },
       "workspace host not wired", What::NotWired},
      {"no space row", [](auto&, auto& s) { s.space_id = "s-gone"; }, "Project not found",
       What::ProjectNotFound},
      {"space of another device",
       [](auto& t, auto& s) {
         // Uses the same path as "s1", which leaves the device as the only difference and rules
         // out a path mismatch as the cause.
         t.add_space("s2", "d2", t.repo.string());
         s.space_id = "s2";
       },
       "Project belongs to another device", What::OtherDevice},
      {"other repository",
       [](auto& t, auto& s) {
         // The folder is created so that the refusal comes from comparing two existing folders,
         // not from one that cannot be resolved.
         fs::create_directories(t.tmp.path() / "other");
         s.repo_path = (t.tmp.path() / "other").string();
       },
       "Project path does not match worktree repository", What::PathMismatch},
      {"actions unreadable",
       [](auto& t, auto&) { t.projects->actions = std::unexpected(engine::EngineError::io({})); },
       engine::to_string(engine::EngineError::io({})), What::Service},
      {"terminal refused",
       [](auto& t, auto&) { t.projects->open_error = "Too many open terminals (maximum 32)"; },
       "Too many open terminals (maximum 32)", What::Service},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, since `arrange` changes the registry, the fake or the context
    // for good.
    ProjectFixture t;
    auto s = t.spec();
    c.arrange(t, s);
    auto record = t.check(s, t.tree.string());
    ASSERT_TRUE(record) << c.name;
    ASSERT_TRUE(record->setup_error) << c.name;
    EXPECT_EQ(engine::to_string(*record->setup_error), c.outcome) << c.name;
    // The text alone could come from another error type; this also pins the typed error kept
    // inside.
    const auto* setup = record->setup_error->kept_if<SetupError>();
    ASSERT_NE(setup, nullptr) << c.name;
    EXPECT_EQ(setup->what, c.what) << c.name;
    // Only the Service case carries an inner error; the other cases are told apart by `what`
    // alone.
    EXPECT_EQ(setup->service.has_value(), c.what == What::Service) << c.name;
    EXPECT_FALSE(record->setup_action) << c.name;
  }
  ProjectFixture t;
  // A project folder that no longer exists fails its canonicalization with the system's text.
  fs::remove_all(t.repo);
  auto record = t.check(t.spec(), t.tree.string());
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->setup_error);
  const std::string text = engine::to_string(*record->setup_error);
  EXPECT_TRUE(text.starts_with("io: ")) << text;
  const auto* setup = record->setup_error->kept_if<SetupError>();
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(setup->what, What::FolderUnresolved);
  EXPECT_EQ(setup->error, std::errc::no_such_file_or_directory);
  // The folder is resolved before a terminal is asked for, so this failure leaves no attempt
  // behind.
  EXPECT_TRUE(t.projects->opened.empty());
}

// The service's own error reaches the record whole, its kind included.
TEST(WorktreeSetupTest, TheServicesErrorIsKeptWhole) {
  ProjectFixture t;
  t.projects->open_error = "Too many open terminals (maximum 32)";
  auto record = t.check(t.spec(), t.tree.string());
  ASSERT_TRUE(record && record->setup_error);
  const auto* setup = record->setup_error->kept_if<SetupError>();
  ASSERT_TRUE(setup && setup->service);
  // The fake wraps `open_error` as busy, and that kind must survive in addition to the message.
  EXPECT_EQ(setup->service->call_kind(), engine::EngineError::Call::Kind::Busy);
}

TEST(WorktreeSetupTest, ReusedWorktreeNoSpaceOrNoWorktreeActionRecordsNoOutcome) {
  ProjectFixture t;
  // A missing record counts as a failure here: an empty outcome is still a record, unlike the
  // stopping case below, which stores none.
  auto empty = [](const std::optional<project_actions::SetupOutcome>& record) {
    return record && !record->setup_action && !record->setup_error;
  };
  EXPECT_TRUE(empty(t.check(t.spec(), std::nullopt)));
  EXPECT_TRUE(empty(t.check(t.spec(std::nullopt), t.tree.string())));
  // Must stay ahead of the third check, which does list the actions. Up to here both calls ended
  // before asking for them.
  EXPECT_TRUE(t.projects->listed.empty());
  t.projects->actions = std::vector<ProjectAction>{
      {"build", "Build", "make", project_actions::ProjectActionIcon::build, false}};
  EXPECT_TRUE(empty(t.check(t.spec(), t.tree.string())));
  EXPECT_TRUE(t.projects->opened.empty());
}

TEST(WorktreeSetupTest, StoppingHostRecordsNothing) {
  ProjectFixture t;
  t.context.stopping = [] { return true; };
  // Calls the check directly because t.check also takes the record, and the count below has to be
  // read before anything is taken.
  run(check_project_worktree(t.context, "k1", "c1", t.spec(), t.tree.string()));
  EXPECT_EQ(t.context.actions->pending_setups(), 0u);
  EXPECT_TRUE(t.projects->listed.empty());
}

}  // namespace
}  // namespace rovedizi::spaces

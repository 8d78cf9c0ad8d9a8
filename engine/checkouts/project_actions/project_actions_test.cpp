#include "engine/checkouts/project_actions/project_actions.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <spdlog/spdlog.h>

#include "util/json_read.h"
#include "util/json_write.h"
#include "util/read_file.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::project_actions {
namespace {

namespace fs = std::filesystem;

class ProjectActions : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root()); }
  fs::path data() const { return dir_ / "data"; }
  fs::path root() const { return dir_ / "project"; }
  std::shared_ptr<ProjectActionsService> open() {
    auto service = ProjectActionsService::open_store(data());
    EXPECT_TRUE(service);
    return service ? *service : nullptr;
  }
  void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  static ActionDraft draft(std::string name, std::string command = "make", bool setup = false) {
    return ActionDraft{std::move(name), std::move(command), ProjectActionIcon::build, setup};
  }
  static std::string error_text(const engine::EngineError& e) { return engine::to_string(e); }

  util::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(ProjectActions, FreshSpaceListsNothing) {
  auto service = open();
  auto list = service->list_actions("s", root());
  ASSERT_TRUE(list);
  EXPECT_EQ(util::json_compact(list_json(*list)),
            R"({"spaceId":"s","actions":[],"importableActions":[],"projectFileIssue":null})");
}

TEST_F(ProjectActions, IdsValidationAndAStoreThatSurvivesReopening) {
  auto service = open();
  std::vector<std::string> ids;
  for (std::string name : {"Build", "build!", "BUILD"}) {
    auto list = service->upsert_action("s", root(), std::nullopt, draft(name, "make " + name));
    ASSERT_TRUE(list) << error_text(list.error());
    ids.push_back(list->actions.back().id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"build", "build-2", "build-3"}));
  EXPECT_EQ(make_action_id("Run Tests (fast)!", {}), "run-tests-fast");

  struct Case {
    ActionDraft draft;
    std::string error;
  };
  const std::vector<Case> refusals = {
      {draft("  "), "Action name is required"},
      {draft(std::string(81, 'n')), "Action name must not exceed 80 characters"},
      {draft("x", " \n"), "Action command is required"},
      {draft("x", std::string(16385, 'c')), "Action command must not exceed 16384 bytes"},
  };
  for (const auto& c : refusals) {
    auto refused = service->upsert_action("s", root(), std::nullopt, c.draft);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), c.error);
  }
  auto missing = service->delete_action("s", root(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()), "Project action not found");

  // One setup action per project; a replace keeps id and position.
  ASSERT_TRUE(service->upsert_action("s", root(), std::nullopt, draft("Setup", "npm i", true)));
  auto replaced = service->upsert_action("s", root(), std::string("build"),
                                         draft(" Build all ", "make all", true));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->actions.front().id, "build");
  EXPECT_EQ(replaced->actions.front().name, "Build all");
  int setups = 0;
  for (const auto& a : replaced->actions) setups += a.run_on_worktree_create;
  EXPECT_EQ(setups, 1);

  const fs::path store = data() / "project-actions.json";
  auto text = util::read_file(store);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"version\": 1,\n  \"projects\": {\n")) << *text;
  EXPECT_TRUE(text->ends_with("}\n"));
  struct stat info {};
  ASSERT_EQ(::stat(store.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const auto& entry : fs::directory_iterator(data()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".project-actions.json.tmp-"));

  auto reopened = open()->list_actions("s", root());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->actions, replaced->actions);
  // Another folder for the same space is refused.
  auto moved = open()->list_actions("s", dir_ / "elsewhere");
  ASSERT_FALSE(moved);
  EXPECT_EQ(error_text(moved.error()),
            "Project identity no longer matches its stored action configuration");
}

// An id stays within 96 bytes: cut on a character boundary, no hyphen left at the cut, and a
// numbered suffix inside the limit.
// Actions at every limit a call can reach survive a reopen unchanged: names of 80 characters
// outside the basic plane, commands of 16,384 bytes holding NUL, control characters and what lone
// surrogate escapes read as, 50 actions, and a long space id.
TEST_F(ProjectActions, ActionsAtTheLimitsSurviveReopening) {
  std::string wide_name;
  for (int i = 0; i < 80; ++i) wide_name += i % 2 ? "\xf0\x9f\x98\x80" : "\xc3\xa9";
  std::string command = "run " + std::string("a\0b\x01\x1f\"\\", 7) +
                        util::json_parse(R"("\ud800\udc00")")->as_string().c_str();
  command.resize(16383, 'c');
  command += "z";
  const std::string space = "s" + std::string(64 << 10, 'k') + "\xef\xbf\xbf";
  std::vector<ProjectAction> stored;
  {
    auto service = open();
    for (int i = 0; i < 50; ++i) {
      auto list = service->upsert_action(space, root(), std::nullopt,
                                         draft(i == 0 ? wide_name : "n" + std::to_string(i),
                                               i == 0 ? command : "make " + std::to_string(i)));
      ASSERT_TRUE(list) << error_text(list.error());
      stored = list->actions;
    }
    ASSERT_EQ(stored.size(), 50u);
    EXPECT_EQ(stored.front().name, wide_name);
    EXPECT_EQ(stored.front().command, command);
    EXPECT_FALSE(service->upsert_action(space, root(), std::nullopt, draft("one more")));
  }
  auto again = open()->stored_actions(space, root());
  ASSERT_TRUE(again) << error_text(again.error());
  EXPECT_EQ(*again, stored);
}

TEST(ProjectActionIds, LongNamesAreCutWithinTheLimit) {
  auto repeat = [](std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string han = "\u6f22";    // three bytes
  const std::string acute = "\u00e9";  // two bytes
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string id;
  };
  const std::vector<Case> cases = {
      // Byte 96 falls inside a character: the cut moves back to its start.
      {"a" + repeat(han, 40), {}, "a" + repeat(han, 31)},
      // The suffix takes its room from the base.
      {"a" + repeat(han, 40), {"a" + repeat(han, 31)}, "a" + repeat(han, 31) + "-2"},
      // A cut that ends on a hyphen drops it.
      {repeat(acute, 47) + " " + acute, {}, repeat(acute, 47)},
      {repeat("b", 96), {repeat("b", 96)}, repeat("b", 94) + "-2"},
      {"short", {}, "short"},
  };
  for (const auto& c : cases) {
    std::vector<ProjectAction> taken;
    for (const auto& id : c.taken) taken.push_back(ProjectAction{id, "n", "c"});
    const auto id = make_action_id(c.name, taken);
    EXPECT_EQ(id, c.id) << c.name;
    EXPECT_LE(id.size(), 96u) << c.name;
  }
}

// Names are lowered with the full mapping, and an accent written apart from its letter is no
// letter of the id.
TEST(ProjectActionIds, FullLowerCaseAndAccentsWrittenApart) {
  struct Case {
    std::string name;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"Cafe\u0301 Bar", "cafe-bar"},
      {"\u0130stanbul", "i-stanbul"},
      {"\u03a9\u03bc\u03ad\u03b3\u03b1", "\u03c9\u03bc\u03ad\u03b3\u03b1"},
      {"!!!", "action"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_action_id(c.name, {}), c.id) << c.name;
}

// A store of another version is told apart from one that does not read at all: only a file
// that reads as a whole, its version an unsigned 32-bit number, is of another version.
TEST_F(ProjectActions, OtherVersionOrDamagedStoreStartsEmptyAndStaysOnDisk) {
  fs::create_directories(data());
  const std::string other = "unsupported project Actions store version; starting empty";
  const std::string damaged = "invalid project Actions store; starting empty";
  struct Case {
    std::string text;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {R"({"version": 2, "projects": {}})", other},
      {R"({"version": 4294967295})", other},
      {"{not json", damaged},
      {R"({"version": 2, "projects": []})", damaged},
      {R"({"version": 2, "projects": {"s": {"actions": []}}})", damaged},
      {R"({"version": -1})", damaged},
      {R"({"version": 4294967297})", damaged},
      {R"({"version": 1.5})", damaged},
  };
  for (const auto& c : cases) {
    util::testing::LogCapture logs;
    write(data() / "project-actions.json", c.text);
    auto list = open()->list_actions("s", root());
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->actions.empty());
    EXPECT_EQ(util::read_file(data() / "project-actions.json").value_or(""), c.text);
    EXPECT_EQ(logs.count(c.warning), 1u) << c.text << ": " << logs.text();
  }
}

// A data folder removed while the engine runs is made again by the next change, which saves.
TEST_F(ProjectActions, AChangeRemakesAMissingDataFolder) {
  auto service = open();
  fs::remove_all(data());
  auto list = service->upsert_action("s", root(), std::nullopt, draft("Build"));
  ASSERT_TRUE(list) << error_text(list.error());
  auto reopened = open()->list_actions("s", root());
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->actions.size(), 1u);
  EXPECT_EQ(reopened->actions[0].id, "build");
}

TEST_F(ProjectActions, ProjectFileOffersItsActions) {
  auto service = open();
  write(root() / "rovedizi.json", R"({"actions": [
    {"name": "Test", "command": "npm test", "icon": "test"},
    {"name": "Dev", "command": "npm run dev", "icon": "play", "runOnWorktreeCreate": true}
  ]})");
  auto list = service->list_actions("s", root());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->importable.size(), 2u);
  EXPECT_EQ(list->importable[1].name, "Dev");
  EXPECT_FALSE(list->project_file_issue);
  // Stored under the same name (any case) or command, it is no longer importable.
  list = service->upsert_action("s", root(), std::nullopt, draft("TEST", "other"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->importable.size(), 1u);
  EXPECT_EQ(list->importable[0].name, "Dev");
  // A dotted capital I lowers to "i" and a combining dot.
  write(root() / "rovedizi.json",
        R"({"actions": [{"name": "i\u0307nstall", "command": "x", "icon": "play"}]})");
  const std::vector<ProjectAction> stored = {{"install", "\u0130NSTALL", "make", {}, false}};
  EXPECT_TRUE(read_project_file("s", root(), stored).importable.empty());
}

TEST_F(ProjectActions, ProjectFileIssues) {
  auto service = open();
  auto issue = [&](const std::string& text) {
    write(root() / "rovedizi.json", text);
    auto list = service->list_actions("s", root());
    EXPECT_TRUE(list);
    EXPECT_TRUE(list->importable.empty());
    return list->project_file_issue ? to_string(*list->project_file_issue) : "<none>";
  };
  EXPECT_EQ(issue("{\"actions\": [\n  {\"name\": \"a\", \"command\": \"b\", \"icon\": \"play\", "
                  "\"extra\": 1}\n]}"),
            "Invalid rovedizi.json: invalid JSON: unknown field `extra`, expected one of `name`, "
            "`command`, `icon`, `runOnWorktreeCreate` at line 2 column 55");
  std::string many = R"({"actions": [)";
  for (int i = 0; i < 51; ++i)
    many += std::string(i ? "," : "") + R"({"name": "a)" + std::to_string(i) +
            R"(", "command": "b", "icon": "play"})";
  EXPECT_EQ(issue(many + "]}"), "Invalid rovedizi.json: file contains more than 50 actions");
  EXPECT_EQ(issue(R"({"actions": [{"name": "a", "command": "b"}]})"),
            "Invalid rovedizi.json: invalid JSON: missing field `icon` at line 1 column 42");
  EXPECT_EQ(issue("[]"),
            "Invalid rovedizi.json: invalid JSON: invalid type: expected struct ProjectFile at "
            "line 1 column 2");
  EXPECT_EQ(issue(R"({"actions": [{"name": " ", "command": "b", "icon": "play"}]})"),
            "Invalid rovedizi.json: Action name is required");
  EXPECT_TRUE(issue(R"({"actions": [{"name": "a", "command": "b", "icon": "fly"}]})")
                  .starts_with("Invalid rovedizi.json: invalid JSON: unknown variant"));
  EXPECT_TRUE(issue("{\"actions\": [] } x").starts_with("Invalid rovedizi.json: invalid JSON: "));
  EXPECT_EQ(issue(std::string(262145, ' ')),
            "Invalid rovedizi.json: file exceeds the 262144 byte limit");
  // Only a missing file means there is none: a project folder that is a file is an issue.
  write(dir_ / "plain", "x");
  auto in_file = read_project_file("s", dir_ / "plain", {});
  ASSERT_TRUE(in_file.project_file_issue);
  EXPECT_EQ(to_string(*in_file.project_file_issue),
            "Invalid rovedizi.json: could not read file: Not a directory");
  EXPECT_FALSE(read_project_file("s", dir_ / "missing", {}).project_file_issue);
}

// Each issue is a case naming what the reader met; the action's own refusal is kept whole.
TEST_F(ProjectActions, ProjectFileIssueIsACase) {
  using Case = ProjectFileError::Case;
  auto service = open();
  struct Row {
    std::string text;
    Case what;
    const char* subject;
    TextPosition at;
  };
  const Row rows[] = {
      {"[]", Case::NotRecord, "struct ProjectFile", {1, 2}},
      {"{\n \"other\": 1}", Case::UnknownField, "other", {2, 8}},
      {"{}", Case::MissingField, "actions", {1, 2}},
      {R"({"actions": {}})", Case::NotSequence, "actions", {1, 10}},
      {R"({"actions": [1]})", Case::NotRecord, "struct ProjectFileAction", {1, 14}},
      {R"({"actions": [{"name": 1}]})", Case::WrongType, "name", {1, 20}},
      {R"({"actions": [{"runOnWorktreeCreate": 1}]})",
       Case::WrongType,
       "runOnWorktreeCreate",
       {1, 35}},
      {R"({"actions": [{"icon": "fly"}]})", Case::UnknownIcon, "icon", {1, 20}},
      {R"({"actions": [{"name": "a", "command": "b"}]})", Case::MissingField, "icon", {1, 42}},
      // A fault of a later action is placed in that action, not at the first like key.
      {"{\"actions\": [\n{\"name\": \"a\", \"command\": \"b\", \"icon\": \"play\"},\n"
       "{\"name\": \"c\", \"command\": \"d\", \"icon\": \"fly\"}]}",
       Case::UnknownIcon,
       "icon",
       {3, 36}},
      {"{\"actions\": [\n{\"name\": \"icon\", \"command\": \"b\", \"icon\": 2}]}",
       Case::UnknownIcon,
       "icon",
       {2, 39}},
      {"{", Case::Syntax, "", {}},
      {std::string(262145, ' '), Case::TooLarge, "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 60));
    write(root() / "rovedizi.json", row.text);
    auto list = service->list_actions("s", root());
    ASSERT_TRUE(list);
    ASSERT_TRUE(list->project_file_issue);
    EXPECT_EQ(list->project_file_issue->what, row.what);
    EXPECT_EQ(list->project_file_issue->subject, row.subject);
    EXPECT_EQ(list->project_file_issue->at, row.at);
  }
  write(root() / "rovedizi.json",
        R"({"actions": [{"name": "a", "command": " ", "icon": "play"}]})");
  auto refused = service->list_actions("s", root());
  ASSERT_TRUE(refused && refused->project_file_issue);
  EXPECT_EQ(refused->project_file_issue->what, Case::InvalidAction);
  ASSERT_TRUE(refused->project_file_issue->refusal);
  const auto* why = refused->project_file_issue->refusal->kept_if<ProjectActionError>();
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(*why, ProjectActionError::CommandRequired);
  EXPECT_EQ(util::json_compact(list_json(*refused)["projectFileIssue"]),
            "\"Invalid rovedizi.json: Action command is required\"");

  fs::remove(root() / "rovedizi.json");
  fs::create_directories(root() / "rovedizi.json");
  auto folder = service->list_actions("s", root());
  ASSERT_TRUE(folder && folder->project_file_issue);
  EXPECT_EQ(folder->project_file_issue->what, Case::NotRegular);
  EXPECT_EQ(to_string(*folder->project_file_issue),
            "Invalid rovedizi.json: could not read file: expected a regular file");
}

TEST_F(ProjectActions, PendingSetupsAreTakenOnceByTheirChat) {
  auto service = open();
  EXPECT_FALSE(service->take_setup("c", "cmd"));
  service->record_setup("cmd",
                        SetupOutcome{"c", std::nullopt, engine::EngineError::unavailable("boom")});
  EXPECT_FALSE(service->take_setup("other", "cmd"));
  auto taken = service->take_setup("c", "cmd");
  ASSERT_TRUE(taken);
  ASSERT_TRUE(taken->setup_error);
  EXPECT_EQ(engine::to_string(*taken->setup_error), "boom");
  EXPECT_FALSE(service->take_setup("c", "cmd"));
}

TEST_F(ProjectActions, PendingSetupsAgeOutAtTheNextRecordOrTake) {
  auto service = open();
  auto now = std::chrono::steady_clock::now();
  service->set_setup_clock([&] { return now; });
  service->record_setup("old", SetupOutcome{"c", std::nullopt, std::nullopt});
  now += std::chrono::seconds(599);
  service->record_setup("new", SetupOutcome{"c", std::nullopt, std::nullopt});
  // Replacing keeps one record per command id, stamped anew.
  service->record_setup("new",
                        SetupOutcome{"c", std::nullopt, engine::EngineError::unavailable("again")});
  EXPECT_EQ(service->pending_setups(), 2u);
  now += std::chrono::seconds(1);
  // "old" is 600 s old: gone at this take, while "new" (1 s old) is handed out.
  auto taken = service->take_setup("c", "new");
  ASSERT_TRUE(taken);
  ASSERT_TRUE(taken->setup_error);
  EXPECT_EQ(engine::to_string(*taken->setup_error), "again");
  EXPECT_EQ(service->pending_setups(), 0u);
}

}  // namespace
}  // namespace rovedizi::project_actions

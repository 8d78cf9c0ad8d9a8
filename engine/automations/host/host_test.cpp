/*
 * Runs the automation host's methods against real files and checks their answers, the published
 * view and what is left on disk. The fixture supplies a project folder, fake hooks and a clock
 * that moves only when a test moves it; calling `open` again shows what survives a restart.
 * Coroutines are driven to their end one at a time by `run`, except in the test of two
 * simultaneous approvals, which steps the io_context by hand. Failing writes are provoked by
 * putting a folder where the host expects a file.
 */
#include "engine/automations/host/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "engine/automations/host/linear_oauth.h"
#include "engine/automations/host/methods.h"
#include "engine/automations/host/testing/host_fixture.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/testing/run_until_done.h"
#include "util/testing/temp_dir.h"
#include "util/time.h"

namespace rovedizi::automations {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Answers lookups from maps that the tests fill, and keeps the notifications for them to read. The
// chat and worktree operations succeed without doing anything, so no agent is ever started here.
class FakeHooks final : public AutomationHostHooks {
 public:
  // An id that is not in this map is, to the host, a project missing on this device; the tests use
  // that for the refusals.
  std::map<std::string, ProjectInfo> projects;
  std::map<std::string, ChatInfo> chats;
  // Title and body of each notification in the order sent; the third argument is dropped.
  std::vector<std::pair<std::string, std::string>> notices;

  // Called on every project lookup, from whichever thread makes it.
  std::function<void()> on_project_of;

  std::optional<ProjectInfo> project_of(const std::string& id) override {
    // Runs before the lookup, so a test can change the store, or hold the caller, in the middle of
    // a save's validation.
    if (on_project_of) on_project_of();
    auto found = projects.find(id);
    if (found == projects.end()) return std::nullopt;
    return found->second;
  }
  std::optional<ChatInfo> chat_info(const std::string& id) override {
    auto found = chats.find(id);
    if (found == chats.end()) return std::nullopt;
    return found->second;
  }
  boost::asio::awaitable<std::expected<void, RunChatError>> start_run_chat(
      RunChatRequest) override {
    co_return std::expected<void, RunChatError>{};
  }
  boost::asio::awaitable<std::expected<std::optional<std::string>, RunChatError>> send_to_chat(
      std::string, std::string, bool) override {
    // This is a success that holds an empty optional, not an error.
    co_return std::nullopt;
  }
  boost::asio::awaitable<void> interrupt_run(std::string) override { co_return; }
  void archive_run_chat(const std::string&) override {}
  boost::asio::awaitable<std::expected<void, RunChatError>> remove_worktree(std::string,
                                                                            std::string) override {
    co_return std::expected<void, RunChatError>{};
  }
  void notify(const std::string& title, const std::string& body,
              const std::optional<std::string>&) override {
    notices.emplace_back(title, body);
  }
  void ensure_registry_replica() override {}
};

// Time stands still until a test assigns `at`, which lets the tests compare stored instants for
// equality.
class FixedClock final : public AutomationClock {
 public:
  // One hour before the 09:00 schedule in definition(), so the next run falls on the same day.
  Instant at = *util::parse_rfc3339("2025-06-02T08:00:00Z");
  Instant now() const override { return at; }
};

// A file that cannot be opened reads as empty text. A check that some text is absent therefore
// also passes for a missing file, while a check that it is present does not.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask leaves only the permission bits, so the result compares directly with an octal mode
// such as 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Every test starts with the project p1 on disk, two known chats and an opened host whose store is
// still empty.
class AutomationStore : public testing::HostFixture<FakeHooks, FixedClock> {
 protected:
  void SetUp() override {
    // The tools' PATH needs no login shell here, and capturing one can take seconds.
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    project = root / "project";
    fs::create_directories(project / ".rovedizi/automations");
    hooks->projects["p1"] = ProjectInfo{"p1", "project", project.string(), "octo/repo"};
    // The second field marks the chat as archived; it is the only difference between the two
    // entries.
    hooks->chats["chat-archived"] = ChatInfo{std::nullopt, true, std::nullopt};
    hooks->chats["chat-live"] = ChatInfo{std::nullopt, false, std::nullopt};
    // Comes last, so the host opens with the hooks already filled.
    open();
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // An io_context that has run out of work stays stopped until it is restarted; without this,
    // only the first task of a test would run.
    io.restart();
    return util::testing::run_until_done(io, std::move(task));
  }
  // The smallest definition the host accepts: a name, a project, one trigger and an action.
  // `extra` adds JSON members, written without the outer braces.
  Automation definition(std::string_view extra = "") {
    std::string text =
        R"({"name":"Nightly","projectId":"p1","triggers":[{"kind":"schedule","preset":"daily",)"
        R"("time":"09:00"}],"action":{"harness":"codex","prompt":"Check"}})";
    // Cuts the closing brace, appends the members and closes the object again, so `"memory":true`
    // turns `...}` into `...,"memory":true}`.
    if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + std::string(extra) + "}";
    auto parsed = util::json_parse(text);
    EXPECT_TRUE(parsed);
    auto a = read_automation(*parsed);
    EXPECT_TRUE(a) << to_string(a.error());
    return *a;
  }
  // Stores an automation whose one tool holds the secret "s3cret" and proposes `patch` to it:
  // the automation's id and the waiting change, or none (the test failed) when either failed.
  std::optional<std::pair<std::string, PendingChange>> propose_to_secret_holder(
      std::string_view patch) {
    Automation a = definition();
    a.tools = {AutomationTool{"custom", "slack", "slack-mcp", {}, {{"TOKEN", "s3cret"}}}};
    // Saving first puts the secret into the store, so the proposal that follows has something to
    // keep or to drop.
    auto saved = run(save_automation(host, a, false));
    EXPECT_TRUE(saved) << to_string(saved.error());
    // The ASSERT macros return without a value and cannot be used in a function that returns one,
    // hence an EXPECT followed by a plain return.
    if (!saved) return std::nullopt;
    Proposal p;
    p.automation_id = saved->id;
    p.patch = *util::json_parse(patch);
    auto change = run(propose_automation_change(host, p));
    EXPECT_TRUE(change) << to_string(change.error());
    if (!change) return std::nullopt;
    return std::pair{saved->id, *change};
  }
  // Folds the result into one string, with "ok" for success, so that a test can compare it with
  // the expected text directly.
  std::string save_error(Automation a, bool confirm = false) {
    auto saved = run(save_automation(host, std::move(a), confirm));
    return saved ? std::string("ok") : to_string(saved.error());
  }

  fs::path project;
};

// Each case breaks one rule, and several sit just past the limit: 81 characters where 80 are
// allowed, a queue depth of 51, no concurrent runs at all. The last case shows that a caller
// cannot choose an id for a new automation.
TEST_F(AutomationStore, SaveRefusesWithTheValidationTexts) {
  // Every case starts from a fresh valid definition, so the refusal can only come from the one
  // change made to it.
  auto with = [&](auto change) {
    Automation a = definition();
    change(a);
    return a;
  };
  struct Case {
    Automation automation;
    std::string error;
  } cases[] = {
      {with([](Automation& a) { a.name = "   "; }), "Name the automation"},
      {with([](Automation& a) { a.name = std::string(81, 'x'); }),
       "Names have at most 80 characters"},
      {with([](Automation& a) { a.projectId = "elsewhere"; }), "Pick a project on this device"},
      {with([](Automation& a) { a.triggers.clear(); }), "Add at least one trigger"},
      {with([](Automation& a) { a.action.prompt = " "; }), "Write a prompt"},
      {with([](Automation& a) { a.policy.maxConcurrent = 0; }), "A limit is out of range"},
      {with([](Automation& a) { a.policy.queueDepth = 51; }), "A limit is out of range"},
      {with([](Automation& a) {
         // This cron expression fires at minutes 0, 4, 8 and so on, which is one minute closer
         // together than allowed.
         ScheduleTrigger t;
         t.preset = SchedulePreset::Cron;
         t.cron = "*/4 * * * *";
         a.triggers = {t};
       }),
       "Schedules run at most every 5 minutes"},
      {with([](Automation& a) {
         ScheduleTrigger t;
         t.preset = SchedulePreset::Once;
         // The clock stands at 08:00 on June 2, so this instant is already 32 hours old.
         t.at = *util::parse_rfc3339("2025-06-01T00:00:00Z");
         a.triggers = {t};
       }),
       "The one-time run is in the past"},
      {with([](Automation& a) {
         ScheduleTrigger t;
         t.preset = SchedulePreset::Hourly;
         t.minute = 75;
         a.triggers = {t};
       }),
       "The minute must be between 0 and 59"},
      {with([](Automation& a) { std::get<ScheduleTrigger>(a.triggers[0]).tz = "europe/berlin"; }),
       "europe/berlin is not an IANA time zone"},
      {with([](Automation& a) {
         // All nine tools also have a bad name. The expected text shows that their number is
         // checked before the names.
         a.tools.assign(9, AutomationTool{"custom", "BAD NAME", "", {}, {}});
       }),
       "An automation can have at most 8 tools"},
      {with([](Automation& a) {
         // The message quotes the name without its surrounding spaces, so it is trimmed first;
         // what remains is refused for its capital letter.
         a.tools = {AutomationTool{"custom", " Deploy ", "x", {}, {}}};
       }),
       "Deploy: can't name a tool: use lowercase letters, digits, - and _"},
      {with([](Automation& a) {
         // The two names differ only in spaces. They count as duplicates because the comparison
         // uses the trimmed names.
         a.tools = {AutomationTool{"custom", " deploy ", "x", {}, {}},
                    AutomationTool{"custom", "deploy", "x", {}, {}}};
       }),
       "Two tools are named deploy"},
      {with([](Automation& a) {
         // A command of nothing but spaces counts as missing.
         a.tools = {AutomationTool{"custom", "t", "  ", {}, {}}};
       }),
       "The t tool needs a command"},
      {with([](Automation& a) { a.action.harness = "opencode"; }),
       "opencode doesn't enforce a sandbox, so it can only run unattended with full access. "
       "Choose full access (and confirm it), or use Claude Code or Codex."},
      {with([](Automation& a) { a.action.sandbox = "danger-full-access"; }),
       "Full access needs a second confirmation: the agent can change anything on this "
       "computer."},
      {with([](Automation& a) {
         // With equal ends it would be unclear whether the quiet time covers nothing or the whole
         // day, so the pair is refused.
         a.policy.quietHours = QuietHours{"08:00", "08:00"};
       }),
       "Quiet hours start and end at the same time"},
      {with([](Automation& a) {
         // An unknown chat and an archived one are refused with different texts; this is the
         // unknown one.
         a.action.kind = ActionKind::MessageChat;
         a.action.chat = "nope";
       }),
       "Pick the chat to message"},
      {with([](Automation& a) {
         a.action.kind = ActionKind::MessageChat;
         a.action.chat = "chat-archived";
       }),
       "The chat to message is archived"},
      {with([](Automation& a) {
         // Draft is a yes-or-no field, so `contains` is refused although the value "true" would be
         // fine.
         PrTrigger t;
         t.events = {0};
         t.filters = {proto::Filter{"draft", "contains", "true"}};
         a.triggers = {t};
       }),
       "Draft compares with equals true or false"},
      {with([](Automation& a) {
         a.preflight = ScriptPreflight{" ", 60, 10};
       }),
       "The preflight script needs a command"},
      {with([](Automation& a) { a.promptFile = ".rovedizi/automations/gone.md"; }),
       ".rovedizi/automations/gone.md is missing"},
      {with([](Automation& a) { a.id = "aut_chosen"; }), "Automation not found"},
  };
  // The expected text is also streamed as the failure message, which tells which case of the table
  // failed.
  for (auto& c : cases) EXPECT_EQ(save_error(c.automation), c.error) << c.error;
  // No refused save has touched the disk: the definitions file does not exist until a save
  // succeeds.
  EXPECT_FALSE(fs::exists(host->paths().defs));
  // Full access lifts the refusal of this harness, and the confirmation lifts the refusal of full
  // access, so the two settings pass together.
  auto full = definition();
  full.action.sandbox = "danger-full-access";
  full.action.harness = "opencode";
  EXPECT_EQ(save_error(full, true), "ok");
}

TEST_F(AutomationStore, SaveStoresTheDefinitionAndItsSecretsApart) {
  Automation a = definition();
  // The spaces and the line break around the value are there to be trimmed: the secrets file below
  // holds just "s3cret".
  a.tools = {AutomationTool{"custom", "slack", "slack-mcp", {}, {{"TOKEN", "  s3cret \n"}}}};
  auto saved = run(save_automation(host, a, false));
  ASSERT_TRUE(saved) << to_string(saved.error());
  EXPECT_TRUE(saved->id.starts_with("aut_"));
  // Four characters of prefix and 32 that follow it.
  EXPECT_EQ(saved->id.size(), 36u);
  EXPECT_EQ(saved->createdAt, clock->at);
  EXPECT_EQ(saved->updatedAt, clock->at);
  // The answer keeps the variable's name but blanks its value. `ready` is what tells the caller
  // that a secret is stored for it.
  EXPECT_EQ(saved->tools[0].env.at("TOKEN"), "");
  EXPECT_TRUE(saved->tools[0].ready);

  const std::string id = saved->id;
  // The file is keyed by automation id, then tool name, then variable name. The comparison is
  // exact, so it also fixes the indentation and the missing final line break.
  EXPECT_EQ(read_text(host->paths().secrets),
            "{\n  \"" + id + "\": {\n    \"slack\": {\n      \"TOKEN\": \"s3cret\"\n    }\n  }\n}");
  EXPECT_EQ(mode_of(host->paths().secrets), 0600u);
  // The definitions hold the user's prompts and commands: owner-only as well.
  EXPECT_EQ(mode_of(host->paths().defs), 0600u);
  std::string defs = read_text(host->paths().defs);
  EXPECT_EQ(defs.find("s3cret"), std::string::npos);
  EXPECT_TRUE(defs.ends_with("}\n"));
  // The check instant starts at the time of the first save, so occurrences from before the
  // automation existed are not looked for.
  EXPECT_NE(defs.find("\"lastCheck\": \"2025-06-02T08:00:00Z\""), std::string::npos);

  // A re-save with the empty value keeps the stored secret.
  clock->at += 1h;
  // `saved` is the answer from above, in which the secret is already blank. This is what a client
  // sends back after editing.
  auto again = run(save_automation(host, *saved, false));
  ASSERT_TRUE(again) << to_string(again.error());
  EXPECT_EQ(again->createdAt, saved->createdAt);
  EXPECT_EQ(again->updatedAt, clock->at);
  EXPECT_NE(read_text(host->paths().secrets).find("s3cret"), std::string::npos);

  auto view = host->current_view();
  ASSERT_EQ(view->automations.size(), 1u);
  const auto& summary = view->automations[0];
  EXPECT_EQ(summary.projectName, "project");
  EXPECT_EQ(summary.activity.size(), 30u);
  auto spread = std::chrono::seconds(schedule::spread_seconds(id));
  // Every automation starts a fixed number of seconds after its scheduled time. That offset is
  // computed from the id, which is new in each test run, so the expected time has to be computed
  // too.
  EXPECT_EQ(summary.nextRunAt, *util::parse_rfc3339("2025-06-02T09:00:00Z") + spread);
  // The first 16 characters are the opening brace, the quoted key, the colon and the bracket; this
  // pins `automations` as the first member.
  EXPECT_EQ(util::json_compact(to_value(*view)).substr(0, 16), R"({"automations":[)");

  // The store reads the same after a reopen.
  auto before = *host->current_view();
  open();
  // The rebuild makes the new host's view from what it read back from disk, so the comparison
  // covers the stored data and not leftovers in memory.
  run(host->rebuild_snapshot());
  EXPECT_EQ(*host->current_view(), before);
}

// A save reads the stored automation again in the change itself: one turned off while the save
// was validated and turned on by it starts looking for its occurrences anew (a save that keeps
// it on leaves the check instant alone), and one deleted meanwhile is not brought back.
TEST_F(AutomationStore, ASaveTurningOnAnAutomationTurnedOffMeanwhileRestartsItsCheck) {
  auto saved = run(save_automation(host, definition(), false));
  ASSERT_TRUE(saved);
  // The check instant set by the first save, which the next save has to leave alone.
  const Instant first = clock->at;
  clock->at += 1h;
  ASSERT_TRUE(run(save_automation(host, *saved, false)));
  EXPECT_EQ(host->defs().state.at(saved->id).lastCheck, first);

  clock->at += 1h;
  // Validation looks the project up, so this callback runs after the save has begun and before it
  // stores anything.
  hooks->on_project_of = [&] {
    hooks->on_project_of = nullptr;
    ASSERT_TRUE(host->change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
      proto::find_automation(defs.automations, saved->id)->enabled = false;
      return {};
    }));
  };
  auto on = run(save_automation(host, *saved, false));
  ASSERT_TRUE(on) << to_string(on.error());
  EXPECT_TRUE(host->find_automation(saved->id)->enabled);
  // The definition being saved was enabled all along, yet the stored one was off at the moment of
  // storing. In clock times: checked from 08:00, unchanged by the save at 09:00, and set to 10:00
  // by this one.
  EXPECT_EQ(host->defs().state.at(saved->id).lastCheck, clock->at);

  // One deleted while the save was validated stays deleted.
  hooks->on_project_of = [&] {
    hooks->on_project_of = nullptr;
    ASSERT_TRUE(host->change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
      std::erase_if(defs.automations, [&](const Automation& a) { return a.id == saved->id; });
      return {};
    }));
  };
  // Storing the definition here would bring back what was deleted, so the save answers as it does
  // for an unknown id.
  EXPECT_EQ(save_error(*saved), "Automation not found");
  EXPECT_FALSE(host->find_automation(saved->id));
}

// A confirmed full-access definition needs no new confirmation when saved again; a device keeps
// at most 100 definitions, and a stored one may still be saved again at the limit.
TEST_F(AutomationStore, FullAccessOnceConfirmedAndAHundredAutomations) {
  Automation full = definition();
  full.action.sandbox = "danger-full-access";
  auto confirmed = run(save_automation(host, full, true));
  ASSERT_TRUE(confirmed) << to_string(confirmed.error());
  confirmed->action.prompt = "Check again";
  // Passes false for the confirmation: the stored definition already has full access, so only the
  // step up to it needs one.
  auto resaved = run(save_automation(host, *confirmed, false));
  ASSERT_TRUE(resaved) << to_string(resaved.error());
  EXPECT_EQ(resaved->action.prompt, "Check again");

  // A name at the limit when counted in characters but twice over it in bytes, so a check that
  // counted bytes would refuse it.
  Automation wide = definition();
  wide.name.clear();
  for (int i = 0; i < 80; ++i) wide.name += "\xc3\xa9";  // 80 characters, 160 bytes
  EXPECT_EQ(save_error(wide), "ok");
  while (host->defs().automations.size() < 100) ASSERT_EQ(save_error(definition()), "ok");
  EXPECT_EQ(save_error(definition()), "A device can have at most 100 automations");
  // Two definitions were stored above, so the loop adds 98 and the refused one would have been
  // number 101.
  EXPECT_EQ(host->defs().automations.size(), 100u);
  EXPECT_EQ(save_error(*resaved), "ok");
}

// The secrets are written after the definition: when only they fail, the caller hears of it,
// and the stored definition is in the view all the same.
TEST_F(AutomationStore, ASavedDefinitionShowsEvenWhenItsSecretsFail) {
  // A folder cannot be written or replaced as a file, so every write of the secrets fails while
  // the definitions file beside it stays writable. Other tests block a file in the same way.
  fs::create_directories(host->paths().secrets / "in-the-way");
  Automation a = definition();
  a.tools = {AutomationTool{"custom", "slack", "slack-mcp", {}, {{"TOKEN", "s3cret"}}}};
  auto saved = run(save_automation(host, a, false));
  ASSERT_FALSE(saved);
  // The definition reached the disk although the call as a whole reported an error.
  EXPECT_NE(read_text(host->paths().defs).find("Nightly"), std::string::npos);
  ASSERT_EQ(host->current_view()->automations.size(), 1u);
  EXPECT_EQ(host->current_view()->automations[0].automation.name, "Nightly");
  // No secret was stored for the tool's variable, and the view says so instead of showing the tool
  // as usable.
  EXPECT_FALSE(host->current_view()->automations[0].automation.tools[0].ready);
}

TEST_F(AutomationStore, EmptyViewAndChangeLessRebuildPublishesNothing) {
  run(host->rebuild_snapshot());
  // The full text of an empty view. It pins the member names and their order, and the default of
  // two runs at once.
  EXPECT_EQ(util::json_compact(to_value(*host->current_view())),
            R"({"automations":[],"pending":[],"inbox":[],"chats":{},"maxConcurrentRuns":2,)"
            R"("signIn":["linear"]})");
  auto version = host->view_version();
  run(host->rebuild_snapshot());
  // A rebuild that yields the same view keeps the version, so anyone comparing versions is not
  // made to read an unchanged view again.
  EXPECT_EQ(host->view_version(), version);
  ASSERT_TRUE(run(configure_automations(host, 3)));
  // One change raises the version by exactly one.
  EXPECT_EQ(host->view_version(), version + 1);
  // 11 and 0 are the first values outside the accepted range on either side.
  EXPECT_EQ(to_string(run(configure_automations(host, 11)).error()),
            "Run between 1 and 10 automations at once");
  EXPECT_EQ(to_string(run(configure_automations(host, 0)).error()),
            "Run between 1 and 10 automations at once");
}

TEST_F(AutomationStore, UnusableFilesAreSetAsideNotOverwritten) {
  // The host is closed before its files are replaced, so that the next open has to read them from
  // disk.
  host.reset();
  const auto paths = store_paths(root / "profile");
  { std::ofstream(paths.defs) << R"({"version": 2})"; }
  { std::ofstream(paths.secrets) << "not json"; }
  open();
  EXPECT_FALSE(fs::exists(paths.defs));
  EXPECT_FALSE(fs::exists(paths.secrets));
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(root / "profile")) {
    auto name = entry.path().filename().string();
    if (name.starts_with("automations.json.unreadable-")) ++aside;
    if (name.starts_with("automation-secrets.json.unreadable-")) {
      ++aside;
      EXPECT_EQ(read_text(entry.path()), "not json");
      // The test created this file with default permissions; the host must restrict it while
      // setting it aside, because it may still hold secrets.
      EXPECT_EQ(mode_of(entry.path()), 0600u);
    }
  }
  // One file set aside for each of the two that could not be used.
  EXPECT_EQ(aside, 2);
  EXPECT_TRUE(host->defs().automations.empty());
}

// A definitions file that cannot be used whole is moved aside, as it was, under its name with
// ".unreadable-" and the epoch seconds of the open; nothing of it is loaded.
TEST_F(AutomationStore, AnUnusableDefinitionsFileIsSetAsideWhole) {
  const auto paths = store_paths(root / "profile");
  const std::string good_automation =
      R"({"id":"aut_1","name":"n","projectId":"p1","action":{"harness":"codex"}})";
  // Three ways to be unusable: an unknown version, no version at all, and a good automation next
  // to one with an unknown trigger kind. The last shows that the good entry is not loaded on its
  // own.
  for (const std::string& text : {
           std::string(R"({"version": 2})"),
           std::string(R"({})"),
           R"({"version":1,"automations":[)" + good_automation +
               R"(,{"name":"m","projectId":"p1","action":{"harness":"codex"},)"
               R"("triggers":[{"kind":"weekly"}]}]})",
       }) {
    host.reset();
    // The prefix also matches what the previous round set aside. Without this cleanup the count of
    // one below would fail from the second text on.
    for (const auto& entry : fs::directory_iterator(root / "profile"))
      if (entry.path().filename().string().starts_with("automations.json"))
        fs::remove(entry.path());
    { std::ofstream(paths.defs) << text; }
    // The name carries the real time, not the fixture's fixed clock, so the test reads the system
    // clock before and after the open and expects the number to lie between the two.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    open();
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_FALSE(fs::exists(paths.defs)) << text;
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(root / "profile"))
      if (entry.path().filename().string().starts_with("automations.json.unreadable-"))
        aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u) << text;
    const auto seconds = std::stoll(
        aside[0].filename().string().substr(std::string("automations.json.unreadable-").size()));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_EQ(read_text(aside[0]), text);
    EXPECT_TRUE(host->defs().automations.empty()) << text;
    // With nothing loaded the host starts from the defaults, and the version is one it can write
    // and read again.
    EXPECT_EQ(host->defs().version, 1u);
    EXPECT_EQ(host->defs().settings.maxConcurrentRuns, 2u);
  }
}

// Keys no record knows are skipped and gone with the next save; a state or a waiting change whose
// automation is not stored is written back as it was.
TEST_F(AutomationStore, UnknownKeysGoWithTheNextSaveAndStrayEntriesStay) {
  host.reset();
  const auto paths = store_paths(root / "profile");
  {
    // Unknown keys are placed at every level: the file, a state, a waiting change and the
    // settings. Both the state and the change belong to an automation that is not in the list.
    std::ofstream(paths.defs)
        << R"({"version":1,"extra":[1],"automations":[],"state":{"aut_gone":)"
           R"({"consecutiveFailures":2,"seenShas":{"refs/heads/main":"abc"},"old":true}},)"
           R"("pending":[{"id":"chg_1","automationId":"aut_gone","proposed":{"name":"n",)"
           R"("projectId":"p1","action":{"harness":"codex"}},"createdAt":)"
           R"("2025-06-01T10:00:00+02:00","why":"x"}],"settings":{"maxConcurrentRuns":3,"w":0}})";
  }
  open();
  // The value 3 comes from the file and differs from the default of 2, so the file was really
  // loaded and not set aside.
  ASSERT_EQ(host->defs().settings.maxConcurrentRuns, 3u);
  // Any change makes the host write the whole file again. This one leaves the state and the
  // waiting change as they are.
  ASSERT_TRUE(run(configure_automations(host, 4u)));
  const std::string text = read_text(paths.defs);
  // Two of the keys are searched with their quotes, since the bare letters could also turn up
  // inside another word.
  for (const char* gone : {"extra", "\"old\"", "why", "\"w\""})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  auto back = util::json_parse(text);
  ASSERT_TRUE(back);
  // The compact text shows both sides at once: the known members are kept in full, and only the
  // unknown one is gone.
  EXPECT_EQ(util::json_compact(back->at("state")),
            R"({"aut_gone":{"consecutiveFailures":2,"seenShas":{"refs/heads/main":"abc"}}})");
  const auto& change = back->at("pending").at(0).as_object();
  EXPECT_EQ(change.at("automationId").as_string(), "aut_gone");
  // The instant is the same, written in UTC: 10:00 at two hours ahead is 08:00.
  EXPECT_EQ(change.at("createdAt").as_string(), "2025-06-01T08:00:00Z");
  EXPECT_EQ(back->at("settings").at("maxConcurrentRuns").as_int64(), 4);
}

// The integrations entry goes from the secrets file with its last connection.
TEST_F(AutomationStore, RemovingTheLastIntegrationLeavesNoIntegrationsEntry) {
  const auto paths = store_paths(root / "profile");
  ASSERT_TRUE(linear_oauth::set_integration_secret(*host, "linear",
                                                   {{"LINEAR_API_KEY", "k"}, {"user", "Ada"}}));
  EXPECT_NE(read_text(paths.secrets).find("\"_integrations\""), std::string::npos);
  EXPECT_EQ(mode_of(paths.secrets), 0600u);
  // Passing an empty set of values is how a connection is removed.
  ASSERT_TRUE(linear_oauth::set_integration_secret(*host, "linear", {}));
  EXPECT_EQ(read_text(paths.secrets), "{}");
  // The entry has to leave the host's copy in memory too, or a later write would put it back into
  // the file.
  EXPECT_EQ(host->secrets().if_contains("_integrations"), nullptr);
}

// Trigger state written in the folder the watchers used before moves beside the automations'
// folders at the next open: kept, never overwriting a newer file; and what a crash left of the
// store's own writes is gone, while another file's temporary in the profile folder stays.
TEST_F(AutomationStore, EarlierTriggerStateMovesAndHalfWrittenFilesGo) {
  host.reset();
  const fs::path profile = root / "profile";
  const fs::path old = profile / "triggers";
  const fs::path now = trigger_state_folder(profile);
  fs::create_directories(old);
  // The new folder already exists and holds one file, so the move has to go file by file; renaming
  // the old folder as a whole would not do.
  fs::create_directories(now);
  { std::ofstream(old / "pr-0123456789abcdef.json") << R"({"kept":"old"})"; }
  { std::ofstream(old / "git-fedcba9876543210.json") << R"({"stale":true})"; }
  { std::ofstream(now / "git-fedcba9876543210.json") << R"({"newer":true})"; }
  { std::ofstream(profile / ".automations.json.0123456789abcdef.tmp") << "half"; }
  { std::ofstream(now / ".pr-0123456789abcdef.json.0123456789abcdef.tmp") << "half"; }
  // Another subsystem's file of the profile folder, perhaps being written right now.
  { std::ofstream(profile / ".previews.json.0123456789abcdef.tmp") << "theirs"; }
  open();
  EXPECT_EQ(read_text(now / "pr-0123456789abcdef.json"), R"({"kept":"old"})");
  EXPECT_EQ(read_text(now / "git-fedcba9876543210.json"), R"({"newer":true})");
  // The old file is gone, so it was moved and not copied, and a later open cannot find it again.
  EXPECT_FALSE(fs::exists(old / "pr-0123456789abcdef.json"));
  EXPECT_FALSE(fs::exists(profile / ".automations.json.0123456789abcdef.tmp"));
  EXPECT_FALSE(fs::exists(now / ".pr-0123456789abcdef.json.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::exists(profile / ".previews.json.0123456789abcdef.tmp"));
}

// Gives one automation something of each kind it can own, namely a secret, notes and a run, and
// checks after the delete that each is gone.
TEST_F(AutomationStore, DeleteRemovesWhatTheAutomationOwns) {
  // Notes can only be set while memory is on for the automation.
  Automation a = definition(R"("memory":true)");
  a.tools = {AutomationTool{"custom", "t", "c", {}, {{"K", "v"}}}};
  auto saved = run(save_automation(host, a, false));
  ASSERT_TRUE(saved);
  const std::string id = saved->id;
  ASSERT_TRUE(run(set_automation_memory(host, id, std::nullopt, "notes")));
  RunTrigger trigger;
  trigger.label = "Run now";
  auto r = new_run(id, trigger, proto::AutomationRunStatus::Settled, clock->at);
  r.outcome = proto::AutomationOutcome::Done;
  r.chatId = "chat-1";
  auto job = [&] { return host->insert_run(r); };
  ASSERT_TRUE(job());
  run(host->rebuild_snapshot());
  // A settled run that nobody has read is shown in the inbox, and the chat it names gets its own
  // entry in the view.
  EXPECT_EQ(host->current_view()->inbox.size(), 1u);
  EXPECT_EQ(host->current_view()->chats.size(), 1u);

  EXPECT_EQ(to_string(run(update_run_flags(host, RunFlags{})).error()), "runId is required");
  EXPECT_EQ(
      to_string(run(update_run_flags(host, RunFlags{"run_missing", true, {}, false})).error()),
      "Run not found");
  auto archived = run(update_run_flags(host, RunFlags{r.id, false, true, false}));
  ASSERT_TRUE(archived);
  // Archiving marks the run read as well, even though the second flag was passed as false.
  EXPECT_TRUE((*archived)->read);
  EXPECT_TRUE(host->current_view()->inbox.empty());

  auto memory = memory_path(host->paths().folder, id);
  ASSERT_TRUE(memory);
  EXPECT_TRUE(fs::exists(*memory));
  ASSERT_TRUE(run(delete_automation(host, id)));
  // The whole folder around the notes goes, not just the file.
  EXPECT_FALSE(fs::exists(memory->parent_path()));
  EXPECT_TRUE(run(list_runs(host, RunsQuery{id, {}, {}}))->empty());
  EXPECT_EQ(read_secrets(read_text(host->paths().secrets))->if_contains(id), nullptr);
  // A second delete is an error and not a silent success, since the id is no longer stored.
  EXPECT_EQ(to_string(run(delete_automation(host, id)).error()), "Automation not found");
  // The id becomes part of a path, so one that would step out of the folder is refused before any
  // path is built.
  EXPECT_EQ(to_string(memory_path(host->paths().folder, "../x").error()), "invalid automation id");
}

// Marking runs read writes each run as it is stored now, not as the published view last saw
// it: a run that settled after the view was built stays settled.
TEST_F(AutomationStore, MarkingRunsReadKeepsWhatChangedSinceTheView) {
  auto saved = run(save_automation(host, definition(), false));
  ASSERT_TRUE(saved);
  RunTrigger trigger;
  trigger.label = "Run now";
  std::vector<AutomationRun> runs;
  for (int i = 0; i < 2; ++i) {
    runs.push_back(new_run(saved->id, trigger, proto::AutomationRunStatus::AwaitingInput,
                           clock->at + std::chrono::seconds(i)));
    ASSERT_TRUE(host->insert_run(runs.back()));
  }
  // The view now shows both runs awaiting input. The settled versions are stored next without
  // another rebuild, so view and store differ on purpose.
  run(host->rebuild_snapshot());
  ASSERT_EQ(host->current_view()->inbox.size(), 2u);
  // Both settle before the view is built again.
  for (auto settled : runs) {
    settled.status = proto::AutomationRunStatus::Settled;
    settled.outcome = proto::AutomationOutcome::Done;
    settled.summary = "finished";
    ASSERT_TRUE(host->update_run(settled));
  }

  // No run id, and the last flag set: this marks every run of the inbox read.
  ASSERT_TRUE(run(update_run_flags(host, RunFlags{{}, {}, {}, true})));
  auto archived = run(update_run_flags(host, RunFlags{runs[1].id, {}, true, false}));
  ASSERT_TRUE(archived);
  for (const auto& r : runs) {
    auto stored = host->load_run(r.id);
    ASSERT_TRUE(stored && *stored) << r.id;
    // Had the flags been written onto the view's copy, the run would be back to awaiting input
    // here and its summary lost.
    EXPECT_EQ((*stored)->status, proto::AutomationRunStatus::Settled) << r.id;
    EXPECT_EQ((*stored)->summary, "finished") << r.id;
    EXPECT_TRUE((*stored)->read) << r.id;
  }
  // One run left the inbox by being read, the other by being read and archived.
  EXPECT_TRUE(host->current_view()->inbox.empty());
}

// A delete whose definitions file cannot be written answers the error and removes nothing: not
// the runs, not the pull-request events waiting in their window.
TEST_F(AutomationStore, ADeleteThatCannotBeWrittenRemovesNothing) {
  auto saved = run(save_automation(host, definition(), false));
  ASSERT_TRUE(saved);
  const std::string id = saved->id;
  auto r = new_run(id, RunTrigger{}, proto::AutomationRunStatus::Settled, clock->at);
  ASSERT_TRUE(host->insert_run(r));
  // A batch of pull-request events, keyed by the automation's id and the number 7. It exists only
  // in memory, so a delete that dropped it too early could not bring it back.
  host->pending_pr_batches()[{id, 7}] = AutomationHost::PendingPrBatch{};
  // The host has already read the file, so its state in memory is intact and only the next write
  // can fail.
  fs::remove(host->paths().defs);
  fs::create_directories(host->paths().defs / "in-the-way");
  EXPECT_FALSE(run(delete_automation(host, id)));
  // The definition is still there in memory as well, so memory and disk agree after the failure.
  EXPECT_TRUE(host->find_automation(id));
  EXPECT_EQ(run(list_runs(host, RunsQuery{id, {}, {}}))->size(), 1u);
  EXPECT_EQ(host->pending_pr_batches().count({id, 7}), 1u);
}

// A delete removes the definition and its tool secrets together or not at all: whichever of the
// two files cannot be written, the call fails and the automation keeps its secret on disk, and
// a delete once the file is writable again removes both.
TEST_F(AutomationStore, ADeleteKeepsTheSecretsWithTheDefinitionWhenAFileCannotBeWritten) {
  // Blocks one file in each round. The two rounds together show that the result does not depend on
  // which of the two writes fails.
  for (const bool block_secrets : {true, false}) {
    SCOPED_TRACE(block_secrets ? "secrets file blocked" : "definitions file blocked");
    Automation a = definition();
    a.tools = {AutomationTool{"custom", "slack", "slack-mcp", {}, {{"TOKEN", "s3cret"}}}};
    auto saved = run(save_automation(host, a, false));
    ASSERT_TRUE(saved);
    const std::string id = saved->id;
    const fs::path blocked = block_secrets ? host->paths().secrets : host->paths().defs;
    // The content is kept so that the file can be put back as it was before the second attempt.
    const std::string kept = read_text(blocked);
    fs::remove(blocked);
    fs::create_directories(blocked / "in-the-way");

    EXPECT_FALSE(run(delete_automation(host, id)));
    EXPECT_TRUE(host->find_automation(id));
    EXPECT_NE(host->secrets().if_contains(id), nullptr);
    // In the other round the secrets path is the blocking folder, so there is no file to read.
    // Here the file is readable and must still hold the entry, whichever order the two files are
    // written in.
    if (!block_secrets) {
      auto on_disk = read_secrets(read_text(host->paths().secrets));
      ASSERT_TRUE(on_disk);
      EXPECT_NE(on_disk->if_contains(id), nullptr);
    }

    fs::remove_all(blocked);
    { std::ofstream(blocked) << kept; }
    // The failed attempt left nothing half done that would stop this one.
    ASSERT_TRUE(run(delete_automation(host, id)));
    EXPECT_FALSE(host->find_automation(id));
    EXPECT_EQ(host->secrets().if_contains(id), nullptr);
    EXPECT_EQ(read_text(host->paths().secrets).find("s3cret"), std::string::npos);
  }
}

TEST_F(AutomationStore, MemoryNotes) {
  auto saved = run(save_automation(host, definition(R"("memory":true)"), false));
  ASSERT_TRUE(saved);
  const std::string id = saved->id;
  // Notes that were never written read as empty text, not as an error.
  EXPECT_EQ(*run(get_automation_memory(host, id)), "");
  // 16 KiB is 16384 bytes: exactly that many are accepted, and one more is refused.
  EXPECT_TRUE(run(set_automation_memory(host, id, std::nullopt, std::string(16384, 'a'))));
  EXPECT_EQ(
      to_string(
          run(set_automation_memory(host, id, std::nullopt, std::string(16385, 'a'))).error()),
      "Memory holds at most 16 KiB; summarize older notes");
  // The refused text did not replace or shorten the notes stored before it.
  EXPECT_EQ(run(get_automation_memory(host, id))->size(), 16384u);
  // Blank notes clear the memory; the spaces and the line break are not kept.
  EXPECT_TRUE(run(set_automation_memory(host, id, std::nullopt, "  \n")));
  EXPECT_EQ(*run(get_automation_memory(host, id)), "");
  // The automation can also be named through the chat of one of its runs. This chat belongs to
  // none, and the call after it names neither.
  EXPECT_EQ(to_string(run(set_automation_memory(host, std::nullopt, "chat-x", "n")).error()),
            "This chat is not an automation run");
  EXPECT_EQ(to_string(run(set_automation_memory(host, std::nullopt, std::nullopt, "n")).error()),
            "id is required");
  auto off = run(save_automation(host, definition(), false));
  EXPECT_EQ(to_string(run(set_automation_memory(host, off->id, std::nullopt, "n")).error()),
            "Memory is off for this automation");
  EXPECT_EQ(to_string(run(get_automation_memory(host, "aut_none")).error()),
            "Automation not found");
}

TEST_F(AutomationStore, ProposalsWaitForApproval) {
  // The quiet hours are there so that later patches can show a setting left alone and a setting
  // removed.
  auto saved = run(save_automation(
      host, definition(R"("policy":{"quietHours":{"start":"22:00","end":"06:00"}})"), false));
  ASSERT_TRUE(saved);
  const std::string id = saved->id;
  EXPECT_EQ(to_string(run(propose_automation_change(host, Proposal{})).error()),
            "automation or automationId is required");
  Proposal bad;
  bad.automation = json::object();
  EXPECT_EQ(to_string(run(propose_automation_change(host, bad)).error()),
            "invalid automation: missing field `name`");
  // A patch is checked when it is proposed, so a change that could not be saved never waits for
  // approval.
  Proposal empty_name;
  empty_name.automation_id = id;
  empty_name.patch = *util::json_parse(R"({"name":""})");
  EXPECT_EQ(to_string(run(propose_automation_change(host, empty_name)).error()),
            "Name the automation");

  Proposal off;
  off.automation_id = id;
  off.chat_id = "chat-1";
  off.patch = *util::json_parse(R"({"enabled":false})");
  off.note = std::string(600, 'n');
  auto change = run(propose_automation_change(host, off));
  ASSERT_TRUE(change) << to_string(change.error());
  EXPECT_TRUE(change->id.starts_with("chg_"));
  // The 600 characters sent are cut to 500 instead of being refused.
  EXPECT_EQ(change->note->size(), 500u);
  EXPECT_FALSE(change->proposed.enabled);
  // The patch named only `enabled`; what it does not mention is taken over from the stored
  // automation.
  EXPECT_TRUE(change->proposed.policy.quietHours);
  // Exactly one notice, although four proposals were made: the three refused ones did not bother
  // the user.
  ASSERT_EQ(hooks->notices.size(), 1u);
  EXPECT_EQ(hooks->notices[0].first, "Automation change to approve");
  EXPECT_EQ(hooks->notices[0].second, "An agent proposed changes to \u201cNightly\u201d");
  // A newer proposal for the same automation replaces the waiting one.
  auto newer = run(propose_automation_change(host, off));
  ASSERT_TRUE(newer);
  EXPECT_EQ(host->current_view()->pending.size(), 1u);

  // The replaced change can no longer be approved by its old id, so an answer to an outdated
  // proposal has no effect.
  EXPECT_EQ(to_string(run(resolve_automation_change(host, change->id, true)).error()),
            "That change is no longer pending");
  auto approved = run(resolve_automation_change(host, newer->id, true));
  ASSERT_TRUE(approved) << to_string(approved.error());
  ASSERT_TRUE(*approved);
  EXPECT_FALSE((*approved)->enabled);
  EXPECT_FALSE(host->find_automation(id)->enabled);
  EXPECT_TRUE(host->current_view()->pending.empty());

  // Twenty waiting proposals refuse a twenty-first, while a proposal for an automation with a
  // waiting change still replaces it.
  Proposal fresh;
  // A whole definition without an id proposes a new automation. There is nothing for it to
  // replace, so each of these takes a place of its own.
  fresh.automation = to_value(definition());
  // One waiting change for the stored automation and 19 for new ones fill the 20 places.
  ASSERT_TRUE(run(propose_automation_change(host, off)));
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(run(propose_automation_change(host, fresh)));
  EXPECT_EQ(to_string(run(propose_automation_change(host, fresh)).error()),
            "Too many changes are waiting for approval");
  Proposal unquiet;
  unquiet.automation_id = id;
  // A null in a patch removes the member, in contrast to leaving it out.
  unquiet.patch = *util::json_parse(R"({"policy":{"quietHours":null}})");
  auto replaced = run(propose_automation_change(host, unquiet));
  ASSERT_TRUE(replaced) << to_string(replaced.error());
  // The replacement was accepted with the list full because the old change for the same automation
  // left it; the new one stands at the end.
  EXPECT_EQ(host->defs().pending.size(), 20u);
  EXPECT_EQ(host->defs().pending.back().id, replaced->id);
  EXPECT_FALSE(replaced->proposed.policy.quietHours);
  auto rejected = run(resolve_automation_change(host, host->defs().pending[0].id, false));
  ASSERT_TRUE(rejected);
  // Rejecting a change is a success that carries no automation, which is how a caller tells it
  // from an approval.
  EXPECT_FALSE(*rejected);
}

// A proposal never carries a secret: the tool's key is kept with the empty text, and approving
// it keeps the secret stored for that key before.
TEST_F(AutomationStore, AProposalCarriesNoSecretsAndItsApprovalKeepsThem) {
  auto proposed =
      propose_to_secret_holder(R"({"tools":[{"kind":"custom","name":"slack","command":"slack-mcp",)"
                               R"("env":{"TOKEN":"from-the-agent"}}]})");
  ASSERT_TRUE(proposed);
  const PendingChange* change = &proposed->second;
  EXPECT_EQ(change->proposed.tools.at(0).env.at("TOKEN"), "");
  // The proposed value is dropped before the waiting change is written, so it never reaches the
  // definitions file.
  EXPECT_EQ(read_text(host->paths().defs).find("from-the-agent"), std::string::npos);
  auto approved = run(resolve_automation_change(host, change->id, true));
  ASSERT_TRUE(approved && *approved);
  // The blank value in the approved tool means "keep what is stored", so the tool is ready without
  // anyone entering the secret again.
  EXPECT_TRUE((*approved)->tools.at(0).ready);
  EXPECT_NE(read_text(host->paths().secrets).find("s3cret"), std::string::npos);
  EXPECT_EQ(read_text(host->paths().secrets).find("from-the-agent"), std::string::npos);
}

// An approval whose secrets cannot be written (it drops a tool, and so its secret) fails with
// the change still waiting and nothing of it stored; approved again once they can be, it is
// stored once.
TEST_F(AutomationStore, AnApprovalWhoseSecretsCannotBeWrittenLeavesTheChangeWaiting) {
  // An empty list of tools takes the tool away, so the approval has to rewrite the secrets file as
  // well.
  auto proposed = propose_to_secret_holder(R"({"tools":[]})");
  ASSERT_TRUE(proposed);
  const std::string& id = proposed->first;
  const PendingChange* change = &proposed->second;
  const fs::path blocked = host->paths().secrets;
  const std::string kept = read_text(blocked);
  fs::remove(blocked);
  fs::create_directories(blocked / "in-the-way");
  EXPECT_FALSE(run(resolve_automation_change(host, change->id, true)));
  ASSERT_EQ(host->defs().pending.size(), 1u);
  // The stored automation still has its tool, which matches the secret that could not be removed.
  EXPECT_EQ(host->find_automation(id)->tools.size(), 1u);
  fs::remove_all(blocked);
  { std::ofstream(blocked) << kept; }
  auto approved = run(resolve_automation_change(host, change->id, true));
  ASSERT_TRUE(approved && *approved);
  EXPECT_TRUE(host->defs().pending.empty());
  EXPECT_TRUE(host->find_automation(id)->tools.empty());
  // With the tool gone its secret goes too, and does not stay behind in the file.
  EXPECT_EQ(read_text(host->paths().secrets).find("s3cret"), std::string::npos);
}

// Two approvals of one proposal at once: the second waits for the first and then finds the
// change gone, so the proposed automation is created once.
TEST_F(AutomationStore, TwoApprovalsOfOneChangeAtOnceSaveItOnce) {
  Proposal fresh;
  fresh.automation = to_value(definition());
  auto change = run(propose_automation_change(host, fresh));
  ASSERT_TRUE(change) << to_string(change.error());
  const std::size_t before = host->defs().automations.size();

  // The first approval's validation holds in its project lookup until released.
  std::atomic<int> lookups = 0;
  std::promise<void> entered;
  std::promise<void> release;
  // A shared future can be copied, which the std::function holding the callback requires of what
  // it captures; a plain future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  hooks->on_project_of = [&lookups, &entered, released] {
    // Only the first lookup reports and waits. Later ones pass straight through, which also keeps
    // set_value from being called twice, as that would throw.
    if (lookups++ == 0) {
      entered.set_value();
      released.wait();
    }
  };
  using Outcome = std::expected<std::optional<Automation>, MethodError>;
  std::optional<Outcome> first;
  std::optional<Outcome> second;
  boost::asio::co_spawn(io, resolve_automation_change(host, change->id, true),
                        [&](std::exception_ptr, Outcome r) { first = std::move(r); });
  io.restart();
  // Runs what is ready and returns without waiting, so the first approval gets as far as its held
  // validation and the test keeps control.
  io.poll();
  // From here on the first approval is certainly in the middle of its work, so the second one
  // really overlaps it.
  entered.get_future().wait();
  boost::asio::co_spawn(io, resolve_automation_change(host, change->id, true),
                        [&](std::exception_ptr, Outcome r) { second = std::move(r); });
  io.restart();
  // Lets the second approval start while the first is still held; only then is the first released.
  io.poll();
  release.set_value();
  while (!first || !second) {
    io.restart();
    // Blocks until one handler has run. The results are set by handlers on this thread, so the
    // loop can read them without a lock.
    io.run_one();
  }
  // The callback refers to local variables of this test and must not outlive them.
  hooks->on_project_of = nullptr;
  ASSERT_TRUE(*first) << to_string(first->error());
  ASSERT_FALSE(*second);
  EXPECT_EQ(to_string(second->error()), "That change is no longer pending");
  // One more automation than before: the losing approval did not create a second copy.
  EXPECT_EQ(host->defs().automations.size(), before + 1);
  EXPECT_TRUE(host->defs().pending.empty());
}

TEST_F(AutomationStore, SetEnabledAndRunLists) {
  auto saved = run(save_automation(host, definition(), false));
  ASSERT_TRUE(saved);
  EXPECT_EQ(to_string(run(set_automation_enabled(host, "aut_none", true)).error()),
            "Automation not found");
  auto off = run(set_automation_enabled(host, saved->id, false));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  // An automation that is turned off has no next run in the view, although its schedule is still
  // stored.
  EXPECT_FALSE(host->current_view()->automations[0].nextRunAt);
  // Three skipped runs: one now, one a day ago and one two days ago.
  for (int i = 0; i < 3; ++i) {
    RunTrigger trigger;
    trigger.label = "x";
    auto r = new_run(saved->id, trigger, proto::AutomationRunStatus::Skipped,
                     clock->at - std::chrono::hours(24 * i));
    ASSERT_TRUE(host->insert_run(r));
  }
  // Older than 90 days: only the automation's own history shows it.
  RunTrigger old_trigger;
  old_trigger.label = "x";
  ASSERT_TRUE(host->insert_run(new_run(saved->id, old_trigger, proto::AutomationRunStatus::Skipped,
                                       clock->at - std::chrono::hours(24 * 91))));
  // A limit of 0 is raised to 1 and neither returns nothing nor lifts the limit.
  EXPECT_EQ(run(list_runs(host, RunsQuery{saved->id, {}, 0}))->size(), 1u);
  EXPECT_EQ(run(list_runs(host, RunsQuery{saved->id, {}, {}}))->size(), 4u);
  // Without an automation id the list reaches back 90 days only, so it holds three of the four
  // stored runs even with a generous limit.
  EXPECT_EQ(run(list_runs(host, RunsQuery{{}, {}, 1000}))->size(), 3u);
  EXPECT_TRUE(run(list_runs(host, RunsQuery{{}, proto::AutomationRunStatus::Queued, {}}))->empty());
  run(host->rebuild_snapshot());
  const auto& activity = host->current_view()->automations[0].activity;
  // Days run from oldest to newest, so index 29 is today and 27 is two days ago. The run from 91
  // days ago is outside the 30 days.
  EXPECT_EQ(activity[29].skipped + activity[28].skipped + activity[27].skipped, 3u);
  EXPECT_TRUE(host->current_view()->automations[0].lastRun);
}

// Runs still live when the engine stopped are found again oldest first, whichever of the two
// live statuses they hold, so a chat's newest live run is the one listed last.
TEST_F(AutomationStore, LiveRunsAreFoundAgainOldestFirst) {
  using S = proto::AutomationRunStatus;
  // The awaiting run is the oldest. Joining the lists status by status, in the order
  // live_runs_in_store asks for them, would put it last; only sorting by time gives the expected
  // order.
  const std::vector<std::tuple<std::string, S, int>> rows = {
      {"chat-a", S::AwaitingInput, 3}, {"chat-a", S::Running, 2}, {"chat-b", S::Running, 1}};
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& [chat, status, hours_ago] : rows) {
    auto r = new_run("aut_x", RunTrigger{}, status, clock->at - std::chrono::hours(hours_ago));
    r.chatId = chat;
    ASSERT_TRUE(host->insert_run(r));
    expected.emplace_back(chat, r.id);
  }
  // Opening again stands for the restart: the new host can know these runs only from the store.
  open();
  EXPECT_EQ(host->live_run_chats(), expected);
}

TEST_F(AutomationStore, PreflightDryRun) {
  // Gives the result as compact JSON, or the error text if the call itself failed, so every case
  // below compares one string.
  auto test = [&](std::optional<Preflight> preflight) {
    Automation a = definition();
    a.preflight = std::move(preflight);
    auto result = run(test_automation_preflight(host, a));
    return result ? util::json_compact(*result) : to_string(result.error());
  };
  EXPECT_EQ(test(std::nullopt),
            R"({"run":true,"reason":"No preflight: every event starts a run","items":[]})");
  // Shows how items are normalized: the number 7 becomes the text "7", " a " loses its spaces, the
  // version 2 becomes "2" and a missing version is the empty text.
  EXPECT_EQ(
      test(ScriptPreflight{
          R"(printf '{"items":[{"id":7},{"id":" a ","version":2}]}' > "$OUTPUT_FILE")", 5, 10}),
      R"x({"run":true,"reason":"2 item(s)","items":[{"id":"7","version":"","vars":{}},)x"
      R"({"id":"a","version":"2","vars":{}}]})");
  EXPECT_EQ(test(ScriptPreflight{"echo '{\"run\":false}' > \"$OUTPUT_FILE\"", 5, 10}),
            R"({"run":false,"reason":"the script said not to run","items":[]})");
  // A script that fails in silence is reported by its exit status; the next one wrote to its error
  // output, and that text is reported instead.
  EXPECT_EQ(test(ScriptPreflight{"exit 3", 5, 10}),
            R"({"run":false,"items":[],"error":"preflight exited with exit status: 3"})");
  EXPECT_EQ(test(ScriptPreflight{"echo broken >&2; exit 1", 5, 10}),
            R"({"run":false,"items":[],"error":"preflight: broken"})");
  // Exiting with success is not enough: without an output file there is no decision, so this is an
  // error and does not start a run.
  EXPECT_EQ(test(ScriptPreflight{"true", 5, 10}),
            R"({"run":false,"items":[],"error":"the script wrote nothing to OUTPUT_FILE"})");
  // The tested definition was never saved and has no id, so its files go under the name "draft".
  EXPECT_TRUE(fs::exists(host->paths().folder / "automations/draft/preflight/event.json"));

  // The time limit ends the script and everything it started.
  const fs::path pid_file = root / "bg.pid";
  auto started = std::chrono::steady_clock::now();
  // The script notes the process id of its background job and then sleeps far beyond its limit of
  // one second.
  EXPECT_EQ(
      test(ScriptPreflight{"sleep 30 & echo $! > " + pid_file.string() + "; sleep 30", 1, 10}),
      R"({"run":false,"items":[],"error":"preflight timed out after 1s"})");
  // Well under the 30 seconds that either sleep takes, so the call returned because of the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  pid_t background = std::stoi(read_text(pid_file));
  // Killed with the script's group; gone once its new parent has reaped it.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process still
  // exists until it is reaped, so the test asks repeatedly for up to five seconds.
  while (::kill(background, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(background, 0), 0);

  // A script that exits at once does not wait for its own background job.
  started = std::chrono::steady_clock::now();
  // The limit is 20 seconds here, so neither the limit nor the end of the 30-second job can
  // explain a return within ten.
  EXPECT_EQ(test(ScriptPreflight{"sleep 30 & echo '{\"run\":true}' > \"$OUTPUT_FILE\"", 20, 10}),
            R"({"run":true,"items":[]})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  Automation elsewhere = definition();
  elsewhere.projectId = "gone";
  elsewhere.preflight = NoNewCommits{};
  // A missing project is reported inside the result, like a failing script, and not as an error of
  // the call.
  EXPECT_EQ(util::json_compact(*run(test_automation_preflight(host, elsewhere))),
            R"({"run":false,"items":[],"error":"The project is missing on this device"})");
}

TEST_F(AutomationStore, NoNewCommitsReadsTheRepository) {
  auto sh = [&](const std::string& cmd) {
    // Returns the shell's exit status, 0 for success. The output is thrown away to keep the test
    // log readable.
    return std::system(("cd " + project.string() + " && " + cmd + " >/dev/null 2>&1").c_str());
  };
  // The author is given on the command line, so the test does not depend on the machine's git
  // settings, and an empty commit needs no files.
  ASSERT_EQ(sh("git init -q -b main && git -c user.email=a@b -c user.name=a commit -q "
               "--allow-empty -m one"),
            0);
  Automation a = definition();
  a.preflight = NoNewCommits{};
  auto result = run(test_automation_preflight(host, a));
  ASSERT_TRUE(result);
  // An unsaved definition has no earlier run whose commit could be compared, so the preflight lets
  // it run.
  EXPECT_EQ(util::json_compact(*result), R"({"run":true,"items":[]})");
  a.preflight = NoNewCommits{std::string("refs/heads/nope")};
  auto missing = run(test_automation_preflight(host, a));
  ASSERT_TRUE(missing);
  // Only the start of the text is compared, because what follows is git's own message and may
  // differ between installations.
  EXPECT_TRUE(missing->as_object().at("error").as_string().starts_with(
      "can't read refs/heads/nope: git: "));
}

TEST_F(AutomationStore, PromptFilesOfAProject) {
  { std::ofstream(project / ".rovedizi/automations/a.md") << "---\nname: A\n---\nDo A"; }
  { std::ofstream(project / ".rovedizi/automations/notes.txt") << "x"; }
  auto files = run(list_prompt_files(host, "p1"));
  ASSERT_TRUE(files);
  // Only the Markdown file is listed. Its name comes from the header between the dashes, and the
  // prompt is the text after that header.
  EXPECT_EQ(util::json_compact(*files),
            R"({"files":[{"path":".rovedizi/automations/a.md","name":"A","prompt":"Do A"}]})");
  EXPECT_EQ(to_string(run(list_prompt_files(host, "none")).error()),
            "Project not found on this device");
}

}  // namespace
}  // namespace rovedizi::automations

// Automation runs on a real store (SQLite, definitions file) with recording hooks and a clock
// the tests move: the fixture the run tests share.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "engine/automations/host/git_trigger.h"
#include "engine/automations/host/host.h"
#include "engine/automations/host/methods.h"
#include "engine/automations/host/run_methods.h"
#include "engine/automations/host/runs.h"
#include "engine/automations/host/testing/host_fixture.h"
#include "engine/automations/host/tick.h"
#include "engine/automations/json_in.h"
#include "engine/automations/run_chats.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/sqlite.h"
#include "util/testing/run_until_done.h"
#include "util/testing/temp_dir.h"
#include "util/time.h"
#include "util/utf8.h"

namespace rovedizi::automations::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::SkipReason;

// Dereferences the parse result unchecked, so the text must be a valid RFC 3339 time.
inline Instant at(std::string_view text) {
  return *util::parse_rfc3339(text);
}

// Time stands still until a test changes `t`. The fixture and the host share one clock object, so
// setting `clock->t` moves the host's time as well.
class MovableClock final : public AutomationClock {
 public:
  Instant t = at("2025-06-02T08:00:00Z");
  Instant now() const override { return t; }
};

// An agent's start failure as the engine's chat layer would give it: its own text.
struct StartFailure {
  std::string text;
};
inline std::string to_string(const StartFailure& failure) {
  return failure.text;
}

// Stands in for the rest of the engine. The two maps are the answers a test prepares, the vectors
// record what the host asked for, and an id missing from a map reads as a project or chat that
// does not exist.
class RecordingHooks final : public AutomationHostHooks {
 public:
  std::map<std::string, ProjectInfo> projects;
  std::map<std::string, ChatInfo> chats;
  std::vector<std::string> notices;  // "title: body"
  std::vector<RunChatRequest> started;
  std::vector<std::string> interrupted;
  std::vector<std::string> archived;
  std::vector<std::string> removed;
  std::optional<std::string> start_error;
  // What the store said about the run while its chat was being started.
  std::function<void(const RunChatRequest&)> on_start;

  std::optional<ProjectInfo> project_of(const std::string& id) override {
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
      RunChatRequest request) override {
    // Runs before the start can fail and before the chat exists, so a test can look at the stored
    // run at that moment even when start_error is set.
    if (on_start) on_start(request);
    if (start_error) co_return std::unexpected(RunChatError::failed(StartFailure{*start_error}));
    // A started chat becomes known to chat_info, with the project's own folder as its folder. This
    // must come before the request is moved into `started`.
    chats[request.chat_id] = ChatInfo{request.project_folder, false, std::nullopt};
    started.push_back(std::move(request));
    co_return std::expected<void, RunChatError>{};
  }
  boost::asio::awaitable<std::expected<std::optional<std::string>, RunChatError>> send_to_chat(
      std::string, std::string, bool) override {
    // Each message succeeds with the same turn id, and nothing is recorded.
    co_return std::optional<std::string>("turn-1");
  }
  boost::asio::awaitable<void> interrupt_run(std::string chat_id) override {
    interrupted.push_back(chat_id);
    co_return;
  }
  void archive_run_chat(const std::string& chat_id) override { archived.push_back(chat_id); }
  boost::asio::awaitable<std::expected<void, RunChatError>> remove_worktree(
      std::string, std::string worktree) override {
    // Notes the path and reports success; the folder itself stays on disk.
    removed.push_back(worktree);
    co_return std::expected<void, RunChatError>{};
  }
  void notify(const std::string& title, const std::string& body,
              const std::optional<std::string>&) override {
    // The chat id is dropped, so tests compare the title and body alone.
    notices.push_back(title + ": " + body);
  }
  void ensure_registry_replica() override {}
};

inline int sh(const std::string& command) {
  return std::system(command.c_str());
}

class AutomationRuns : public HostFixture<RecordingHooks, MovableClock> {
 protected:
  // Builds a real git repository with one empty commit, so that HEAD names a commit and the branch
  // is main. The commit's author is given on the command line, which keeps the test independent of
  // the machine's git settings.
  void SetUp() override {
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    repo = root / "repo";
    fs::create_directories(repo);
    ASSERT_EQ(sh("cd " + repo.string() +
                 " && git init -q -b main && git -c user.email=a@b -c user.name=a commit -q "
                 "--allow-empty -m one"),
              0);
    // Set before open(), so the project is already known when the store first has these hooks.
    hooks->projects["p1"] = ProjectInfo{"p1", "api", repo.string(), std::nullopt};
    open();
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // An io_context that ran out of work stays stopped, and without a restart the next run would
    // return at once.
    io.restart();
    return util::testing::run_until_done(io, std::move(task));
  }
  // A saved automation: the base definition with `extra` members merged in.
  Automation saved(std::string_view extra = "") {
    auto base = util::json_parse(
        R"({"name":"Nightly","projectId":"p1","triggers":[{"kind":"manual"}],)"
        R"("action":{"harness":"codex","prompt":"Review {{branch}} in {{project.name}}"}})");
    // `extra` is a list of JSON members without the outer braces, such as "name":"Other"; empty
    // text gives {} and leaves the base as it is.
    auto patch = util::json_parse("{" + std::string(extra) + "}");
    if (!base || !patch) {
      // ADD_FAILURE and a return take the place of an ASSERT, which GoogleTest allows only in
      // functions that return void.
      ADD_FAILURE() << extra;
      return {};
    }
    auto a = read_automation(merge_patch(*base, *patch));
    if (!a) {
      ADD_FAILURE() << to_string(a.error());
      return {};
    }
    // Goes through the real save method, so the automation handed back is the stored one and not
    // the one parsed here.
    auto stored = run(save_automation(host, *a, true));
    if (!stored) {
      ADD_FAILURE() << to_string(stored.error());
      return {};
    }
    return *stored;
  }
  AutomationRun load(const std::string& id) {
    auto loaded = host->load_run(id);
    EXPECT_TRUE(loaded && *loaded);
    return **loaded;
  }
  RunPayload payload_of(const std::string& id) {
    auto loaded = host->load_stored_run(id);
    EXPECT_TRUE(loaded && *loaded);
    return (*loaded)->payload;
  }
  // An id without a stored state gives a default state and no error.
  AutomationState state_of(const std::string& id) { return host->defs().state[id]; }
  std::vector<AutomationRun> run_now(const Automation& a, std::optional<std::string> text = {}) {
    auto runs = run(run_automation(host, a.id, std::move(text), std::nullopt));
    // The streamed part is evaluated only when the expectation fails, so error() is not read from
    // a successful result.
    EXPECT_TRUE(runs) << to_string(runs.error());
    return runs ? *runs : std::vector<AutomationRun>{};
  }
  void tick() { run(schedule::tick(host, clock->t)); }
  // A firing of a git change, as the intake makes it.
  FiredEvent git_event(std::string id) const {
    FiredEvent e;
    e.trigger.kind = "git";
    e.trigger.eventId = std::move(id);
    e.trigger.firedAt = clock->t;
    e.trigger.label = "main updated";
    return e;
  }
  // The session row of a run's chat after its turn ended.
  SessionRowsPtr rows_after(const std::string& chat, proto::SessionStatus status,
                            std::optional<proto::TurnOutcomeStatus> outcome = {},
                            std::optional<std::string> completed = {}) {
    registry::Session row;
    row.chat_id = chat;
    row.status = status;
    row.last_completed_turn = completed;
    // Without an outcome the row has no ended turn, as for a chat that is still working. Otherwise
    // the turn's time is the clock's at this call.
    if (outcome) row.last_turn_outcome = registry::NativeTurnOutcome{*outcome, clock->t, {}};
    return std::make_shared<const std::vector<registry::Session>>(std::vector{row});
  }
  // Plays a whole turn in two status passes: the chat is first seen working, then idle with a
  // completed turn. The clock moves between them, so a turn seen at 08:00:00 is recorded as ended
  // at 08:00:05.
  void settle_turn(const std::string& chat) {
    run(run_status_pass(host, rows_after(chat, proto::SessionStatus::Working)));
    clock->t += 5s;
    run(run_status_pass(
        host, rows_after(chat, proto::SessionStatus::Idle, proto::TurnOutcomeStatus::Completed)));
  }

  fs::path repo;
};

}  // namespace rovedizi::automations::testing

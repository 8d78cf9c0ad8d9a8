// Automations as the application sees them: the real engine over its loopback RPC, a space on
// a real git repository, the definitions and secrets files in the profile folder, and the same
// state after a stop and a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "tests/linear_fake/fake_linear.h"
#include "tests/testing/engine_process.h"
#include "util/json_write.h"
#include "util/task_tracker.h"

namespace rovedizi {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using app::testing::TempDir;
using tests::reply_text;
using tests::run;
using tests::RunningEngine;

constexpr std::string_view kEmptyView =
    R"({"automations":[],"pending":[],"inbox":[],"chats":{},"maxConcurrentRuns":2,)"
    R"("signIn":["linear"]})";

// Each (method, params) in turn over one connection; the replies as text.
asio::awaitable<std::vector<std::string>> call_all(
    std::uint16_t port, std::string token,
    std::vector<std::pair<std::string, std::string>> requests) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  std::vector<std::string> replies;
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return std::vector<std::string>{"connect: " + client.error().display()};
  for (const auto& [method, params] : requests) {
    json::value value = params.empty() ? json::value(nullptr) : json::parse(params);
    auto reply = co_await (*client)->call_remote(method, value);
    replies.push_back(reply_text(reply));
  }
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return replies;
}

// The first item of a stream, WatchAutomations unless named, with the params given as JSON.
asio::awaitable<std::string> first_view(std::uint16_t port, std::string token,
                                        std::string method = "WatchAutomations",
                                        std::string params = "null") {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return "connect: " + client.error().display();
  std::string text;
  {
    auto stream = co_await (*client)->start_call(method, json::parse(params));
    if (!stream) co_return "error: " + stream.error().display();
    auto item = co_await stream->next();
    text = item ? util::json_compact(*item) : "ended";
  }
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return text;
}

class Automations : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.path() / "repo";
    fs::create_directories(repo_);
    ASSERT_EQ(std::system(("cd " + repo_.string() +
                           " && git init -q -b main && git -c user.email=a@b -c user.name=a "
                           "commit -q --allow-empty -m one")
                              .c_str()),
              0);
    start();
    auto created = calls(
        {{"Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + engine_->device_id() +
                        R"(","path":")" + repo_.string() + R"(","gitDetected":true})"}});
    ASSERT_EQ(created[0], R"({"ok":true})") << engine_->child().err();
  }
  void start() {
    std::map<std::string, std::optional<std::string>> env = extra_env_;
    env["ROVEDIZI_ADAPTER_PREWARM"] = "0";
    env["ROVEDIZI_MOCK_DELAY_MS"] = mock_delay_;
    engine_ = std::make_unique<RunningEngine>(dir_, std::move(env));
    ASSERT_TRUE(engine_->listening()) << engine_->child().err();
  }
  void restart() {
    auto stopped = calls({{"StopEngine", ""}});
    ASSERT_EQ(engine_->child().wait_exit(std::chrono::seconds(30)), 0) << stopped[0];
    start();
  }
  std::vector<std::string> calls(std::vector<std::pair<std::string, std::string>> requests) {
    return run(call_all(engine_->port(), engine_->token(), std::move(requests)));
  }
  fs::path profile() const { return engine_->data_dir() / "profiles" / "local"; }

  TempDir dir_;
  fs::path repo_;
  std::unique_ptr<RunningEngine> engine_;
  std::optional<std::string> mock_delay_;
  std::map<std::string, std::optional<std::string>> extra_env_;
};

// A listing with each next run time cut to its whole second. The scheduler moves an
// automation's last check on with its passes once the automation's spread has gone by, and the
// next run time keeps the last check's fraction of a second: only the fraction moves.
std::string to_the_second(const std::string& listing) {
  auto view = json::parse(listing);
  for (auto& entry : view.at("automations").as_array()) {
    auto& summary = entry.as_object();
    auto* next = summary.if_contains("nextRunAt");
    if (!next || !next->is_string()) continue;
    std::string text(next->as_string());
    if (auto dot = text.find('.'); dot != std::string::npos) text.erase(dot, text.size() - dot - 1);
    *next = text;
  }
  return util::json_compact(view);
}

std::string save(std::string_view definition, bool confirm = false) {
  return R"({"automation":)" + std::string(definition) +
         (confirm ? R"(,"confirmFullAccess":true})" : "}");
}

TEST_F(Automations, EmptyViewSavesRefusalsAndRestart) {
  EXPECT_EQ(calls({{"ListAutomations", ""}})[0], kEmptyView);
  EXPECT_EQ(run(first_view(engine_->port(), engine_->token())), kEmptyView);

  const std::string good =
      R"({"name":"Nightly","projectId":"s1","triggers":[{"kind":"schedule","preset":"daily"}],)"
      R"("action":{"harness":"codex","prompt":"Look"},"tools":[{"kind":"custom","name":"t",)"
      R"("command":"c","env":{"TOKEN":" tok "}}]})";
  auto replies = calls({
      {"SaveAutomation", save(R"({"projectId":"s1","action":{"harness":"codex"}})")},
      {"SaveAutomation", save(R"({"name":"n","projectId":"s1","action":{"harness":"nope"}})")},
      {"SaveAutomation",
       save(R"({"name":"n","projectId":"elsewhere","action":{"harness":"codex"}})")},
      {"SaveAutomation", save(R"({"name":"n","projectId":"s1","action":{"harness":"codex"}})")},
      {"SaveAutomation", save(good)},
      {"ConfigureAutomations", R"({"maxConcurrentRuns":11})"},
      {"UpdateAutomationRun", "{}"},
      {"UpdateAutomationRun", R"({"runId":"run_x"})"},
      {"RunAutomation", R"({"id":"x"})"},
      {"ListLinearTeams", ""},
  });
  EXPECT_EQ(replies[0], "error: bad params: missing field `name`");
  EXPECT_EQ(replies[1].rfind("error: bad params: unknown variant `nope`, expected one of", 0), 0u)
      << replies[1];
  EXPECT_EQ(replies[2], "error: Pick a project on this device");
  EXPECT_EQ(replies[3], "error: Add at least one trigger");
  auto saved = json::parse(replies[4]).as_object();
  const std::string id(saved.at("id").as_string());
  EXPECT_TRUE(id.starts_with("aut_")) << replies[4];
  EXPECT_EQ(saved.at("createdAt"), saved.at("updatedAt"));
  EXPECT_EQ(util::json_compact(saved.at("tools")),
            R"([{"kind":"custom","name":"t","command":"c","env":{"TOKEN":""},"ready":true}])");
  EXPECT_EQ(replies[5], "error: Run between 1 and 10 automations at once");
  EXPECT_EQ(replies[6], "error: runId is required");
  EXPECT_EQ(replies[7], "error: Run not found");
  EXPECT_EQ(replies[8], "error: Automation not found");
  EXPECT_EQ(replies[9], "error: Linear isn't connected");

  EXPECT_EQ(app::testing::read_file(profile() / "automation-secrets.json"),
            "{\n  \"" + id + "\": {\n    \"t\": {\n      \"TOKEN\": \"tok\"\n    }\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat((profile() / "automation-secrets.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto view = json::parse(calls({{"ListAutomations", ""}})[0]).as_object();
  const auto& summary = view.at("automations").as_array().at(0).as_object();
  EXPECT_EQ(summary.at("projectName"), "repo");
  EXPECT_EQ(summary.at("activity").as_array().size(), 30u);
  EXPECT_TRUE(summary.contains("nextRunAt"));

  const std::string before = calls({{"ListAutomations", ""}})[0];
  restart();
  EXPECT_EQ(to_the_second(calls({{"ListAutomations", ""}})[0]), to_the_second(before));
  auto after = calls({{"DeleteAutomation", R"({"id":")" + id + R"("})"}, {"ListAutomations", ""}});
  EXPECT_EQ(after[0], "{}");
  EXPECT_EQ(after[1], kEmptyView);
}

TEST_F(Automations, PromptFilesAndPreflightOverRpc) {
  fs::create_directories(repo_ / ".rovedizi/automations");
  { std::ofstream(repo_ / ".rovedizi/automations/a.md") << "---\nname: A\n---\nDo A"; }
  fs::create_symlink("/etc/hostname", repo_ / ".rovedizi/automations/leak.md");
  const std::string preflight =
      R"({"name":"n","projectId":"s1","action":{"harness":"codex"},"preflight":{"kind":"script",)"
      R"("command":"echo '{\"run\":false,\"reason\":\"quiet\"}' > \"$OUTPUT_FILE\""}})";
  auto replies = calls({
      {"ListAutomationPromptFiles", R"({"projectId":"s1"})"},
      {"TestAutomationPreflight", R"({"automation":)" + preflight + "}"},
      {"TestAutomationPreflight",
       R"({"automation":{"name":"n","projectId":"s1","action":{"harness":"codex"},)"
       R"("preflight":{"kind":"no_new_commits"}}})"},
  });
  EXPECT_EQ(replies[0],
            R"({"files":[{"path":".rovedizi/automations/a.md","name":"A","prompt":"Do A"}]})");
  EXPECT_EQ(replies[1], R"({"run":false,"reason":"quiet","items":[]})");
  EXPECT_EQ(replies[2], R"({"run":true,"items":[]})");
}

// The engine's project and chat lookups read the real registry: a chat to message must exist
// and not be archived; a space of another device is no project of this one.
TEST_F(Automations, ProjectsAndChatsComeFromTheRegistry) {
  const std::string message_chat =
      R"({"name":"n","projectId":"s1","triggers":[{"kind":"manual"}],)"
      R"("action":{"kind":"message_chat","chat":"c1","harness":"codex","prompt":"p"}})";
  auto replies = calls({
      {"SaveAutomation", save(message_chat)},
      {"Mutate", R"({"op":"createChat","chatId":"c1","spaceId":"s1"})"},
      {"SaveAutomation", save(message_chat)},
      {"Mutate", R"({"op":"setChatArchived","chatId":"c1","archived":true})"},
      {"SaveAutomation", save(message_chat)},
      {"Mutate", R"({"op":"createSpace","spaceId":"s2","deviceId":"other-device","path":"/x"})"},
      {"SaveAutomation", save(R"({"name":"n","projectId":"s2","triggers":[{"kind":"manual"}],)"
                              R"("action":{"harness":"codex","prompt":"p"}})")},
  });
  EXPECT_EQ(replies[0], "error: Pick the chat to message");
  EXPECT_EQ(replies[1], R"({"ok":true})");
  EXPECT_TRUE(replies[2].starts_with(R"({"id":"aut_)")) << replies[2];
  EXPECT_EQ(replies[3], R"({"ok":true})");
  EXPECT_EQ(replies[4], "error: The chat to message is archived");
  EXPECT_EQ(replies[6], "error: Pick a project on this device");
}

std::string git_out(const fs::path& repo, const std::string& args) {
  std::string out;
  FILE* pipe = ::popen(("git -C " + repo.string() + " " + args + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

class AutomationRunsOverRpc : public Automations {
 protected:
  void SetUp() override {
    mock_delay_ = "1500";
    Automations::SetUp();
  }
  std::string save_mock() {
    auto saved =
        calls({{"SaveAutomation",
                save(R"({"name":"Sweep","projectId":"s1","triggers":[{"kind":"manual"}],)"
                     R"("action":{"harness":"mock","prompt":"Tidy {{project.name}}"}})")}});
    auto value = json::parse(saved[0]);
    EXPECT_TRUE(value.is_object()) << saved[0];
    return value.is_object() ? std::string(value.at("id").as_string()) : std::string();
  }
  // Runs the automation on an engine that kills itself at `point`, waits for that kill, and
  // starts the engine again.
  void crash_run_at(const std::string& id, const std::string& point) {
    extra_env_["ROVEDIZI_TEST_KILL_AT"] = point;
    ASSERT_NO_FATAL_FAILURE(restart());
    calls({{"RunAutomation", R"({"id":")" + id + R"("})"}});
    ASSERT_TRUE(app::testing::eventually([&] { return !engine_->child().running(); },
                                         std::chrono::seconds(30)))
        << point << " was not reached\n"
        << engine_->child().err();
    const int status = engine_->child().wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point << " " << status;
    extra_env_.erase("ROVEDIZI_TEST_KILL_AT");
    start();
  }
  // The run once its status is no longer live, or the last one read at the deadline.
  json::object settled_run(const std::string& id) {
    json::object run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string reply = calls({{"ListAutomationRuns", R"({"id":")" + id + R"("})"}})[0];
      // An engine that died answers nothing: the reply is the client's error text.
      boost::system::error_code ec;
      auto listed = json::parse(reply, ec);
      if (ec) {
        ADD_FAILURE() << reply << "\n" << engine_->child().err();
        return run;
      }
      run = listed.at("runs").as_array().at(0).as_object();
      const auto& status = run.at("status").as_string();
      if (status != "queued" && status != "running" && status != "awaitingInput") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return run;
  }
};

// A run by hand opens a chat in a new worktree on a "rovedizi/" branch with the assembled
// prompt; the mock agent's turn ends it; without a report its outcome is unknown and the
// worktree stays.
TEST_F(AutomationRunsOverRpc, RunNowWorksInItsOwnWorktreeAndSettlesUnknown) {
  const std::string id = save_mock();
  auto replies = calls({{"RunAutomation", R"({"id":")" + id + R"(","text":" please "})"}});
  auto runs = json::parse(replies[0]).at("runs").as_array();
  ASSERT_EQ(runs.size(), 1u) << replies[0];
  const auto& started = runs[0].as_object();
  EXPECT_EQ(started.at("status"), "running") << replies[0];
  EXPECT_EQ(started.at("trigger").at("kind"), "manual");
  EXPECT_EQ(started.at("trigger").at("label"), "Run now");
  const std::string chat(started.at("chatId").as_string());
  auto view = json::parse(calls({{"ListAutomations", ""}})[0]).as_object();
  EXPECT_EQ(view.at("chats").at(chat), json::value(id));

  json::object run = settled_run(id);
  EXPECT_EQ(run.at("status"), "settled") << json::serialize(run);
  EXPECT_EQ(run.at("outcome"), "unknown");
  EXPECT_TRUE(run.at("branch").as_string().starts_with("rovedizi/")) << json::serialize(run);
  EXPECT_NE(git_out(repo_, "worktree list").find(std::string(run.at("branch").as_string())),
            std::string::npos);
}

TEST_F(AutomationRunsOverRpc, ANoActionReportArchivesTheRunAndRemovesItsWorktree) {
  const std::string id = save_mock();
  auto replies = calls({{"RunAutomation", R"({"id":")" + id + R"("})"}});
  auto runs = json::parse(replies[0]).at("runs").as_array();
  ASSERT_EQ(runs.size(), 1u) << replies[0];
  const std::string chat(runs[0].at("chatId").as_string());
  auto reported =
      calls({{"ReportAutomationResult",
              R"({"chatId":")" + chat + R"(","status":"no_action","summary":" All tidy "})"},
             {"GetAutomationRunTools", R"({"chatId":")" + chat + R"("})"},
             {"ReportAutomationResult", R"({"chatId":"nobody","status":"done"})"}});
  EXPECT_NE(reported[0].find(R"("outcome":"no_action")"), std::string::npos) << reported[0];
  EXPECT_EQ(reported[1], R"({"servers":[]})");
  EXPECT_EQ(reported[2], "error: report_result is only for automation runs");
  json::object run = settled_run(id);
  EXPECT_EQ(run.at("status"), "settled") << json::serialize(run);
  EXPECT_EQ(run.at("summary"), "All tidy");
  EXPECT_EQ(json::serialize(run.at("diffStat")), R"({"files":0,"insertions":0,"deletions":0})");
  EXPECT_EQ(run.at("archived"), true);
  EXPECT_EQ(git_out(repo_, "worktree list").find("rovedizi/"), std::string::npos)
      << git_out(repo_, "worktree list");
  EXPECT_EQ(git_out(repo_, "branch --list rovedizi/*"), "");
  auto cancelled = calls(
      {{"CancelAutomationRun", R"({"runId":")" + std::string(run.at("id").as_string()) + R"("})"}});
  EXPECT_EQ(cancelled[0], "error: The run already finished");
}

// A run that messages an existing chat with no agent working in it starts a new turn there
// with the chat's own agent settings, and settles when that turn ends.
TEST_F(AutomationRunsOverRpc, AMessageToAnIdleChatStartsATurnInIt) {
  auto made = calls({{"Mutate", R"({"op":"createChat","chatId":"c1","spaceId":"s1",)"
                                R"("config":{"harness":"mock","sandbox":"workspace-write"}})"}});
  ASSERT_EQ(made[0], R"({"ok":true})");
  auto saved = calls(
      {{"SaveAutomation",
        save(
            R"({"name":"Ping","projectId":"s1","triggers":[{"kind":"manual"}],)"
            R"("action":{"kind":"message_chat","chat":"c1","harness":"mock","prompt":"Ping"}})")}});
  auto value = json::parse(saved[0]);
  ASSERT_TRUE(value.is_object()) << saved[0];
  const std::string id(value.at("id").as_string());
  auto replies = calls({{"RunAutomation", R"({"id":")" + id + R"("})"}});
  auto runs = json::parse(replies[0]).at("runs").as_array();
  ASSERT_EQ(runs.size(), 1u) << replies[0];
  EXPECT_EQ(runs[0].at("status"), "running") << replies[0];
  EXPECT_EQ(runs[0].at("chatId"), "c1") << replies[0];
  json::object run = settled_run(id);
  EXPECT_EQ(run.at("status"), "settled") << json::serialize(run);
}

// A crash between a run's start and the save of its prompt: after the restart a run whose chat
// was lost, or was saved without the prompt, is settled at once (it no longer holds its
// automation's place for minutes) and the untouched worktree and branch it left are removed.
TEST_F(AutomationRunsOverRpc, ARunCutShortByACrashIsSettledOrKeepsItsChat) {
  const std::string id = save_mock();
  ASSERT_NO_FATAL_FAILURE(crash_run_at(id, "before-run-chat-saved"));
  json::object lost = settled_run(id);
  EXPECT_EQ(lost.at("status"), "failed") << json::serialize(lost);
  EXPECT_EQ(lost.at("error"), "Rovedizi restarted during the run") << json::serialize(lost);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (git_out(repo_, "branch --list rovedizi/*") != "" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(git_out(repo_, "branch --list rovedizi/*"), "");
  EXPECT_EQ(git_out(repo_, "worktree list").find("rovedizi/"), std::string::npos)
      << git_out(repo_, "worktree list");

  // Its chat was saved without the prompt: the run is settled at once and the chat is kept.
  ASSERT_NO_FATAL_FAILURE(crash_run_at(id, "after-run-chat-saved"));
  json::object empty = settled_run(id);
  EXPECT_EQ(empty.at("status"), "failed") << json::serialize(empty);
  EXPECT_EQ(empty.at("error"), "Rovedizi restarted during the run") << json::serialize(empty);
  const std::string chat(empty.at("chatId").as_string());
  const auto chats = run(first_view(engine_->port(), engine_->token(), "WatchChats"));
  EXPECT_NE(chats.find(chat), std::string::npos) << chats;
}

// A crash right after a run's reply, its prompt stored in its chat: after the restart the run
// is not left holding its automation's place with an idle chat; its prompt runs and the run
// settles, and the next run starts rather than queueing behind it.
TEST_F(AutomationRunsOverRpc, ARunKilledAfterItsReplyRunsItsPromptAfterTheRestart) {
  const std::string id = save_mock();
  ASSERT_NO_FATAL_FAILURE(crash_run_at(id, "after-run-prompt-queued"));

  json::object first = settled_run(id);
  EXPECT_EQ(first.at("status"), "settled") << json::serialize(first);
  auto replies = calls({{"RunAutomation", R"({"id":")" + id + R"("})"}});
  auto runs = json::parse(replies[0]).at("runs").as_array();
  ASSERT_EQ(runs.size(), 1u) << replies[0];
  EXPECT_EQ(runs[0].at("status"), "running") << replies[0];
}

// Runs whose mock turn takes no time, killed from outside by the test at each delay after the
// moment in question and started again.
class KilledAutomationRuns : public AutomationRunsOverRpc {
 protected:
  void SetUp() override { Automations::SetUp(); }
  // Starts a run by hand; its chat, once the answer says it runs.
  std::string run_now(const std::string& id) {
    auto replies = calls({{"RunAutomation", R"({"id":")" + id + R"("})"}});
    auto value = json::parse(replies[0]);
    const auto& runs = value.at("runs").as_array();
    EXPECT_EQ(runs.size(), 1u) << replies[0];
    if (runs.size() != 1) return {};
    EXPECT_EQ(runs[0].at("status"), "running") << replies[0];
    return std::string(runs[0].at("chatId").as_string());
  }
  void kill_after(int delay_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    engine_->child().signal(SIGKILL);
    engine_->child().wait();
    ASSERT_NO_FATAL_FAILURE(start());
  }
  // The done lines of the chat's journal, as (status, error).
  std::vector<std::pair<std::string, std::string>> turn_ends(const std::string& chat) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& line : tests::journal(engine_->data_dir(), chat)) {
      const auto& event = line.at("event").as_object();
      if (event.at("type") != "done") continue;
      auto text = [&](std::string_view key) {
        const auto* v = event.if_contains(key);
        return v && v->is_string() ? std::string(v->as_string()) : std::string();
      };
      out.emplace_back(text("status"), text("error"));
    }
    return out;
  }
  // How many user entries the chat's transcript holds.
  std::size_t user_entries(const std::string& chat) {
    auto first = json::parse(run(first_view(engine_->port(), engine_->token(), "WatchDocMessages",
                                            R"({"chatId":")" + chat + R"("})")));
    std::size_t n = 0;
    if (!first.is_object() || !first.as_object().contains("reset")) return n;
    for (const auto& entry : first.at("reset").as_array()) {
      if (entry.at("role") == "user") ++n;
    }
    return n;
  }
  // Whether the chat's transcript answers its last user entry in full: an assistant entry after
  // it, and every one there complete.
  bool reply_complete(const std::string& chat) {
    boost::system::error_code ec;
    auto first = json::parse(run(first_view(engine_->port(), engine_->token(), "WatchDocMessages",
                                            R"({"chatId":")" + chat + R"("})")),
                             ec);
    if (ec || !first.is_object() || !first.as_object().contains("reset")) return false;
    bool replied = false;
    for (const auto& entry : first.at("reset").as_array()) {
      if (entry.at("role") == "user") {
        replied = false;
      } else if (entry.at("role") == "assistant") {
        if (entry.at("status") != "complete") return false;
        replied = true;
      }
    }
    return replied;
  }
  // A run settled after the restart: as its turn did ("settled", the mock's turn completes), or
  // at once as cut off by the restart when the restart ended its turn without resuming it and
  // its reply was not stored whole.
  void expect_settled_as_its_turn(const std::string& id, const std::string& chat) {
    json::object run = settled_run(id);
    const auto ends = turn_ends(chat);
    const bool cut_off = !ends.empty() && ends.back().first == "interrupted" &&
                         ends.back().second == "Run interrupted by engine restart";
    if (cut_off && !reply_complete(chat)) {
      EXPECT_EQ(run.at("status"), "failed") << json::serialize(run);
      EXPECT_EQ(run.at("error"), "Rovedizi restarted during the run") << json::serialize(run);
    } else {
      EXPECT_EQ(run.at("status"), "settled")
          << json::serialize(run)
          << app::testing::read_file(engine_->data_dir() / "logs" / "rovedizi-engine.log");
      if (!cut_off) {
        EXPECT_EQ(std::count_if(ends.begin(), ends.end(),
                                [](const auto& end) { return end.first == "completed"; }),
                  1);
      }
    }
    EXPECT_EQ(user_entries(chat), 1u);
  }
};

// Killed 0 to 20 ms after RunAutomation answers "running": the prompt reaches its chat after the
// restart (or the turn it began is resumed), the run settles as that turn does, and the next run
// starts at once instead of queueing behind a run nothing will finish.
TEST_F(KilledAutomationRuns, ARunKilledJustAfterItsAnswerSettlesAndTheNextRunStarts) {
  const std::string id = save_mock();
  for (const int delay : {0, 2, 5, 10, 15, 20}) {
    SCOPED_TRACE("killed " + std::to_string(delay) + " ms after the answer");
    const std::string chat = run_now(id);
    ASSERT_FALSE(chat.empty());
    ASSERT_NO_FATAL_FAILURE(kill_after(delay));
    expect_settled_as_its_turn(id, chat);
  }
  EXPECT_FALSE(run_now(id).empty());
}

// Killed 0 to 20 ms after the run's turn journals its end, as its chat stores the reply and
// before any session row tells of the turn: after the restart the run settles as its turn
// ended, at once, and the next run starts.
TEST_F(KilledAutomationRuns, ARunKilledAsItsTurnEndsSettlesAsItsTurnDid) {
  const std::string id = save_mock();
  for (const int delay : {0, 2, 5, 10, 20}) {
    SCOPED_TRACE("killed " + std::to_string(delay) + " ms after the turn's end");
    const std::string chat = run_now(id);
    ASSERT_FALSE(chat.empty());
    ASSERT_TRUE(app::testing::eventually([&] { return !turn_ends(chat).empty(); }, tests::kLong));
    ASSERT_NO_FATAL_FAILURE(kill_after(delay));
    expect_settled_as_its_turn(id, chat);
  }
  EXPECT_FALSE(run_now(id).empty());
}

// Whether the process is stopped by a signal (its state in /proc reads "T").
bool stopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] == 'T';
}

// The statuses of the automation's runs as the runs store on disk holds them, oldest first.
std::vector<std::string> stored_statuses(const fs::path& data_dir, const std::string& id) {
  const fs::path file = tests::find_file(data_dir, "automation-runs.sqlite3");
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (!file.empty() &&
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT status FROM runs WHERE automation_id = ?1 ORDER BY created_at",
                           -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(stmt) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// Killed from outside once its chat stored the whole reply and before the turn's end reached
// the journal, the run stored as running: the restart ends that turn as cut off, and the run
// settles as completed all the same, at once; its chat holds the prompt once and the complete
// reply, and the next run starts.
TEST_F(KilledAutomationRuns, ARunKilledAfterItsReplyIsStoredSettlesAsCompleted) {
  const std::string id = save_mock();
  extra_env_["ROVEDIZI_TEST_STOP_AT"] = "before-done-line";
  ASSERT_NO_FATAL_FAILURE(restart());
  extra_env_.erase("ROVEDIZI_TEST_STOP_AT");
  // Asked from a thread of its own: the engine may stop before its answer is out.
  auto asking = std::async(std::launch::async, [&] {
    return calls({{"RunAutomation", R"({"id":")" + id + R"("})"}});
  });
  const pid_t pid = engine_->child().pid();
  ASSERT_TRUE(app::testing::eventually([&] { return stopped(pid); }, tests::kLong))
      << engine_->child().err();
  EXPECT_EQ(stored_statuses(engine_->data_dir(), id), std::vector<std::string>{"running"});
  engine_->child().signal(SIGKILL);
  engine_->child().wait();
  asking.get();
  ASSERT_NO_FATAL_FAILURE(start());

  json::object settled = settled_run(id);
  ASSERT_TRUE(settled.contains("chatId")) << json::serialize(settled);
  const std::string chat(settled.at("chatId").as_string());
  EXPECT_EQ(settled.at("status"), "settled")
      << json::serialize(settled) << "\n"
      << app::testing::read_file(engine_->data_dir() / "logs" / "rovedizi-engine.log");
  const auto* outcome = settled.if_contains("outcome");
  EXPECT_TRUE(outcome && *outcome == "unknown") << json::serialize(settled);
  const std::vector<std::pair<std::string, std::string>> cut{
      {"interrupted", "Run interrupted by engine restart"}};
  EXPECT_EQ(turn_ends(chat), cut);
  const std::string transcript = run(first_view(
      engine_->port(), engine_->token(), "WatchDocMessages", R"({"chatId":")" + chat + R"("})"));
  boost::system::error_code ec;
  auto first = json::parse(transcript, ec);
  ASSERT_FALSE(ec) << transcript;
  std::vector<std::string> entries;
  for (const auto& entry : first.at("reset").as_array())
    entries.push_back(std::string(entry.at("role").as_string()) + " " +
                      std::string(entry.at("status").as_string()));
  EXPECT_EQ(entries, (std::vector<std::string>{"user complete", "assistant complete"}))
      << json::serialize(first);
  EXPECT_FALSE(run_now(id).empty());
}

// The Linear connection on a real engine against the fake Linear: connected with a key, listed,
// kept across a restart, disconnected.
class LinearOverRpc : public Automations {
 protected:
  void SetUp() override {
    linear_.add_api_key("lin_api_1");
    extra_env_["ROVEDIZI_LINEAR_API_URL"] = linear_.base();
    Automations::SetUp();
  }
  rovedizi::testing::FakeLinear linear_;
};

TEST_F(LinearOverRpc, AKeyConnectionListsTeamsAndSurvivesARestart) {
  auto replies = calls({
      {"ConnectAutomationIntegration", R"({"name":"github","apiKey":"lin_api_1"})"},
      {"ConnectAutomationIntegration", R"({"name":"linear","apiKey":" "})"},
      {"ConnectAutomationIntegration", R"({"name":"linear","apiKey":"lin_api_1"})"},
      {"ListLinearTeams", ""},
  });
  EXPECT_EQ(replies[0], "error: Unknown integration github");
  EXPECT_EQ(replies[1], "error: Paste a Linear API key");
  EXPECT_EQ(replies[2], R"({"user":"Ada Lovelace"})");
  EXPECT_EQ(json::parse(replies[3]).at("teams").as_array().size(), 2u) << replies[3];
  restart();
  auto after = calls({{"ListAutomations", ""},
                      {"DisconnectAutomationIntegration", R"({"name":"linear"})"},
                      {"ListLinearTeams", ""}});
  EXPECT_EQ(json::parse(after[0]).at("integrations"), json::parse(R"({"linear":"Ada Lovelace"})"));
  EXPECT_EQ(after[1], "{}");
  EXPECT_EQ(after[2], "error: Linear isn't connected");
}

// An approval killed once it has been written: after the restart the proposed automation is
// stored once and its change no longer waits, so approving it again saves nothing twice.
TEST_F(Automations, AnApprovalKilledAfterItsSaveIsNotSavedTwice) {
  const std::string proposed =
      calls({{"ProposeAutomationChange", R"({"automation":{"name":"Sweep","projectId":"s1",)"
                                         R"("triggers":[{"kind":"manual"}],)"
                                         R"("action":{"harness":"mock","prompt":"Tidy"}}})"}})[0];
  auto change = json::parse(proposed);
  ASSERT_TRUE(change.is_object()) << proposed;
  const std::string approve =
      R"({"changeId":")" + std::string(change.at("id").as_string()) + R"(","approve":true})";
  extra_env_["ROVEDIZI_TEST_KILL_AT"] = "after-change-approved";
  ASSERT_NO_FATAL_FAILURE(restart());
  calls({{"ResolveAutomationChange", approve}});
  ASSERT_TRUE(app::testing::eventually([&] { return !engine_->child().running(); },
                                       std::chrono::seconds(30)))
      << engine_->child().err();
  const int status = engine_->child().wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  extra_env_.erase("ROVEDIZI_TEST_KILL_AT");
  start();

  auto replies = calls({{"ResolveAutomationChange", approve}, {"ListAutomations", ""}});
  EXPECT_EQ(replies[0], "error: That change is no longer pending");
  auto view = json::parse(replies[1]).as_object();
  EXPECT_EQ(view.at("automations").as_array().size(), 1u) << replies[1];
  EXPECT_TRUE(view.at("pending").as_array().empty()) << replies[1];
}

TEST_F(Automations, UnsupportedStoreIsSetAsideAtStart) {
  auto stopped = calls({{"StopEngine", ""}});
  ASSERT_EQ(engine_->child().wait_exit(std::chrono::seconds(30)), 0) << stopped[0];
  { std::ofstream(profile() / "automations.json") << R"({"version": 2})"; }
  { std::ofstream(profile() / "automation-secrets.json") << "[broken"; }
  start();
  EXPECT_EQ(calls({{"ListAutomations", ""}})[0], kEmptyView);
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(profile())) {
    auto name = entry.path().filename().string();
    if (name.starts_with("automations.json.unreadable-") ||
        name.starts_with("automation-secrets.json.unreadable-"))
      ++aside;
  }
  EXPECT_EQ(aside, 2);
}

}  // namespace
}  // namespace rovedizi

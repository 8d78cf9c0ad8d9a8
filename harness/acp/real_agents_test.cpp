// The ACP adapter against real ACP agents installed from npm into the build tree, run offline
// under the families' override variables: Claude's ACP agent as Hermes against the project's
// fake Anthropic server, and `opencode acp` as Devin.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <boost/json.hpp>

#include "harness/acp/testing/support.h"
#include "harness/claude/testing/real_claude.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::acp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::all_of;
using testing::all_text;
using testing::LiveRun;
using testing::run_session;

// Writes an executable wrapper that exports `env` and runs `program` without the adapter's
// own arguments (`keep_args` passes them on).
fs::path write_wrapper(const fs::path& path, const fs::path& program,
                       const std::map<std::string, std::string>& env, bool keep_args) {
  // The program path and each value stand between single quotes, so the shell expands nothing in
  // them and JSON full of double quotes passes through unchanged. None of them may hold a single
  // quote itself.
  std::ofstream out(path);
  out << "#!/bin/sh\n";
  for (const auto& [name, value] : env) out << "export " << name << "='" << value << "'\n";
  // With exec the agent takes over the shell's process id, so signals and the exit code pass
  // between it and the adapter directly. The quoted "$@" hands each argument on as it came, spaces
  // included.
  out << "exec '" << program.string() << "'" << (keep_args ? " \"$@\"" : "") << "\n";
  // The script must be written out and closed before anything runs it: Linux refuses to execute a
  // file that is still open for writing.
  out.close();
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Points HERMES_EXECUTABLE at a wrapper that exports the offline environment, so that a run with
// hermes_spec() starts Claude's agent against the fake server. The agent's home and the working
// directory lie in the temporary directory. A missing agent or server skips the test instead of
// failing it.
class RealHermes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    std::string why;
    auto program =
        testing::npm_program("@zed-industries/claude-agent-acp@0.23.1", "claude-agent-acp", why);
    if (!program) GTEST_SKIP() << "Claude's ACP agent is not available: " << why;
    // Held in an optional, so the server starts only once the agent is known to be there.
    server_.emplace(dir_.path() / "requests.log");
    if (server_->port() == 0) GTEST_SKIP() << "the fake Anthropic server did not start";
    auto home = dir_.path() / "home";
    fs::create_directories(home / ".claude");
    auto env = claude::testing::offline_env(server_->port(), home, home / ".claude");
    wrapper_ = write_wrapper(dir_.path() / "hermes", *program, env, false);
    ::setenv("HERMES_EXECUTABLE", wrapper_.c_str(), 1);
    work_ = dir_.path() / "work";
    fs::create_directories(work_);
  }
  // GoogleTest calls this after a skipped SetUp too; removing a variable that was not set does
  // nothing.
  void TearDown() override { ::unsetenv("HERMES_EXECUTABLE"); }

  // `full_access` moves two settings together: true lifts the sandbox and approves without asking,
  // false gives a read-only chat whose permission questions reach the run's answer callback.
  RunConfig config(std::string prompt, bool full_access) const {
    RunConfig c;
    c.prompt = std::move(prompt);
    c.cwd = work_.string();
    c.bypass_permissions = full_access;
    c.sandbox = full_access ? SandboxMode::DangerFullAccess : SandboxMode::ReadOnly;
    return c;
  }

  // Declared before the server and so destroyed after it: the server's request log lies in this
  // directory.
  harness::testing::TempDir dir_;
  std::optional<claude::testing::FakeModelServer> server_;
  fs::path wrapper_;
  fs::path work_;
};

TEST_F(RealHermes, PlainTurnThenRestore) {
  auto first = run_session(hermes_spec(), {}, config("say hi", false), 1);
  ASSERT_FALSE(first.error) << first.error->to_string();
  EXPECT_EQ(all_text(first.events), "hello from the fake server");
  auto done = all_of<event::Done>(first.events);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, DoneStatus::Completed) << done[0].error.value_or("");
  // at(0) throws when the event is absent, which fails the test instead of reading past the end.
  auto session = all_of<event::SessionStarted>(first.events).at(0).session_id;
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(done[0].session_id, session);
  EXPECT_FALSE(all_of<event::Usage>(first.events).empty());

  // The next run restores the same session; the replayed history is not shown again.
  auto c = config("again", false);
  c.resume_session = session;
  auto second = run_session(hermes_spec(), {}, c, 1);
  EXPECT_EQ(all_of<event::SessionStarted>(second.events).at(0).session_id, session);
  // The whole text is compared: if the replayed first turn were shown too, the greeting would
  // stand there twice.
  EXPECT_EQ(all_text(second.events), "hello from the fake server");
  EXPECT_TRUE(all_of<event::Error>(second.events).empty());

  // A session the agent does not know starts fresh with a notice.
  c.resume_session = "00000000-0000-4000-8000-000000000000";
  auto unknown = run_session(hermes_spec(), {}, c, 1);
  auto errors = all_of<event::Error>(unknown.events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].message.starts_with(
      "Hermes could not restore session 00000000-0000-4000-8000-000000000000; "
      "starting a new session without the previous context: "))
      << errors[0].message;
  EXPECT_EQ(all_of<event::Done>(unknown.events).at(0).status, DoneStatus::Completed);
}

TEST_F(RealHermes, FullAccessRunsBashReadOnlyAsks) {
  auto marker = work_ / "made-by-bash.txt";
  auto full = run_session(hermes_spec(), {}, config("RUN_BASH", true), 1);
  EXPECT_TRUE(full.asked.empty());
  auto calls = all_of<event::ToolCall>(full.events);
  ASSERT_FALSE(calls.empty());
  // The agent restates the call once it knows the command.
  EXPECT_EQ(calls.back().call.value.at("kind"), "exec");
  EXPECT_NE(boost::json::serialize(calls.back().call.value).find("made-by-bash.txt"),
            std::string::npos)
      << boost::json::serialize(calls.back().call.value);
  EXPECT_TRUE(fs::exists(marker));
  // The later parts read the marker as proof that the command ran, so each has to start without
  // it.
  fs::remove(marker);

  // A read-only chat asks; a rejection runs nothing.
  auto rejected =
      run_session(hermes_spec(), {}, config("RUN_BASH", false), 1, [](const auto& questions) {
        // The labels are the agent's own, so the rejection is found by its wording in either case.
        // A question without such an option gets no answer entry.
        std::vector<UserInputAnswer> answers;
        for (const auto& q : questions) {
          for (const auto& option : q.options) {
            if (option.find("Reject") != std::string::npos ||
                option.find("reject") != std::string::npos)
              answers.push_back({q.id, {option}});
          }
        }
        return std::optional(answers);
      });
  ASSERT_EQ(rejected.asked.size(), 1u);
  EXPECT_FALSE(fs::exists(marker));

  auto allowed =
      run_session(hermes_spec(), {}, config("RUN_BASH", false), 1, [](const auto& questions) {
        std::vector<UserInputAnswer> answers;
        // Takes the first option of each question; the marker check below holds only if that
        // option lets the command run.
        for (const auto& q : questions) answers.push_back({q.id, {q.options.at(0)}});
        return std::optional(answers);
      });
  // A lower bound, unlike the single question expected after the rejection: the agent may ask
  // again while it goes on.
  ASSERT_GE(allowed.asked.size(), 1u);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(RealHermes, ModelsComeFromTheSession) {
  auto models = harness::testing::run_async(
      [](asio::any_io_executor executor) -> asio::awaitable<HarnessResult<std::vector<Model>>> {
        // A loaded machine starts the agent slowly: a generous limit keeps the session's own
        // list from giving way to the built-in one.
        AcpSettings settings;
        settings.discovery_limit = std::chrono::seconds(60);
        // The shared pointer lives in the coroutine's frame and keeps the adapter alive until
        // discovery has finished.
        auto adapter = std::make_shared<AcpHarness>(executor, hermes_spec(), settings);
        auto found = co_await adapter->discover_models();
        co_return found;
      });
  ASSERT_TRUE(models) << models.error().to_string();
  std::vector<std::string> ids;
  for (const auto& m : *models) ids.push_back(m.id);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "default"), ids.end());
  auto opus =
      std::find_if(models->begin(), models->end(), [](const Model& m) { return m.id == "opus"; });
  // Ends the test before `opus` is dereferenced when the model is absent, and prints the ids that
  // did come.
  ASSERT_NE(opus, models->end()) << boost::json::serialize(boost::json::value_from(ids));
  EXPECT_NE(boost::json::serialize(opus->options).find("\"id\":\"contextWindow\""),
            std::string::npos);
}

TEST(RealDevin, OpencodeAcpPlainTurn) {
  ::signal(SIGPIPE, SIG_IGN);
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  std::string why;
  auto program = testing::npm_program("opencode-ai@1.19.5", "opencode", why);
  if (!program) GTEST_SKIP() << "opencode is not available: " << why;
  harness::testing::TempDir dir;
  // Declared after `dir`, so it is gone before the directory with its log is removed.
  claude::testing::FakeModelServer server(dir.path() / "requests.log");
  if (server.port() == 0) GTEST_SKIP() << "the fake Anthropic server did not start";
  auto home = dir.path() / "home";
  fs::create_directories(home);
  // Declares a provider "fake" with the one model "fake-model" and selects it as
  // "fake/fake-model". The port is known only at run time, so it is spliced in between the two raw
  // strings.
  std::string config =
      R"({"provider":{"fake":{"npm":"@ai-sdk/anthropic","options":{"baseURL":"http://127.0.0.1:)" +
      std::to_string(server.port()) +
      R"(/v1","apiKey":"sk-fake-key"},"models":{"fake-model":{}}}},"model":"fake/fake-model"})";
  // Unlike for Hermes the adapter's arguments are passed on. HOME and the XDG directories point
  // into the temporary directory, so that opencode looks there rather than in the user's own
  // settings and data.
  auto wrapper = write_wrapper(dir.path() / "devin", *program,
                               {{"HOME", home.string()},
                                {"XDG_CONFIG_HOME", (home / ".config").string()},
                                {"XDG_DATA_HOME", (home / ".local/share").string()},
                                {"OPENCODE_CONFIG_CONTENT", config}},
                               true);
  ::setenv("DEVIN_EXECUTABLE", wrapper.c_str(), 1);
  RunConfig c;
  c.prompt = "say hi";
  c.cwd = dir.path().string();
  // The variable is removed right after the run and before the first ASSERT, because a failed
  // ASSERT leaves the body at once and this test has no TearDown.
  auto outcome = run_session(devin_spec(), {}, c, 1);
  ::unsetenv("DEVIN_EXECUTABLE");
  ASSERT_FALSE(outcome.error) << outcome.error->to_string();
  auto done = all_of<event::Done>(outcome.events);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, DoneStatus::Completed) << done[0].error.value_or("");
  // Only asks that the greeting is contained, so other text around it is accepted.
  EXPECT_NE(all_text(outcome.events).find("hello from the fake server"), std::string::npos);
}

}  // namespace
}  // namespace rovedizi::harness::acp

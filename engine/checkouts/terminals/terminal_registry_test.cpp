#include "engine/checkouts/terminals/terminal_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "engine/checkouts/terminals/program_status/status_report.h"
#include "util/base64.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::terminals {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one subscription has delivered so far.
struct Collected {
  std::string text;  // decoded output
  std::vector<TerminalEvent> events;
  bool ended = false;
};

asio::awaitable<void> collect(EventReceiver events, std::shared_ptr<Collected> out) {
  for (;;) {
    auto next = events.next();
    auto event = co_await std::move(next);
    if (!event) break;
    if (event->kind == TerminalEvent::Kind::Output)
      out->text += util::base64_decode(event->data()).value_or("<bad base64>");
    out->events.push_back(std::move(*event));
  }
  out->ended = true;
}

class Terminals : public ::testing::Test {
 protected:
  void SetUp() override { registry_ = make_registry("/bin/bash"); }
  void TearDown() override {
    if (registry_) run(registry_->shutdown(2000ms));
    registry_.reset();
  }

  TerminalRegistryPtr make_registry(std::optional<std::string> shell) {
    RegistryOptions options;
    options.executor = io_.get_executor();
    options.env = [shell](const std::string& name) -> std::optional<std::string> {
      if (name == "SHELL") return shell;
      return std::nullopt;
    };
    options.temp_dir = dir_;
    options.now = [this] { return std::chrono::steady_clock::time_point() + clock_; };
    return TerminalRegistry::create(std::move(options));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr error;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) out.emplace(std::move(value));
    });
    run_until([&] { return out.has_value() || error; });
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
  void run(asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr) { done = true; });
    run_until([&] { return done; });
  }
  bool run_until(const std::function<bool()>& ready, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // A context that ran out of work stops; new work needs it restarted.
      if (io_.stopped()) io_.restart();
      io_.run_one_for(20ms);
    }
    return true;
  }

  // The shells get the test folder as their home: no start-up files of the user run, and no
  // history is written outside the folder.
  TerminalInfo open(std::uint16_t cols = 80, std::uint16_t rows = 24, EnvMap env = {},
                    std::optional<std::string> script = {}) {
    env.emplace_back("HOME", dir_.string());
    auto opened =
        run(registry_->open_terminal(dir_.string(), cols, rows, std::move(env), std::move(script)));
    EXPECT_TRUE(opened) << (opened ? "" : engine::to_string(opened.error()));
    return opened ? *opened : TerminalInfo{};
  }
  std::shared_ptr<Collected> subscribe(const std::string& id,
                                       std::optional<std::uint64_t> after = {}) {
    auto events = registry_->subscribe_terminal(id, after);
    EXPECT_TRUE(events);
    auto out = std::make_shared<Collected>();
    if (events) asio::co_spawn(io_, collect(std::move(*events), out), asio::detached);
    return out;
  }
  std::string write(const std::string& id, std::string bytes) {
    auto written = run(registry_->write_terminal(id, std::move(bytes)));
    return written ? "ok" : engine::to_string(written.error());
  }
  // Waits until the output holds `marker` on a line of its own making (not the echo).
  bool wait_for(const std::shared_ptr<Collected>& c, const std::string& pattern) {
    std::regex re(pattern);
    return run_until([&] { return std::regex_search(c->text, re); });
  }

  asio::io_context io_;
  util::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::chrono::steady_clock::duration clock_ = 10000s;
  TerminalRegistryPtr registry_;
};

TEST_F(Terminals, ShellInputOutputResizeAndExit) {
  auto info = open();
  EXPECT_EQ(info.shell, "bash");
  EXPECT_EQ(info.cwd, dir_.string());
  EXPECT_TRUE(std::regex_match(
      info.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  auto out = subscribe(info.id);
  EXPECT_EQ(write(info.id, "echo \"v=$TERM/$COLORTERM/$TERM_PROGRAM\"\r"), "ok");
  EXPECT_TRUE(wait_for(out, "v=xterm-256color/truecolor/Rovedizi"));
  ASSERT_FALSE(out->events.empty());
  EXPECT_EQ(out->events.front().seq, 1u);
  for (std::size_t i = 1; i < out->events.size(); ++i)
    EXPECT_EQ(out->events[i].seq, out->events[i - 1].seq + 1);

  ASSERT_TRUE(registry_->resize_terminal(info.id, 1000, 0));
  EXPECT_EQ(write(info.id, "echo \"sz=$(stty size)\"\r"), "ok");
  EXPECT_TRUE(wait_for(out, "sz=1 500"));

  // A subscription after the latest seq replays nothing.
  const std::uint64_t last = out->events.back().seq;
  auto late = subscribe(info.id, last);
  io_.restart();
  io_.poll();
  EXPECT_TRUE(late->events.empty());

  EXPECT_EQ(write(info.id, "exit 3\r"), "ok");
  ASSERT_TRUE(run_until([&] { return out->ended && late->ended; }));
  ASSERT_EQ(out->events.back().kind, TerminalEvent::Kind::Exit);
  EXPECT_EQ(out->events.back().exit_code, 3);
  EXPECT_GT(late->events.front().seq, last);

  // The exited terminal replays its backlog with the exit item and ends.
  auto replay = subscribe(info.id);
  ASSERT_TRUE(run_until([&] { return replay->ended; }));
  EXPECT_EQ(replay->events.size(), out->events.size());
  EXPECT_EQ(replay->events.back().kind, TerminalEvent::Kind::Exit);
  EXPECT_EQ(write(info.id, "x"), "Terminal has exited");
  EXPECT_TRUE(registry_->resize_terminal(info.id, 10, 10));
}

// Many short lines at full speed: the reader's pauses after short reads may make its reads
// fewer, never lose, split or reorder what the program wrote.
TEST_F(Terminals, FastShortLinesArriveWholeAndInOrder) {
  auto info = open();
  auto out = subscribe(info.id);
  EXPECT_EQ(write(info.id, "seq 1 40000; exit 0\r"), "ok");
  ASSERT_TRUE(run_until([&] { return out->ended; }, 60s));
  std::string expected;
  for (int i = 1; i <= 40000; ++i) expected += std::to_string(i) + "\r\n";
  EXPECT_NE(out->text.find(expected), std::string::npos);
  ASSERT_FALSE(out->events.empty());
  EXPECT_EQ(out->events.back().kind, TerminalEvent::Kind::Exit);
  for (std::size_t i = 1; i < out->events.size(); ++i)
    EXPECT_EQ(out->events[i].seq, out->events[i - 1].seq + 1);
}

// The process's threads whose name starts with `prefix`.
std::size_t threads_named(std::string_view prefix) {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) ++count;
  }
  return count;
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Each open terminal has a reader thread of its own. A close, the shell's exit and the
// registry's shutdown each end it and leave no descriptor behind, and a close hangs up even a
// shell that ignores the hang-up signal.
TEST_F(Terminals, ReaderThreadsAndDescriptorsEndWithTheirTerminals) {
  {
    // The first terminal brings up what lives on after it (the blocking pool, the reactor).
    auto warm = open();
    auto out = subscribe(warm.id);
    EXPECT_EQ(write(warm.id, "exit 0\r"), "ok");
    ASSERT_TRUE(run_until([&] { return out->ended; }));
  }
  ASSERT_TRUE(run_until([&] { return threads_named("pty-read-") == 0; }));
  const std::size_t descriptors = open_descriptors();

  auto closed = open();
  auto exiting = open();
  auto left = open();
  // A thread takes its name itself, once it runs.
  EXPECT_TRUE(run_until([&] { return threads_named("pty-read-") == 3; }));
  auto closed_out = subscribe(closed.id);
  EXPECT_EQ(write(closed.id, "trap '' HUP; echo \"pid=$$.\"\r"), "ok");
  ASSERT_TRUE(wait_for(closed_out, "pid=[0-9]+\\."));
  std::smatch match;
  ASSERT_TRUE(std::regex_search(closed_out->text, match, std::regex("pid=([0-9]+)\\.")));
  const pid_t pid = std::stoi(match[1].str());
  ASSERT_TRUE(registry_->close_terminal(closed.id));
  EXPECT_TRUE(run_until([&] { return ::kill(pid, 0) != 0; }));

  auto exiting_out = subscribe(exiting.id);
  EXPECT_EQ(write(exiting.id, "exit 0\r"), "ok");
  ASSERT_TRUE(run_until([&] { return exiting_out->ended; }));
  EXPECT_TRUE(run_until([&] { return threads_named("pty-read-") == 1; }));

  run(registry_->shutdown(2000ms));
  registry_.reset();
  EXPECT_EQ(threads_named("pty-read-"), 0u);
  EXPECT_EQ(open_descriptors(), descriptors);
  (void)left;
}

// A shell whose status someone else took (it is reaped behind the registry's back) still ends
// its terminal: the exit event carries -1 and the lost wait is logged.
TEST_F(Terminals, AShellReapedElsewhereEndsWithAnUnknownExit) {
  auto info = open();
  auto out = subscribe(info.id);
  EXPECT_EQ(write(info.id, "echo \"pid=$$.\"\r"), "ok");
  ASSERT_TRUE(wait_for(out, "pid=[0-9]+\\."));
  std::smatch match;
  ASSERT_TRUE(std::regex_search(out->text, match, std::regex("pid=([0-9]+)\\.")));
  const pid_t pid = std::stoi(match[1].str());
  util::testing::LogCapture logs;
  // The engine's loop is not running here: the shell is gone and reaped before it looks.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(run_until([&] { return out->ended; }));
  ASSERT_EQ(out->events.back().kind, TerminalEvent::Kind::Exit);
  EXPECT_EQ(out->events.back().exit_code, -1);
  EXPECT_EQ(logs.count("[warning] terminal wait failed error=No child processes"), 1u)
      << logs.text();
}

TEST_F(Terminals, RefusalsAndClose) {
  auto missing = run(
      registry_->open_terminal((dir_ / "nope").string(), 80, 24, {{"HOME", dir_.string()}}, {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(engine::to_string(missing.error()), "Session working directory is unavailable");

  auto info = open();
  EXPECT_EQ(write(info.id, std::string(65537, 'a')), "Terminal input is too large");
  EXPECT_EQ(write("unknown", "a"), "Terminal not found");
  EXPECT_EQ(write(info.id, "sleep 100\r"), "ok");
  auto out = subscribe(info.id);
  ASSERT_TRUE(registry_->close_terminal(info.id));
  ASSERT_TRUE(run_until([&] { return out->ended; }));
  for (const auto& e : out->events) EXPECT_EQ(e.kind, TerminalEvent::Kind::Output);
  auto again = registry_->close_terminal(info.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(engine::to_string(again.error()), "Terminal not found");
}

// Opens started together must not pass the limit: the count is reserved with the check.
TEST_F(Terminals, ConcurrentOpensStopAtTheLimit) {
  registry_ = make_registry("/bin/sh");
  std::vector<std::optional<std::expected<TerminalInfo, engine::EngineError>>> results(33);
  for (std::size_t i = 0; i < results.size(); ++i) {
    asio::co_spawn(io_,
                   registry_->open_terminal(dir_.string(), 80, 24, {{"HOME", dir_.string()}}, {}),
                   [&results, i](std::exception_ptr, auto r) { results[i] = std::move(r); });
  }
  ASSERT_TRUE(run_until([&] {
    return std::all_of(results.begin(), results.end(), [](auto& r) { return r.has_value(); });
  }));
  int opened = 0;
  std::vector<std::string> errors;
  for (auto& r : results) {
    if (r->has_value()) {
      ++opened;
    } else {
      errors.push_back(engine::to_string(r->error()));
    }
  }
  EXPECT_EQ(opened, 32);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Too many open terminals (maximum 32)");
  EXPECT_EQ(registry_->size(), 32u);
  // A close makes room again.
  ASSERT_TRUE(registry_->close_terminal((*results[0]).value().id));
  open();
}

TEST_F(Terminals, ShellChoiceWithoutShellVariable) {
  const std::string shell = shell_program([](const std::string&) { return std::nullopt; });
  EXPECT_EQ(::access(shell.c_str(), X_OK), 0) << shell;
  if (::access("/bin/zsh", X_OK) != 0) {
    EXPECT_NE(shell, "/bin/zsh");
  }
  EXPECT_EQ(shell_program([](const std::string&) { return std::string("  "); }), shell);
  EXPECT_EQ(shell_program([](const std::string&) { return std::string("/bin/dash"); }),
            "/bin/dash");
  registry_ = make_registry(std::nullopt);
  auto info = open();
  EXPECT_EQ(info.shell, fs::path(shell).filename().string());
}

TEST_F(Terminals, SizeClamps) {
  using Size = std::pair<std::uint16_t, std::uint16_t>;
  EXPECT_EQ(clamp_size(0, 0), Size(2, 1));
  EXPECT_EQ(clamp_size(1, 1000), Size(2, 300));
  EXPECT_EQ(clamp_size(1000, 24), Size(500, 24));
}

TEST_F(Terminals, QueryGetsTheReplyOnItsInput) {
  auto info = open();
  auto out = subscribe(info.id);
  // The program asks, then reads the raw reply from its input and prints its length.
  EXPECT_EQ(write(info.id,
                  "stty raw -echo; printf '\\033]7501;?\\007'; "
                  "n=$(dd bs=80 count=1 2>/dev/null | wc -c); stty sane; echo \"got=$n\"\r"),
            "ok");
  EXPECT_TRUE(wait_for(out, "got=80"));
}

// A query that comes while typed input waits for room in the terminal's input gets its reply
// after that input, whole: never inside it, never lost.
TEST_F(Terminals, QueryReplyWaitsBehindPendingInput) {
  const fs::path script = dir_ / "program";
  const fs::path gate1 = dir_ / "gate1";
  const fs::path gate2 = dir_ / "gate2";
  const fs::path received = dir_ / "received";
  ASSERT_EQ(::mkfifo(gate1.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(gate2.c_str(), 0600), 0);
  const std::size_t typed = 2 * kMaxInputBytes;
  const std::size_t expected = typed + program_status::kQueryReply.size();
  {
    std::ofstream file(script);
    file << "#!/bin/bash\nstty raw -echo\nprintf 'READY\\n'\nread -r _ < \"$GATE1\"\n"
            "printf '\\033]7501;?\\007'\nread -r _ < \"$GATE2\"\n"
         << "head -c " << expected << " > \"$RECEIVED\"\nprintf 'DONE\\n'\nexec sleep 1000\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  registry_ = make_registry(script.string());
  auto info =
      open(80, 24,
           {{"GATE1", gate1.string()}, {"GATE2", gate2.string()}, {"RECEIVED", received.string()}});
  auto out = subscribe(info.id);
  ASSERT_TRUE(wait_for(out, "READY"));
  // Nobody reads the input yet: the second write at least is left waiting for room.
  std::vector<std::string> results;
  for (char fill : {'a', 'b'}) {
    asio::co_spawn(io_, registry_->write_terminal(info.id, std::string(kMaxInputBytes, fill)),
                   [&](std::exception_ptr, std::expected<void, engine::EngineError> written) {
                     results.push_back(written ? "ok" : engine::to_string(written.error()));
                   });
  }
  io_.restart();
  io_.poll();
  std::ofstream(gate1) << "go\n";
  ASSERT_TRUE(run_until([&] { return out->text.find("\x1b]7501;?") != std::string::npos; }));
  std::ofstream(gate2) << "go\n";
  ASSERT_TRUE(wait_for(out, "DONE"));
  ASSERT_TRUE(run_until([&] { return results.size() == 2; }));
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok"}));
  std::ifstream file(received, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, std::string(kMaxInputBytes, 'a') + std::string(kMaxInputBytes, 'b') +
                     std::string(program_status::kQueryReply));
}

TEST_F(Terminals, ActivityFollowsReportsOfLinkedChats) {
  auto info = open();
  auto out = subscribe(info.id);
  ASSERT_TRUE(registry_->attach_chat(info.id, "chat-1"));
  auto activity = registry_->activity();
  auto for_chat = [&]() -> std::optional<registry::TerminalActivity> {
    for (const auto& entry : *activity.borrow())
      if (entry.chat_id == "chat-1") return entry.activity;
    return std::nullopt;
  };
  EXPECT_EQ(write(info.id, "printf '\\033]7501;state=working:id=build\\007'\r"), "ok");
  ASSERT_TRUE(run_until([&] { return for_chat().has_value(); }));
  EXPECT_EQ(for_chat()->terminal_id, info.id);
  EXPECT_EQ(for_chat()->report.id, "build");
  EXPECT_EQ(for_chat()->report.state, registry::ProgramState::Working);
  EXPECT_EQ(write(info.id, "printf '\\033]133;A\\007'\r"), "ok");
  ASSERT_TRUE(run_until([&] { return !for_chat().has_value(); }));
  EXPECT_EQ(write(info.id, "printf '\\033]7501;state=done:id=build\\007'; exit 0\r"), "ok");
  ASSERT_TRUE(run_until([&] { return out->ended; }));
  ASSERT_TRUE(for_chat().has_value());
  EXPECT_EQ(for_chat()->report.state, registry::ProgramState::Done);
  // Seen after the report: gone from the list; closing removes the terminal's reports.
  registry_->sync_seen_times({{"chat-1", for_chat()->updated_at + 1s}});
  EXPECT_FALSE(for_chat().has_value());
  registry_->sync_seen_times({{"chat-1", std::nullopt}});
  EXPECT_TRUE(for_chat().has_value());
  ASSERT_TRUE(registry_->close_terminal(info.id));
  EXPECT_FALSE(for_chat().has_value());
}

TEST_F(Terminals, ActionScriptIsPrivateWhileItRunsAndGoneAfterExit) {
  auto info = open(80, 24, {{"EXTRA_VAR", "extra-value"}},
                   std::string("echo \"mode=$(stat -c %a \"$ROVEDIZI_ACTION_SCRIPT\")\"\n"
                               "echo \"path=$ROVEDIZI_ACTION_SCRIPT;\"\necho \"x=$EXTRA_VAR\"\n"
                               "exit 0\n"));
  auto out = subscribe(info.id);
  ASSERT_TRUE(wait_for(out, "x=extra-value"));
  EXPECT_TRUE(wait_for(out, "mode=600"));
  std::smatch match;
  std::regex path_re("path=([^;\r\n]+);");
  ASSERT_TRUE(std::regex_search(out->text, match, path_re));
  const fs::path script = match[1].str();
  EXPECT_EQ(script.parent_path(), dir_);
  EXPECT_TRUE(script.filename().string().starts_with("rovedizi-action-"));
  EXPECT_EQ(script.extension(), ".sh");
  ASSERT_TRUE(run_until([&] { return out->ended; }));
  EXPECT_FALSE(fs::exists(script));
}

TEST_F(Terminals, ExitedTerminalsAreReapedAfterHalfAnHourIdle) {
  auto info = open();
  auto out = subscribe(info.id);
  EXPECT_EQ(write(info.id, "exit 0\r"), "ok");
  ASSERT_TRUE(run_until([&] { return out->ended; }));
  clock_ += kReapIdle;
  registry_->reap_idle();
  EXPECT_EQ(registry_->size(), 1u);  // exactly 1,800 s idle stays
  clock_ += 1s;
  // A subscribe resets the idle clock.
  (void)subscribe(info.id);
  registry_->reap_idle();
  EXPECT_EQ(registry_->size(), 1u);
  clock_ += kReapIdle + 1s;
  registry_->reap_idle();
  EXPECT_EQ(registry_->size(), 0u);
}

}  // namespace
}  // namespace rovedizi::terminals

// Runs the real rovedizi-engine executable.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_main.h"
#include "app/testing/child.h"
#include "process/spawn.h"
#include "process/testing/process_running.h"
#include "tests/testing/engine_executable.h"
#include "util/testing/reserved_port.h"
#include "util/testing/umask.h"

namespace rovedizi::app {
namespace {

using testing::Child;
using testing::eventually;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

const std::string& engine() {
  return tests::engine_executable();
}

std::unique_ptr<Child> start(const TempDir& dir, std::vector<std::string> args,
                             std::map<std::string, std::optional<std::string>> env = {},
                             bool stdin_pipe = false) {
  args.insert(args.begin(), engine());
  env.emplace("ROVEDIZI_DATA_DIR", (dir / "data").string());
  env.emplace("NO_COLOR", "1");
  env.emplace("ROVEDIZI_ADAPTER_PREWARM", "0");  // no network install at each start
  env.emplace("VEDADERI_ZEV_IROD", "0");         // a free loopback port
  env.emplace("ROVEDIZI_PREVIEW_PORT", "0");     // and a free preview port
  env.emplace("SPDLOG_LEVEL", std::nullopt);
  // The login-shell capture can run its full 10 s where the shell's start-up is slow, and a
  // stop waits for it.
  env.emplace("ROVEDIZI_NO_LOGIN_SHELL", "1");
  return std::make_unique<Child>(std::move(args), testing::environment_with(env), dir.path(),
                                 stdin_pipe);
}

bool has_line(const Child& child, const std::string& text) {
  return child.err().find(text) != std::string::npos;
}

// The last line of `text`, without its line feed.
std::string last_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const auto start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

// Whether something accepts a TCP connection on 127.0.0.1 at `port`.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Starts an engine and waits until its core is assembled and it says where it answers calls.
std::unique_ptr<Child> start_engine(const TempDir& dir, std::vector<std::string> args = {}) {
  auto engine = start(dir, std::move(args));
  // Generous: on a loaded machine the store's first writes can take many seconds.
  EXPECT_TRUE(eventually([&] { return has_line(*engine, "IPC server listening"); },
                         std::chrono::seconds(60)))
      << engine->err();
  return engine;
}

// A start of the sanitizer build's large executable alone can take over ten seconds on a busy
// machine; the cases below check what the process does, not how fast.
constexpr auto kExitLimit = std::chrono::seconds(90);

std::optional<int> stop(Child& engine, int sig = SIGTERM) {
  engine.signal(sig);
  return engine.wait_exit(std::chrono::seconds(20));
}

TEST(EngineProcess, VersionIgnoresFurtherArguments) {
  TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-V"}, {"--version", "mcp"}, {"-V", "--noop-browser", "x"}}) {
    auto child = start(dir, args);
    EXPECT_EQ(child->wait_exit(kExitLimit), 0);
    EXPECT_EQ(child->out(), "rovedizi-engine 0.4.0\n");
    EXPECT_EQ(child->err(), "");
  }
  EXPECT_FALSE(fs::exists(dir / "data"));  // nothing is set up
}

TEST(EngineProcess, NoopBrowserSucceedsAtOnce) {
  TempDir dir;
  auto child = start(dir, {"--noop-browser", "https://example.invalid/sign-in"});
  EXPECT_EQ(child->wait_exit(kExitLimit), 0);
  EXPECT_EQ(child->out(), "");
  EXPECT_EQ(child->err(), "");
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(EngineProcess, McpModeAnswersUntilStandardInputClosesAndKeepsNoLogFile) {
  TempDir dir;
  auto child = start(dir, {"mcp", "--version"}, {}, true);
  child->write_stdin("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_TRUE(eventually([&] { return child->out().find('\n') != std::string::npos; }, kExitLimit));
  EXPECT_TRUE(child->running());
  child->close_stdin();
  EXPECT_EQ(child->wait_exit(kExitLimit), 0);
  EXPECT_EQ(child->out(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_FALSE(fs::exists(dir / "data/logs"));
}

TEST(EngineProcess, OtherFirstArgumentsRunTheEngine) {
  for (const std::string arg : {"-v", "--Version", "--version=1", "help", "start"}) {
    TempDir dir;
    auto engine = start_engine(dir, {arg});
    EXPECT_EQ(stop(*engine), 0) << arg;
  }
}

// The engine runs with one block of each size in the allocator's per-thread cache (as the
// environment its process was started with says, which is what the loader read), whatever
// else was given; a count given stands.
TEST(EngineProcess, RunsWithOneCachedBlockPerSizeUnlessTheCountIsGiven) {
  const struct {
    std::optional<std::string> given;
    std::string loaded;
  } cases[] = {
      {std::nullopt, "GLIBC_TUNABLES=glibc.malloc.tcache_count=1"},
      {"glibc.malloc.arena_max=4",
       "GLIBC_TUNABLES=glibc.malloc.arena_max=4:glibc.malloc.tcache_count=1"},
      {"glibc.malloc.tcache_count=5", "GLIBC_TUNABLES=glibc.malloc.tcache_count=5"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto engine = start(dir, {}, {{"GLIBC_TUNABLES", c.given}});
    ASSERT_TRUE(eventually([&] { return has_line(*engine, "IPC server listening"); },
                           std::chrono::seconds(60)))
        << engine->err();
    std::string environment = read_file("/proc/" + std::to_string(engine->pid()) + "/environ");
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    // The loader cuts the text at each ':' where it lies, so its settings read as lines.
    std::string loaded = c.loaded;
    std::replace(loaded.begin(), loaded.end(), ':', '\n');
    EXPECT_NE(("\n" + environment).find("\n" + loaded + "\n"), std::string::npos)
        << c.given.value_or("(unset)") << "\n"
        << environment;
    EXPECT_EQ(stop(*engine), 0);
  }
}

TEST(EngineProcess, StartsAndStopsOnSignalsWithItsFiles) {
  // SIGHUP: the terminal that runs the engine closed.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    TempDir dir;
    auto engine = start_engine(dir);
    const auto data = dir / "data";
    const auto log_path = data / "logs/rovedizi-engine.log";
    EXPECT_EQ(read_file(data / "engine.lock"), std::to_string(engine->pid()));
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(data / "device-id"));
    // The start-up lines say where the engine keeps its log and where the app reaches it: the
    // address answers, and the token file named holds the token.
    EXPECT_TRUE(has_line(*engine, "background engine starting data_dir=" + data.string() +
                                      " port=0 log_file=" + log_path.string() + "\n"))
        << engine->err();
    const std::string listening = "IPC server listening port=0 address=ws://127.0.0.1:";
    const auto at = engine->err().find(listening);
    ASSERT_NE(at, std::string::npos) << engine->err();
    const auto line = engine->err().substr(at, engine->err().find('\n', at) - at);
    const int port = std::atoi(line.c_str() + listening.size());
    EXPECT_GT(port, 0) << line;
    EXPECT_EQ(line,
              listening + std::to_string(port) + "/ token_file=" + (data / "ipc-token").string());
    EXPECT_TRUE(accepts_connections(port)) << line;
    // Said once the engine answers calls: after its core is assembled.
    const auto assembled = engine->err().find("engine core assembled");
    EXPECT_LT(assembled, at) << engine->err();
    EXPECT_FALSE(read_file(data / "ipc-token").empty());
    EXPECT_EQ(stop(*engine, sig), 0);
    EXPECT_TRUE(has_line(*engine, "background engine shutting down"));
    // Said once everything has ended, as the last line.
    EXPECT_TRUE(last_line(engine->err()).ends_with(" info background engine stopped"))
        << engine->err();
    const auto log = read_file(log_path);
    EXPECT_NE(log.find("background engine starting"), std::string::npos);
    EXPECT_NE(log.find("background engine shutting down"), std::string::npos);
    EXPECT_TRUE(last_line(log).ends_with(" info background engine stopped")) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_FALSE(fs::exists(data / "logs/rovedizi-engine.log.old"));
  }
}

TEST(EngineProcess, ColoursTheConsoleOnATerminalOnly) {
  struct Case {
    bool terminal;
    std::optional<std::string> no_color;
    bool coloured;
  };
  const Case cases[] = {{false, std::nullopt, false},
                        {true, std::nullopt, true},
                        {true, "", true},
                        {true, "1", false}};
  for (const auto& c : cases) {
    TempDir dir;
    const auto data = dir / "data";
    std::map<std::string, std::optional<std::string>> env{
        {"ROVEDIZI_DATA_DIR", data.string()},
        {"ROVEDIZI_ADAPTER_PREWARM", "0"},
        {"VEDADERI_ZEV_IROD", "0"},
        {"ROVEDIZI_PREVIEW_PORT", "0"},
        {"SPDLOG_LEVEL", std::nullopt},
        {"ROVEDIZI_NO_LOGIN_SHELL", "1"},
        {"NO_COLOR", c.no_color},
        {"TERM", "dumb"}};  // the terminal decides, not its type
    // `script` gives the engine a terminal and copies what it prints to the pipe read here.
    std::vector<std::string> args{engine()};
    if (c.terminal)
      args = {"/usr/bin/script", "-q", "-e", "-E", "never", "-c", engine(), "/dev/null"};
    Child engine(args, testing::environment_with(env), dir.path());
    auto printed = [&] { return c.terminal ? engine.out() : engine.err(); };
    ASSERT_TRUE(
        eventually([&] { return printed().find("engine core assembled") != std::string::npos; },
                   std::chrono::seconds(60)))
        << printed();
    const pid_t pid = std::stoi(read_file(data / "engine.lock"));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_EQ(engine.wait_exit(kExitLimit), 0) << printed();
    const std::string green_info = "\x1b[32m info\x1b[m background engine stopped";
    EXPECT_EQ(printed().find(green_info) != std::string::npos, c.coloured) << printed();
    EXPECT_EQ(printed().find('\x1b') != std::string::npos, c.coloured) << printed();
    EXPECT_NE(printed().find("background engine stopped"), std::string::npos);
    const auto log = read_file(data / "logs/rovedizi-engine.log");
    EXPECT_NE(log.find("background engine stopped"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  }
}

TEST(EngineProcess, UserSignalsDoNotEndTheEngine) {
  TempDir dir;
  auto engine = start_engine(dir);
  for (int sig : {SIGUSR1, SIGUSR2}) {
    engine->signal(sig);
    const std::string line = std::string("ignoring a signal that does not stop the engine ") +
                             "signal=SIG" + sigabbrev_np(sig);
    EXPECT_TRUE(eventually([&] { return has_line(*engine, line); })) << engine->err();
  }
  EXPECT_TRUE(engine->running());
  EXPECT_FALSE(has_line(*engine, "background engine shutting down"));
  EXPECT_EQ(stop(*engine), 0);
  EXPECT_TRUE(has_line(*engine, "background engine shutting down"));
}

TEST(EngineProcess, ABusyPortIsNamedAtOnceAndTakenWhenFreed) {
  TempDir dir;
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  // Listening, it holds the port against the engine's bind whatever its options; SO_REUSEADDR
  // lets the engine take it once the holder has left it reserved below.
  const int on = 1;
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto port = std::to_string(ntohs(address.sin_port));

  auto engine = start(dir, {}, {{"VEDADERI_ZEV_IROD", port}});
  const std::string waiting = "waiting up to 60 s to start the IPC server port=" + port +
                              " error=bind 127.0.0.1:" + port + ": ";
  ASSERT_TRUE(eventually([&] { return has_line(*engine, waiting); }, kExitLimit)) << engine->err();
  EXPECT_TRUE(engine->running());
  EXPECT_FALSE(has_line(*engine, "IPC server listening"));
  // Freed for the engine alone: no other test's bind or connection takes it before its retry.
  EXPECT_TRUE(util::testing::leave_port_reserved(holder, ntohs(address.sin_port)));
  ::close(holder);
  EXPECT_TRUE(eventually([&] { return has_line(*engine, "engine core assembled"); },
                         std::chrono::seconds(60)))
      << engine->err();
  EXPECT_TRUE(eventually([&] { return has_line(*engine, "IPC server listening port=" + port); }))
      << engine->err();
  EXPECT_EQ(stop(*engine), 0);
}

TEST(EngineProcess, DeviceIdAndLogGenerationsAcrossRestarts) {
  TempDir dir;
  const auto data = dir / "data";
  auto first = start_engine(dir);
  ASSERT_EQ(stop(*first), 0);
  const auto id = read_file(data / "device-id");
  const auto first_log = read_file(data / "logs/rovedizi-engine.log");

  auto second = start_engine(dir);
  ASSERT_EQ(stop(*second), 0);
  EXPECT_EQ(read_file(data / "device-id"), id);
  EXPECT_NE(second->err().find("device_id=" + id), std::string::npos);
  EXPECT_EQ(read_file(data / "logs/rovedizi-engine.log.old"), first_log);
  EXPECT_NE(read_file(data / "logs/rovedizi-engine.log"), first_log);
}

// Whether `file` is opened `count` times within `limit` from now: each look of an engine
// waiting for the engine lock opens it.
bool opened_times(const fs::path& file, int count, std::chrono::seconds limit) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0 || ::inotify_add_watch(fd, file.c_str(), IN_OPEN) < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int seen = 0;
  while (seen < count && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_OPEN) ++seen;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(fd);
  return seen >= count;
}

TEST(EngineProcess, SecondEngineWaitsAndTakesOverWhenTheFirstStops) {
  TempDir dir;
  const auto data = dir / "data";
  auto first = start_engine(dir);
  auto second = start(dir, {});
  ASSERT_TRUE(eventually([&] { return has_line(*second, "background engine starting"); }));
  // It writes to its own file while the first holds the main one, and keeps waiting.
  const auto fallback =
      data / "logs" / ("rovedizi-engine." + std::to_string(second->pid()) + ".log");
  ASSERT_TRUE(eventually([&] { return fs::exists(fallback); }));
  EXPECT_TRUE(has_line(*second, "log_file=" + fallback.string() + "\n")) << second->err();
  // It says at once what it waits for, not only when it gives up a minute later.
  const std::string waiting =
      "waiting up to 60 s for the engine lock error=another rovedizi "
      "engine is already running on " +
      data.string() + " (pid " + std::to_string(first->pid()) + ")";
  ASSERT_TRUE(eventually([&] { return has_line(*second, waiting); })) << second->err();
  // Two more looks at the lock, each finding it held.
  ASSERT_TRUE(opened_times(data / "engine.lock", 2, std::chrono::seconds(30)));
  EXPECT_TRUE(second->running());
  EXPECT_FALSE(has_line(*second, "engine core assembled"));
  EXPECT_NE(read_file(fallback).find("background engine starting"), std::string::npos);
  // The main file holds the first engine's start line only. (Its pid is no mark: the digits
  // of a pid turn up in the first engine's timestamps, sizes and device id.)
  const auto main_log = read_file(data / "logs/rovedizi-engine.log");
  const auto start_line = main_log.find("background engine starting");
  EXPECT_NE(start_line, std::string::npos);
  EXPECT_EQ(main_log.rfind("background engine starting"), start_line);
  EXPECT_EQ(read_file(data / "engine.lock"), std::to_string(first->pid()));

  ASSERT_EQ(stop(*first), 0);
  // It takes the lock at its next look and assembles its core, which on a loaded machine takes
  // as long as any engine's start.
  ASSERT_TRUE(eventually([&] { return has_line(*second, "engine core assembled"); },
                         std::chrono::seconds(60)))
      << second->err();
  EXPECT_EQ(read_file(data / "engine.lock"), std::to_string(second->pid()));
  EXPECT_EQ(stop(*second), 0);
}

TEST(EngineProcess, ErrorsAreReportedWithTheirCauses) {
  TempDir dir;
  std::ofstream(dir / "data") << "a file where the data directory should be";
  auto child = start(dir, {});
  EXPECT_EQ(child->wait_exit(kExitLimit), 1);
  const auto err = child->err();
  EXPECT_NE(err.find("\nError: io: "), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;

  auto no_home = start(dir, {}, {{"ROVEDIZI_DATA_DIR", std::nullopt}, {"HOME", std::nullopt}});
  // The data directory rule stops the start before the engine thread exists.
  EXPECT_EQ(no_home->wait_exit(kExitLimit), 1);
  EXPECT_TRUE(no_home->err().ends_with("Error: HOME not set\n")) << no_home->err();
}

}  // namespace
}  // namespace rovedizi::app

namespace rovedizi::app {
namespace {

using process::testing::process_running;

TEST(EngineProcess, EveryFileAndFolderIsOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  const auto data = dir / "data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::all);  // a data folder left open to everyone
  auto engine = [&] {
    const util::testing::UmaskFor open_mask(0);
    return start_engine(dir);
  }();
  ASSERT_EQ(stop(*engine), 0);
  EXPECT_TRUE(
      has_line(*engine, "data folder was open to other users; made it owner-only mode=777"));
  std::vector<std::string> open;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.is_symlink()) continue;
    const auto perms = entry.symlink_status().permissions();
    if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
      open.push_back(entry.path().lexically_relative(data).string());
    }
  }
  EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(open.empty()) << ::testing::PrintToString(open);
}

TEST(EngineProcess, ARestartEndsWhatAKilledEngineLeft) {
  TempDir dir;
  auto first = start_engine(dir);
  first->signal(SIGKILL);
  first->wait();
  // What a killed engine's agent left behind: a shell in its own group with a background child
  // and a daemon in a session of its own, recorded in the ledger as the engine records agents.
  Child agent({"/bin/sh", "-c", "setsid sleep 300 & sleep 300 & echo $$; wait"},
              testing::environment_with({}), dir.path(), false);
  ASSERT_TRUE(eventually([&] { return agent.out().find('\n') != std::string::npos; }));
  const auto stat = read_file("/proc/" + std::to_string(agent.pid()) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // field 22 is the start time in ticks
  const std::uint64_t start_us = std::stoull(field) * (1'000'000 / ::sysconf(_SC_CLK_TCK));
  std::vector<pid_t> descendants;
  ASSERT_TRUE(eventually([&] {
    descendants.clear();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto s = read_file(entry.path() / "stat");
      const auto c = s.rfind(')');
      if (c == std::string::npos) continue;
      std::istringstream f(s.substr(c + 2));
      std::string state;
      pid_t parent = 0;
      f >> state >> parent;
      if (parent == agent.pid()) descendants.push_back(std::stoi(name));
    }
    return descendants.size() == 2;
  }));
  fs::create_directories(dir / "data" / "children");
  std::ofstream(dir / "data" / "children" / std::to_string(agent.pid())) << start_us << "\n";

  auto second = start_engine(dir);
  EXPECT_TRUE(has_line(*second, "process: ended processes a previous engine left count=3"))
      << second->err();
  EXPECT_TRUE(eventually([&] { return !process_running(agent.pid()); }));
  for (pid_t pid : descendants)
    EXPECT_TRUE(eventually([&] { return !process_running(pid); })) << pid;
  EXPECT_EQ(stop(*second), 0);
}

// The pids written to `file`, one a line.
std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// What an engine leaves running when its thread ends, as an owner that never stopped its child
// would: a shell of the kit in a group of its own, with a sleep in a session of its own and one
// in a process group of its own. Their pids go to `pids`, the shell's last.
boost::asio::awaitable<EngineResult> leave_a_child_tree(fs::path pids) {
  process::ChildCommand command("/bin/sh");
  command.args = {
      "-c",
      "setsid sleep 300 & echo $! >> \"$0\"; "
      "python3 -c 'import os; os.setpgid(0, 0); os.execvp(\"sleep\", [\"sleep\", \"301\"])' & "
      "echo $! >> \"$0\"; echo $$ >> \"$0\"; wait",
      pids.string()};
  command.new_process_group = true;
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Null;
  command.stderr_mode = process::Stdio::Null;
  if (!process::spawn_process(command))
    co_return std::unexpected(engine::BoxedError("the shell did not start"));
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 1000 && pids_in(pids).size() < 3; ++i) {
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  co_return EngineResult{};
}

// The environment the process entry is run with in this process: a data directory and a home
// in `dir`, nothing else.
util::EnvLookup entry_env(const TempDir& dir) {
  const std::map<std::string, std::string> vars = {{"ROVEDIZI_DATA_DIR", (dir / "data").string()},
                                                   {"HOME", dir.path().string()}};
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

// Runs the engine's process entry with a boot that leaves a child tree running; 0 when the
// entry succeeded and none of the tree runs any more.
int run_an_engine_that_leaves_children() {
  TempDir dir;
  const fs::path pids = dir / "pids";
  const util::EnvLookup env = entry_env(dir);
  const Boot boot = [pids](EngineConfig) { return leave_a_child_tree(pids); };
  const auto ended = main({"rovedizi-engine"}, env, boot);
  const auto left = pids_in(pids);
  const bool gone = eventually(
      [&] { return std::none_of(left.begin(), left.end(), process::testing::process_running); },
      std::chrono::seconds(10));
  std::fprintf(stderr, "ended=%d left=%zu gone=%d\n", ended.has_value() ? 1 : 0, left.size(),
               gone ? 1 : 0);
  return ended && left.size() == 3 && gone ? 0 : 1;
}

// A boot whose completion throws out of the runtime (as a library's read can), after it has
// started work that only an orderly stop ends.
boost::asio::awaitable<EngineResult> panic_in_a_completion() {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::post(executor, [] { throw std::length_error("a completion threw"); });
  boost::asio::steady_timer forever(executor, std::chrono::hours(1));
  co_await forever.async_wait(boost::asio::use_awaitable);
  co_return EngineResult{};
}

// Runs the engine's process entry with a boot that panics; returns only if the entry does.
void run_an_engine_that_panics() {
  TempDir dir;
  const util::EnvLookup env = entry_env(dir);
  const Boot boot = [](EngineConfig) { return panic_in_a_completion(); };
  (void)main({"rovedizi-engine"}, env, boot);
}

// A panic on the engine thread ends the process from the process entry itself, with status 1
// and the error report after the panic's log line; no exit step that could wait for the
// engine's unstopped work runs.
TEST(EngineProcessDeathTest, APanicOnTheEngineThreadEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        run_an_engine_that_panics();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1),
      "application panic panic=panicked: a completion threw.*\nError: the engine thread "
      "panicked\n");
}

// The engine process's own last step, whatever its shutdown left. In a process of its own, which
// starts no more children afterwards.
TEST(EngineProcessDeathTest, WhatTheEngineLeftRunningEndsWithTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(run_an_engine_that_leaves_children()), ::testing::ExitedWithCode(0),
              "ended=1 left=3 gone=1");
}

}  // namespace
}  // namespace rovedizi::app

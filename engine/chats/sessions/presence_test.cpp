// The application presence check against real processes started from a bundle folder in a
// temp directory.

#include "engine/chats/sessions/presence.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "harness/testing/run_async.h"
#include "process/owned_child.h"
#include "process/spawn.h"
#include "store/testing/temp_store.h"

namespace rovedizi::sessions {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using process::ChildCommand;
using process::OwnedChild;

// The lambda owns its copy of `app`, so the lookup can outlive the caller's string; nullopt stands
// for an unset variable.
util::EnvLookup app_env(std::optional<std::string> app) {
  return [app](const std::string& name) -> std::optional<std::string> {
    if (name == "ROVEDIZI_APP") return app;
    return std::nullopt;
  };
}

// A copy of the sleep program at `path`.
void install_program(const fs::path& path) {
  // A real copy is needed, not a link: /proc names the file actually executed, which must lie at
  // `path` for the check to see it there.
  fs::create_directories(path.parent_path());
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all);
}

// Whether /proc shows `pid` running `path`.
bool runs(pid_t pid, const fs::path& path) {
  // Right after a fork the child still shows the test's own executable, so callers poll this until
  // the new program has replaced it. The expected path is resolved first because /proc shows it
  // without symbolic links.
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && exe == fs::canonical(path);
}

// Starts `program`, waits until it runs, and answers the check for `env` while it does.
bool check_while_running(const fs::path& program, const util::EnvLookup& env) {
  return harness::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    ChildCommand command(program.string());
    // Thirty seconds outlast the wait of at most ten below, so the program is still alive when the
    // check looks.
    command.arg("30");
    command.stdout_mode = process::Stdio::Null;
    command.stderr_mode = process::Stdio::Null;
    command.new_process_group = true;
    auto spawned = process::spawn_process(command);
    EXPECT_TRUE(spawned.has_value());
    if (!spawned) co_return false;
    auto child = OwnedChild::from_spawned(ex, *spawned);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // This blocks the thread between polls. If the deadline passes, the check runs anyway and the
    // caller's expectation shows the result.
    while (!runs(child.pid(), program) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    const bool answer = app_is_running(env);
    // The child must be gone before the next case, because the cases share one bundle and a
    // leftover application would turn "only the engine" true.
    co_await child.terminate({}, 200ms);
    co_return answer;
  });
}

// Covers both ways a process can fail to count: an engine name inside the bundle, and the
// application's name in a folder outside it.
TEST(AppPresence, ProcessesOfTheBundleCountEngineProcessesDoNot) {
  store::testing::TempDir dir;
  const fs::path bundle = dir.path() / "Rovedizi.app";
  const fs::path macos = bundle / "Contents" / "MacOS";
  const fs::path link = dir.path() / "Linked.app";
  fs::create_directories(macos);
  // Lets one case pass the bundle by its link while /proc reports the real path, which matches
  // only after the folder is resolved.
  fs::create_directory_symlink(bundle, link);
  install_program(macos / "Rovedizi");
  install_program(macos / "rovedizi-engine");
  install_program(macos / "Helpers" / "Helper");
  install_program(dir.path() / "Elsewhere" / "Contents" / "MacOS" / "Rovedizi");

  // With the variable unset the answer is false, whatever is running.
  EXPECT_FALSE(app_is_running(app_env(std::nullopt)));
  EXPECT_FALSE(app_is_running(app_env(bundle.string())));  // nothing of it runs
  const struct {
    const char* name;
    fs::path program;
    fs::path app;
    bool expected;
  } cases[] = {
      {"the application", macos / "Rovedizi", bundle, true},
      {"through a linked bundle", macos / "Rovedizi", link, true},
      {"a helper in a subfolder", macos / "Helpers" / "Helper", bundle, true},
      {"only the engine", macos / "rovedizi-engine", bundle, false},
      {"another bundle", dir.path() / "Elsewhere" / "Contents" / "MacOS" / "Rovedizi", bundle,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_while_running(c.program, app_env(c.app.string())), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace rovedizi::sessions

#include "process/pty_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <spawn.h>
#include <cerrno>

#include "process/child_ledger.h"
#include "util/errno_code.h"

namespace rovedizi::process {

namespace {

std::error_code code_of(int rc) {
  return {rc, std::system_category()};
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_pty_master() {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return std::unexpected(util::last_error());
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    return std::unexpected(util::last_error());
  return master;
}

std::expected<void, std::error_code> set_pty_size(int master, std::uint16_t cols,
                                                  std::uint16_t rows) {
  struct winsize size {};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) return std::unexpected(util::last_error());
  return {};
}

// posix_spawn rather than fork: the child runs no code of ours (nor a sanitizer's hooks) between
// the fork and the exec. The spawn makes the child a session leader first and then opens the
// secondary side without O_NOCTTY onto descriptor 0, which makes it the session's controlling
// terminal (what TIOCSCTTY would do), and copies it onto 1 and 2.
std::expected<pid_t, std::error_code> spawn_on_pty(const PtyCommand& command, int master) {
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return std::unexpected(util::last_error());

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      ::posix_spawn_file_actions_destroy(actions);
      ::posix_spawnattr_destroy(attr);
    }
  } cleanup{&actions, &attr};

  if (int rc = ::posix_spawn_file_actions_addopen(&actions, 0, name, O_RDWR, 0); rc != 0)
    return std::unexpected(code_of(rc));
  for (int fd = 1; fd < 3; ++fd) {
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions, 0, fd); rc != 0)
      return std::unexpected(code_of(rc));
  }
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0)
    return std::unexpected(code_of(rc));
  if (!command.cwd.empty()) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str()); rc != 0)
      return std::unexpected(code_of(rc));
  }
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Noted as the kit's own child, so the orphan reaper never takes it for an adopted orphan.
  pid_t pid = -1;
  const int rc = spawn_noted([&](pid_t& spawned) {
    const int r =
        ::posix_spawn(&spawned, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
    pid = spawned;
    return r;
  });
  if (rc != 0) return std::unexpected(code_of(rc));
  return pid;
}

}  // namespace rovedizi::process

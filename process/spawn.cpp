#include "process/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "process/child_ledger.h"
#include "util/errno_code.h"
#include "util/uuid.h"

extern char** environ;

namespace rovedizi::process {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(util::last_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class Attributes {
 public:
  Attributes() { ::posix_spawnattr_init(&attr_); }
  ~Attributes() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

std::string_view entry_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// What the child gets, made before it starts: a forked child allocates nothing.
struct ChildPlan {
  Stdio modes[3] = {Stdio::Null, Stdio::Pipe, Stdio::Pipe};
  int sources[3] = {-1, -1, -1};  // the child's pipe ends, for piped streams
  const char* cwd = nullptr;
  bool new_session = false;
  bool new_group = false;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<const char*> candidates;  // the paths tried in turn, as posix_spawnp would
};

int posix_spawn_plan(const std::string& program, ChildPlan& plan, pid_t& pid) {
  FileActions actions;
  for (int fd = 0; fd < 3; ++fd) {
    switch (plan.modes[fd]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        if (::posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null",
                                               fd == 0 ? O_RDONLY : O_WRONLY, 0) != 0) {
          return errno;
        }
        break;
      case Stdio::Pipe:
        // dup2 onto the standard descriptor clears close-on-exec for that copy only.
        if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), plan.sources[fd], fd);
            rc != 0) {
          return rc;
        }
        break;
    }
  }
  // Everything above the standard streams goes, also descriptors some library opened without
  // close-on-exec; the pipe ends were copied onto 0 to 2 by the actions before this one.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0) return rc;
  if (plan.cwd) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), plan.cwd); rc != 0)
      return rc;
  }
  Attributes attr;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigmask(attr.get(), &empty);
  if (plan.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (plan.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(attr.get(), 0);
  }
  ::posix_spawnattr_setflags(attr.get(), flags);
  return ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), plan.argv.data(),
                        plan.envp.data());
}

// The paths posix_spawnp tries for `program`: itself when it names a folder, else each entry of
// this process's PATH (the default search path when it has none).
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return {program};
  const char* path = ::getenv("PATH");
  std::string_view list = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const auto end = list.find(':', start);
    std::string_view dir = list.substr(start, end == std::string_view::npos ? end : end - start);
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// In the forked child: only async-signal-safe calls. The error number goes to `report`.
[[noreturn]] void report_and_exit(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void exec_child(const ChildPlan& plan, pid_t parent, int report) {
  const auto fail = [report](int error) { report_and_exit(report, error); };
  // A signal that arrives before the exec must not run one of the engine's handlers here.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (sig == SIGPIPE || (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL))
      ::sigaction(sig, &default_action, nullptr);
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The parent may have ended before the death signal was set.
  if (::getppid() != parent) ::_exit(127);
  if (plan.new_session) {
    if (::setsid() < 0) fail(errno);
  } else if (plan.new_group) {
    if (::setpgid(0, 0) != 0) fail(errno);
  }
  for (int fd = 0; fd < 3; ++fd) {
    int source = plan.sources[fd];
    if (plan.modes[fd] == Stdio::Null) {
      source = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (source < 0) fail(errno);
    }
    if (source < 0) continue;
    if (source == fd) {
      if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
    } else if (::dup2(source, fd) < 0) {
      fail(errno);
    }
  }
  // `report` is close-on-exec: closing it here would lose the exec's own failure.
  for (int fd = 3; fd < report; ++fd) ::close(fd);
  if (::close_range(static_cast<unsigned>(report) + 1, ~0U, 0) != 0) fail(errno);
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail(errno);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  int error = ENOENT;
  for (const char* candidate : plan.candidates) {
    ::execve(candidate, plan.argv.data(), plan.envp.data());
    // As execvp: a path that exists but may not run is the answer unless a later one runs.
    if (errno != ENOENT && errno != ENOTDIR) error = errno;
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) break;
  }
  report_and_exit(report, error);
}

// Starts the plan with fork and exec, the child set to die with the thread that started it.
// Returns 0 with `pid` set, or the error number of the step that failed.
int fork_exec(const ChildPlan& plan, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  // Every signal blocked across the fork: the child unblocks once its handlers are reset.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) exec_child(plan, parent, report_write.get());
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (child < 0) return fork_error;
  report_write.reset();
  int error = 0;
  ssize_t got;
  while ((got = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof error)) {
    // It never ran the program: reap it here, as posix_spawn leaves nothing to reap.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  pid = child;
  return 0;
}

}  // namespace

std::vector<std::string> child_environment(const ChildCommand& command) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (command.has_env_change(std::string(entry_name(entry)))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env_changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::expected<SpawnedProcess, std::error_code> spawn_process(const ChildCommand& given) {
  SpawnedProcess out;
  const std::string tag_name(kSessionTagVariable);
  const bool tagged =
      given.new_process_group && !given.new_session && !given.has_env_change(tag_name);
  std::optional<ChildCommand> with_tag;
  if (tagged) {
    with_tag.emplace(given);
    out.session_tag = util::new_uuid();
    with_tag->set_env(tag_name, out.session_tag);
  }
  const ChildCommand& command = with_tag ? *with_tag : given;
  ChildPlan plan;
  plan.modes[0] = command.stdin_mode;
  plan.modes[1] = command.stdout_mode;
  plan.modes[2] = command.stderr_mode;
  UniqueFd child_ends[3];
  UniqueFd* engine_ends[3] = {&out.stdin_pipe, &out.stdout_pipe, &out.stderr_pipe};
  for (int fd = 0; fd < 3; ++fd) {
    if (plan.modes[fd] != Stdio::Pipe) continue;
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    if (fd == 0) {
      child_ends[fd] = std::move(pipe->read);
      *engine_ends[fd] = std::move(pipe->write);
    } else {
      child_ends[fd] = std::move(pipe->write);
      *engine_ends[fd] = std::move(pipe->read);
    }
    plan.sources[fd] = child_ends[fd].get();
  }
  if (command.cwd) plan.cwd = command.cwd->c_str();
  plan.new_session = command.new_session;
  plan.new_group = command.new_process_group;

  std::vector<std::string> args;
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  for (auto& a : args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(command);
  for (auto& e : env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);

  std::vector<std::string> candidates;
  if (command.killed_with_parent) {
    candidates = program_candidates(command.program);
    for (auto& c : candidates) plan.candidates.push_back(c.c_str());
  }
  pid_t pid = -1;
  const int rc = spawn_noted([&](pid_t& spawned) {
    const int r = command.killed_with_parent ? fork_exec(plan, spawned)
                                             : posix_spawn_plan(command.program, plan, spawned);
    pid = spawned;
    return r;
  });
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  out.pid = pid;
  return out;
}

}  // namespace rovedizi::process

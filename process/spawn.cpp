#include "process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
  FileActions actions;
  UniqueFd child_ends[3];
  Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  UniqueFd* engine_ends[3] = {&out.stdin_pipe, &out.stdout_pipe, &out.stderr_pipe};

  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        if (::posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null",
                                               fd == 0 ? O_RDONLY : O_WRONLY, 0) != 0) {
          return std::unexpected(util::last_error());
        }
        break;
      case Stdio::Pipe: {
        auto pipe = make_pipe();
        if (!pipe) return std::unexpected(pipe.error());
        if (fd == 0) {
          child_ends[fd] = std::move(pipe->read);
          *engine_ends[fd] = std::move(pipe->write);
        } else {
          child_ends[fd] = std::move(pipe->write);
          *engine_ends[fd] = std::move(pipe->read);
        }
        // dup2 onto the standard descriptor clears close-on-exec for that copy only.
        if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), child_ends[fd].get(), fd);
            rc != 0) {
          return std::unexpected(std::error_code(rc, std::system_category()));
        }
        break;
      }
    }
  }
  // Everything above the standard streams goes, also descriptors some library opened without
  // close-on-exec; the pipe ends were copied onto 0 to 2 by the actions before this one.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0) {
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  if (command.cwd) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd->c_str());
        rc != 0) {
      return std::unexpected(std::error_code(rc, std::system_category()));
    }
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
  if (command.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (command.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(attr.get(), 0);
  }
  ::posix_spawnattr_setflags(attr.get(), flags);

  std::vector<std::string> args;
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = spawn_noted([&](pid_t& spawned) {
    const int r = ::posix_spawnp(&spawned, command.program.c_str(), actions.get(), attr.get(),
                                 argv.data(), envp.data());
    pid = spawned;
    return r;
  });
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  out.pid = pid;
  return out;
}

}  // namespace rovedizi::process

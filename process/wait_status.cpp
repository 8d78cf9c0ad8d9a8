#include "process/wait_status.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "process/child_ledger.h"

namespace rovedizi::process {
namespace {

int raw_status(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return 0x7f;  // stopped or continued children do not count as ended
  }
}

// The status of an exited `pid`, none while it runs, or the wait's error when it is no child of
// ours; leaves it unreaped.
std::expected<std::optional<int>, std::error_code> wait_id(pid_t pid, int flags) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (info.si_pid != pid) return std::optional<int>();
  return std::optional<int>(raw_status(info));
}

std::optional<int> wait_unreaped(pid_t pid, int flags) {
  return wait_id(pid, flags).value_or(std::nullopt);
}

}  // namespace

std::optional<int> peek_exit(pid_t pid) {
  return wait_unreaped(pid, WNOHANG);
}

std::expected<std::optional<int>, std::error_code> peek_exit_checked(pid_t pid) {
  return wait_id(pid, WNOHANG);
}

std::optional<int> wait_exit_unreaped(pid_t pid) {
  return wait_unreaped(pid, 0);
}

std::optional<int> try_reap(pid_t pid, bool& gone) {
  gone = false;
  int raw = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &raw, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == pid) {
    note_reaped(pid);
    return raw;
  }
  if (rc < 0 && errno == ECHILD) {
    note_reaped(pid);
    gone = true;
  }
  return std::nullopt;
}

int reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      note_reaped(pid);
      return 0;
    }
  }
  note_reaped(pid);
  return status;
}

}  // namespace rovedizi::process

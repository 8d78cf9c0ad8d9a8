#pragma once

// The facts preview discovery needs about the processes of this computer, read from /proc and
// the kernel's socket diagnostics in one pass without a child process: the listening TCP
// sockets of one user, each with the process that holds it, and the process table (parent,
// start time, command words, working folder).
//
// Blocking (it walks /proc): call it on the blocking pool. Pure apart from the reads;
// thread-safe. `proc_root` is "/proc" outside tests, which point it at a fixture tree.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "process/proc_stat.h"

namespace rovedizi::platform::listening_ports {

// One listening socket of one process. `name` is the local address as text: "127.0.0.1:5173",
// "[::1]:5173", or "*:5173" for a socket bound to every interface (0.0.0.0 or ::).
struct ListeningSocket {
  std::uint32_t pid = 0;
  std::string name;
  bool operator==(const ListeningSocket&) const = default;
};

struct ProcessEntry {
  std::uint32_t ppid = 0;
  // Milliseconds since 1970: boot time plus the start ticks; 0 when unreadable.
  std::uint64_t started_at = 0;
  // The command line joined with spaces and split at white space, as ps prints it; a process
  // without a command line shows its name in brackets.
  std::vector<std::string> args;
  // The working folder's raw link text; only for processes of the user asked about.
  std::optional<std::string> cwd;
};

struct ProcessTable {
  std::unordered_map<std::uint32_t, ProcessEntry> processes;
  // The IPv4 sockets, then the IPv6 ones, each in the kernel's order; a socket shared by
  // several processes is listed once per process.
  std::vector<ListeningSocket> listeners;
};

// Every process, the working folders of `uid`'s processes and `uid`'s listening TCP sockets.
// Unreadable entries (processes that ended meanwhile, other users' folders) are left out.
ProcessTable read_process_table(uid_t uid, const std::filesystem::path& proc_root = "/proc");

// The start time of one process, as read_process_table computes it; none when it is gone.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid,
                                                const std::filesystem::path& proc_root = "/proc");

// A handle on one process, so that asking whether it still runs needs neither /proc nor the
// blocking pool. It is opened only when the process now at `pid` started at `started_at` (the
// handle is taken first and the start time read after it, so a handle on another process never
// passes), and from then on `running()` holds exactly until that process exits: the kernel
// gives a pid to a new process only after the old one has exited, so while it holds, the pid
// names the process that was checked. A zombie counts as exited.
//
// open() reads two small /proc files (blocking); running() is a zero-timeout poll of a
// pidfd, thread-safe, never blocking. Move-only; closes its descriptor (close-on-exec).
class ProcessWatch {
 public:
  // None when the process is gone or is another process, and when no handle could be had
  // (a kernel without pidfds, no descriptors left): the caller then reads the start time.
  static std::optional<ProcessWatch> open(std::uint32_t pid, std::uint64_t started_at,
                                          const std::filesystem::path& proc_root = "/proc");
  ProcessWatch(ProcessWatch&& other) noexcept;
  ProcessWatch& operator=(ProcessWatch&& other) noexcept;
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  ~ProcessWatch();

  bool running() const;
  std::uint32_t pid() const { return pid_; }
  std::uint64_t started_at() const { return started_at_; }

 private:
  ProcessWatch(int fd, std::uint32_t pid, std::uint64_t started_at)
      : fd_(fd), pid_(pid), started_at_(started_at) {}
  int fd_ = -1;
  std::uint32_t pid_ = 0;
  std::uint64_t started_at_ = 0;
};

// The parsers, apart for tests.

// A socket in the listening state (0A) owned by `uid`: its inode and its address text.
struct TcpListen {
  std::uint64_t inode = 0;
  std::string name;
  bool operator==(const TcpListen&) const = default;
};
std::vector<TcpListen> parse_tcp_table(std::string_view text, bool ipv6, uid_t uid);

// The fields of /proc/<pid>/stat, as the process kit reads them.
using process::parse_proc_stat;

// /proc/<pid>/cmdline (NUL-separated) as ps's words.
std::vector<std::string> command_words(std::string_view cmdline);

// The btime line of /proc/stat, in seconds.
std::optional<std::uint64_t> parse_boot_time(std::string_view text);

}  // namespace rovedizi::platform::listening_ports

/*
 * Exercises the /proc readers at three levels: the text parsers on literal input,
 * read_process_table on a small fixture tree, and the same calls on this machine's real /proc. The
 * parser tests pin down the text formats; the fixture test then ties a socket line to a process
 * through its inode number, and the last two tests use real sockets and a real child process.
 * kTcpHeader is shared by the tests that write socket tables. The real tests need a mounted Linux
 * /proc, and the watch test also needs pidfd support and /bin/sleep.
 */
#include "platform/listening_ports/listening_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "util/testing/temp_dir.h"

namespace rovedizi::platform::listening_ports {
namespace {

namespace fs = std::filesystem;

// The column titles the kernel prints first in net/tcp and net/tcp6. The parser gets whole files,
// so the fixtures start with this line too, and it must not come out as a socket.
constexpr std::string_view kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

TEST(TcpTable, KeepsListeningSocketsOfTheUserWithTheirAddresses) {
  std::string v4(kTcpHeader);
  // The kernel prints an IPv4 address as one 32-bit number, so on a little-endian machine its
  // bytes appear reversed: 0100007F is 127.0.0.1. The port is plain hex: 1435 is 5173 and 1F90 is
  // 8080.
  v4 +=
      "   0: 0100007F:1435 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 111 1\n";
  v4 +=
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 112 1\n";
  // established, another user's, and an inode of 0 (a socket in teardown)
  v4 +=
      "   2: 0100007F:1435 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000 0 113 1\n";
  v4 +=
      "   3: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 114 1\n";
  v4 += "   4: 0100007F:0017 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 0 1\n";
  EXPECT_EQ(parse_tcp_table(v4, false, 1000),
            (std::vector<TcpListen>{{111, "127.0.0.1:5173"}, {112, "*:8080"}}));

  std::string v6(kTcpHeader);
  // An IPv6 address is four such 32-bit words, reversed within each word but not across them: the
  // last word 01000000 gives the bytes 00 00 00 01, hence ::1, and B80D0120 further down gives 20
  // 01 0D B8, hence 2001:db8.
  v6 +=
      "   0: 00000000000000000000000001000000:1435 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000 0 211 1\n";
  v6 +=
      "   1: 00000000000000000000000000000000:0BB8 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000 0 212 1\n";
  v6 +=
      "   2: 0000000000000000FFFF00000100007F:0BB9 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000 0 213 1\n";
  v6 +=
      "   3: B80D0120000000000000000001000000:0050 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000 0 214 1\n";
  EXPECT_EQ(parse_tcp_table(v6, true, 1000), (std::vector<TcpListen>{{211, "[::1]:5173"},
                                                                     {212, "*:3000"},
                                                                     {213, "127.0.0.1:3001"},
                                                                     {214, "[2001:db8::1]:80"}}));
}

TEST(StatLine, ReadsParentAndStartTicksPastANameWithParentheses) {
  // The name may hold spaces and parentheses, so fields have to be counted from the last closing
  // one. After it come the state, the parent 17 (field 4) and, further on, the start ticks 987654
  // (field 22).
  auto fields = parse_proc_stat(
      "4242 (node (dev) x) S 17 4242 4242 0 -1 4194560 1 0 0 0 3 1 0 0 20 0 11 0 987654 1 2 3\n");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->comm, "node (dev) x");
  EXPECT_EQ(fields->ppid, 17u);
  EXPECT_EQ(fields->start_ticks, 987654u);
  // The line ends long before field 22, so the whole parse fails instead of giving a parent
  // without a start time.
  EXPECT_FALSE(parse_proc_stat("4242 (short) S 17 1 2"));
  EXPECT_FALSE(parse_proc_stat("no parentheses"));
}

TEST(CommandWords, JoinsArgumentsAndSplitsAtWhiteSpaceAsPsPrintsThem) {
  using namespace std::string_literals;
  // The s suffix makes a std::string that keeps the NULs inside; a plain literal would end at the
  // first one. The single argument "my app" comes out as two words, so argument borders are not
  // preserved.
  EXPECT_EQ(command_words("node\0server.js\0--title\0my app\0"s),
            (std::vector<std::string>{"node", "server.js", "--title", "my", "app"}));
  EXPECT_TRUE(command_words(""s).empty());
  EXPECT_EQ(parse_boot_time("cpu 1 2 3\nbtime 1700000000\nprocesses 5\n"), 1700000000u);
  EXPECT_FALSE(parse_boot_time("cpu 1 2 3\n"));
}

// A fixture /proc: two processes of uid, one of another user (its folders are not read).
TEST(ProcessTableRead, JoinsSocketsToProcessesByInodeInOnePass) {
  util::testing::TempDir tmp;
  const fs::path& root = tmp.path();
  // Makes the parent folders first, so writing 300/stat also creates the folder that stands for
  // process 300.
  auto write = [](const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  };
  using namespace std::string_literals;
  write(root / "stat", "cpu 1\nbtime 1700000000\n");
  const uid_t uid = ::getuid();
  std::string v4(kTcpHeader);
  v4 += "   0: 0100007F:1435 00000000:0000 0A 00000000:00000000 00:00000000 00000000  " +
        std::to_string(uid) + " 0 501 1\n";
  v4 += "   1: 0100007F:1436 00000000:0000 0A 00000000:00000000 00:00000000 00000000  " +
        std::to_string(uid) + " 0 999 1\n";
  write(root / "net" / "tcp", v4);
  write(root / "net" / "tcp6", std::string(kTcpHeader));
  // Parent 1 is field 4 and the 250 start ticks are field 22, the two values checked below.
  write(root / "300" / "stat", "300 (node) S 1 300 300 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 250 0\n");
  // The port is a literal of its own because \0 followed by digits reads as an octal escape:
  // "\05173" would be the character \051 and then 73, not a NUL and 5173.
  write(root / "300" / "cmdline", "node\0vite\0--port\0"s + "5173"s + "\0"s);
  fs::create_directories(root / "300" / "fd");
  // The link text is the join key: socket:[501] matches inode 501 in net/tcp, which gives that
  // listener to pid 300. The pipe at descriptor 8 must be passed over.
  fs::create_symlink("socket:[501]", root / "300" / "fd" / "7");
  fs::create_symlink("pipe:[12]", root / "300" / "fd" / "8");
  // The target need not exist, since the expected value is the link's own text.
  fs::create_symlink("/home/me/shop", root / "300" / "cwd");
  // This process has neither cmdline, fd nor cwd, and must still get its entry.
  write(root / "1" / "stat", "1 (init) S 0 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0\n");

  ProcessTable table = read_process_table(uid, root);
  ASSERT_EQ(table.listeners.size(), 1u);  // inode 999 belongs to no process
  EXPECT_EQ(table.listeners[0], (ListeningSocket{300, "127.0.0.1:5173"}));
  ASSERT_TRUE(table.processes.contains(300));
  const ProcessEntry& node = table.processes.at(300);
  EXPECT_EQ(node.ppid, 1u);
  EXPECT_EQ(node.args, (std::vector<std::string>{"node", "vite", "--port", "5173"}));
  EXPECT_EQ(node.cwd, "/home/me/shop");
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // At 100 ticks a second, 250 ticks are 250 * 1000 / 100 = 2500 ms, so the start is
  // 1700000002500. Dividing first would cut this to 2000 ms.
  EXPECT_EQ(node.started_at, 1700000000000u + 250u * 1000u / static_cast<std::uint64_t>(ticks));
  EXPECT_EQ(process_start_time(300, root), node.started_at);
  EXPECT_FALSE(process_start_time(301, root));
  // A process without a command line shows its name in brackets.
  EXPECT_EQ(table.processes.at(1).args, (std::vector<std::string>{"[init]"}));
}

// Real sockets of this test process, on the real /proc.
TEST(ProcessTableRead, FindsThisProcessesRealListeners) {
  // Returns the descriptor and its port, or {-1, 0} when binding or listening fails. The port in
  // the zeroed storage stays 0, so the kernel picks a free one and the test does not clash with
  // servers already running.
  auto listen_on = [](int family, const char* address) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &in->sin_addr);
      length = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &in6->sin6_addr);
      length = sizeof *in6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return std::pair<int, int>{-1, 0};
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    int port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return std::pair<int, int>{fd, port};
  };
  auto [v4, v4_port] = listen_on(AF_INET, "127.0.0.1");
  auto [any, any_port] = listen_on(AF_INET, "0.0.0.0");
  auto [v6, v6_port] = listen_on(AF_INET6, "::1");
  ASSERT_GE(v4, 0);
  ASSERT_GE(any, 0);

  // The sockets must still be open here, because the table shows the moment of the call.
  ProcessTable table = read_process_table(::geteuid());
  const auto pid = static_cast<std::uint32_t>(::getpid());
  auto has = [&](const std::string& name) {
    return std::find(table.listeners.begin(), table.listeners.end(), ListeningSocket{pid, name}) !=
           table.listeners.end();
  };
  EXPECT_TRUE(has("127.0.0.1:" + std::to_string(v4_port)));
  EXPECT_TRUE(has("*:" + std::to_string(any_port)));
  // Where ::1 cannot be bound, v6 is -1 and this check is left out.
  if (v6 >= 0) {
    EXPECT_TRUE(has("[::1]:" + std::to_string(v6_port)));
  }
  ASSERT_TRUE(table.processes.contains(pid));
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  EXPECT_EQ(table.processes.at(pid).cwd, std::string(cwd));
  EXPECT_EQ(process_start_time(pid), table.processes.at(pid).started_at);
  EXPECT_EQ(table.processes.at(pid).ppid, static_cast<std::uint32_t>(::getppid()));
  for (int fd : {v4, any, v6})
    if (fd >= 0) ::close(fd);
}

// A real child: the watch holds while it runs and fails from its exit on, before and after
// it is reaped; a start time that is not the process's never opens one.
TEST(ProcessWatch, HoldsUntilTheProcessExits) {
  pid_t child = -1;
  char sleep_path[] = "/bin/sleep";
  // If an assertion leaves the test before the kill, the child ends by itself after this many
  // seconds.
  char seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  const auto pid = static_cast<std::uint32_t>(child);
  std::optional<std::uint64_t> started = process_start_time(pid);
  ASSERT_TRUE(started);

  // One millisecond off is enough for a refusal: the start time is what tells a reused pid from
  // the process that was meant.
  EXPECT_FALSE(ProcessWatch::open(pid, *started + 1));
  auto watch = ProcessWatch::open(pid, *started);
  ASSERT_TRUE(watch);
  EXPECT_TRUE(watch->running());
  EXPECT_EQ(watch->pid(), pid);
  EXPECT_EQ(watch->started_at(), *started);
  // The move takes the descriptor along. The optional stays engaged, but the watch inside it must
  // then report not running.
  ProcessWatch moved = std::move(*watch);
  EXPECT_TRUE(moved.running());
  EXPECT_FALSE(watch->running());

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  siginfo_t info{};
  // WNOWAIT waits for the exit without reaping, so the child is surely a zombie at the next check
  // and its pid is not yet free.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(moved.running()) << "a zombie has exited";
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(moved.running());
  // Either nobody holds the pid now or a newer process with another start time does; both give
  // none.
  EXPECT_FALSE(ProcessWatch::open(pid, *started));
}

}  // namespace
}  // namespace rovedizi::platform::listening_ports

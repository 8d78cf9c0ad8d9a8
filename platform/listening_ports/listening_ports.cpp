#include "platform/listening_ports/listening_ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

namespace rovedizi::platform::listening_ports {

namespace fs = std::filesystem;

namespace {

// The whole of a small /proc file; none when it cannot be opened.
std::optional<std::string> read_small(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_link(const fs::path& path) {
  std::array<char, 4096> buffer;
  ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_blank(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// One 32-bit group of a /proc/net address: printed as the host-order value of bytes that are
// in network order in memory.
bool hex_group(std::string_view text, unsigned char* out) {
  auto value = parse_number<std::uint32_t>(text, 16);
  if (!value || text.size() != 8) return false;
  std::memcpy(out, &*value, 4);
  return true;
}

// The text of a socket address from its bytes in network order (4 or 16 of them).
std::string socket_name(const unsigned char* bytes, bool ipv6, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  char text[INET6_ADDRSTRLEN] = {};
  if (!ipv6) {
    if (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0) return "*:" + port_text;
    ::inet_ntop(AF_INET, bytes, text, sizeof text);
    return std::string(text) + ":" + port_text;
  }
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  bool all_zero = std::all_of(bytes, bytes + 16, [](unsigned char b) { return b == 0; });
  if (all_zero) return "*:" + port_text;
  if (std::memcmp(bytes, kMapped, 12) == 0) {
    if (bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0)
      return "*:" + port_text;
    ::inet_ntop(AF_INET, bytes + 12, text, sizeof text);
    return std::string(text) + ":" + port_text;
  }
  ::inet_ntop(AF_INET6, bytes, text, sizeof text);
  return "[" + std::string(text) + "]:" + port_text;
}

std::optional<std::string> address_name(std::string_view hex_address, bool ipv6) {
  auto colon = hex_address.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_number<std::uint16_t>(hex_address.substr(colon + 1), 16);
  if (!port) return std::nullopt;
  std::string_view host = hex_address.substr(0, colon);
  unsigned char bytes[16];
  const std::size_t groups = ipv6 ? 4 : 1;
  if (host.size() != groups * 8) return std::nullopt;
  for (std::size_t group = 0; group < groups; ++group) {
    if (!hex_group(host.substr(group * 8, 8), bytes + group * 4)) return std::nullopt;
  }
  return socket_name(bytes, ipv6, *port);
}

// The listening TCP sockets of one family owned by `uid`, asked of the kernel's socket
// diagnostics. To print /proc/net/tcp the kernel walks every TCP socket, established and
// closing ones too; asked this way it walks only the listening ones. None when the interface
// is unavailable, so the caller reads the file instead.
std::optional<std::vector<TcpListen>> diag_listeners(bool ipv6, uid_t uid) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = ipv6 ? AF_INET6 : AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = 1u << 10;  // TCP_LISTEN
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<TcpListen> out;
  alignas(nlmsghdr) std::array<char, 65536> buffer;
  for (;;) {
    // MSG_TRUNC returns the datagram's whole length, so a cut one is seen and not misread.
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || static_cast<std::size_t>(n) > buffer.size()) break;
    auto length = static_cast<unsigned>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return out;
      }
      if (message->nlmsg_type == NLMSG_ERROR) {
        ::close(fd);
        return std::nullopt;
      }
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      if (socket->idiag_uid != uid || socket->idiag_inode == 0) continue;
      out.push_back(
          TcpListen{socket->idiag_inode,
                    socket_name(reinterpret_cast<const unsigned char*>(socket->id.idiag_src), ipv6,
                                ntohs(socket->id.idiag_sport))});
    }
  }
  ::close(fd);
  return std::nullopt;
}

std::uint64_t start_ms(std::uint64_t boot_seconds, std::uint64_t ticks) {
  static const long per_second = [] {
    long value = ::sysconf(_SC_CLK_TCK);
    return value > 0 ? value : 100;
  }();
  return boot_seconds * 1000 + ticks * 1000 / static_cast<std::uint64_t>(per_second);
}

std::uint64_t boot_time(const fs::path& proc_root) {
  auto text = read_small(proc_root / "stat");
  if (!text) return 0;
  return parse_boot_time(*text).value_or(0);
}

}  // namespace

std::vector<TcpListen> parse_tcp_table(std::string_view text, bool ipv6, uid_t uid) {
  std::vector<TcpListen> out;
  bool header = true;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (header) {
      header = false;
      continue;
    }
    auto fields = split_blank(line);
    if (fields.size() < 10 || fields[3] != "0A") continue;
    auto owner = parse_number<std::uint32_t>(fields[7]);
    auto inode = parse_number<std::uint64_t>(fields[9]);
    if (!owner || !inode || *owner != uid || *inode == 0) continue;
    auto name = address_name(fields[1], ipv6);
    if (!name) continue;
    out.push_back(TcpListen{*inode, std::move(*name)});
  }
  return out;
}

std::vector<std::string> command_words(std::string_view cmdline) {
  std::vector<std::string> words;
  std::string word;
  for (char c : cmdline) {
    if (c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    std::string_view line =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with("btime ")) return parse_number<std::uint64_t>(line.substr(6));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

ProcessTable read_process_table(uid_t uid, const fs::path& proc_root) {
  ProcessTable table;
  const std::uint64_t boot = boot_time(proc_root);
  std::unordered_multimap<std::uint64_t, std::uint32_t> socket_owners;
  DIR* dir = ::opendir(proc_root.c_str());
  if (!dir) return table;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_number<std::uint32_t>(entry->d_name);
    if (!pid) continue;
    const fs::path base = proc_root / entry->d_name;
    auto stat_text = read_small(base / "stat");
    if (!stat_text) continue;
    auto fields = parse_proc_stat(*stat_text);
    if (!fields) continue;
    ProcessEntry process;
    process.ppid = fields->ppid;
    process.started_at = start_ms(boot, fields->start_ticks);
    struct stat info {};
    bool own = ::stat(base.c_str(), &info) == 0 && info.st_uid == uid;
    if (own) {
      if (auto cmdline = read_small(base / "cmdline")) process.args = command_words(*cmdline);
      process.cwd = read_link(base / "cwd");
      const fs::path fd_dir = base / "fd";
      if (DIR* fds = ::opendir(fd_dir.c_str())) {
        while (dirent* fd = ::readdir(fds)) {
          if (fd->d_name[0] == '.') continue;
          auto target = read_link(fd_dir / fd->d_name);
          if (!target || !target->starts_with("socket:[") || !target->ends_with("]")) continue;
          auto inode =
              parse_number<std::uint64_t>(std::string_view(*target).substr(8, target->size() - 9));
          if (inode) socket_owners.emplace(*inode, *pid);
        }
        ::closedir(fds);
      }
    }
    if (process.args.empty()) process.args.push_back("[" + fields->comm + "]");
    table.processes.emplace(*pid, std::move(process));
  }
  ::closedir(dir);

  for (bool ipv6 : {false, true}) {
    // The socket diagnostics answer for the system itself; a fixture tree has only its files.
    auto sockets = proc_root == "/proc" ? diag_listeners(ipv6, uid) : std::nullopt;
    if (!sockets) {
      auto text = read_small(proc_root / "net" / (ipv6 ? "tcp6" : "tcp"));
      if (!text) continue;
      sockets = parse_tcp_table(*text, ipv6, uid);
    }
    for (auto& socket : *sockets) {
      auto [first, last] = socket_owners.equal_range(socket.inode);
      for (auto it = first; it != last; ++it) table.listeners.push_back({it->second, socket.name});
    }
  }
  return table;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid, const fs::path& proc_root) {
  auto text = read_small(proc_root / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  auto fields = parse_proc_stat(*text);
  if (!fields) return std::nullopt;
  return start_ms(boot_time(proc_root), fields->start_ticks);
}

std::optional<ProcessWatch> ProcessWatch::open(std::uint32_t pid, std::uint64_t started_at,
                                               const fs::path& proc_root) {
#ifdef SYS_pidfd_open
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return std::nullopt;
  ProcessWatch watch(fd, pid, started_at);
  if (process_start_time(pid, proc_root) != started_at) return std::nullopt;
  return watch;
#else
  (void)pid, (void)started_at, (void)proc_root;
  return std::nullopt;
#endif
}

ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_), started_at_(other.started_at_) {}

ProcessWatch& ProcessWatch::operator=(ProcessWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pid_ = other.pid_;
    started_at_ = other.started_at_;
  }
  return *this;
}

ProcessWatch::~ProcessWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessWatch::running() const {
  if (fd_ < 0) return false;
  pollfd entry{fd_, POLLIN, 0};
  int ready;
  do ready = ::poll(&entry, 1, 0);
  while (ready < 0 && errno == EINTR);
  // Readable (or hung up) once the process has exited; an error is taken as exited.
  return ready == 0;
}

}  // namespace rovedizi::platform::listening_ports

#include "platform/net_path/net_path.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "util/named_thread.h"

namespace rovedizi::net_path {

std::set<int> default_interfaces(const std::vector<Route>& routes, const std::set<int>& up) {
  std::set<int> found;
  for (const Route& route : routes) {
    if (route.table != RT_TABLE_MAIN || route.dst_len != 0) continue;
    for (int index : route.interfaces) {
      if (up.contains(index)) found.insert(index);
    }
  }
  return found;
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int open_netlink(std::uint32_t groups) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one dump request and hands every answered message to `each`; false on a socket error
// or an error answer.
template <class Each>
bool dump(int fd, std::uint16_t type, std::uint32_t seq, Each each) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body.rtgen_family = AF_UNSPEC;
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) return false;
  alignas(nlmsghdr) static thread_local std::array<char, 32768> buffer;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto length = static_cast<unsigned>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_seq != seq) continue;
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) return false;
      each(*message);
    }
  }
}

std::optional<std::set<int>> up_links(int fd, std::uint32_t seq) {
  std::set<int> up;
  const bool ok = dump(fd, RTM_GETLINK, seq, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&message));
    if ((info->ifi_flags & IFF_UP) != 0) up.insert(info->ifi_index);
  });
  if (!ok) return std::nullopt;
  return up;
}

std::optional<std::vector<Route>> routes(int fd, std::uint32_t seq) {
  std::vector<Route> found;
  const bool ok = dump(fd, RTM_GETROUTE, seq, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWROUTE) return;
    const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(&message));
    if (info->rtm_type != RTN_UNICAST) return;
    Route route;
    route.table = info->rtm_table;
    route.dst_len = info->rtm_dst_len;
    int length = static_cast<int>(RTM_PAYLOAD(&message));
    for (const rtattr* attr = RTM_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
      if (attr->rta_type == RTA_TABLE && RTA_PAYLOAD(attr) >= sizeof(std::uint32_t)) {
        std::memcpy(&route.table, RTA_DATA(attr), sizeof(std::uint32_t));
      } else if (attr->rta_type == RTA_OIF && RTA_PAYLOAD(attr) >= sizeof(int)) {
        int index = 0;
        std::memcpy(&index, RTA_DATA(attr), sizeof index);
        route.interfaces.push_back(index);
      } else if (attr->rta_type == RTA_MULTIPATH) {
        auto left = static_cast<int>(RTA_PAYLOAD(attr));
        const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attr));
        while (RTNH_OK(hop, left)) {
          route.interfaces.push_back(hop->rtnh_ifindex);
          left -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
          hop = RTNH_NEXT(hop);
        }
      }
    }
    found.push_back(std::move(route));
  });
  if (!ok) return std::nullopt;
  return found;
}

// The path as the monitor last saw it: its default-route interfaces (empty: unsatisfied), or
// nothing when the dump failed.
std::optional<std::set<int>> current_path(int query, std::uint32_t& seq) {
  auto up = up_links(query, ++seq);
  if (!up) return std::nullopt;
  auto table = routes(query, ++seq);
  if (!table) return std::nullopt;
  return default_interfaces(*table, *up);
}

// Follows the path until `stop` is signalled (or the netlink socket fails).
void monitor(int listen, int query, int stop, const PathHandler& handler) {
  std::uint32_t seq = 0;
  std::optional<std::set<int>> last;
  std::array<char, 16384> drain{};
  for (;;) {
    auto path = current_path(query, seq);
    if (path && path != last) {
      last = path;
      handler(path->empty() ? PathStatus::Unsatisfied : PathStatus::Satisfied);
    }
    // Wait for the next notification, then take whatever else is queued, so a burst of
    // changes costs one look at the tables. An overflow (ENOBUFS) also just means: look again.
    std::array<pollfd, 2> waits{pollfd{listen, POLLIN, 0}, pollfd{stop, POLLIN, 0}};
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) continue;
      spdlog::warn("net_path: poll failed; monitor stopped error={}", std::strerror(errno));
      return;
    }
    if (waits[1].revents != 0) return;
    const ssize_t got = ::recv(listen, drain.data(), drain.size(), MSG_DONTWAIT);
    if (got < 0 && errno != EINTR && errno != ENOBUFS && errno != EAGAIN) {
      spdlog::warn("net_path: netlink receive failed; monitor stopped error={}",
                   std::strerror(errno));
      return;
    }
    while (::recv(listen, drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
    }
  }
}

// The running monitor: its thread and the event that stops it.
struct Running {
  util::NamedThread thread;
  int stop = -1;
};

std::mutex running_mutex;
std::optional<Running> running;  // guarded by running_mutex

}  // namespace

void start(PathHandler handler) {
  std::lock_guard lock(running_mutex);
  if (running) return;
  const int listen = open_netlink(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                  RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  const int query = listen < 0 ? -1 : open_netlink(0);
  const int stop = query < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC);
  if (listen < 0 || query < 0 || stop < 0) {
    if (listen >= 0) ::close(listen);
    if (query >= 0) ::close(query);
    spdlog::warn("net_path: NWPathMonitor unavailable");
    return;
  }
  running.emplace();
  running->stop = stop;
  running->thread =
      util::start_named_thread("rovedizi.net-path", 0, [listen, query, stop, handler] {
        const Fd listen_fd(listen);
        const Fd query_fd(query);
        monitor(listen, query, stop, handler);
      });
}

void stop() {
  std::optional<Running> ending;
  {
    std::lock_guard lock(running_mutex);
    ending.swap(running);
  }
  if (!ending) return;
  const std::uint64_t one = 1;
  (void)!::write(ending->stop, &one, sizeof one);
  ending->thread.join();
  ::close(ending->stop);
}

}  // namespace rovedizi::net_path

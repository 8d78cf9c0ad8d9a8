#include "preview/discovery.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>
#include <utility>

#include <boost/asio.hpp>

#include "preview/catalog.h"
#include "preview/endpoint.h"
#include "rpc/cloexec_socket.h"
#include "util/as_tuple.h"
#include "util/blocking.h"
#include "util/notifier.h"
#include "util/task_tracker.h"

namespace rovedizi::preview {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

using util::kTuple;
constexpr std::size_t kProbesInFlight = 12;
constexpr int kOwnerSteps = 128;
constexpr std::chrono::seconds kFirstBackoff{4};
constexpr std::chrono::seconds kMaxBackoff{60};

constexpr std::string_view kSignInWords[] = {"auth",    "login", "authenticate", "signin",
                                             "sign-in", "sso",   "oauth",        "oauth2"};

bool looks_like_sign_in(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") return false;
    for (auto word : kSignInWords)
      if (args[i] == word) return true;
  }
  return false;
}

// Whether `path` is `root` or lies below it, by whole components.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool status_line(const std::array<char, 12>& head) {
  std::string_view text(head.data(), head.size());
  if (!text.starts_with("HTTP/1.1") && !text.starts_with("HTTP/1.0")) return false;
  if (text[8] != ' ') return false;
  unsigned status = 0;
  auto digits = text.substr(9);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  return status >= 100 && status <= 599;
}

// What the probes of one pass share with the pass.
struct ProbeRound {
  explicit ProbeRound(asio::any_io_executor executor) : finished(std::move(executor)) {}
  std::vector<std::pair<std::size_t, bool>> results;  // in the order the probes finished
  std::size_t running = 0;
  util::Notifier finished;
};

asio::awaitable<void> probe_into(SocketAddress address, std::chrono::milliseconds deadline,
                                 std::size_t index, std::shared_ptr<ProbeRound> round) {
  bool answered = false;
  try {
    answered = co_await probe(address, deadline);
  } catch (const boost::system::system_error&) {
    answered = false;
  }
  round->results.emplace_back(index, answered);
  --round->running;
  round->finished.notify_all();
}

std::optional<fs::path> resolve_root(const std::string& root) {
  std::error_code ec;
  fs::path resolved = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// The resolved roots without failures and duplicates, deepest first.
std::vector<fs::path> deepest_first(std::vector<std::optional<fs::path>> resolved) {
  std::vector<std::pair<std::ptrdiff_t, fs::path>> by_depth;
  std::unordered_set<std::string> seen;
  for (auto& path : resolved) {
    if (!path || !seen.insert(path->native()).second) continue;
    const auto depth = std::distance(path->begin(), path->end());
    by_depth.emplace_back(depth, std::move(*path));
  }
  std::stable_sort(by_depth.begin(), by_depth.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  out.reserve(by_depth.size());
  for (auto& [depth, path] : by_depth) out.push_back(std::move(path));
  return out;
}

}  // namespace

std::vector<fs::path> ResolvedRoots::resolve(const std::vector<std::string>& roots, TimePoint now) {
  return resolve(std::make_shared<const std::vector<std::string>>(roots), now);
}

std::vector<fs::path> ResolvedRoots::resolve(std::shared_ptr<const std::vector<std::string>> given,
                                             TimePoint now) {
  // The pass before named the same roots and none of its answers has aged: its list stands.
  if (now < fresh_until_ && given == given_) return answer_;
  const std::vector<std::string>& roots = *given;
  std::unordered_map<std::string, Answer> kept;
  std::vector<std::optional<fs::path>> resolved;
  TimePoint fresh_until = TimePoint::max();
  // The parents of roots that did not resolve and are missing themselves: the other roots
  // under one (the folders of chats that never ran a turn) fail without a look of their own.
  std::unordered_set<std::string> missing_parents;
  auto look = [&](const std::string& root) -> std::optional<fs::path> {
    const std::string parent = fs::path(root).parent_path().native();
    if (!parent.empty() && missing_parents.contains(parent)) return std::nullopt;
    auto path = resolve_root(root);
    std::error_code ec;
    if (!path && !parent.empty() && !fs::exists(parent, ec) && !ec) missing_parents.insert(parent);
    return path;
  };
  for (const auto& root : roots) {
    // Many chats share a folder: each folder is resolved once.
    if (kept.contains(root)) continue;
    auto known = answers_.find(root);
    Answer answer = known != answers_.end() && now - known->second.at < kRootRefresh
                        ? std::move(known->second)
                        : Answer{look(root), now};
    fresh_until = std::min(fresh_until, answer.at + kRootRefresh);
    resolved.push_back(answer.path);
    kept.emplace(root, std::move(answer));
  }
  answers_ = std::move(kept);
  given_ = std::move(given);
  answer_ = deepest_first(std::move(resolved));
  fresh_until_ = fresh_until;
  return answer_;
}

std::vector<DiscoveredServer> servers_in_table(const platform::listening_ports::ProcessTable& table,
                                               const std::vector<fs::path>& roots,
                                               std::uint32_t engine_pid) {
  std::vector<DiscoveredServer> out;
  if (roots.empty()) return out;
  std::unordered_map<std::uint32_t, std::optional<fs::path>> resolved;
  for (const auto& socket : table.listeners) {
    auto process = table.processes.find(socket.pid);
    if (process == table.processes.end() || !process->second.cwd) continue;
    auto [cached, fresh] = resolved.try_emplace(socket.pid);
    if (fresh) {
      std::error_code ec;
      fs::path cwd = fs::canonical(*process->second.cwd, ec);
      if (!ec) cached->second = std::move(cwd);
    }
    if (!cached->second) continue;

    std::vector<SocketAddress> addresses;
    if (socket.name.starts_with("*:")) {
      std::uint16_t port = 0;
      std::string_view rest = std::string_view(socket.name).substr(2);
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
      if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) continue;
      addresses.push_back(SocketAddress::v4({127, 0, 0, 1}, port));
      addresses.push_back(SocketAddress::v6_loopback(port));
    } else if (auto address = SocketAddress::parse(socket.name)) {
      addresses.push_back(*address);
    } else {
      continue;
    }
    for (const auto& address : addresses) {
      DiscoveredServer server;
      server.cwd = *cached->second;
      server.args = process->second.args;
      server.address = address;
      server.started_at = process->second.started_at;
      server.pid = socket.pid;
      out.push_back(std::move(server));
    }
  }

  for (auto& server : out) {
    std::uint32_t current = server.pid;
    for (int step = 0; step < kOwnerSteps; ++step) {
      if (current == engine_pid) {
        server.rovedizi_owned = true;
        break;
      }
      auto entry = table.processes.find(current);
      if (entry == table.processes.end() || entry->second.ppid == 0 ||
          entry->second.ppid == current)
        break;
      current = entry->second.ppid;
    }
  }

  std::vector<DiscoveredServer> kept;
  for (auto& server : out) {
    if (server.address.port == kProxyPort || server.pid == engine_pid) continue;
    if (looks_like_sign_in(server.args)) continue;
    auto root = std::find_if(roots.begin(), roots.end(),
                             [&](const fs::path& r) { return inside(server.cwd, r); });
    if (root == roots.end()) continue;
    server.project_root = *root;
    kept.push_back(std::move(server));
  }
  return kept;
}

asio::awaitable<bool> probe(SocketAddress address, std::chrono::milliseconds deadline) {
  auto executor = co_await asio::this_coro::executor;
  const tcp::endpoint endpoint = endpoint_of(address);
  auto opened = rpc::open_cloexec(executor, endpoint.protocol());
  if (!opened) co_return false;
  auto socket = std::make_shared<tcp::socket>(std::move(*opened));
  asio::steady_timer timer(executor, deadline);
  // The deadline closes the socket, which ends whichever step is waiting.
  timer.async_wait([socket](boost::system::error_code ec) {
    if (ec) return;
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  auto [connect_ec] = co_await socket->async_connect(endpoint, kTuple);
  if (connect_ec || !socket->is_open()) co_return false;
  const std::string request = "HEAD / HTTP/1.1\r\nHost: localhost:" + std::to_string(address.port) +
                              "\r\nConnection: close\r\n\r\n";
  auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(request), kTuple);
  if (write_ec) co_return false;
  std::array<char, 12> head{};
  auto [read_ec, read] = co_await asio::async_read(*socket, asio::buffer(head), kTuple);
  timer.cancel();
  boost::system::error_code ignored;
  socket->close(ignored);
  if (read_ec || read != head.size()) co_return false;
  co_return status_line(head);
}

std::size_t ProbeMemory::KeyHash::operator()(const Key& key) const {
  std::size_t hash = std::hash<std::uint64_t>()(key.started_at) ^ (key.pid * 0x9E3779B97F4A7C15ull);
  for (unsigned char byte : key.address.bytes) hash = hash * 131 + byte;
  return hash ^ key.address.port ^ (key.address.ipv6 ? 0x5555 : 0);
}

ProbeMemory::Key ProbeMemory::key_of(const DiscoveredServer& server) {
  return Key{server.pid, server.started_at, server.address};
}

ProbeMemory::Split ProbeMemory::classify(const std::vector<DiscoveredServer>& servers,
                                         TimePoint now) {
  std::unordered_set<Key, KeyHash> present;
  for (const auto& server : servers) present.insert(key_of(server));
  std::erase_if(states_, [&](const auto& entry) { return !present.contains(entry.first); });
  Split split;
  for (const auto& server : servers) {
    auto found = states_.find(key_of(server));
    if (found != states_.end() && !found->second.backoff) {
      split.confirmed.push_back(server);
    } else if (found != states_.end() && now < found->second.retry_at) {
      continue;
    } else {
      split.to_probe.push_back(server);
    }
  }
  return split;
}

void ProbeMemory::record(const DiscoveredServer& server, bool answered, TimePoint now) {
  Key key = key_of(server);
  if (answered) {
    states_[key] = State{now, std::nullopt};
    return;
  }
  auto found = states_.find(key);
  std::chrono::seconds next = kFirstBackoff;
  if (found != states_.end() && found->second.backoff)
    next = std::min(*found->second.backoff * 2, kMaxBackoff);
  states_[key] = State{now + next, next};
}

std::optional<std::chrono::seconds> ProbeMemory::backoff(const DiscoveredServer& server) const {
  auto found = states_.find(key_of(server));
  if (found == states_.end()) return std::nullopt;
  return found->second.backoff;
}

asio::awaitable<void> discovery_pass(const DiscoveryOptions& options, ProbeMemory& memory,
                                     std::shared_ptr<PreviewCatalog> catalog) {
  auto executor = co_await asio::this_coro::executor;
  auto now = options.now ? options.now : [] { return std::chrono::steady_clock::now(); };
  // The memory outlives the job: the pass awaits it, and passes do not overlap.
  auto job = [roots = options.roots, table = options.table, engine_pid = options.engine_pid,
              resolved_roots = &memory.roots, at = now()] {
    auto raw = roots ? roots() : nullptr;
    std::vector<fs::path> resolved =
        raw ? resolved_roots->resolve(std::move(raw), at) : std::vector<fs::path>{};
    if (resolved.empty()) return std::vector<DiscoveredServer>{};
    platform::listening_ports::ProcessTable read =
        table ? table() : platform::listening_ports::read_process_table(::geteuid());
    return servers_in_table(read, resolved, engine_pid);
  };
  // A scan that fails counts as one that found nothing; a cancelled one ends the pass.
  std::vector<DiscoveredServer> servers;
  try {
    servers = co_await util::run_blocking(job);
  } catch (const std::exception&) {
    servers.clear();
  }
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);

  ProbeMemory::Split split = memory.classify(servers, now());
  std::vector<DiscoveredServer> confirmed = std::move(split.confirmed);
  if (!split.to_probe.empty()) {
    auto round = std::make_shared<ProbeRound>(executor);
    util::TaskTracker probes(executor);
    std::size_t next = 0;
    while (next < split.to_probe.size() || round->running > 0) {
      while (round->running < kProbesInFlight && next < split.to_probe.size()) {
        ++round->running;
        probes.spawn(probe_into(split.to_probe[next].address, options.probe_deadline, next, round),
                     "preview probe");
        ++next;
      }
      co_await round->finished.wait();
    }
    const auto result_time = now();
    for (const auto& [index, answered] : round->results) {
      memory.record(split.to_probe[index], answered, result_time);
      if (answered) confirmed.push_back(split.to_probe[index]);
    }
  }

  auto updated = co_await catalog->name_service(std::move(confirmed));
  if (!updated)
    spdlog::warn("could not update preview services error={}", to_string(updated.error()));
}

asio::awaitable<void> scan(DiscoveryOptions options, std::shared_ptr<PreviewCatalog> catalog) {
  auto executor = co_await asio::this_coro::executor;
  ProbeMemory memory;
  for (;;) {
    co_await discovery_pass(options, memory, catalog);
    asio::steady_timer pause(executor, options.pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace rovedizi::preview

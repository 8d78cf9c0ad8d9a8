#include "process/terminate.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "process/proc_stat.h"
#include "process/process_table.h"
#include "util/blocking.h"

namespace rovedizi::process {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

bool exited_unreaped(pid_t pid) {
  auto stat = read_proc_stat(pid);
  return stat && stat->state == 'Z';
}

bool target_alive(const SignalTarget& t) {
  if (t.target < 0) return ::kill(t.target, 0) == 0;
  return is_same_process(t.process) && !exited_unreaped(t.process.pid);
}

}  // namespace

std::optional<pid_t> kill_target(const ChildHandle& child) {
  if (child.reaped() || child.pid() <= 0) return std::nullopt;
  pid_t pid = child.pid();
  if (::getpgid(pid) == pid) return -pid;
  return pid;
}

asio::awaitable<std::vector<TrackedDescendant>> list_descendants(pid_t root) {
  try {
    auto job = [root] { return list_descendants_blocking(root); };
    co_return co_await util::run_blocking(job);
  } catch (...) {
  }
  co_return std::vector<TrackedDescendant>{};
}

void merge_descendants(std::vector<TrackedDescendant>& known,
                       const std::vector<TrackedDescendant>& fresh) {
  for (const auto& d : fresh) {
    bool present = false;
    for (const auto& k : known) present = present || k == d;
    if (!present) known.push_back(d);
  }
}

std::vector<SignalTarget> signal_targets(const std::vector<TrackedDescendant>& list) {
  std::vector<SignalTarget> targets;
  for (const auto& d : list) {
    if (!is_same_process(d)) continue;
    const bool leads = ::getpgid(d.pid) == d.pid;
    // A zombie has ended and waits only for its parent, which may be slow to reap it; a zombie
    // leader's group still counts while a member of it lives.
    if (exited_unreaped(d.pid) && (!leads || !group_has_live_members(d.pid))) continue;
    targets.push_back({leads ? -d.pid : d.pid, d});
  }
  return targets;
}

asio::awaitable<void> terminate_child(std::chrono::milliseconds grace, ChildHandle& child) {
  std::optional<pid_t> target = kill_target(child);
  if (!target) {
    child.signal(SIGKILL);
    while (!child.reap()) co_await child.wait();
    co_return;
  }
  if (child.has_exited()) {
    // The leader is a zombie: its group id is still reserved, so clear the group, then reap.
    if (*target < 0) ::kill(*target, SIGKILL);
    child.reap();
    co_return;
  }
  ::kill(*target, SIGTERM);
  auto exited = co_await child.wait_for(grace);
  if (exited) {
    if (*target < 0) ::kill(*target, SIGKILL);
    child.reap();
    co_return;
  }
  ::kill(*target, SIGKILL);
  child.signal(SIGKILL);
  co_await child.wait();
  child.reap();
}

asio::awaitable<void> signal_descendants(std::chrono::milliseconds grace,
                                         std::vector<TrackedDescendant> list) {
  if (list.empty()) co_return;
  std::vector<SignalTarget> targets;
  // A named job: GCC 12 destroys a capturing temporary inside a co_await expression twice.
  auto job = [&list] { return signal_targets(list); };
  try {
    targets = co_await util::run_blocking(job);
  } catch (...) {
    co_return;
  }
  if (targets.empty()) co_return;
  for (const auto& t : targets) {
    if (target_alive(t)) ::kill(t.target, SIGTERM);
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    bool any_alive = false;
    for (const auto& t : targets) any_alive = any_alive || target_alive(t);
    if (!any_alive || std::chrono::steady_clock::now() >= deadline) break;
    co_await sleep_for(std::chrono::milliseconds(20));
  }
  bool killed = false;
  for (const auto& t : targets) {
    if (target_alive(t)) {
      ::kill(t.target, SIGKILL);
      killed = true;
    }
  }
  // A killed process takes a moment to die: wait for it, bounded like the grace above.
  deadline = std::chrono::steady_clock::now() + grace;
  while (killed && std::chrono::steady_clock::now() < deadline) {
    bool any_alive = false;
    for (const auto& t : targets) any_alive = any_alive || target_alive(t);
    if (!any_alive) break;
    co_await sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace rovedizi::process

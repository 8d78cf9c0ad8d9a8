#include "engine/core/assembly/children.h"

#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

#include "process/child_ledger.h"
#include "util/blocking.h"
#include "util/private_files.h"

namespace rovedizi::engine {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// How long processes get between SIGTERM and SIGKILL here.
constexpr std::chrono::milliseconds kChildGrace{2000};
constexpr std::chrono::seconds kReapPeriod{1};

}  // namespace

asio::awaitable<void> take_over_children(fs::path data_dir) {
  auto job = [data_dir] {
    if (auto tightened = util::tighten_to_owner(data_dir); !tightened) {
      spdlog::warn("could not make the data folder owner-only error={}",
                   tightened.error().message());
    } else if (*tightened) {
      spdlog::warn("data folder was open to other users; made it owner-only mode={:o}",
                   static_cast<unsigned>(**tightened));
    }
    const fs::path ledger = data_dir / kChildLedgerFolder;
    process::end_recorded_processes(ledger, kChildGrace);
    process::open_child_ledger(ledger);
  };
  co_await util::run_blocking(job);
}

asio::awaitable<void> reap_orphans_task() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The count of children started as of the last look that found no child: until it moves,
  // there is nothing to look for and an idle engine reads nothing.
  std::optional<std::uint64_t> childless_at;
  for (;;) {
    timer.expires_after(kReapPeriod);
    co_await timer.async_wait(asio::use_awaitable);
    if (childless_at && *childless_at == process::children_started()) continue;
    // Read before the look: a child started during it moves the count for the next tick.
    const std::uint64_t started = process::children_started();
    const bool had_children = co_await util::run_blocking([] { return process::reap_orphans(); });
    childless_at = had_children ? std::nullopt : std::optional<std::uint64_t>(started);
  }
}

asio::awaitable<void> end_orphans() {
  co_await util::run_blocking([] { process::end_adopted_orphans(kChildGrace); });
}

}  // namespace rovedizi::engine

#include "harness/settle_sessions.h"

#include <spdlog/spdlog.h>

namespace rovedizi::harness {

boost::asio::awaitable<void> settle_sessions(util::TaskTracker& sessions,
                                             std::chrono::milliseconds limit,
                                             std::string_view family, std::string_view what,
                                             std::chrono::seconds grace) {
  std::chrono::steady_clock::duration bound = limit;
  bool ended = co_await sessions.wait_for(bound);
  if (ended) co_return;
  spdlog::warn("{}: {} {} still running at shutdown; cancelling them", family, sessions.size(),
               what);
  sessions.cancel();
  co_await sessions.wait_for(grace);
}

}  // namespace rovedizi::harness

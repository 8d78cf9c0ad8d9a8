#include "engine/chats/relay/remote_wake.h"

#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "engine/chats/dochost/doc_host.h"
#include "sync/wake/wake.h"
#include "util/blocking.h"
#include "util/cancel_token.h"
#include "util/http/client.h"
#include "util/json_write.h"
#include "util/percent_encode.h"

namespace rovedizi::relay {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kPassPeriod = 100ms;
constexpr auto kTaskLimit = 12s;
constexpr auto kFirstBackoff = 500ms;
constexpr auto kBackoffCap = std::chrono::milliseconds(16s);
constexpr auto kRequestTimeout = 10s;

// What an attempt does next.
enum class WakeNext { End, Wait };

// The completion check after the edge took the nudge: the job ends when the outbox was empty
// before the request and still is (everything written here had reached the edge when the host
// was nudged), unless the chat was written meanwhile (a newer job). Blocking.
WakeNext complete_if_caught_up(store::DocsStore& store, const std::string& chat_id,
                               std::int64_t version, bool outbox_empty_at_start) {
  if (!outbox_empty_at_start) return WakeNext::Wait;
  auto rows = store.outbox_nonempty(chat_id);
  if (!rows || *rows) return WakeNext::Wait;
  if (auto done = store.complete_job(chat_id, kRemoteWakeJob, version); !done) {
    spdlog::warn("remote wake completion failed chat={} error={}", chat_id, done.error().message());
    return WakeNext::Wait;
  }
  auto left = store.job_version(chat_id, kRemoteWakeJob);
  return left && !*left ? WakeNext::End : WakeNext::Wait;
}

// One attempt: steps a) to f) and the outcome of the request.
asio::awaitable<WakeNext> attempt(std::weak_ptr<dochost::DocHost> weak, std::string chat_id,
                                  util::CancelToken cancel) {
  std::shared_ptr<store::DocsStore> store;
  {
    auto host = weak.lock();
    if (!host) co_return WakeNext::End;
    store = host->store();
  }
  auto read_version = [store, chat_id] { return store->job_version(chat_id, kRemoteWakeJob); };
  auto version = co_await util::run_blocking(read_version);
  if (!version || !*version) co_return WakeNext::End;
  const std::int64_t remembered = **version;

  std::optional<std::string> remote;
  std::string edge_base;
  dochost::EdgeTokens tokens;
  {
    auto host = weak.lock();
    if (!host) co_return WakeNext::End;
    const dochost::EdgeSyncSettings* edge = host->edge_sync();
    if (!edge || host->closing()) co_return WakeNext::End;
    remote = host->chat_remote_host_device(chat_id);
    // Before the registry has synced, a chat without another host may only be unknown here.
    if (!remote && (!host->has_registry_replica() || !host->registry_synced()))
      co_return WakeNext::Wait;
    edge_base = edge->edge_base;
    tokens = edge->tokens;
  }
  if (!remote) {
    // The chat is hosted here (or has no row): there is nobody to wake. A failed deletion
    // leaves the job to a later discovery pass.
    auto drop = [store, chat_id, remembered] {
      (void)store->complete_job(chat_id, kRemoteWakeJob, remembered);
    };
    co_await util::run_blocking(drop);
    co_return WakeNext::End;
  }

  auto read_outbox = [store, chat_id] {
    auto rows = store->outbox_nonempty(chat_id);
    return rows && !*rows;
  };
  const bool outbox_empty_at_start = co_await util::run_blocking(read_outbox);

  auto asking = dochost::edge_token(std::move(tokens));
  auto token = co_await std::move(asking);
  if (!token) {
    spdlog::debug("remote host wake retrying chat={} error={}", chat_id, token.error().display());
    co_return WakeNext::Wait;
  }
  util::http::Request request;
  request.method = "POST";
  const std::string url = nudge_url(edge_base, *remote);
  request.url = url;
  request.headers.emplace_back("authorization", "Bearer " + *token);
  request.headers.emplace_back("content-type", "application/json");
  request.body = util::json_compact(json::object{{"chatId", chat_id}});
  request.total_timeout = kRequestTimeout;
  request.max_redirects = 0;
  util::http::Options options;
  options.cancel = cancel;
  auto sending = util::http::send(std::move(request), std::move(options));
  auto sent = co_await std::move(sending);
  if (!sent) {
    spdlog::debug("remote host wake retrying chat={} error={}", chat_id,
                  dochost::edge_error_text(sent.error(), url));
    co_return WakeNext::Wait;
  }
  const long status = sent->status;
  const bool accepted = status >= 200 && status <= 299;
  const bool refused = status == 400 || status == 403;
  if (!accepted && !refused) {
    spdlog::debug("remote host wake retrying chat={} status={}", chat_id, status);
    co_return WakeNext::Wait;
  }
  if (refused) {
    spdlog::warn("remote host wake refused; not retrying chat={} status={}", chat_id, status);
  }
  auto check = [store, chat_id, remembered, outbox_empty_at_start] {
    return complete_if_caught_up(*store, chat_id, remembered, outbox_empty_at_start);
  };
  const WakeNext next = co_await util::run_blocking(check);
  // A refused nudge is not sent again by this task; the job, when it stays, waits for a later
  // discovery pass.
  co_return refused ? WakeNext::End : next;
}

asio::awaitable<void> attempts(std::weak_ptr<dochost::DocHost> weak, std::string chat_id,
                               util::CancelToken cancel) {
  auto executor = co_await asio::this_coro::executor;
  wake::Receiver resume = wake::subscribe_resume(executor);
  wake::Receiver network = wake::subscribe_network(executor);
  std::chrono::milliseconds backoff = kFirstBackoff;
  asio::steady_timer timer(executor);
  for (;;) {
    auto trying = attempt(weak, chat_id, cancel);
    const WakeNext next = co_await std::move(trying);
    if (next == WakeNext::End) co_return;
    resume.drain();
    network.drain();
    timer.expires_after(backoff);
    auto race = timer.async_wait(asio::use_awaitable) || resume.receive() || network.receive();
    co_await std::move(race);
    backoff = std::min(backoff * 2, kBackoffCap);
  }
}

// Ends at the task's time limit. However it ends (the limit, the attempts finishing, or the
// host's tracker cancelling the task), a request in flight is stopped: the blocking side cannot
// be interrupted otherwise.
asio::awaitable<void> time_limit(util::CancelToken cancel) {
  struct StopRequest {
    util::CancelToken cancel;
    ~StopRequest() { cancel.cancel(); }
  } stop{std::move(cancel)};
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, kTaskLimit);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::string nudge_url(std::string_view edge_base, std::string_view device_id) {
  return dochost::edge_base_trimmed(edge_base) + "/device/" +
         util::percent_encode_segment(device_id) + "/nudge";
}

namespace {

// Writes the job, then counts it with the host (after the write: a discovery pass that lists
// the store once the count moved finds the job there).
asio::awaitable<void> enqueue_wake(std::weak_ptr<dochost::DocHost> weak,
                                   std::shared_ptr<store::DocsStore> store, std::string chat_id) {
  auto enqueue = [store, chat_id] { return store->enqueue_job(chat_id, kRemoteWakeJob); };
  auto recorded = co_await util::run_blocking(enqueue);
  if (!recorded) {
    spdlog::warn("remote host wake persistence failed chat={} err={}", chat_id,
                 recorded.error().message());
  }
  if (auto host = weak.lock()) host->note_remote_wake_recorded();
}

}  // namespace

asio::awaitable<void> record_remote_wake(dochost::DocHost& host, std::string chat_id) {
  if (!host.edge_sync() || !host.chat_remote_host_device(chat_id)) co_return;
  auto recording = enqueue_wake(host.handle(), host.store(), std::move(chat_id));
  co_await std::move(recording);
}

asio::awaitable<void> record_remote_wake(std::weak_ptr<dochost::DocHost> weak,
                                         std::string chat_id) {
  std::shared_ptr<store::DocsStore> store;
  {
    auto host = weak.lock();
    if (!host || !host->edge_sync() || !host->chat_remote_host_device(chat_id)) co_return;
    store = host->store();
  }
  auto recording = enqueue_wake(std::move(weak), std::move(store), std::move(chat_id));
  co_await std::move(recording);
}

std::vector<std::string> take_wake_page(WakeDiscovery& discovery,
                                        const std::vector<std::string>& page) {
  std::vector<std::string> start;
  if (page.empty()) {
    discovery.cursor.clear();
    return start;
  }
  for (const auto& id : page) {
    if (discovery.in_flight.size() >= kMaxWakeTasks) break;
    discovery.cursor = id;
    if (discovery.in_flight.contains(id)) continue;
    discovery.in_flight.insert(id);
    start.push_back(id);
  }
  return start;
}

asio::awaitable<void> wake_remote_host(std::weak_ptr<dochost::DocHost> host, std::string chat_id) {
  util::CancelToken cancel;
  auto working = attempts(std::move(host), chat_id, cancel);
  auto limit = time_limit(cancel);
  auto race = std::move(working) || std::move(limit);
  co_await std::move(race);
}

asio::awaitable<void> discover_remote_wake(std::weak_ptr<dochost::DocHost> weak) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  WakeDiscovery discovery;
  // The end marks of the running wake tasks, by chat id.
  std::map<std::string, std::shared_ptr<bool>, std::less<>> running;
  // The host's count of recorded wakes when a listing from the start, with no task running,
  // found no job: the store holds none until the count moves, so the passes list nothing.
  std::optional<std::uint64_t> none_since;
  auto task = [](std::weak_ptr<dochost::DocHost> host, std::string chat_id,
                 std::shared_ptr<bool> ended) -> asio::awaitable<void> {
    struct Mark {
      std::shared_ptr<bool> ended;
      ~Mark() { *ended = true; }
    } mark{std::move(ended)};
    auto waking = wake_remote_host(std::move(host), std::move(chat_id));
    co_await std::move(waking);
  };
  for (;;) {
    for (auto it = running.begin(); it != running.end();) {
      if (!*it->second) {
        ++it;
        continue;
      }
      discovery.in_flight.erase(it->first);
      it = running.erase(it);
    }
    std::shared_ptr<store::DocsStore> store;
    std::uint64_t recorded = 0;
    {
      auto host = weak.lock();
      if (!host) co_return;
      recorded = host->remote_wakes_recorded();
      if (host->has_registry_replica() && host->edge_sync() && !host->closing() &&
          discovery.in_flight.size() < kMaxWakeTasks && none_since != recorded) {
        store = host->store();
      }
    }
    if (store) {
      const bool from_start = discovery.cursor.empty() && discovery.in_flight.empty();
      auto list = [store, cursor = discovery.cursor] {
        return store->list_jobs(kRemoteWakeJob, cursor, kWakePage);
      };
      auto page = co_await util::run_blocking(list);
      auto host = weak.lock();
      if (!host) co_return;
      if (!page) {
        spdlog::warn("remote wake discovery failed error={}", page.error().message());
      } else {
        if (from_start && page->empty() && running.empty()) none_since = recorded;
        for (const auto& id : take_wake_page(discovery, *page)) {
          auto ended = std::make_shared<bool>(false);
          auto waking = task(weak, id, ended);
          if (host->tracker().spawn(std::move(waking), "remote host wake " + id) == 0) {
            discovery.in_flight.erase(id);
            continue;
          }
          running[id] = std::move(ended);
        }
        if (!page->empty()) none_since.reset();
      }
    }
    timer.expires_after(kPassPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void start_remote_wake(dochost::DocHost& host) {
  if (!host.edge_sync()) return;
  host.tracker().spawn(discover_remote_wake(host.handle()), "remote wake discovery");
}

}  // namespace rovedizi::relay

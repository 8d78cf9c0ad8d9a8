/*
 * Builds the sync replies as JSON from two sources: the host's list of open documents and the
 * store's record of outbox failures and pending work. handle_sync_status lists the chats and nests
 * resource_report in its reply, while ConnectivityStream repeats connectivity_snapshot when its
 * value changes. Store counts are read through run_blocking, and a value that cannot be read is
 * reported as null instead of failing the reply.
 */
#include "engine/dochost/sync_status.h"

#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "util/blocking.h"
#include "util/time.h"

namespace rovedizi::dochost {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::uint64_t kActiveClientLimit = 28;

// Ordering by chat id keeps replies comparable between calls: "a" comes before "a1", and "a1"
// before "b".
std::vector<OpenChatDocPtr> sorted_open_docs(const DocHost& host) {
  auto entries = host.collect_open_docs();
  std::sort(entries.begin(), entries.end(), [](const OpenChatDocPtr& a, const OpenChatDocPtr& b) {
    return a->chat_id < b->chat_id;
  });
  return entries;
}

json::value budget() {
  return json::object{{"sockets", 0},   {"socketLimit", 0},   {"dials", 0},
                      {"dialLimit", 0}, {"http", 0},          {"httpLimit", 0},
                      {"waiting", 0},   {"socketWaiting", 0}, {"resourcePaused", false}};
}

// Reports the soft limit, the one the process runs into first. An unlimited setting appears as the
// large number behind RLIM_INFINITY.
json::value file_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return nullptr;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

json::value connectivity_snapshot(DocHost&) {
  return json::object{{"state", "disabled"}, {"retryAtMs", 0}, {"chats", json::array()}};
}

// Changes made before this call are marked as seen. One that arrives between here and the first
// next() at worst wakes the second next(), which then compares snapshots.
ConnectivityStream ConnectivityStream::open(DocHost& host) {
  auto changes = host.open_docs_changes();
  changes.mark_seen();
  return ConnectivityStream(host, std::move(changes));
}

asio::awaitable<std::optional<json::value>> ConnectivityStream::next() {
  // The first call finds `last_` empty and answers without waiting. Later calls sleep through
  // changes that leave the snapshot equal, and return nullopt once the channel closes.
  if (last_) {
    for (;;) {
      if (!co_await changes_.changed()) co_return std::nullopt;
      json::value now = connectivity_snapshot(*host_);
      if (now != *last_) break;
    }
  }
  last_ = connectivity_snapshot(*host_);
  co_return *last_;
}

asio::awaitable<json::value> resource_report(DocHost& host) {
  std::uint64_t views = 0, writers = 0, failures = 0;
  const auto entries = host.collect_open_docs();
  auto store = host.store();
  for (const auto& entry : entries) {
    // These totals count documents, not holders: a chat with three viewers adds 1 to `views`. The
    // copied `entries` list shares the entries and not their `doc` pointers, so it does not raise
    // the use count tested for writers.
    if (entry->viewers->load(std::memory_order_acquire) > 0) ++views;
    if (entry->doc.use_count() > 1) ++writers;  // held by someone besides the entry
    if (store->outbox_append_failed(entry->chat_id)) ++failures;
  }
  json::object report{
      {"budget", budget()},
      {"activeClientLimit", kActiveClientLimit},
      {"openDocuments", static_cast<std::uint64_t>(entries.size())},
      {"waitingDocuments", 0},
      {"documentLoads", host.document_loads()},
      {"oldestWaitingAccessAgeMs", 0},
      {"retainedBy", json::object{{"views", views},
                                  {"writers", writers},
                                  {"storageFailures", failures},
                                  {"connections", 0}}},
      {"openFileDescriptors", nullptr},
      {"fileDescriptorLimit", file_descriptor_limit()},
  };
  auto count = [store] { return store->pending_counts(); };
  auto counts = co_await util::run_blocking(count);
  if (counts) {
    report["durable"] =
        json::object{{"pendingBatches", counts->outbox}, {"pendingJobs", counts->jobs}};
  } else {
    // Null tells a failed count apart from a store with nothing pending, which gives zeros.
    report["durable"] = nullptr;
  }
  co_return json::value(std::move(report));
}

asio::awaitable<Reply> handle_sync_status(DocHost& host) {
  json::array chats;
  auto store = host.store();
  for (const auto& entry : sorted_open_docs(host)) {
    // A failed outbox append outranks "local", so unsaved changes show up in the chat's state.
    const bool failed = store->outbox_append_failed(entry->chat_id);
    chats.push_back(json::object{
        {"chat", entry->chat_id}, {"room", nullptr}, {"state", failed ? "storageError" : "local"}});
  }
  json::object reply{{"deviceId", host.device_id()},
                     {"nowMs", util::now_unix_ms()},
                     {"workspace", nullptr},
                     {"chats", std::move(chats)}};
  // Added after the other keys because the JSON object keeps insertion order, and "resources"
  // comes last in the reply.
  reply["resources"] = co_await resource_report(host);
  co_return json::value(std::move(reply));
}

asio::awaitable<Reply> handle_probe_sync(DocHost&) {
  co_return json::value(json::object{});
}

}  // namespace rovedizi::dochost

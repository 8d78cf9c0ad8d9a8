/*
 * Carries each checkout from a capture of its git state to the two watches that readers subscribe
 * to, and on to the edge server. publish_capture is the main path: the status goes out first, then
 * the checksum decides whether the diff watch and the uploads follow. Published lists are
 * immutable and replaced whole, so a reader's copy does not change under it. Entries can be
 * dropped while a capture is awaited, so `tracked` is consulted after it. Discards take turns on
 * one lock, while interest counts and a grace period decide when the loop is woken for archived
 * chats.
 */
#include "engine/checkouts/diffs/service.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include "engine/checkouts/diffs/discard.h"
#include "engine/checkouts/diffs/snapshots/turn_records.h"
#include "engine/checkouts/repos/chat_folder.h"
#include "util/blocking.h"
#include "util/http/client.h"
#include "util/json_write.h"
#include "util/percent_encode.h"
#include "util/time.h"
#include "util/utf8.h"

namespace rovedizi::diff_sync {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The flag is set before the wake-up, so a woken waiter finds the nudge closed. The nudge can
// outlive the entry through other shared pointers; send() then does nothing.
WatchedCheckout::~WatchedCheckout() {
  nudge->closed = true;
  nudge->notifier.notify_all();
}

// Both watches start with an empty list rather than a null pointer, because update_diff_watch and
// publish_status dereference the current list without a check.
DiffSyncService::DiffSyncService(asio::any_io_executor executor, DiffSyncConfig config)
    : pass_lock(executor),
      discard_lock(executor),
      record_writes(executor),
      tasks(executor),
      discards(executor),
      wake_notifier(executor),
      executor_(executor),
      config_(std::move(config)),
      diffs_(util::make_watch<DiffList>(
          executor, std::make_shared<const std::vector<rpc_types::CheckoutDiff>>())),
      statuses_(util::make_watch<StatusList>(
          executor, std::make_shared<const std::vector<CheckoutGitStatus>>())) {}

// The constructor is private, which rules out make_shared. The service must be owned by a
// shared_ptr, since release_interest takes a weak pointer from it.
std::shared_ptr<DiffSyncService> DiffSyncService::create(asio::any_io_executor executor,
                                                         DiffSyncConfig config) {
  return std::shared_ptr<DiffSyncService>(
      new DiffSyncService(std::move(executor), std::move(config)));
}

DiffSyncService::~DiffSyncService() = default;

std::string DiffSyncService::chat_folder(const std::string& stored) const {
  return repos::chat_folder_path(stored, repos::scratch_root(config_.data_dir), config_.home);
}

void DiffSyncService::wake() {
  wake_pending = true;
  wake_notifier.notify_all();
}

WatchedCheckoutPtr DiffSyncService::checkout(const std::string& checkout_id) const {
  auto it = tracked.find(checkout_id);
  return it == tracked.end() ? nullptr : it->second;
}

void DiffSyncService::nudge_all() {
  for (auto& [id, entry] : tracked) entry->nudge->send(now());
}

void DiffSyncService::publish_diffs(std::vector<rpc_types::CheckoutDiff> list) {
  diffs_.sender.send(std::make_shared<const std::vector<rpc_types::CheckoutDiff>>(std::move(list)));
}

void DiffSyncService::publish_statuses(std::vector<CheckoutGitStatus> list) {
  statuses_.sender.send(std::make_shared<const std::vector<CheckoutGitStatus>>(std::move(list)));
}

// The order matters: the loop and publishers end first, so they no longer use the maps when these
// are cleared, and the watches close last. A second call returns at once, without waiting for the
// first to finish.
asio::awaitable<void> DiffSyncService::stop() {
  if (stopped_) co_return;
  stopped_ = true;
  tasks.close();
  tasks.cancel();
  co_await tasks.wait();
  // A discard already started runs to its end: one cut off could leave the tree half restored.
  discards.close();
  // `tracked` is cleared only after this wait: discard_and_republish ends with a publish_capture,
  // which publishes nothing for an untracked checkout.
  co_await discards.wait();
  tracked.clear();
  // The chats' last-turn records outlive this engine: a turn it cut off is resumed by the next
  // one, which reads them back with their stores.
  if (!config_.data_dir.empty() && !turns.empty()) {
    // The records are built here on the executor and moved into the job, so the pool thread does
    // not touch `turns`.
    std::vector<turn_snapshot::StoredTurn> records;
    for (const auto& [chat, turn] : turns) {
      // Each store is told to stay before turns.clear() lets go of it.
      if (turn.snapshot.store) turn.snapshot.store->keep_on_disk();
      records.push_back(turn_snapshot::stored_turn(chat, turn));
    }
    auto saving = [data_dir = config_.data_dir, records = std::move(records)] {
      for (const auto& record : records) {
        // One failed save is logged and the remaining records are still written.
        auto saved = turn_snapshot::save_turn_record(data_dir, record.chat_id, record);
        if (!saved)
          spdlog::warn("diff-sync: turn record save failed chat={} error={}", record.chat_id,
                       saved.error().message());
      }
    };
    co_await util::run_blocking(std::move(saving));
  }
  turns.clear();
  turn_requests.clear();
  diffs_.sender.close();
  statuses_.sender.close();
}

// Starts from the last published list. With a, b and c published, b no longer tracked and d as the
// element, the result is a, c, d. The element itself is not checked against `tracked`;
// publish_capture does that before calling. Sorting by id makes the order independent of which
// checkout published first.
void update_diff_watch(DiffSyncService& service, std::optional<rpc_types::CheckoutDiff> element) {
  std::vector<rpc_types::CheckoutDiff> list;
  for (const auto& diff : *service.diff_list()) {
    if (service.tracked.contains(diff.checkoutId)) list.push_back(diff);
  }
  if (element) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const auto& d) { return d.checkoutId == element->checkoutId; });
    if (it != list.end()) {
      *it = std::move(*element);
    } else {
      list.push_back(std::move(*element));
    }
  }
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.checkoutId < b.checkoutId; });
  service.publish_diffs(std::move(list));
}

void publish_status(DiffSyncService& service, const std::string& checkout_id,
                    std::vector<git_status::GitStatusEntry> entries, bool complete) {
  if (!service.tracked.contains(checkout_id)) return;
  CheckoutGitStatus status;
  status.checkoutId = checkout_id;
  status.deviceId = service.device_id();
  // Computed before the next line moves the entries away.
  status.revision = git_status::status_revision(entries, complete);
  status.entries = std::move(entries);
  status.complete = complete;
  std::vector<CheckoutGitStatus> list = *service.status_list();
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const auto& s) { return s.checkoutId == checkout_id; });
  if (it != list.end()) {
    // Compares all fields, entries and completeness included; returning here spares subscribers a
    // wake-up. A replaced status keeps its place, so only an insertion needs the sort.
    if (*it == status) return;
    *it = std::move(status);
  } else {
    list.push_back(std::move(status));
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.checkoutId < b.checkoutId; });
  }
  service.publish_statuses(std::move(list));
}

rpc_types::CheckoutDiff checkout_diff_of(const DiffCapture& capture, std::string checkout_id,
                                         std::string device_id, const fs::path& cwd) {
  rpc_types::CheckoutDiff diff;
  diff.checkoutId = std::move(checkout_id);
  diff.deviceId = std::move(device_id);
  // A path's bytes need not be valid UTF-8, while the record's text must be.
  diff.cwd = util::utf8_lossy(cwd.string());
  diff.patch = capture.patch;
  diff.files = capture.files;
  diff.additions = capture.additions;
  diff.deletions = capture.deletions;
  diff.truncated = capture.truncated;
  diff.checksum = capture.checksum;
  diff.updatedAt = std::chrono::system_clock::now();
  return diff;
}

// Written by hand to fix the key order. Text goes through json_append_string for quoting and
// escaping; counts and the time are appended as plain numbers.
std::string sidecar_body(const DiffCapture& capture, const std::string& chat_id,
                         const std::string& device_id, const fs::path& cwd,
                         std::int64_t published_at_ms) {
  std::string out = "{\"chatId\":";
  util::json_append_string(out, chat_id);
  out += ",\"deviceId\":";
  util::json_append_string(out, device_id);
  out += ",\"checkoutPath\":";
  util::json_append_string(out, util::utf8_lossy(cwd.string()));
  out += ",\"branch\":";
  util::json_append_string(out, capture.branch);
  // Without a head commit the key is left out, not sent as null.
  if (capture.headSha) {
    out += ",\"headSha\":";
    util::json_append_string(out, *capture.headSha);
  }
  out += ",\"patch\":";
  util::json_append_string(out, capture.patch);
  out += ",\"files\":" + write_files_json(capture.files);
  out += ",\"additions\":" + std::to_string(capture.additions);
  out += ",\"deletions\":" + std::to_string(capture.deletions);
  out += capture.truncated ? ",\"truncated\":true" : ",\"truncated\":false";
  out += ",\"publishedAt\":" + std::to_string(published_at_ms) + "}";
  return out;
}

namespace {

// Sends one request at a time. The capture and the chat list are taken by value, so they stay
// unchanged in this coroutine while it waits. The caller has already checked that `edge` is set,
// and the service pointer held here keeps the reference to it valid.
asio::awaitable<void> upload_sidecars(DiffSyncServicePtr service, WatchedCheckoutPtr entry,
                                      DiffCapture capture, std::vector<registry::Chat> chats) {
  const auto& edge = *service->config().edge;
  std::string base = edge.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const auto& chat : chats) {
    std::string body = sidecar_body(capture, chat.id, service->device_id(), entry->identity.root,
                                    util::now_unix_ms());
    // Asked for again for each chat. A missing source or an empty answer skips this chat only.
    std::optional<std::string> token;
    if (edge.token) {
      auto asking = edge.token();
      token = co_await std::move(asking);
    }
    if (!token) {
      spdlog::debug("diff-sync: sidecar skipped (token unavailable) chat={}", chat.id);
      continue;
    }
    util::http::Request request;
    request.method = "POST";
    // Chat ids come from every device of the account: encoded, one cannot retarget a request
    // that carries the account's token.
    request.url = base + "/diff/" + util::percent_encode_segment(chat.id);
    request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    auto sending = util::http::send(std::move(request), util::http::Options{});
    auto sent = co_await std::move(sending);
    // Transport errors and statuses outside 200 to 299 are only logged, and the next chat follows.
    // Nothing is queued for another try.
    if (!sent) {
      spdlog::debug("diff-sync: sidecar publish failed chat={} error={}", chat.id,
                    sent.error().message);
    } else if (sent->status < 200 || sent->status > 299) {
      spdlog::debug("diff-sync: sidecar publish rejected chat={} status={}", chat.id, sent->status);
    }
  }
}

}  // namespace

asio::awaitable<void> publish_capture(DiffSyncServicePtr service, WatchedCheckoutPtr entry) {
  auto capturing = capture_diff(entry->identity.root);
  auto captured = co_await std::move(capturing);
  // A reference into the entry, which the coroutine's own pointer keeps alive across the waits.
  const std::string& id = entry->identity.checkout_id;
  if (!captured) {
    spdlog::debug("diff-sync: capture failed checkout={} error={}", entry->identity.root.string(),
                  to_string(captured.error()));
    // Readers get an empty list marked incomplete. The published diff and last_checksum stay, so
    // the last good diff remains visible and a later capture with the same checksum does not
    // republish it.
    publish_status(*service, id, {}, false);
    co_return;
  }
  if (captured->gitStatus)
    publish_status(*service, id, *captured->gitStatus, captured->statusComplete);
  if (entry->last_checksum == captured->checksum) co_return;
  // Noted before the uploads, so a capture finishing while they run does not send the same diff
  // twice. A failed upload therefore waits for the next changed diff.
  entry->last_checksum = captured->checksum;
  auto diff = checkout_diff_of(*captured, id, service->device_id(), entry->identity.root);
  // publish_status returns silently for an untracked checkout, so the test is needed again here:
  // update_diff_watch would insert the element regardless.
  if (!service->tracked.contains(id)) co_return;
  update_diff_watch(*service, std::move(diff));
  // Copied because the entry's chat list may be replaced while the uploads wait.
  std::vector<registry::Chat> chats = entry->chats;
  if (!service->config().edge || service->config().cloud_device) co_return;
  co_await upload_sidecars(service, entry, std::move(*captured), std::move(chats));
}

// For a checkout without an entry, so nothing is republished. The guard lives in the coroutine's
// frame and holds the lock across the discard's own waits.
asio::awaitable<Captured> discard_locked(DiffSyncServicePtr service, fs::path checkout,
                                         std::string expected_checksum) {
  auto guard = co_await service->discard_lock.lock();
  auto discarding = discard_changes(std::move(checkout), std::move(expected_checksum));
  co_return co_await std::move(discarding);
}

// The lock is held through the republishing too, so another discard cannot change the tree during
// the capture. The discard's result is kept aside and returned unchanged, whether it succeeded or
// failed.
asio::awaitable<Captured> discard_and_republish(DiffSyncServicePtr service,
                                                WatchedCheckoutPtr entry,
                                                std::string expected_checksum) {
  auto guard = co_await service->discard_lock.lock();
  auto discarding = discard_changes(entry->identity.root, std::move(expected_checksum));
  auto result = co_await std::move(discarding);
  auto publishing = publish_capture(service, entry);
  co_await std::move(publishing);
  // Asks the publisher for one more capture, which picks up changes made during the one above; if
  // there were none, the equal checksum keeps it quiet.
  entry->nudge->send(service->now());
  co_return result;
}

// Gives back the interest held so far before taking over the other's. The source is left without a
// service, so each acquired count is released once; moving a guard onto itself changes nothing.
InterestGuard& InterestGuard::operator=(InterestGuard&& other) noexcept {
  if (this != &other) {
    if (auto service = service_.lock()) release_interest(*service, chat_id_);
    service_ = std::move(other.service_);
    other.service_.reset();
    chat_id_ = std::move(other.chat_id_);
  }
  return *this;
}

// A default or moved-from guard, or one that outlived the service, locks to null and releases
// nothing.
InterestGuard::~InterestGuard() {
  if (auto service = service_.lock()) release_interest(*service, chat_id_);
}

namespace {

// False for an unknown chat, for one of another device, and as long as current_chats is not set.
bool archived_here(const DiffSyncService& service, const std::string& chat_id) {
  if (!service.current_chats) return false;
  for (const auto& chat : service.current_chats()) {
    if (chat.id == chat_id) return chat.archived && chat.device_id == service.device_id();
  }
  return false;
}

// Holds the service weakly, so a pending timer does not keep it alive. Cancelling the task makes
// the wait throw, which ends the coroutine without a wake.
asio::awaitable<void> wake_after(std::weak_ptr<DiffSyncService> weak,
                                 std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  if (auto service = weak.lock()) service->wake();
}

}  // namespace

// Wakes the loop only when the chat may have fallen out of diff sync: on interest with no earlier
// release noted, or when the last release is at least the grace period old. With 30000 ms of
// grace, reopening after 10 s wakes nothing, after 31 s it does. Interest in a chat that others
// still hold only raises the count.
InterestGuard acquire_interest(const DiffSyncServicePtr& service, const std::string& chat_id) {
  auto& entry = service->interest[chat_id];
  const std::uint32_t before = entry.count;
  // Reads the release time and clears it in one step, which ends a running grace period.
  auto released = std::exchange(entry.released_at, std::nullopt);
  entry.count += 1;
  const bool dropped_out = (before == 0 && !released) ||
                           (entry.count == 1 && released &&
                            service->now() - *released >= service->config().interest_grace);
  if (dropped_out && archived_here(*service, chat_id)) service->wake();
  return InterestGuard(service, chat_id);
}

// Only the last holder starts the grace: 2 to 1 returns early, 1 to 0 notes the time. A count
// already at 0 stays there instead of wrapping round.
void release_interest(DiffSyncService& service, const std::string& chat_id) {
  auto& entry = service.interest[chat_id];
  const std::uint32_t before = entry.count;
  if (entry.count > 0) entry.count -= 1;
  if (before > 1) return;
  entry.released_at = service.now();
  if (archived_here(service, chat_id)) {
    // The extra 50 ms puts the wake past the end of the grace, at 30050 ms by default; a pass run
    // earlier would still find the chat within it.
    service.tasks.spawn(wake_after(service.weak_from_this(),
                                   service.config().interest_grace + std::chrono::milliseconds(50)),
                        "diff-sync interest grace");
  }
}

}  // namespace rovedizi::diff_sync

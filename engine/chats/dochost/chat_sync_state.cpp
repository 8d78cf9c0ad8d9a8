/*
 * Tracks unsaved work on a chat document with two counters: a change raises the change generation,
 * and a successful save records the generation it began from, so the state is dirty while they
 * differ. Marking a change wakes a worker coroutine through a one-slot channel; the worker waits
 * out a short window, then runs the save on the blocking pool. The save exports the document and
 * writes it with the cursor, through the outbox hook if one is set. Callers that need the result
 * at once run the same save through the persist coroutines, and the save lock keeps the two from
 * overlapping.
 */
#include "engine/chats/dochost/chat_sync_state.h"

#include <chrono>
#include <span>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat_doc/meta.h"
#include "engine/chats/dochost/host_error.h"
#include "util/blocking.h"
#include "util/channel_ops.h"
#include "util/task_tracker.h"

namespace rovedizi::dochost {

namespace asio = boost::asio;

namespace {
// Measured from the wake-up that opens the window and not restarted by later changes, so a steady
// stream of edits cannot postpone the save indefinitely.
constexpr std::chrono::seconds kSaveWindow{1};
}

// One slot is enough: when a send finds it full, a wake-up is already waiting and will cover the
// new change too. The worker shares ownership, so the channel outlives the state.
struct ChatSyncState::Trigger {
  explicit Trigger(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

ChatSyncState::ChatSyncState(const chat_doc::ChatDocPtr& doc,
                             std::shared_ptr<store::DocsStore> store, std::string chat_id)
    : chat_id_(std::move(chat_id)), doc_(doc), store_(std::move(store)) {}

ChatSyncState::~ChatSyncState() {
  if (trigger_) trigger_->channel.close();
}

boost::asio::awaitable<void> snapshot_worker(std::weak_ptr<ChatSyncState> weak,
                                             std::shared_ptr<ChatSyncState::Trigger> trigger) {
  for (;;) {
    auto [ec] = co_await trigger->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto deadline = std::chrono::steady_clock::now() + kSaveWindow;
    for (;;) {
      {
        // The strong reference lives only for this check. Held across the wait below, it would
        // keep the state alive and its destructor could not close the channel.
        auto state = weak.lock();
        if (!state) co_return;
        if (state->flush_requested_.exchange(false, std::memory_order_acq_rel)) break;
      }
      auto woke = co_await util::receive_until(trigger->channel, deadline);
      // A timeout ends the window and leads to the save; any other error means the channel is
      // closed.
      if (!woke && woke.error().timed_out()) break;
      if (!woke) co_return;
    }
    auto state = weak.lock();
    if (!state) co_return;
    // One background save at a time per store; the gate is held until the blocking job ends.
    auto gate = co_await state->store_->write_gate().lock();
    auto job = [state] { state->persist_now(); };
    try {
      co_await util::run_blocking(job);
    } catch (const boost::system::system_error&) {
      throw;  // cancelled: the tracker is shutting the worker down
    } catch (const std::exception& e) {
      spdlog::error("chat snapshot worker failed chat={} error={}", state->chat_id_, e.what());
    }
    gate.release();
    if (state->doc_.expired()) co_return;
    // Still dirty after a failed save or a change made during it. With generation 5 saved and 6
    // current, the worker wakes itself and opens another window, which also paces retries.
    if (state->dirty()) state->trigger_->channel.try_send(boost::system::error_code{});
  }
}

std::shared_ptr<ChatSyncState> ChatSyncState::create(const chat_doc::ChatDocPtr& doc,
                                                     std::shared_ptr<store::DocsStore> store,
                                                     std::string chat_id, std::uint64_t cursor,
                                                     bool verified, util::TaskTracker* tracker,
                                                     asio::any_io_executor executor) {
  std::shared_ptr<ChatSyncState> state(
      new ChatSyncState(doc, std::move(store), std::move(chat_id)));
  state->cursor_verified_ = verified;
  // An unverified cursor is discarded in favour of 0.
  state->cursor_.store(verified ? cursor : 0, std::memory_order_release);
  if (tracker && !tracker->closed()) {
    state->trigger_ = std::make_shared<Trigger>(std::move(executor));
    tracker->spawn(snapshot_worker(state, state->trigger_), "chat snapshot worker");
  }
  return state;
}

bool ChatSyncState::read_cursor_verified(store::DocsStore& store, std::string_view chat_id) {
  return store.cursor_verified(chat_id).value_or(false);
}

void ChatSyncState::mark_dirty(bool flush) {
  // The generation and the flush flag are set before the wake-up, so the woken worker finds both.
  change_generation_.fetch_add(1, std::memory_order_acq_rel);
  if (flush) flush_requested_.store(true, std::memory_order_release);
  if (trigger_) {
    trigger_->channel.try_send(boost::system::error_code{});
  } else {
    // Takes the save lock on this thread, so without a worker the outbox hook must not mark
    // changes: it runs under that lock.
    persist_now();
  }
}

void ChatSyncState::set_cursor(std::uint64_t value) {
  if (cursor_.exchange(value, std::memory_order_acq_rel) != value) mark_dirty(true);
}

void ChatSyncState::raise_cursor(std::uint64_t value, bool flush) {
  std::uint64_t current = cursor_.load(std::memory_order_acquire);
  // A failed exchange reloads `current`. Raising 7 to 9 while another thread stores 12 ends the
  // loop at 12.
  while (current < value &&
         !cursor_.compare_exchange_weak(current, value, std::memory_order_acq_rel)) {
  }
  mark_dirty(flush);
}

void ChatSyncState::set_save_with_outbox(SaveWithOutbox hook) {
  std::lock_guard lock(save_mutex_);
  save_with_outbox_ = std::move(hook);
}

std::expected<void, engine::EngineError> ChatSyncState::write_alone(const SnapshotWrite& write) {
  auto written = write({});
  if (!written) return std::unexpected(engine::EngineError::store(std::move(written.error())));
  return {};
}

std::expected<void, engine::EngineError> ChatSyncState::save_now() {
  std::lock_guard lock(save_mutex_);
  // Read before the cursor and the export: a change arriving later leaves the state dirty for
  // another save.
  const std::uint64_t generation = change_generation_.load(std::memory_order_acquire);
  if (generation == saved_generation_.load(std::memory_order_acquire)) return {};
  auto doc = doc_.lock();
  if (!doc)
    return std::unexpected(
        engine::EngineError::from(HostError{HostError::Case::ChatDocumentClosed, {}}));
  const std::uint64_t cursor = cursor_.load(std::memory_order_acquire);
  auto bytes = chat_doc::schema::export_snapshot(*doc);
  if (!bytes) {
    spdlog::warn("chat snapshot failed; retrying chat={} error={}", chat_id_,
                 bytes.error().message());
    return std::unexpected(engine::EngineError::doc(bytes.error()));
  }
  snapshot_size_.store(bytes->size(), std::memory_order_release);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  const std::span snapshot(data, bytes->size());
  // Captures locals by reference, so the hook must not keep it after returning.
  SnapshotWrite write = [&](std::span<const std::pair<std::string, std::string>> batches) {
    return store_->save_snapshot_verified(chat_id_, snapshot, static_cast<std::int64_t>(cursor),
                                          kChatSyncEpoch, batches);
  };
  auto saved = save_with_outbox_ ? save_with_outbox_(write) : write_alone(write);
  if (!saved) {
    spdlog::warn("chat snapshot failed; retrying chat={} error={}", chat_id_,
                 engine::to_string(saved.error()));
    return saved;
  }
  saved_generation_.store(generation, std::memory_order_release);
  return {};
}

boost::asio::awaitable<std::expected<void, engine::EngineError>> persist_checked(
    std::shared_ptr<ChatSyncState> state) {
  auto job = [state] { return state->save_now(); };
  co_return co_await util::run_blocking(job);
}

boost::asio::awaitable<bool> persist(std::shared_ptr<ChatSyncState> state) {
  auto job = [state] { return state->persist_now(); };
  co_return co_await util::run_blocking(job);
}

}  // namespace rovedizi::dochost

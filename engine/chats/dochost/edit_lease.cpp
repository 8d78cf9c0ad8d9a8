/*
 * Waits out an edit lease and swaps its editing gate for a review gate if the lease is still the
 * same one. The check, write, publish and save run under one hold of the queue lock. That lock is
 * released when `put_under_review` returns, before the host hears that the task ended and a send
 * is tried.
 */
#include "engine/chats/dochost/edit_lease.h"

#include <array>
#include <variant>

#include <openssl/evp.h>

#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/queued_send.h"
#include "util/hex.h"

namespace rovedizi::dochost {

namespace asio = boost::asio;
using chat_doc::QueueDeliveryGate;

std::string text_hash(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  // SHA-256 fills only 32 bytes of the larger buffer, so `size` bounds what becomes hex.
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

QueueDeliveryGate review_gate(const QueueDeliveryGate::Editing& lease, std::int64_t since_ms) {
  return QueueDeliveryGate{QueueDeliveryGate::ReviewRequired{lease.lease_id, lease.owner_device_id,
                                                             since_ms, lease.base_text_hash}};
}

namespace {

// Step 2 to 7 of an expiry: true when the gate was replaced.
asio::awaitable<bool> put_under_review(DocHost& host, OpenChatDocPtr entry,
                                       const std::string& message_id, const std::string& lease_id,
                                       std::int64_t expires_at_ms) {
  util::AsyncMutex::Guard lock = co_await entry->queue_lock.lock();
  // Read after the wait for the lock, so the review starts at the time of this check, not at the
  // expiry.
  const std::int64_t now = host.now_ms();
  for (const auto& message : chat_doc::schema::read_queue(*entry->doc)) {
    if (message.id != message_id) continue;
    if (!message.delivery_gate) co_return false;
    const auto* lease = std::get_if<QueueDeliveryGate::Editing>(&message.delivery_gate->value);
    // A lease whose expiry moved from 60000 to 90000 no longer matches the task armed for 60000,
    // which leaves it alone. At exactly 60000 the lease counts as run out.
    if (!lease || lease->lease_id != lease_id || lease->expires_at_ms != expires_at_ms ||
        lease->expires_at_ms > now) {
      co_return false;
    }
    auto written =
        chat_doc::schema::set_delivery_gate(*entry->doc, message_id, review_gate(*lease, now));
    // A failed write and one that changed nothing both end here, with nothing published or saved.
    if (!written || !*written) co_return false;
    publish_queue(*entry);
    co_await host.save_doc_snapshot(entry);
    co_return true;
  }
  co_return false;
}

}  // namespace

asio::awaitable<void> expire_edit_lease(DocHost& host, OpenChatDocPtr entry, std::string message_id,
                                        std::string lease_id, std::int64_t expires_at_ms) {
  co_await host.sleep_until_ms(expires_at_ms);
  const bool changed = co_await put_under_review(host, entry, message_id, lease_id, expires_at_ms);
  // Runs whether or not the gate changed.
  host.edit_lease_task_ended(entry->chat_id, message_id, lease_id, expires_at_ms);
  if (changed) co_await send_queued_row(host, entry);
}

}  // namespace rovedizi::dochost

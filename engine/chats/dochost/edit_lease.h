#pragma once

// Edit leases on queued messages: the text hash that a lease records, and the task that puts a
// lease that ran out without a finish or renewal under review.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "chat_doc/queue.h"
#include "engine/chats/dochost/open_chat_doc.h"

namespace rovedizi::dochost {

class DocHost;

// How long a lease lasts from its acquisition or its last renewal, unless the host's options
// set another length.
inline constexpr std::int64_t kEditLeaseMs = 60'000;

// SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string text_hash(std::string_view text);

// The review gate of an editing lease that ran out at `since_ms`.
chat_doc::QueueDeliveryGate review_gate(const chat_doc::QueueDeliveryGate::Editing& lease,
                                        std::int64_t since_ms);

// The task body armed by DocHost::arm_edit_lease_expiry: waits for the expiry, then, under the
// queue lock, replaces the gate by its review form when the message still carries exactly this
// lease and it has run out; republishes, saves and runs one queued-message send after a change.
boost::asio::awaitable<void> expire_edit_lease(DocHost& host, OpenChatDocPtr entry,
                                               std::string message_id, std::string lease_id,
                                               std::int64_t expires_at_ms);

}  // namespace rovedizi::dochost

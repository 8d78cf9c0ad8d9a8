#pragma once

// Handler bodies of the queued-message actions of the hosting device: the edit leases
// (BeginQueuedMessageEdit, RenewQueuedMessageEdit, FinishQueuedMessageEdit),
// RemoveQueuedMessage, SendQueuedMessageNow and SteerQueuedMessageNow, and the task that offers
// every open chat's queue again when the sessions engine reports a change. Every handler holds
// the chat's queue lock from its first queue read to its last queue write.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/dispatch/chat_handlers.h"
#include "engine/wire/rpc_types/chat_params.h"
#include "util/watch.h"

namespace rovedizi::dispatch {

// {"outcome": word}: the answer of a queue action or a relayed command.
boost::json::value outcome(std::string_view word);

// {"outcome":"acquired",leaseId,text,attachments,baseTextHash,expiresAtMs},
// {"outcome":"locked",ownerDeviceId,expiresAtMs} or {"outcome":"missing"}.
boost::asio::awaitable<Reply> handle_begin_queued_message_edit(
    dochost::DocHost& host, rpc_types::BeginQueuedMessageEditParams params);
// {"outcome":"renewed",expiresAtMs}, {"outcome":"lost"} or {"outcome":"missing"}.
boost::asio::awaitable<Reply> handle_renew_queued_message_edit(
    dochost::DocHost& host, rpc_types::RenewQueuedMessageEditParams params);
// {"outcome": "committed" | "cancelled" | "discarded" | "released" | "lost" | "missing"}, or
// {"outcome":"conflict",currentText}.
boost::asio::awaitable<Reply> handle_finish_queued_message_edit(
    dochost::DocHost& host, rpc_types::FinishQueuedMessageEditParams params);
// {"removed"}.
boost::asio::awaitable<Reply> handle_remove_queued_message(dochost::DocHost& host,
                                                           rpc_types::QueuedMessageParams params);
// {"sent"}.
boost::asio::awaitable<Reply> handle_send_queued_message_now(dochost::DocHost& host,
                                                             rpc_types::QueuedMessageParams params);
// {"sent"}.
boost::asio::awaitable<Reply> handle_steer_queued_message_now(
    dochost::DocHost& host, rpc_types::QueuedMessageParams params);

// Runs one queued-message send for every open chat.
boost::asio::awaitable<void> resend_open_queues(dochost::DocHost& host);

// Waits for the next change of a source; false once the source has closed.
using ChangeWait = std::function<boost::asio::awaitable<bool>()>;

// The changes of a watch channel as a ChangeWait (the receiver lives in the callable).
template <class T>
ChangeWait watch_changes(util::WatchReceiver<T> receiver) {
  auto shared = std::make_shared<util::WatchReceiver<T>>(std::move(receiver));
  return [shared] { return shared->changed(); };
}

// Runs one queued-message send for every open chat after each change, until the source closes.
// Started once by the engine core with the sessions engine's change watch.
boost::asio::awaitable<void> resend_queues_on_session_change(dochost::DocHost& host,
                                                             ChangeWait next_change);

}  // namespace rovedizi::dispatch

#pragma once

// RelayCommand and RetryDelivery on the hosting device. A command relayed from the device the
// user works on is executed at most once: the processed-command ledger row is its claim, shared
// with the chat's own drain, and the outcome is written with the ledger row (and into the
// chat's command entry when the document holds it), so no later pass mistakes the row for a
// command interrupted by a crash. RetryDelivery re-issues the run and steer commands of user
// messages that never reached the transcript and starts one command pass.

#include <boost/asio/awaitable.hpp>

#include "engine/dispatch/chat_handlers.h"
#include "engine/wire/rpc_types/chat_params.h"

namespace rovedizi::dispatch {

// {"outcome": "executed" | "duplicate" | "superseded" | "expired"}.
boost::asio::awaitable<Reply> handle_relay_command(dochost::DocHost& host,
                                                   rpc_types::RelayCommandParams params);

// {}.
boost::asio::awaitable<Reply> handle_retry_delivery(dochost::DocHost& host,
                                                    rpc_types::ChatParams params);

}  // namespace rovedizi::dispatch

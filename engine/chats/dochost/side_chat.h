#pragma once

// ForkSideChat: a new chat that starts with a copy of another chat's conversation up to its
// last completed response, and a marker entry naming where it came from. Repeating the call
// with the same ids finishes or re-reports the same side chat.

#include <boost/asio/awaitable.hpp>

#include "engine/chats/dochost/chat_handlers.h"
#include "engine/wire/rpc_types/chat_params.h"
#include "registry/handle.h"

namespace rovedizi::dochost {

// The new chat's record (the chat list's form).
boost::asio::awaitable<Reply> handle_fork_side_chat(DocHost& host,
                                                    registry::RegistryHandle registry,
                                                    rpc_types::ForkParams params);

}  // namespace rovedizi::dochost

#pragma once

// ForkSideChat: a new chat that starts with a copy of another chat's conversation up to its
// last completed response, and a marker entry naming where it came from. Repeating the call
// with the same ids finishes or re-reports the same side chat.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/dispatch/chat_handlers.h"
#include "engine/wire/rpc_types/chat_params.h"
#include "registry/handle.h"

namespace rovedizi::dispatch {

// Why a side chat is not made. One fixed text per case (`to_string`).
enum class SideChatError {
  SourceGone,           // the source chat is not in the registry
  NotOnSourceDevice,    // the fork is asked of a device that does not host the source
  ChatIdTaken,          // another chat has the new chat's id
  NoCompletedResponse,  // the source has no completed response to copy up to
};

std::string to_string(SideChatError error);

// The new chat's record (the chat list's form).
boost::asio::awaitable<Reply> handle_fork_side_chat(dochost::DocHost& host,
                                                    registry::RegistryHandle registry,
                                                    rpc_types::ForkParams params);

}  // namespace rovedizi::dispatch

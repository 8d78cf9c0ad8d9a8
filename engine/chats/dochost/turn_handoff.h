#pragma once

// Turning one queued user message into agent work: steered into the running turn, or a new turn
// (after stopping the running one for a send-now), through the sessions engine.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "chat_doc/queue.h"
#include "engine/chats/dochost/open_chat_doc.h"
#include "engine/chats/dochost/sessions_port.h"
#include "engine/error/engine_error.h"

namespace rovedizi::dochost {

class DocHost;

enum class SendMode : std::uint8_t { Queued = 0, SteerNow = 1, SendNow = 2 };

// Whether the chat's session is working or awaiting input.
bool is_chat_running(SessionsPort& sessions, std::string_view chat_id);

// The prompt of a message: its text, with the attachment list appended once (an existing suffix
// is cut before it is rebuilt) and a stand-in text when only attachments were sent.
std::string turn_prompt(const chat_doc::QueuedMessage& message);

// Hands the message over in `mode`. The message's user entry (under the message's id) is
// written by the caller before this is called; the new turn carries the same id.
boost::asio::awaitable<std::expected<void, engine::EngineError>> send_turn(
    DocHost& host, OpenChatDocPtr entry, chat_doc::QueuedMessage message, SendMode mode);

// Waits while another start of the chat's turn is under way (10 ms polls); false when it has not
// settled within 15 s.
boost::asio::awaitable<bool> other_start_settled(SessionsPort& sessions, std::string chat_id);

// Stops the chat's running turn for a send-now and waits (10 ms polls, at most 15 s) until it
// has ended; tears the session down when it does not. Pending input requests are dropped.
boost::asio::awaitable<void> stop_running_turn(SessionsPort& sessions, std::string chat_id);

}  // namespace rovedizi::dochost

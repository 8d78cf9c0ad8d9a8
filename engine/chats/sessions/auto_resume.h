#pragma once

// Automatic resume of a turn the previous engine cut off: the prompt it is sent with, whether
// the agent had already answered it, and the task that dispatches it. The start-up recovery
// decides which chats resume; this is what it hands them to. Engine-thread code.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat_doc/message_part.h"

namespace rovedizi::sessions {

class SessionsEngine;
struct StartRequest;

// The prompt of a resumed turn whose agent had already produced output: it asks the agent to
// continue and carries the request for reference.
std::string continuation_prompt(std::string_view request);

// Whether an assistant message from the message with this id on holds non-blank text or
// reasoning, a tool part or an input part. An error shown in a reply is no answer, nor are
// images, panels, forks and switches. False when the id is not in the transcript.
bool answered_after(const std::vector<chat_doc::SessionMessageEntry>& messages,
                    std::string_view message_id);

// Dispatches the resumed turn once, unless the chat has moved on (it has a live session). The
// chat's resume hold is released whatever happens.
boost::asio::awaitable<void> auto_resume_interrupted(SessionsEngine& engine, StartRequest request);

}  // namespace rovedizi::sessions

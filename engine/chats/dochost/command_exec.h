#pragma once

// Carrying out one session command of a chat (run, steer, interrupt, respondInput) against the
// sessions engine, and writing its outcome into the command entry.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat_doc/message_part.h"
#include "chat_doc/session_command.h"
#include "chat_doc/user_input.h"
#include "engine/chats/dochost/open_chat_doc.h"
#include "engine/chats/dochost/sessions_port.h"
#include "engine/error/engine_error.h"

namespace rovedizi::dochost {

class DocHost;

struct CommandOutcome {
  chat_doc::SessionCommandStatus status = chat_doc::SessionCommandStatus::Applied;
  std::optional<std::string> resolution;
  bool operator==(const CommandOutcome&) const = default;
};

// Executes the command; an error is stored by the caller as "rejected" with its display text.
boost::asio::awaitable<std::expected<CommandOutcome, engine::EngineError>> handle_send_message(
    DocHost& host, OpenChatDocPtr entry, chat_doc::SessionCommandEntry command);

// Writes status and resolution into the command entry with this id while it is pending (an
// outcome, once written, stays); failures are logged.
void write_command_outcome(chat_doc::ChatDoc& doc, std::string_view chat_id,
                           std::string_view command_id, chat_doc::SessionCommandStatus status,
                           const std::optional<std::string>& resolution);

// Records the outcome with the command's ledger row, then writes it into the command entry
// when the document lists the command; failures are logged.
// Removes the settled commands (any status but pending) issued at least the command lifetime
// (24 h) before `now_ms`: they can never run again, and without this the list grows for the
// life of the chat. The ledger keeps their ids. Returns how many were removed.
std::size_t prune_settled_commands(chat_doc::ChatDoc& doc, std::int64_t now_ms);

boost::asio::awaitable<void> settle_command(DocHost& host, OpenChatDocPtr entry,
                                            std::string command_id,
                                            chat_doc::SessionCommandStatus status,
                                            std::optional<std::string> resolution);

// Waits (20 ms polls, at most 30 s) while an earlier interrupt or respondInput of the chat is
// being executed.
boost::asio::awaitable<void> wait_for_earlier_controls(DocHost& host, OpenChatDocPtr entry,
                                                       std::string command_id);

// Takes every held send out of the queue and writes each as the user's message.
void cancel_held_send(DocHost& host, OpenChatDoc& entry);

// "Answering your earlier question:" and one line per answer.
std::string answer_text(const std::vector<chat_doc::UserInputAnswer>& answers,
                        const std::vector<chat_doc::UserInputQuestion>& questions);

// The newest unresolved input part of the request, if the transcript holds one.
std::optional<chat_doc::MessagePart::Input> open_question(chat_doc::ChatDoc& doc,
                                                          std::string_view request_id);

// Why an agent's answer to the request `request_id` is refused, or nothing when it may go on.
// On the chat's host (`hosted_here`, with its live session): an approval the session waits on,
// or an open question nothing waits on any more, whose answer would start a turn. On a device
// that follows the chat: an approval as the host's part of the request says, or a request it
// cannot tell is a question (no open part, or a part from a host that does not say).
std::optional<std::string_view> agent_answer_refusal(bool hosted_here,
                                                     const std::optional<LiveSession>& live,
                                                     chat_doc::ChatDoc& doc,
                                                     std::string_view request_id);

// Whether the command is a run or a steer (a prompt for the agent).
bool is_prompt(const chat_doc::SessionCommandEntry& command);

// The id of the transcript's last entry, read without reading the transcript.
std::optional<std::string> last_message_id(chat_doc::ChatDoc& doc);

// A user entry with one text part "t0".
chat_doc::SessionMessageEntry make_user_entry(std::string_view id, std::string_view text,
                                              std::int64_t created_at, std::string_view device_id);

// Writes a user entry with part "t0" under `id` unless the transcript holds that id; true when
// written.
std::expected<bool, crdt::DocError> write_user_message(chat_doc::ChatDoc& doc, std::string_view id,
                                                       std::string_view text,
                                                       std::int64_t created_at,
                                                       std::string_view device_id);

}  // namespace rovedizi::dochost

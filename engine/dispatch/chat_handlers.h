#pragma once

// Handler bodies of the chat queue methods: QueueMessage, QueueCommand, UpdateQueuedMessage,
// MoveQueuedMessage, FocusChat and SetViewportFocus. Each takes the method's params record and
// answers the reply JSON or an engine error whose display text is the reply's err. They are
// plain coroutines over the DocHost; the dispatcher registers them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/viewport_focus.h"
#include "engine/wire/rpc_types/chat_params.h"

namespace rovedizi::dispatch {

using Reply = dochost::HostResult<boost::json::value>;

// A document's error as a handler's reply.
inline Reply doc_error(crdt::DocError error) {
  return std::unexpected(engine::EngineError::doc(std::move(error)));
}

// The longest text a queued message or a queued run or steer may carry, and the refusal of a
// longer one (given before anything is stored).
inline constexpr std::size_t kMaxQueuedTextBytes = 4'194'304;
inline constexpr std::string_view kTextTooLong = "message text exceeds the 4194304-byte limit";
// The most entries one list of a queued message or command may hold (its attachments, a
// command's upload transfers, answers and their labels, an MCP server's arguments and
// environment, the model options), and the most bytes all its list entries may hold together;
// with the refusals of more (given before anything is stored).
inline constexpr std::size_t kMaxQueuedListEntries = 256;
inline constexpr std::string_view kTooManyEntries = "message lists exceed the 256-entry limit";
inline constexpr std::string_view kListsTooLong = "message lists exceed the 4194304-byte limit";

// A queued message or command past the bounds above; its text is the bound's refusal (answered
// as refused params, `refused_params`).
struct SizeRefusal {
  enum class Case {
    TextTooLong,     // kTextTooLong
    TooManyEntries,  // kTooManyEntries
    ListsTooLong,    // kListsTooLong
  };
  Case which = Case::TextTooLong;
};

std::string to_string(const SizeRefusal& refusal);
// The refusal as a call's error: refused params, the refusal kept whole.
engine::EngineError refused_params(SizeRefusal refusal);

// The refusal of a message's text and attachments past the bounds above, or none.
std::optional<SizeRefusal> oversized_message(std::string_view text,
                                             const std::vector<std::string>& attachments);
// The refusal of a command's prompt, lists and `transfers` past the bounds above, or none.
std::optional<SizeRefusal> oversized_command(
    const chat_doc::SessionCommandPayload& payload,
    const std::vector<rpc_types::AttachmentTransfer>& transfers);

// {"id"}: the message is in the queue and stored in the documents store before the reply.
boost::asio::awaitable<Reply> handle_queue_message(dochost::DocHost& host,
                                                   rpc_types::QueueMessageParams params);
// {"commandId"}: stored before the reply. A message or command that cannot be stored is taken
// back and the call fails with the store's error. A run or steer unarchives the chat; so does a
// message.
boost::asio::awaitable<Reply> handle_queue_command(dochost::DocHost& host,
                                                   rpc_types::QueueCommandParams params);
// {"changed"}.
boost::asio::awaitable<Reply> handle_update_queued_message(dochost::DocHost& host,
                                                           rpc_types::QueuedMessageParams params);
// {"changed"}.
boost::asio::awaitable<Reply> handle_move_queued_message(dochost::DocHost& host,
                                                         rpc_types::QueuedMessageParams params);
// {}.
boost::asio::awaitable<Reply> handle_focus_chat(dochost::DocHost& host,
                                                rpc_types::ChatParams params);

// {}.
boost::json::value set_viewport_focus(dochost::ViewportFocus& table,
                                      const rpc_types::SetViewportFocusParams& params);

}  // namespace rovedizi::dispatch

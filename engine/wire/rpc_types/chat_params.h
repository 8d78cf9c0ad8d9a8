#pragma once

// Params of the chat, queue, command-relay, fork, tool-blob and viewport-focus methods.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "chat_doc/command_payload.h"
#include "chat_doc/session_command.h"
#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/read_error.h"
#include "engine/wire/rpc_types/wire_words.h"

namespace rovedizi::rpc_types {

// FocusChat, RetryDelivery, WatchQueue, WatchDocMessages, RegenerateChatTitle, DesignSelection.
struct ChatParams {
  static constexpr std::string_view record_name = "ChatParams";
  std::string chatId;
};

// WatchPreviews: the chat whose preview panel is fed.
struct WatchPreviewsParams {
  static constexpr std::string_view record_name = "WatchPreviewsParams";
  std::string chatId;
};

struct SetViewportFocusParams {
  static constexpr std::string_view record_name = "Params";
  std::string viewportId;
  bool focused = false;
};

struct ForkParams {
  static constexpr std::string_view record_name = "ForkParams";
  std::string chatId;        // the new side chat
  std::string sourceChatId;  // the chat it is forked from
  Optional<std::string> parentChatId;
};

struct QueueMessageParams {
  static constexpr std::string_view record_name = "QueueMessageParams";
  std::string chatId;
  std::string text;
  Defaulted<std::vector<std::string>> attachments;
  Defaulted<bool> holdForTurnEnd;
  // Not read from the record's forms: the dispatcher sets it from sandbox_cap(params).
  std::optional<std::string> sandbox_cap;
};

// An attachment whose bytes are still being uploaded to this device.
struct AttachmentTransfer {
  static constexpr std::string_view record_name = "AttachmentTransfer";
  std::string uploadId;
  std::string fileName;
};

// The agent that issued a queued command, read under the chat document's rules for an entry's
// "agent": an object with the string "deviceId" and, when not absent or null, the string
// "chatId"; other keys are ignored. A value of any other shape fails with the reading error
// ("invalid type: ..., expected struct AgentOrigin", "missing field `deviceId`").
struct AgentOrigin : chat_doc::AgentOrigin {
  static std::expected<AgentOrigin, ParamsError> from_json(const boost::json::value& value);
};

// The command payload and the command entry are read by the chat document's own readers.
struct QueueCommandParams {
  static constexpr std::string_view record_name = "QueueCommandParams";
  std::string chatId;
  chat_doc::SessionCommandPayload command;
  Defaulted<std::vector<AttachmentTransfer>> transfers;
  Optional<AgentOrigin> agentOrigin;
};

struct RelayCommandParams {
  static constexpr std::string_view record_name = "RelayCommandParams";
  std::string chatId;
  chat_doc::SessionCommandEntry entry;
};

struct FetchToolBlobParams {
  static constexpr std::string_view record_name = "FetchToolBlobParams";
  std::string blobRef;
};

// UpdateQueuedMessage, MoveQueuedMessage, RemoveQueuedMessage, SendQueuedMessageNow,
// SteerQueuedMessageNow.
struct QueuedMessageParams {
  static constexpr std::string_view record_name = "QueuedMessageParams";
  std::string chatId;
  std::string id;
  Defaulted<std::string> text;
  Defaulted<Usize> toIndex;
};

struct BeginQueuedMessageEditParams {
  static constexpr std::string_view record_name = "BeginQueuedMessageEditParams";
  std::string chatId;
  std::string id;
  std::string editorDeviceId;
  std::string editorInstanceId;
};

struct RenewQueuedMessageEditParams {
  static constexpr std::string_view record_name = "RenewQueuedMessageEditParams";
  std::string chatId;
  std::string id;
  std::string leaseId;
};

enum class QueuedMessageEditAction { commit, cancel, discard, releaseUnchanged };
ROVEDIZI_WIRE_WORDS(QueuedMessageEditAction, "commit", "cancel", "discard", "releaseUnchanged")

struct FinishQueuedMessageEditParams {
  static constexpr std::string_view record_name = "FinishQueuedMessageEditParams";
  std::string chatId;
  std::string id;
  std::string leaseId;
  QueuedMessageEditAction action = QueuedMessageEditAction::commit;
  Optional<std::string> text;
  Optional<std::string> expectedTextHash;  // lower-case hex SHA-256 of the starting text
  Optional<std::vector<std::string>> attachments;
};

BOOST_DESCRIBE_STRUCT(ChatParams, (), (chatId))
BOOST_DESCRIBE_STRUCT(WatchPreviewsParams, (), (chatId))
BOOST_DESCRIBE_STRUCT(SetViewportFocusParams, (), (viewportId, focused))
BOOST_DESCRIBE_STRUCT(ForkParams, (), (chatId, sourceChatId, parentChatId))
BOOST_DESCRIBE_STRUCT(QueueMessageParams, (), (chatId, text, attachments, holdForTurnEnd))
BOOST_DESCRIBE_STRUCT(AttachmentTransfer, (), (uploadId, fileName))
BOOST_DESCRIBE_STRUCT(QueueCommandParams, (), (chatId, command, transfers, agentOrigin))
BOOST_DESCRIBE_STRUCT(RelayCommandParams, (), (chatId, entry))
BOOST_DESCRIBE_STRUCT(FetchToolBlobParams, (), (blobRef))
BOOST_DESCRIBE_STRUCT(QueuedMessageParams, (), (chatId, id, text, toIndex))
BOOST_DESCRIBE_STRUCT(BeginQueuedMessageEditParams, (),
                      (chatId, id, editorDeviceId, editorInstanceId))
BOOST_DESCRIBE_STRUCT(RenewQueuedMessageEditParams, (), (chatId, id, leaseId))
BOOST_DESCRIBE_STRUCT(FinishQueuedMessageEditParams, (),
                      (chatId, id, leaseId, action, text, expectedTextHash, attachments))

// WatchDocMessages opens tail-first only when the params object's "openingTail" is JSON true;
// anything else, or params that are not an object, is false.
bool opening_tail(const boost::json::value& params);

// The sandbox word a QueueMessage from an agent is held to: the params object's "sandboxCap"
// (the agent layer writes it; it has no place in the array form). Null or absent: none; any
// other value is kept as its text, which caps to read-only.
std::optional<std::string> sandbox_cap(const boost::json::value& params);

}  // namespace rovedizi::rpc_types

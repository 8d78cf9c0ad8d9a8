#pragma once

// Attachment references whose bytes are still being uploaded: "pending://" + upload id + "/" +
// name, written in place of a file path. Nothing that carries one goes to an agent before the
// upload has landed in the upload cache: the command pass defers the command, the queued-message
// sender holds the row, the turn hand-off refuses the turn, and the attachment wait retries the
// chat every 30 s while something waits.
//
// The lookups in the upload cache are blocking file checks: run them on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat_doc/command_payload.h"
#include "chat_doc/queue.h"
#include "chat_doc/session_command.h"
#include "engine/chats/dochost/open_chat_doc.h"
#include "engine/chats/dochost/upload_cache.h"

namespace rovedizi::dochost {

class DocHost;

using chat_doc::kPendingPrefix;

// The references of a text: lines that, after leading white space, start with "- " and whose
// trimmed rest starts with "pending://".
std::vector<std::string> pending_attachment_uploads(std::string_view text);
// The landed local path of a reference; nothing when malformed or not there (blocking).
std::optional<std::filesystem::path> landed_pending_upload(const UploadCache& cache,
                                                           std::string_view reference);

// References of a carrier that have not landed, in the order found (blocking). Without a cache
// nothing is pending.
std::vector<std::string> command_pending_uploads(const UploadCache* cache,
                                                 const chat_doc::SessionCommandEntry& command);
std::vector<std::string> queued_message_pending_uploads(const UploadCache* cache,
                                                        const chat_doc::QueuedMessage& message);
// Replaces landed references in the text and the attachment list by their paths (blocking).
void resolve_landed_uploads(const UploadCache* cache, std::string& text,
                            std::vector<std::string>& attachments);

// Whether a pending command (not yet in the ledger) or the queue's head still waits for upload
// bytes. Runs its checks on the blocking pool.
boost::asio::awaitable<bool> has_unlanded_attachments(DocHost& host, OpenChatDocPtr entry);

// Starts the chat's attachment-wait task unless one runs.
void schedule_attachment_wait(DocHost& host, const OpenChatDocPtr& entry);

}  // namespace rovedizi::dochost

#pragma once

// Handler bodies of UploadChunk, UploadCommit and ReadAttachmentChunk over the document host's
// upload cache. The file work runs on the blocking pool. A host without an upload cache answers
// "uploads not available".

#include <boost/asio/awaitable.hpp>

#include "engine/dispatch/chat_handlers.h"
#include "engine/wire/rpc_types/design_params.h"

namespace rovedizi::dispatch {

// {"ok": true}.
boost::asio::awaitable<Reply> handle_upload_chunk(dochost::DocHost& host,
                                                  rpc_types::UploadChunkParams params);
// {"path"}; then one command and queue pass for every open chat, so that work held for the
// upload goes on (the reply does not wait for them).
boost::asio::awaitable<Reply> handle_upload_commit(dochost::DocHost& host,
                                                   rpc_types::UploadCommitParams params);
// {"name","mimeType","data","nextOffset","done"}.
boost::asio::awaitable<Reply> handle_read_attachment_chunk(
    dochost::DocHost& host, rpc_types::ReadAttachmentChunkParams params);

}  // namespace rovedizi::dispatch

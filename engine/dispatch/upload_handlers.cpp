/*
 * Takes uploads in by id and reads attachments back by path. Each handler gets the cache from the
 * host, packs it with the parameters into a job, waits for the job and turns its result into JSON
 * or hands its error on. The host is used only outside the jobs, and must stay alive until the
 * handler ends.
 */
#include "engine/dispatch/upload_handlers.h"

#include <boost/json/object.hpp>

#include "engine/chats/dochost/attachment_read.h"
#include "engine/chats/dochost/command_drain.h"
#include "engine/chats/dochost/upload_cache.h"
#include "engine/chats/dochost/upload_error.h"
#include "util/blocking.h"
#include "util/utf8.h"

namespace rovedizi::dispatch {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

Reply no_cache() {
  return std::unexpected(engine::EngineError::from(
      dochost::UploadError{dochost::UploadError::Case::NotAvailable, {}}));
}

}  // namespace

asio::awaitable<Reply> handle_upload_chunk(dochost::DocHost& host,
                                           rpc_types::UploadChunkParams params) {
  auto cache = host.uploads();
  if (!cache) co_return no_cache();
  std::optional<std::uint64_t> seq = params.seq;
  // The job owns its strings and its own handle to the cache, so it borrows nothing from this
  // frame.
  auto work = [cache, id = std::move(params.uploadId), data = std::move(params.data), seq] {
    return cache->upload_chunk(id, data, seq);
  };
  auto stored = co_await util::run_blocking(work);
  if (!stored) co_return std::unexpected(stored.error());
  co_return json::value(json::object{{"ok", true}});
}

asio::awaitable<Reply> handle_upload_commit(dochost::DocHost& host,
                                            rpc_types::UploadCommitParams params) {
  auto cache = host.uploads();
  if (!cache) co_return no_cache();
  auto work = [cache, id = std::move(params.uploadId), name = std::move(params.fileName)] {
    return cache->upload_commit(id, name);
  };
  auto path = co_await util::run_blocking(work);
  if (!path) co_return std::unexpected(path.error());
  // Reached only after a successful commit; a failed one has returned and wakes no chat.
  dochost::kick_open_chats(host);
  // JSON text must be UTF-8, so bytes of the path that are not valid are replaced in the reply.
  co_return json::value(json::object{{"path", util::utf8_lossy(path->string())}});
}

asio::awaitable<Reply> handle_read_attachment_chunk(dochost::DocHost& host,
                                                    rpc_types::ReadAttachmentChunkParams params) {
  auto cache = host.uploads();
  if (!cache) co_return no_cache();
  // Gathered before the job starts, because the folders come from the host.
  dochost::AttachmentRoots roots{cache->root(), host.upload_folders(), host.chat_folders()};
  const std::uint64_t offset = params.offset.value;
  // The captured cache keeps the raw pointer passed below valid while the job runs.
  auto work = [cache, roots, path = std::move(params.path), offset] {
    return dochost::read_attachment_chunk(path, offset, roots, cache.get());
  };
  auto chunk = co_await util::run_blocking(work);
  if (!chunk) co_return std::unexpected(chunk.error());
  co_return chunk->to_json();
}

}  // namespace rovedizi::dispatch

// Tool sidecars of the session runs: a finished subagent's transcript goes to the edge server,
// where the chat's other devices read it back with FetchToolBlob.
#include "chat_doc/transcript_export.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/chats/tool_sidecars/tool_sidecar.h"
#include "util/blocking.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> upload_transcript(chat_doc::ChatDocPtr doc, std::string url,
                                        dochost::EdgeTokens tokens, util::CancelToken cancel) {
  // The document is read off the engine thread: a subagent's transcript can be long.
  auto render = [doc] { return chat_doc::transcript_messages(*doc); };
  std::optional<std::string> text = co_await util::run_blocking(render);
  auto uploading = tool_sidecars::upload_tool_sidecar(std::move(url), std::move(text),
                                                      std::move(tokens), cancel);
  co_await std::move(uploading);
}

}  // namespace

void SessionsEngine::publish_sink_transcript(const std::string& chat_id, const std::string& name,
                                             chat_doc::ChatDocPtr doc) {
  std::optional<dochost::EdgeAccess> edge = doc_host_ ? doc_host_->edge_access() : std::nullopt;
  if (!edge || !doc || uploads_cancel_.cancelled()) return;
  std::string url = tool_sidecars::sidecar_url(edge->edge_base, chat_id, name);
  tasks_.spawn(
      upload_transcript(std::move(doc), std::move(url), std::move(edge->tokens), uploads_cancel_),
      "tool sidecar upload");
}

}  // namespace rovedizi::sessions

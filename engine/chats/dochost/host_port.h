#pragma once

// What the sessions engine needs of the document host: the narrow set of calls its turn
// deliveries, run tasks, resumes and tool sidecars make. The DocHost implements it; the sessions
// engine is wired with it (SessionsEngine::wire_doc_host) and never sees the host itself. The
// other way round goes through sessions_port.h, so each side knows only the other's port.
//
// Every call is made on the engine thread, the host's executor. The asynchronous calls may wait
// for the documents store or a transcript read on the blocking pool; the synchronous one only
// reads settings.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/chats/dochost/edge_http.h"
#include "engine/chats/dochost/transcript_history.h"
#include "engine/error/engine_error.h"

namespace rovedizi::dochost {

struct OpenChatDoc;
using OpenChatDocPtr = std::shared_ptr<OpenChatDoc>;

// What the host's operations answer: the value, or the engine error that stopped them.
template <class T>
using HostResult = std::expected<T, engine::EngineError>;

// Where the edge server takes a chat's tool sidecars (`tool_sidecars/tool_sidecar.h`).
struct EdgeAccess {
  std::string edge_base;
  EdgeTokens tokens;  // one edge session token per request; never logged
};

class HostPort {
 public:
  virtual ~HostPort() = default;

  // 1. The chat's open entry, opening it from the store when needed, with an ordinary access
  //    recorded; the store's or the open's error otherwise.
  virtual boost::asio::awaitable<HostResult<OpenChatDocPtr>> get_chat_doc(std::string chat_id) = 0;
  // 2. Saves the entry's document into the store now and waits for it; false when the save
  //    failed (logged). Awaited before anything that must find the change after a crash.
  virtual boost::asio::awaitable<bool> save_doc_snapshot(OpenChatDocPtr entry) = 0;
  // 3. The edge server of tool sidecars; nothing when the host has no edge server settings.
  virtual std::optional<EdgeAccess> edge_access() const = 0;
  // 4. The chat's transcript as its change tracker holds it, brought up to date with the
  //    document first, and the version it reflects (an unwatched chat's tracker follows its
  //    changes from the first such call on); nothing when a change came in while it was read,
  //    or when it cannot be read (the caller then reads the document itself).
  virtual boost::asio::awaitable<std::optional<TrackedTranscript>> tracked_transcript(
      OpenChatDocPtr entry) = 0;
};

}  // namespace rovedizi::dochost

#pragma once

// The per-chat drain: executes the session commands written into a chat's document, each at
// most once (the processed-command ledger is written before a command is acted on), offers the
// queue to the queued-message sender, fans changes out to viewers, and saves the document and
// runs the eviction on a one-second debounce.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat_doc/session_command.h"
#include "engine/chats/dochost/open_chat_doc.h"
#include "util/watch.h"

namespace rovedizi::dochost {

class DocHost;

// The drain task of one open chat (spawned by the host at open). It holds the entry weakly and
// ends when the entry is gone, its change channel closes or the host's tracker cancels it.
boost::asio::awaitable<void> drain_command_queue(DocHost& host, std::weak_ptr<OpenChatDoc> weak,
                                                 util::WatchReceiver<std::uint64_t> changes);

// One command pass. `control_only` passes serve interrupts and input answers only and never
// wait for the chat's command lock.
boost::asio::awaitable<void> execute_queued_command(DocHost& host, OpenChatDocPtr entry,
                                                    bool control_only);

// What a command is due for now: skip (in the ledger), expire, supersede or execute.
chat_doc::CommandDisposition evaluate_command(
    chat_doc::ChatDoc& doc, const std::vector<chat_doc::SessionCommandEntry>& commands,
    const chat_doc::SessionCommandEntry& command,
    const std::function<bool(std::string_view)>& processed);

// A command id claimed in the host's executing set; the claim ends with the value.
class ExecutingClaim {
 public:
  // Nothing when another pass or relay of this device holds the id.
  static std::optional<ExecutingClaim> take(DocHost& host, std::string id);
  ExecutingClaim(ExecutingClaim&& other) noexcept
      : host_(std::exchange(other.host_, nullptr)), id_(std::move(other.id_)) {}
  ExecutingClaim& operator=(ExecutingClaim&&) = delete;
  ExecutingClaim(const ExecutingClaim&) = delete;
  ExecutingClaim& operator=(const ExecutingClaim&) = delete;
  ~ExecutingClaim();

 private:
  ExecutingClaim(DocHost& host, std::string id) : host_(&host), id_(std::move(id)) {}
  DocHost* host_;
  std::string id_;
};

// One command pass of the chat in a task of the host (RetryDelivery).
void run_command_step(DocHost& host, OpenChatDocPtr entry);
// One command pass and one queued-message send for every open chat, each in a task of the host
// (after an upload landed, and at start-up).
void kick_open_chats(DocHost& host);
// The same for one chat: its commands, then its queue, in a task of the host.
void kick_chat(DocHost& host, OpenChatDocPtr entry);

}  // namespace rovedizi::dochost
